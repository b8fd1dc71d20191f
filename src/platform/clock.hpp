// The process's one time source. Every application-level wait (poll pauses, heartbeats, decision and
// instruction looks, back-offs, update checks) and every "current time" that logic reads goes through it,
// so tests swap in a fast clock and run hours of waiting in milliseconds. Socket time-outs are not
// application waits and stay on Beast's own timers.
//
// Process-wide on purpose: one of the few settings below the agent that `set_time_source` changes for the
// whole process (with the logging and monitoring sinks), because every wait in every layer must see the
// same clock. Everything else is handed down as a value (see durivadu/agent_context.hpp).
#pragma once

#include "platform/time.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace platform {

namespace asio = boost::asio;

class TimeSource {
public:
    virtual ~TimeSource() = default;
    // Wall-clock time as the logic should see it.
    virtual SystemTime now() const = 0;
    // A reading that never steps back, for intervals between requests. The default follows `now()`, which
    // suits clocks that only move forward; the real clock reads the steady clock, as wall time can jump.
    virtual MonotonicTime monotonic_now() const;
    // Suspends the calling coroutine for `d` of this clock's time. Cancellable through the coroutine's
    // cancellation slot (throws `operation_aborted` like any Asio wait).
    virtual asio::awaitable<void> sleep_for(Duration d) = 0;
};

// The real clock: system time, real waits on a steady timer.
class RealTimeSource final : public TimeSource {
public:
    SystemTime now() const override;
    MonotonicTime monotonic_now() const override;
    asio::awaitable<void> sleep_for(Duration d) override;
};

// A clock that runs `speed` times faster than the real one, starting at `start`: a 60 s sleep takes
// 60 s / speed of real time and moves `now()` forward by 60 s. Relative order of waits is kept.
class ScaledTimeSource final : public TimeSource {
public:
    ScaledTimeSource(double speed, SystemTime start);
    SystemTime now() const override;
    asio::awaitable<void> sleep_for(Duration d) override;

private:
    double speed_;
    SystemTime start_;
    std::chrono::steady_clock::time_point real_start_;
};

// The installed time source (a RealTimeSource unless a test installed another).
TimeSource& time_source();
// Installs `source` for the whole process; returns the previous one. Passing nullptr restores the real clock.
std::shared_ptr<TimeSource> set_time_source(std::shared_ptr<TimeSource> source);

inline SystemTime now() { return time_source().now(); }
inline MonotonicTime monotonic_now() { return time_source().monotonic_now(); }
inline asio::awaitable<void> sleep_for(Duration d) { return time_source().sleep_for(d); }

}  // namespace platform
