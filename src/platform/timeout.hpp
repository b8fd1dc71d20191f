// Bounds an awaitable by a real-time deadline. The operation runs beside a timer in a parallel group;
// whichever finishes first cancels the other. Unlike `op || timer`, a fast failure of the operation is
// reported at once instead of waiting out the timer. These are real time-outs on real work (child
// processes, sockets), so they use a steady timer and not the application time source.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <type_traits>

namespace platform {

class TimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs `op`; throws TimeoutError (with `what`) when `limit` passes first. The operation is cancelled
// through its cancellation slot and the exception it then throws is discarded.
template <typename T>
boost::asio::awaitable<T> with_timeout(boost::asio::awaitable<T> op, std::chrono::steady_clock::duration limit,
                                       const char* what = "operation timed out") {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    if constexpr (std::is_void_v<T>) {
        auto [order, op_error, timer_error] =
            co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                             timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)timer_error;
        if (order[0] == 1) throw TimeoutError(what);
        if (op_error) std::rethrow_exception(op_error);
    } else {
        auto [order, op_error, value, timer_error] =
            co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                             timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)timer_error;
        if (order[0] == 1) throw TimeoutError(what);
        if (op_error) std::rethrow_exception(op_error);
        co_return std::move(value);
    }
}

}  // namespace platform
