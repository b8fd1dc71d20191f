#include "shared/sentry.hpp"

#include "platform/log.hpp"
#include "shared/config.hpp"
#include "standins/stub_sentry.hpp"
#include "support/async_test.hpp"
#include "support/captured_log.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace sentry = shared::sentry;
namespace log = platform::log;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

bool hex_of(const json& value, std::size_t digits) {
    return value.is_string() &&
           std::regex_match(value.get<std::string>(), std::regex("[0-9a-f]{" + std::to_string(digits) + "}"));
}

std::string this_host() {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
}

// A failure type of our own, so a test can tell the very object it threw from a copy or another failure.
struct SessionBroke : std::runtime_error {
    explicit SessionBroke(int id) : std::runtime_error("session broke"), id(id) {}
    int id;
};

class SentryTest : public ::testing::Test {
protected:
    void SetUp() override {
        sentry::shutdown();
        log::get_logger("").set_level(log::Level::info);
    }
    void TearDown() override {
        sentry::shutdown();
        log::get_logger("").set_level(log::Level::warning);
    }

    shared::Settings settings_with(std::string dsn) {
        shared::Settings settings;
        settings.sentry_dsn = std::move(dsn);
        return settings;
    }

    // init_sentry for dev-agent against the stand-in, delivering on this test's loop.
    void start(shared::Settings settings) {
        sentry::attach_executor(io_.get_executor());
        sentry::init_sentry("dev-agent", std::string(sentry::DEFAULT_VERSION), settings);
        ASSERT_TRUE(sentry::is_initialized());
    }

    void flush() {
        test_support::run_async(io_, []() -> asio::awaitable<void> { EXPECT_TRUE(co_await sentry::flush(5s)); });
    }

    asio::io_context io_;
    test_support::StubSentry stub_{io_.get_executor()};
    test_support::CapturedLog sentry_log_{"shared.sentry", log::Level::info};
};

TEST_F(SentryTest, ErrorEventFromAnExceptionFieldByField) {
    start(settings_with(stub_.dsn()));
    EXPECT_EQ(sentry_log_.messages(log::Level::info),
              std::vector<std::string>{"Sentry initialized: component=dev-agent host=" + this_host() +
                                       " release=dev-agent@0.0.0"});
    sentry::set_user_context("u-1", "", "dev@example.com");
    sentry::add_breadcrumb("cloned", "git", "info", {{"repo", "fl-1"}});
    sentry::add_breadcrumb("plain");
    sentry::capture_exception(std::make_exception_ptr(std::invalid_argument("bad input")));
    flush();

    ASSERT_TRUE(stub_.problems().empty()) << stub_.problems().front();
    ASSERT_EQ(stub_.envelopes().size(), 1u);
    const auto& envelope = stub_.envelopes()[0];
    EXPECT_THAT(envelope.auth_header, HasSubstr("sentry_client=tindlewharf.sentry/"));
    ASSERT_EQ(envelope.items.size(), 1u);
    EXPECT_EQ(envelope.items[0].header["type"], "event");
    json event = envelope.items[0].json();
    EXPECT_TRUE(hex_of(event["event_id"], 32));
    EXPECT_EQ(envelope.header["event_id"], event["event_id"]);
    EXPECT_FALSE(envelope.header.contains("dsn"));
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["release"], "dev-agent@0.0.0");
    EXPECT_EQ(event["environment"], "production");
    EXPECT_EQ(event["server_name"], this_host());
    EXPECT_EQ(event["tags"],
              (json{{"component", "dev-agent"}, {"host", this_host()}, {"exception_type", "std::invalid_argument"}}));
    EXPECT_EQ(event["exception"]["values"][0], (json{{"type", "std::invalid_argument"}, {"value", "bad input"}}));
    EXPECT_EQ(event["user"], (json{{"id", "u-1"}, {"email", "dev@example.com"}}));
    // The first breadcrumb is the INFO record of init_sentry itself.
    const json& crumbs = event["breadcrumbs"]["values"];
    ASSERT_EQ(crumbs.size(), 3u);
    EXPECT_EQ(crumbs[0]["category"], "shared.sentry");
    EXPECT_EQ(crumbs[1]["message"], "cloned");
    EXPECT_EQ(crumbs[1]["category"], "git");
    EXPECT_EQ(crumbs[1]["data"], (json{{"repo", "fl-1"}}));
    EXPECT_EQ(crumbs[2]["category"], "app");
    EXPECT_EQ(crumbs[2]["level"], "info");
    EXPECT_FALSE(crumbs[2].contains("data"));  // no data given: no empty map either
}

