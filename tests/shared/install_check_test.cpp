#include "shared/install_check.hpp"

#include "shared/sentry.hpp"
#include "shared/version.hpp"
#include "standins/stub_sentry.hpp"
#include "standins/workspace_sandbox.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;
using test_support::ScopedEnv;

const char* const EXPECTED_ORDER[] = {"libpq",           "json",      "settings", "messages-client",
                                      "tls-trust-store", "retry",     "dotenv",   "jwt-signing",
                                      "crypto",          "websocket", "sentry",   "schema-migrations"};

// The real table with the named components made to look absent.
std::vector<shared::RequiredComponent> with_missing(std::initializer_list<std::string> absent) {
    auto components = shared::required_components();
    for (auto& c : components)
        if (std::find(absent.begin(), absent.end(), c.name) != absent.end()) c.present = [] { return false; };
    return components;
}

// The stand-in Sentry on a thread of its own: the check blocks the thread that runs it.
class SentryOnItsOwnThread {
public:
    SentryOnItsOwnThread() : stub_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~SentryOnItsOwnThread() { finish(); }
    std::string dsn() const { return stub_.dsn(); }
    // Stops the server and its thread; the recordings may be read after.
    const test_support::StubSentry& finish() {
        if (thread_.joinable()) {
            asio::post(io_, [this] { stub_.stop(); });
            guard_.reset();
            io_.stop();
            thread_.join();
        }
        return stub_;
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
    test_support::StubSentry stub_;
    std::thread thread_;
};

TEST(InstallCheck, TwelveComponentsInOrderAllPresentHere) {
    const auto& components = shared::required_components();
    ASSERT_EQ(components.size(), std::size(EXPECTED_ORDER));
    for (std::size_t i = 0; i < components.size(); ++i) EXPECT_EQ(components[i].name, EXPECTED_ORDER[i]);
    EXPECT_TRUE(shared::missing_components(components).empty());
    EXPECT_NO_THROW(shared::run_install_check());
}

TEST(InstallCheck, MissingComponentsNamedInTableOrderAndStartUpFails) {
    ScopedEnv no_dsn("SENTRY_DSN", std::nullopt);
    auto components = with_missing({"websocket", "retry"});
    components[0].present = []() -> bool { throw std::runtime_error("probe blew up"); };
    const std::string expected =
        "tindlewharf-shared v" + std::string(shared::version()) + ": missing dependencies: libpq, retry, websocket";
    try {
        shared::run_install_check(components);
        FAIL() << "the check passed";
    } catch (const shared::InstallCheckError& e) {
        EXPECT_EQ(e.what(), expected);
    }
    EXPECT_FALSE(shared::sentry::is_initialized());
}

TEST(InstallCheck, ReportsToSentryFromTheEnvironmentAndStillFails) {
    shared::sentry::shutdown();
    SentryOnItsOwnThread server;
    ScopedEnv dsn("SENTRY_DSN", server.dsn());
    const std::string expected = "tindlewharf-shared v1.0.11: missing dependencies: retry, websocket";
    try {
        shared::run_install_check(with_missing({"websocket", "retry"}));
        FAIL() << "the check passed";
    } catch (const shared::InstallCheckError& e) {
        EXPECT_EQ(e.what(), expected);
    }
    const auto& stub = server.finish();
    ASSERT_TRUE(stub.problems().empty()) << stub.problems().front();
    auto events = stub.items("event");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["level"], "error");
    EXPECT_EQ(events[0]["logentry"]["message"], expected);
    EXPECT_EQ(events[0]["release"], "tindlewharf-shared@1.0.11");
    EXPECT_FALSE(events[0]["tags"].contains("component"));
    EXPECT_FALSE(shared::sentry::is_initialized());
}

TEST(InstallCheck, UnreachableSentryChangesNothing) {
    shared::sentry::shutdown();
    std::string dsn;
    {
        SentryOnItsOwnThread gone;
        dsn = gone.dsn();
    }
    ScopedEnv env("SENTRY_DSN", dsn);
    try {
        shared::run_install_check(with_missing({"crypto"}));
        FAIL() << "the check passed";
    } catch (const shared::InstallCheckError& e) {
        EXPECT_EQ(std::string(e.what()), "tindlewharf-shared v1.0.11: missing dependencies: crypto");
    }
}

TEST(Version, RecordedFromTheBuild) {
    EXPECT_EQ(shared::version(), "1.0.11");
    EXPECT_EQ(shared::version_tuple(), (std::array<int, 3>{1, 0, 11}));
    EXPECT_EQ(shared::version_tuple(shared::FALLBACK_VERSION), (std::array<int, 3>{0, 1, 0}));
}

}  // namespace
