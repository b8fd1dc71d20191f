/*
 * Keeps one replaceable clock for the process and supplies a real and a scaled one. Both sleep
 * through the same steady-timer coroutine, so a jump of the wall clock neither stretches nor cuts
 * a wait. The scaled clock derives its time from the steady time elapsed since its construction,
 * multiplied by its speed.
 */
#include "platform/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

namespace {

std::shared_ptr<TimeSource>& installed() {
    static std::shared_ptr<TimeSource> source = std::make_shared<RealTimeSource>();
    return source;
}

asio::awaitable<void> real_wait(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

MonotonicTime TimeSource::monotonic_now() const {
    return MonotonicTime(std::chrono::duration_cast<MonotonicTime::duration>(now().time_since_epoch()));
}

SystemTime RealTimeSource::now() const { return std::chrono::system_clock::now(); }

MonotonicTime RealTimeSource::monotonic_now() const { return std::chrono::steady_clock::now(); }

asio::awaitable<void> RealTimeSource::sleep_for(Duration d) { return real_wait(d); }

ScaledTimeSource::ScaledTimeSource(double speed, SystemTime start)
    : speed_(speed), start_(start), real_start_(std::chrono::steady_clock::now()) {}

SystemTime ScaledTimeSource::now() const {
    auto real = std::chrono::steady_clock::now() - real_start_;
    // Computed in floating point, so a fractional speed works too: at speed 60, 2 s of real time
    // put now() at start + 120 s.
    auto scaled = std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double, std::nano>(real) * speed_);
    return start_ + scaled;
}

asio::awaitable<void> ScaledTimeSource::sleep_for(Duration d) {
    // The inverse of the scaling in now(): at speed 600 a 60 s sleep waits 100 ms.
    auto real = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double, std::milli>(d) / speed_);
    return real_wait(real);
}

TimeSource& time_source() { return *installed(); }

std::shared_ptr<TimeSource> set_time_source(std::shared_ptr<TimeSource> source) {
    if (!source) source = std::make_shared<RealTimeSource>();
    // A reference taken earlier from time_source() stays valid only while some shared_ptr still
    // owns the old source.
    return std::exchange(installed(), std::move(source));
}

}  // namespace platform