TEST_F(SentryTest, LogRecordsBecomeBreadcrumbsAndErrorEvents) {
    start(settings_with(stub_.dsn()));
    auto& coder = log::get_logger("durivadu.coder");
    coder.debug("too fine to keep");
    coder.info("Iteration 1");
    coder.warning("push slow");
    try {
        throw SessionBroke(7);
    } catch (...) {
        coder.exception("Coding session failed");
    }
    coder.error("no trace here");
    flush();

    auto events = stub_.items("event");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["logger"], "durivadu.coder");
    EXPECT_EQ(events[0]["logentry"]["message"], "Coding session failed");
    EXPECT_THAT(events[0]["exception"]["values"][0]["type"].get<std::string>(), HasSubstr("SessionBroke"));
    EXPECT_EQ(events[0]["exception"]["values"][0]["value"], "session broke");
    EXPECT_THAT(events[0]["tags"]["exception_type"].get<std::string>(), HasSubstr("SessionBroke"));
    std::vector<std::string> crumb_texts;
    for (const auto& crumb : events[0]["breadcrumbs"]["values"]) crumb_texts.push_back(crumb["message"]);
    ASSERT_EQ(crumb_texts.size(), 3u);  // init_sentry's own record, then the session's
    EXPECT_EQ(std::vector<std::string>(crumb_texts.begin() + 1, crumb_texts.end()),
              (std::vector<std::string>{"Iteration 1", "push slow"}));
    EXPECT_EQ(events[0]["breadcrumbs"]["values"][2]["level"], "warning");
    EXPECT_EQ(events[0]["breadcrumbs"]["values"][2]["category"], "durivadu.coder");

    EXPECT_EQ(events[1]["logentry"]["message"], "no trace here");
    EXPECT_FALSE(events[1].contains("exception"));
    EXPECT_FALSE(events[1]["tags"].contains("exception_type"));
    EXPECT_EQ(events[1]["tags"]["component"], "dev-agent");
}

