// Bounds an awaitable by a real-time limit or deadline: the one way this code races an operation against a
// timer. The operation runs beside a timer in a parallel group; whichever finishes first cancels the other.
// Unlike `op || timer`, a fast failure of the operation is reported at once instead of waiting out the
// timer. These are real time-outs on real work (child processes, sockets), so they use a steady timer and
// not the application time source.
//
// Only a timer that expired is a time-out. When the task awaiting one of these is cancelled, both sides are
// cancelled and the operation's own outcome comes out (normally its `operation_aborted`), never a time-out.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace platform {

class TimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What an operation bounded by a timer gives back: its value, or nothing when the timer won. An operation
// without a value gives true when it finished and false when the timer won.
template <typename T>
using Finished = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

namespace detail {

template <typename T, typename Expiry>
boost::asio::awaitable<Finished<T>> race_timer(boost::asio::awaitable<T> op, Expiry expiry) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, expiry);
    if constexpr (std::is_void_v<T>) {
        auto [order, op_error, timer_error] =
            co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                             timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] == 1 && !timer_error) co_return false;
        if (op_error) std::rethrow_exception(op_error);
        co_return true;
    } else {
        auto [order, op_error, value, timer_error] =
            co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                             timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] == 1 && !timer_error) co_return std::nullopt;
        if (op_error) std::rethrow_exception(op_error);
        co_return Finished<T>(std::move(value));
    }
}

}  // namespace detail

// Runs `op` for at most `limit`. Returns what it returned, or nothing (false) when the limit passed first:
// the operation was then cancelled through its cancellation slot and what it threw is discarded. A failure
// of the operation before that is rethrown at once.
template <typename T>
boost::asio::awaitable<Finished<T>> finish_within(boost::asio::awaitable<T> op,
                                                  std::chrono::steady_clock::duration limit) {
    return detail::race_timer(std::move(op), limit);
}

// The same with a deadline, for a sequence of steps that share one bound.
template <typename T>
boost::asio::awaitable<Finished<T>> finish_by(boost::asio::awaitable<T> op,
                                              std::chrono::steady_clock::time_point deadline) {
    return detail::race_timer(std::move(op), deadline);
}

// Runs `op`; throws TimeoutError (with `what`) when `limit` passes first, as `finish_within` tells it.
template <typename T>
boost::asio::awaitable<T> with_timeout(boost::asio::awaitable<T> op, std::chrono::steady_clock::duration limit,
                                       const char* what = "operation timed out") {
    auto finished = co_await finish_within(std::move(op), limit);
    if (!finished) throw TimeoutError(what);
    if constexpr (std::is_void_v<T>)
        co_return;
    else
        co_return std::move(*finished);
}

}  // namespace platform
