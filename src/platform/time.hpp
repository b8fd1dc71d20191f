// The time types of the process's one time source (platform/clock.hpp), for headers that only name them.
#pragma once

#include <chrono>

namespace platform {

using SystemTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::milliseconds;
using MonotonicTime = std::chrono::steady_clock::time_point;

}  // namespace platform