TEST_F(SentryTest, HooksSetTheComponentWhateverWasThere) {
    sentry::init_sentry("dev-agent", "1.2.3", settings_with(""));
    struct Case {
        const char* name;
        json event;
        sentry::Hint hint;
        json tags;
    };
    const Case cases[] = {
        {"earlier component replaced",
         {{"tags", {{"component", "other"}, {"a", "b"}}}},
         {},
         {{"component", "dev-agent"}, {"a", "b"}}},
        {"tag map created", {{"level", "error"}}, {}, {{"component", "dev-agent"}}},
        {"exception type from the hint",
         json::object(),
         {std::make_exception_ptr(std::out_of_range("x"))},
         {{"component", "dev-agent"}, {"exception_type", "std::out_of_range"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sentry::_before_send(c.event, c.hint)["tags"], c.tags);
    }
    json tx = sentry::_before_send_transaction({{"type", "transaction"}, {"tags", {{"component", "x"}}}});
    EXPECT_EQ(tx["tags"], (json{{"component", "dev-agent"}}));
}

TEST_F(SentryTest, TransactionWithChildSpansAndFailurePassedOn) {
    start(settings_with(stub_.dsn()));
    bool failed_run = false;
    test_support::run_async(io_, [&]() -> asio::awaitable<void> {
        std::function<asio::awaitable<void>(sentry::Span&)> inner = [](sentry::Span&) -> asio::awaitable<void> {
            sentry::Span manual = sentry::start_span("http.client", "POST /v1/messages");
            manual.set_data("http.status_code", 200);
            manual.set_status("ok");
            co_return;
        };
        std::function<asio::awaitable<void>(sentry::Span&)> work = [inner](sentry::Span& tx) -> asio::awaitable<void> {
            EXPECT_TRUE(tx.recording());
            sentry::Data data = {{"depth", 1}};
            co_await sentry::sentry_span("git", "clone fl-1", std::move(data), inner);
        };
        sentry::Tags tags = {{"project_id", "p-1"}, {"session_id", "s-1"}};
        co_await sentry::sentry_transaction("coding_session:Shop", "agent.coding_session", std::move(tags), work);

        std::function<asio::awaitable<void>(sentry::Span&)> failing = [](sentry::Span&) -> asio::awaitable<void> {
            std::function<asio::awaitable<void>(sentry::Span&)> step = [](sentry::Span&) -> asio::awaitable<void> {
                throw SessionBroke(42);
                co_return;
            };
            sentry::Data none;
            co_await sentry::sentry_span("step", "", std::move(none), step);
        };
        try {
            sentry::Tags none;
            co_await sentry::sentry_transaction("planning:Shop", "agent.planning", std::move(none), failing);
        } catch (const SessionBroke& e) {
            failed_run = e.id == 42;
        }

        std::function<asio::awaitable<void>(sentry::Span&)> cancelled = [](sentry::Span&) -> asio::awaitable<void> {
            throw boost::system::system_error(asio::error::operation_aborted);
            co_return;
        };
        sentry::Tags no_tags;
        try {
            co_await sentry::sentry_transaction("refactoring:Shop", "agent.refactoring", std::move(no_tags), cancelled);
            ADD_FAILURE() << "the cancellation was swallowed";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), asio::error::operation_aborted);
        }
    });
    EXPECT_TRUE(failed_run) << "the caller must receive the same failure";
    flush();

    auto txs = stub_.items("transaction");
    ASSERT_EQ(txs.size(), 3u);
    // A cancelled unit of work is still sent, with no status of ours.
    EXPECT_EQ(txs[2]["transaction"], "refactoring:Shop");
    EXPECT_FALSE(txs[2]["contexts"]["trace"].contains("status"));
    const json& ok = txs[0];
    EXPECT_EQ(ok["type"], "transaction");
    EXPECT_EQ(ok["transaction"], "coding_session:Shop");
    EXPECT_EQ(ok["release"], "dev-agent@0.0.0");
    const json& trace = ok["contexts"]["trace"];
    EXPECT_TRUE(hex_of(trace["trace_id"], 32));
    EXPECT_TRUE(hex_of(trace["span_id"], 16));
    EXPECT_EQ(trace["op"], "agent.coding_session");
    EXPECT_EQ(trace["status"], "ok");
    EXPECT_LE(ok["start_timestamp"].get<double>(), ok["timestamp"].get<double>());
    EXPECT_EQ(ok["tags"],
              (json{{"component", "dev-agent"}, {"host", this_host()}, {"project_id", "p-1"}, {"session_id", "s-1"}}));
    ASSERT_EQ(ok["spans"].size(), 2u);
    // The inner span finishes first; it hangs under the outer one, which hangs under the transaction.
    const json& manual = ok["spans"][0];
    const json& outer = ok["spans"][1];
    EXPECT_EQ(outer["op"], "git");
    EXPECT_EQ(outer["description"], "clone fl-1");
    EXPECT_EQ(outer["data"], (json{{"depth", 1}}));
    EXPECT_EQ(outer["status"], "ok");
    EXPECT_EQ(outer["parent_span_id"], trace["span_id"]);
    EXPECT_EQ(outer["trace_id"], trace["trace_id"]);
    EXPECT_EQ(manual["op"], "http.client");
    EXPECT_EQ(manual["parent_span_id"], outer["span_id"]);
    EXPECT_EQ(manual["data"]["http.status_code"], 200);

    const json& failed = txs[1];
    EXPECT_EQ(failed["contexts"]["trace"]["status"], "internal_error");
    ASSERT_EQ(failed["spans"].size(), 1u);
    EXPECT_EQ(failed["spans"][0]["status"], "internal_error");
    EXPECT_NE(failed["contexts"]["trace"]["trace_id"], trace["trace_id"]);
}

