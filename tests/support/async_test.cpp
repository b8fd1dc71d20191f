#include "support/async_test.hpp"

#include <boost/asio/co_spawn.hpp>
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
