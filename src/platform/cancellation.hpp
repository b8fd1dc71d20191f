// Telling a cancelled task's failure from a real one. Guards that absorb failures must let cancellation
// through (the process is shutting down or an update is being applied), so every guard asks here.
#pragma once

#include <exception>

namespace platform {

// True for the failure Asio raises in a coroutine whose task was cancelled (`operation_aborted`), also when
// it arrives bundled with others from tasks cancelled together. False for nullptr.
bool is_cancellation(const std::exception_ptr& error);
bool is_cancellation(const std::exception& error);

}  // namespace platform