TEST_F(SentryTest, OffWithAnEmptyDsnOrAMalformedOne) {
    struct Case {
        const char* name;
        std::string dsn;
        std::size_t warnings;
    };
    const Case cases[] = {{"empty", "", 0}, {"malformed", "https://0123456789abcdef@host/not-a-project", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sentry::shutdown();
        sentry_log_.clear();
        sentry::attach_executor(io_.get_executor());
        sentry::init_sentry("dev-agent", "0.0.0", settings_with(c.dsn));
        EXPECT_FALSE(sentry::is_initialized());
        EXPECT_EQ(sentry::component(), "dev-agent");
        EXPECT_TRUE(sentry_log_.messages(log::Level::info).empty());
        auto warnings = sentry_log_.messages(log::Level::warning);
        ASSERT_EQ(warnings.size(), c.warnings);
        for (const auto& w : warnings) EXPECT_EQ(w.find("0123456789abcdef"), std::string::npos);

        int runs = 0;
        bool passed_on = false;
        test_support::run_async(io_, [&]() -> asio::awaitable<void> {
            std::function<asio::awaitable<void>(sentry::Span&)> work = [&](sentry::Span& tx) -> asio::awaitable<void> {
                ++runs;
                EXPECT_FALSE(tx.recording());
                EXPECT_FALSE(sentry::start_span("x").recording());
                throw SessionBroke(3);
                co_return;
            };
            try {
                sentry::Tags none;
                co_await sentry::sentry_transaction("coding_session:x", "agent.coding_session", std::move(none), work);
            } catch (const SessionBroke& e) {
                passed_on = e.id == 3;
            }
        });
        EXPECT_EQ(runs, 1);
        EXPECT_TRUE(passed_on);
        sentry::capture_message("nobody hears this", "error");
        log::get_logger("durivadu").error("nor this");
        flush();
    }
    EXPECT_TRUE(stub_.envelopes().empty());
    EXPECT_TRUE(stub_.http().requests().empty());
}

TEST_F(SentryTest, RateLimitedByRetryAfterUntilItRunsOut) {
    test_support::InstalledStepClock clock;
    start(settings_with(stub_.dsn()));
    auto too_many = test_support::StubResponse::json({{"detail", "slow down"}}, 429);
    too_many.headers.emplace_back("Retry-After", "60");
    stub_.answer_next(too_many);

    sentry::capture_message("first", "error");
    flush();
    sentry::capture_message("held back", "error");
    flush();
    EXPECT_EQ(stub_.envelopes().size(), 1u);
    EXPECT_EQ(sentry::delivery_stats().dropped, 1u);

    test_support::run_async(io_, []() -> asio::awaitable<void> { co_await platform::sleep_for(61s); });
    sentry::capture_message("after the pause", "error");
    flush();
    auto events = stub_.items("event");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["logentry"]["message"], "after the pause");
}

TEST_F(SentryTest, NoSecretValueInAnyEnvelopeByte) {
    shared::Settings settings = settings_with(stub_.dsn());
    settings.agent_api_key = "agent-key-SECRET-111";
    settings.github_token = "ghp_SECRET222";
    settings.anthropic_api_key = "sk-ant-SECRET333";
    start(settings);
    const std::vector<std::string> secrets = {settings.agent_api_key, settings.github_token, settings.anthropic_api_key,
                                              stub_.dsn(), test_support::StubSentry::PUBLIC_KEY};

    log::get_logger("durivadu").info("using token ghp_SECRET222 for the clone");
    sentry::add_breadcrumb("auth", "app", "info", {{"key", "agent-key-SECRET-111"}});
    sentry::set_user_context("sk-ant-SECRET333");
    try {
        throw std::runtime_error("request to " + stub_.dsn() + " failed with agent-key-SECRET-111");
    } catch (...) {
        log::get_logger("durivadu.api_client").exception("Call failed: ghp_SECRET222");
    }
    test_support::run_async(io_, [&]() -> asio::awaitable<void> {
        std::function<asio::awaitable<void>(sentry::Span&)> work = [](sentry::Span& tx) -> asio::awaitable<void> {
            tx.set_data("header", "X-Agent-Key: agent-key-SECRET-111");
            co_return;
        };
        sentry::Tags tags = {{"token", "ghp_SECRET222"}};
        co_await sentry::sentry_transaction("coding_session:sk-ant-SECRET333", "agent.coding_session", std::move(tags),
                                            work);
    });
    flush();

    ASSERT_EQ(stub_.envelopes().size(), 2u);
    for (const auto& envelope : stub_.envelopes()) {
        EXPECT_THAT(envelope.raw, HasSubstr("[redacted]"));
        for (const auto& secret : secrets) EXPECT_EQ(envelope.raw.find(secret), std::string::npos) << secret;
    }
}

TEST_F(SentryTest, QueueIsBoundedAndDeliveryFailuresStayInside) {
    // Nothing listens on this port: every delivery fails, and none of it reaches the caller.
    unsigned short closed_port = 0;
    {
        asio::ip::tcp::acceptor probe(io_, {asio::ip::make_address_v4("127.0.0.1"), 0});
        closed_port = probe.local_endpoint().port();
    }
    sentry::init_sentry("dev-agent", "0.0.0",
                        settings_with("http://0123456789abcdef@127.0.0.1:" + std::to_string(closed_port) + "/42"));
    for (int i = 0; i < 150; ++i) sentry::capture_message("event " + std::to_string(i), "error");
    EXPECT_EQ(sentry::delivery_stats().dropped, 50u);
    sentry::attach_executor(io_.get_executor());
    flush();
    EXPECT_EQ(sentry::delivery_stats().failed, 100u);
    EXPECT_EQ(sentry::delivery_stats().sent, 0u);
}

}  // namespace
