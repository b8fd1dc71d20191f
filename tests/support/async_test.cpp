#include "support/async_test.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <ctime>
#include <exception>

namespace test_support {

void run_async(asio::io_context& io, std::function<asio::awaitable<void>()> body, std::chrono::milliseconds cap) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        done = true;
        failure = e;
    });
    auto deadline = std::chrono::steady_clock::now() + cap;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        if (io.stopped()) io.restart();
        io.run_one_for(std::chrono::milliseconds(50));
    }
    if (!done) ADD_FAILURE() << "coroutine test body did not finish within " << cap.count() << " ms";
    if (failure) std::rethrow_exception(failure);
}

FastClock::FastClock(double speed, platform::SystemTime start)
    : previous_(platform::set_time_source(std::make_shared<platform::ScaledTimeSource>(speed, start))) {}

FastClock::~FastClock() { platform::set_time_source(previous_); }

asio::awaitable<void> StepClock::sleep_for(platform::Duration d) {
    sleeps_.push_back(d);
    now_ += d;
    // Yield so a loop of sleeps cannot starve other ready work on the same io_context.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

InstalledStepClock::InstalledStepClock(platform::SystemTime start)
    : clock_(std::make_shared<StepClock>(start)), previous_(platform::set_time_source(clock_)) {}

InstalledStepClock::~InstalledStepClock() { platform::set_time_source(previous_); }

platform::SystemTime utc_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace test_support
