// The coroutine test runner must not let a test pass that leaves work of its own running behind.
#include "support/async_test.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The failures run_async reported while running `body`, without failing this test.
std::vector<std::string> failures_of(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
    testing::TestPartResultArray results;
    {
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        test_support::run_async(io, std::move(body), 5s);
    }
    std::vector<std::string> messages;
    for (int i = 0; i < results.size(); ++i) messages.emplace_back(results.GetTestPartResult(i).message());
    return messages;
}

asio::awaitable<void> wait_an_hour() {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(RunAsync, WorkTheBodyLeavesBehindFailsTheTest) {
    struct Case {
        const char* name;
        std::function<asio::awaitable<void>()> body;
    };
    std::shared_ptr<asio::steady_timer> kept;
    const Case cases[] = {
        {"a detached coroutine still waiting",
         []() -> asio::awaitable<void> {
             asio::co_spawn(co_await asio::this_coro::executor, wait_an_hour(), asio::detached);
         }},
        {"a timer wait nobody cancelled",
         [&]() -> asio::awaitable<void> {
             kept = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, 1h);
             kept->async_wait([](boost::system::error_code) {});
         }},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        auto failures = failures_of(io, c.body);
        ASSERT_EQ(failures.size(), 1u) << c.name;
        EXPECT_NE(failures[0].find("left work pending on its executor"), std::string::npos)
            << c.name << ": " << failures[0];
        kept.reset();
    }
}

TEST(RunAsync, WorkThatWindsDownOrBelongsToStandInsPasses) {
    asio::io_context io;
    // A stand-in's endless wait, started outside the body on the io_context's own executor.
    asio::steady_timer stand_in(io, 1h);
    stand_in.async_wait([](boost::system::error_code) {});
    auto failures = failures_of(io, []() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // A short detached task that ends on its own a moment after the body.
        asio::co_spawn(
            executor,
            []() -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
                co_await timer.async_wait(asio::use_awaitable);
            }(),
            asio::detached);
        asio::steady_timer cancelled(executor, 1h);
        cancelled.async_wait([](boost::system::error_code) {});
        cancelled.cancel();
    });
    EXPECT_TRUE(failures.empty()) << failures.front();
}

}  // namespace
