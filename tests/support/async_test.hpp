// Runs a coroutine test body on a fresh io_context with a wall-clock cap, rethrowing its failure.
#pragma once

#include "platform/clock.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace test_support {

namespace asio = boost::asio;

// Runs `body` on `io` until it finishes; fails the test (gtest ADD_FAILURE) when it has not finished after
// `cap` of real time, and rethrows whatever the body threw. Fails the test too when work the body started
// (on its own executor: timers, sockets, spawned coroutines, posted handlers) is still pending a moment
// after it finished, so a forgotten detached task or an uncancelled wait cannot hide. Work of objects made
// outside the body with `io.get_executor()` (stand-in servers) is not counted.
void run_async(asio::io_context& io, std::function<asio::awaitable<void>()> body,
               std::chrono::milliseconds cap = std::chrono::seconds(30));

// Installs a ScaledTimeSource for the lifetime of the object and restores the previous source after.
// The default speed turns a 60 s wait into 6 ms.
class FastClock {
public:
    explicit FastClock(double speed = 10000.0, platform::SystemTime start = std::chrono::system_clock::now());
    ~FastClock();
    FastClock(const FastClock&) = delete;
    FastClock& operator=(const FastClock&) = delete;

private:
    std::shared_ptr<platform::TimeSource> previous_;
};

// A clock whose sleeps finish at once (after yielding to other ready work) and move `now()` forward by
// exactly the slept duration. Records every sleep, so tests can assert which waits happened.
class StepClock final : public platform::TimeSource {
public:
    explicit StepClock(platform::SystemTime start = std::chrono::system_clock::now()) : now_(start) {}
    platform::SystemTime now() const override { return now_; }
    asio::awaitable<void> sleep_for(platform::Duration d) override;
    const std::vector<platform::Duration>& sleeps() const { return sleeps_; }
    void clear() { sleeps_.clear(); }

private:
    platform::SystemTime now_;
    std::vector<platform::Duration> sleeps_;
};

// Installs a StepClock for the lifetime of the object.
class InstalledStepClock {
public:
    explicit InstalledStepClock(platform::SystemTime start = std::chrono::system_clock::now());
    ~InstalledStepClock();
    InstalledStepClock(const InstalledStepClock&) = delete;
    InstalledStepClock& operator=(const InstalledStepClock&) = delete;
    StepClock& clock() { return *clock_; }
    const StepClock& clock() const { return *clock_; }
    StepClock* operator->() { return clock_.get(); }

private:
    std::shared_ptr<StepClock> clock_;
    std::shared_ptr<platform::TimeSource> previous_;
};

// A UTC time point from calendar fields, for tests that need a given hour or date.
platform::SystemTime utc_time(int year, int month, int day, int hour, int minute = 0, int second = 0);

}  // namespace test_support
