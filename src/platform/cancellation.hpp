// Telling a cancelled task's failure from a real one. Guards that absorb failures must let cancellation
// through (the process is shutting down or an update is being applied), so every guard asks here.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <exception>

namespace platform {

// True for the failure Asio raises in a coroutine whose task was cancelled (`operation_aborted`), also when
// it arrives bundled with others from tasks cancelled together. False for nullptr.
bool is_cancellation(const std::exception_ptr& error);
bool is_cancellation(const std::exception& error);

// True when the task running the calling coroutine has been cancelled (its cancellation state records a
// cancellation of any type). For a coroutine that has caught a failure, or whose wait ended early, and must
// tell whether it is being stopped. Never throws and does not suspend.
boost::asio::awaitable<bool> was_cancelled();

}  // namespace platform
