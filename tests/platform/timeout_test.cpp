// Racing an operation against a timer: only a timer that expired is a time-out, a failure of the operation
// comes out at once, and a task cancelled while it waits hears of its cancellation, never of a time-out.
#include "platform/timeout.hpp"

#include "platform/cancellation.hpp"
#include "support/async_test.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Answers `value` after `delay`, or throws after it when `value` is empty.
asio::awaitable<int> answer_after(std::chrono::milliseconds delay, std::optional<int> value) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    // When the wait is cancelled, this throws operation_aborted, so neither the failure nor the
    // value below is reached.
    co_await timer.async_wait(asio::use_awaitable);
    if (!value) throw std::runtime_error("the operation failed");
    co_return *value;
}

// The 0 keeps answer_after off its throwing path; the number is then dropped, which leaves an
// operation without a result.
asio::awaitable<void> finish_after(std::chrono::milliseconds delay) { co_await answer_after(delay, 0); }

// Delay and limit lie far apart in each row (1 ms against 1 h, or 1 h against 20 ms), so a slow
// machine does not change which side wins.
struct Case {
    const char* name;
    std::chrono::milliseconds delay;
    std::optional<int> value;  // empty: the operation fails
    std::chrono::milliseconds limit;
    enum { answer, failure, time_out } expected;
};

const Case CASES[] = {
    {"finishes within the limit", 1ms, 7, 1h, Case::answer},
    {"fails within the limit, long before it passes", 1ms, std::nullopt, 1h, Case::failure},
    {"outlasts the limit", 1h, 7, 20ms, Case::time_out},
    {"would fail after the limit", 1h, std::nullopt, 20ms, Case::time_out},
};

TEST(Timeout, FinishWithinTellsTheOperationsOutcomeFromTheTimers) {
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // A fresh context per row keeps a timer left over from one case out of the next.
        asio::io_context io;
        test_support::run_async(io, [&]() -> asio::awaitable<void> {
            std::optional<int> got;
            bool failed = false;
            try {
                got = co_await platform::finish_within(answer_after(c.delay, c.value), c.limit);
            } catch (const std::runtime_error&) {
                // Boost's system_error derives from std::runtime_error as well, so an
                // operation_aborted leaking from the abandoned timer would land here and fail the
                // time-out rows.
                failed = true;
            }
            // A time-out shows as neither: with a 1 h delay and a 20 ms limit, failed stays false
            // and got stays empty.
            EXPECT_EQ(failed, c.expected == Case::failure);
            EXPECT_EQ(got.has_value(), c.expected == Case::answer);
            if (got) {
                EXPECT_EQ(*got, *c.value);
            }
        });
    }
}

TEST(Timeout, WithTimeoutThrowsOnlyWhenTheLimitPassed) {
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        test_support::run_async(io, [&]() -> asio::awaitable<void> {
            bool timed_out = false, failed = false;
            // TimeoutError is caught first, so a time-out is not counted as a failure even if its
            // type derives from std::runtime_error.
            try {
                const int got = co_await platform::with_timeout(answer_after(c.delay, c.value), c.limit);
                EXPECT_EQ(got, 7);
            } catch (const platform::TimeoutError&) {
                timed_out = true;
            } catch (const std::runtime_error&) {
                failed = true;
            }
            EXPECT_EQ(timed_out, c.expected == Case::time_out);
            EXPECT_EQ(failed, c.expected == Case::failure);
        });
    }
}

TEST(Timeout, AnOperationWithoutValueTellsWhetherItFinished) {
    asio::io_context io;
    test_support::run_async(io, []() -> asio::awaitable<void> {
        const bool finished = co_await platform::finish_within(finish_after(1ms), 1h);
        EXPECT_TRUE(finished);
        const bool outlasted = co_await platform::finish_within(finish_after(1h), 20ms);
        EXPECT_FALSE(outlasted);
        // Taken only now, after the two earlier waits, so that they use up none of the 20 ms.
        const auto deadline = std::chrono::steady_clock::now() + 20ms;
        const bool missed_the_deadline = co_await platform::finish_by(finish_after(1h), deadline);
        // False again means that the operation did not finish in time.
        EXPECT_FALSE(missed_the_deadline);
    });
}

// Operation and limit both last an hour, so only the emitted signal can end the task soon.
TEST(Timeout, ACancelledTaskHearsOfItsCancellationNotOfATimeOut) {
    asio::io_context io;
    test_support::run_async(io, []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::cancellation_signal signal;
        std::exception_ptr failure;
        // The completion handler writes failure and done by reference, so this coroutine must stay
        // alive until done is set; the posting loop below yields so that the handler can run.
        bool done = false;
        asio::co_spawn(ex, platform::with_timeout(answer_after(1h, 7), 1h),
                       asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, int) {
                           failure = e;
                           done = true;
                       }));
        // Gives the spawned task time to start and reach its wait before the signal goes out.
        asio::steady_timer pause(ex, 10ms);
        co_await pause.async_wait(asio::use_awaitable);
        // A coroutine started by co_spawn reacts by default to terminal cancellation only; a
        // weaker type would be filtered out.
        signal.emit(asio::cancellation_type::terminal);
        while (!done) co_await asio::post(ex, asio::use_awaitable);
        EXPECT_TRUE(platform::is_cancellation(failure));
    });
}

}  // namespace
