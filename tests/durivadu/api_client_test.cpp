#include "durivadu/api_client.hpp"

#include "platform/log.hpp"
#include "platform/text.hpp"
#include "support/async_test.hpp"
#include "support/captured_log.hpp"
#include "standins/stub_http_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <unistd.h>

namespace {

namespace asio = boost::asio;
using durivadu::TindlewharfAPI;
using nlohmann::ordered_json;
using test_support::RecordedRequest;
using test_support::StubHttpServer;
using test_support::StubResponse;

class ApiClient : public ::testing::Test {
protected:
    ApiClient() : server(io.get_executor()) {}

    TindlewharfAPI make_api(std::string base, std::optional<std::string> instance = "dev-agent-box") {
        return TindlewharfAPI(io.get_executor(), std::move(base), "secret-key", std::move(instance));
    }

    void run(std::function<asio::awaitable<void>()> body) { test_support::run_async(io, std::move(body)); }

    asio::io_context io;
    StubHttpServer server;
    test_support::CapturedLog logs{"durivadu.api_client", platform::log::Level::info};
};

struct WireCase {
    const char* name;
    std::function<asio::awaitable<void>(TindlewharfAPI&)> call;
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> query;
    const char* body;  // exact JSON text, nullptr when no body may be sent
};

TEST_F(ApiClient, EveryOperationSendsItsMethodPathQueryAndBody) {
    server.set_fallback([](const RecordedRequest&) {
        return StubResponse::json(ordered_json{{"exists", true}, {"value", "v"}});
    });
    const std::string long_text(12000, 'x');
    const std::vector<WireCase> cases = {
        {"poll",
         [](TindlewharfAPI& a) -> asio::awaitable<void> { co_await a.poll(); },
         "GET",
         "/api/v1/durivadu/poll",
         {{"instance_id", "dev-agent-box"}},
         nullptr},
        {"create_session",
         [](TindlewharfAPI& a) -> asio::awaitable<void> { co_await a.create_session("p1"); },
         "POST",
         "/api/v1/durivadu/sessions",
         {},
         R"({"project_id":"p1"})"},
        {"update_session",
         [](TindlewharfAPI& a) -> asio::awaitable<void> {
             ordered_json f;
             f["status"] = "running";
             f["started_at"] = "2025-05-01T14:03:07";
             co_await a.update_session("s1", f);
         },
         "PATCH",
         "/api/v1/durivadu/sessions/s1",
         {},
         R"({"status":"running","started_at":"2025-05-01T14:03:07"})"},
        {"get_session",
         [](TindlewharfAPI& a) -> asio::awaitable<void> { co_await a.get_session("s1"); },
         "GET",
         "/api/v1/durivadu/sessions/s1",
         {},
         nullptr},
        {"get_project",
         [](TindlewharfAPI& a) -> asio::awaitable<void> { co_await a.get_project("p1"); },
         "GET",
         "/api/v1/durivadu/projects/p1",
         {},
         nullptr},
        {"update_project",
         [](TindlewharfAPI& a) -> asio::awaitable<void> {
             ordered_json f{{"github_repo_url", "https://github.com/o/r"}};
             co_await a.update_project("p1", f);
         },
         "PATCH",
         "/api/v1/durivadu/projects/p1",
         {},
         R"({"github_repo_url":"https://github.com/o/r"})"},
        {"log",
         [](TindlewharfAPI& a) -> asio::awaitable<void> { co_await a.log("s1", "thinking", "hi"); },
         "POST",
         "/api/v1/durivadu/logs",
         {},
         R"({"session_id":"s1","log_type":"thinking","content":"hi"})"},
        {"create_decision",
         [](TindlewharfAPI& a) -> asio::awaitable<void> { co_await a.create_decision("p1", "s1", "Which DB?"); },
         "POST",
         "/api/v1/durivadu/decisions",
         {},
         R"({"project_id":"p1","session_id":"s1","question":"Which DB?","timeout_minutes":5})"},
        {"get_decision",
         [](TindlewharfAPI& a) -> asio::awaitable<void> { co_await a.get_decision("d1"); },
         "GET",
         "/api/v1/durivadu/decisions/d1",
         {},
         nullptr},
        {"update_decision",
         [](TindlewharfAPI& a) -> asio::awaitable<void> {
             ordered_json f{{"status", "timeout"}};
             co_await a.update_decision("d1", f);
         },
         "PATCH",
         "/api/v1/durivadu/decisions/d1",
         {},
         R"({"status":"timeout"})"},
        {"get_config",
         [](TindlewharfAPI& a) -> asio::awaitable<void> { co_await a.get_config("release_tag"); },
         "GET",
         "/api/v1/durivadu/config/release_tag",
         {},
         nullptr},
        {"get_projects_with_repos",
         [](TindlewharfAPI& a) -> asio::awaitable<void> { co_await a.get_projects_with_repos(); },
         "GET",
         "/api/v1/durivadu/projects-with-repos",
         {},
         nullptr},
        {"report_exists",
         [](TindlewharfAPI& a) -> asio::awaitable<void> { co_await a.report_exists("p1", "2025-05-01"); },
         "GET",
         "/api/v1/durivadu/reports/check",
         {{"project_id", "p1"}, {"date", "2025-05-01"}},
         nullptr},
        {"get_pending_instructions",
         [](TindlewharfAPI& a) -> asio::awaitable<void> { co_await a.get_pending_instructions("p1"); },
         "GET",
         "/api/v1/durivadu/instructions/p1",
         {{"pending_only", "true"}, {"target_agent", "dev-agent"}},
         nullptr},
        {"acknowledge_instruction",
         [](TindlewharfAPI& a) -> asio::awaitable<void> { co_await a.acknowledge_instruction("i1"); },
         "PATCH",
         "/api/v1/durivadu/instructions/i1/acknowledge",
         {},
         nullptr},
        {"complete_instruction",
         [](TindlewharfAPI& a) -> asio::awaitable<void> { co_await a.complete_instruction("i1"); },
         "PATCH",
         "/api/v1/durivadu/instructions/i1/complete",
         {},
         nullptr},
        {"create_report without links",
         [](TindlewharfAPI& a) -> asio::awaitable<void> { co_await a.create_report("p1", "2025-05-01"); },
         "POST",
         "/api/v1/durivadu/reports",
         {},
         R"({"project_id":"p1","report_date":"2025-05-01","commit_diff_summary":null,"claude_md_diff":null,"artifact_links":[]})"},
        {"create_report with links",
         [](TindlewharfAPI& a) -> asio::awaitable<void> {
             std::vector<std::string> links{"https://a", "https://b"};
             co_await a.create_report("p1", "2025-05-01", "3 commits", "diff", links);
         },
         "POST",
         "/api/v1/durivadu/reports",
         {},
         R"({"project_id":"p1","report_date":"2025-05-01","commit_diff_summary":"3 commits","claude_md_diff":"diff","artifact_links":["https://a","https://b"]})"},
        {"record_time_entry",
         [](TindlewharfAPI& a) -> asio::awaitable<void> { co_await a.record_time_entry("p1", "code_committed"); },
         "POST",
         "/api/v1/time-entries",
         {},
         R"({"project_id":"p1","milestone":"code_committed","notes":null,"triggered_by":"dev_agent"})"},
        {"store_plan",
         [](TindlewharfAPI& a) -> asio::awaitable<void> { co_await a.store_plan("s1", "the plan"); },
         "POST",
         "/api/v1/durivadu/sessions/s1/plan",
         {},
         R"({"plan":"the plan"})"},
        {"stream_output",
         [](TindlewharfAPI& a) -> asio::awaitable<void> { co_await a.stream_output("s1", "out"); },
         "POST",
         "/api/v1/durivadu/stream",
         {},
         R"({"session_id":"s1","type":"stdout","content":"out"})"},
        {"update_completion",
         [](TindlewharfAPI& a) -> asio::awaitable<void> { co_await a.update_completion("p1", 60); },
         "PATCH",
         "/api/v1/durivadu/projects/p1/completion",
         {},
         R"({"completion_pct":60})"},
        {"confirm_feature",
         [](TindlewharfAPI& a) -> asio::awaitable<void> { co_await a.confirm_feature("f1"); },
         "PATCH",
         "/api/v1/durivadu/features/f1/confirm",
         {},
         R"({"stage":"dev"})"},
        {"report_token_usage",
         [](TindlewharfAPI& a) -> asio::awaitable<void> {
             co_await a.report_token_usage("p1", "durivadu", 10, 20, "claude-sonnet-4-20250514", "coding", "s1");
         },
         "POST",
         "/api/v1/token-usage",
         {},
         R"({"project_id":"p1","agent_name":"durivadu","session_id":"s1","input_tokens":10,"output_tokens":20,"model":"claude-sonnet-4-20250514","operation":"coding"})"},
        {"report_token_usage defaults",
         [](TindlewharfAPI& a) -> asio::awaitable<void> { co_await a.report_token_usage("p1", "durivadu", 1, 2); },
         "POST",
         "/api/v1/token-usage",
         {},
         R"({"project_id":"p1","agent_name":"durivadu","session_id":null,"input_tokens":1,"output_tokens":2,"model":"claude-sonnet-4-20250514","operation":null})"},
        {"get_project_features",
         [](TindlewharfAPI& a) -> asio::awaitable<void> { co_await a.get_project_features("p1"); },
         "GET",
         "/api/v1/durivadu/projects/p1/features",
         {},
         nullptr},
    };
    auto api = make_api(server.base_url() + "///");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_requests();
        run([&]() { return c.call(api); });
        ASSERT_EQ(server.requests().size(), 1u);
        const RecordedRequest& r = server.requests()[0];
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.query, c.query);
        EXPECT_EQ(r.header("X-Agent-Key"), "secret-key");
        if (c.body) {
            EXPECT_EQ(r.body, c.body);
            EXPECT_EQ(r.header("Content-Type"), "application/json");
        } else {
            EXPECT_TRUE(r.body.empty());
            EXPECT_FALSE(r.has_body && !r.body.empty());
        }
    }
}

TEST_F(ApiClient, HeartbeatAndPollNameTheInstanceOnlyWhenItHasOne) {
    server.on("GET", "/api/v1/durivadu/poll", [](const RecordedRequest&) { return StubResponse::json({}); });
    auto with = make_api(server.base_url());
    auto without = make_api(server.base_url() + "/", std::nullopt);
    auto empty = make_api(server.base_url(), "");
    run([&]() -> asio::awaitable<void> {
        co_await with.heartbeat();
        co_await without.heartbeat();
        co_await empty.heartbeat();
        co_await empty.poll();
    });
    auto beats = server.requests_to("POST", "/api/v1/heartbeat");
    ASSERT_EQ(beats.size(), 3u);
    ordered_json first = beats[0].json();
    EXPECT_EQ(first["component"], "dev-agent");
    EXPECT_EQ(first["instance_id"], "dev-agent-box");
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(first["hostname"], host);
    EXPECT_EQ(beats[1].body, R"({"component":"dev-agent"})");
    EXPECT_EQ(beats[2].body, R"({"component":"dev-agent"})");
    EXPECT_TRUE(server.requests_to("GET", "/api/v1/durivadu/poll").at(0).query.empty());
}

TEST_F(ApiClient, LogCutsTheEntryAndWritesTheLocalLineOnlyAfterAcceptance) {
    std::string content;
    for (int i = 0; i < 6000; ++i) content += "\xC3\xA9";  // two bytes, one character
    int status = 200;
    server.on("POST", "/api/v1/durivadu/logs", [&](const RecordedRequest&) { return StubResponse::json({}, status); });
    auto api = make_api(server.base_url());
    run([&]() -> asio::awaitable<void> { co_await api.log("s1", "tool_result", content); });
    auto sent = server.requests_to("POST", "/api/v1/durivadu/logs").at(0).json();
    EXPECT_EQ(sent["content"].get<std::string>(), platform::cut(content, 5000));
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].message, "[tool_result] " + platform::cut(content, 200));
    EXPECT_EQ(logs.records()[0].level, platform::log::Level::info);

    status = 503;
    logs.clear();
    EXPECT_THROW(run([&]() -> asio::awaitable<void> { co_await api.log("s1", "error", "lost"); }),
                 platform::http::StatusError);
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(ApiClient, StreamOutputIsCutToTenThousandCharacters) {
    auto api = make_api(server.base_url());
    server.set_fallback([](const RecordedRequest&) { return StubResponse::json({}); });
    run([&]() -> asio::awaitable<void> { co_await api.stream_output("s1", std::string(10001, 'y'), "stderr"); });
    auto sent = server.requests().at(0).json();
    EXPECT_EQ(sent["content"].get<std::string>().size(), 10000u);
    EXPECT_EQ(sent["type"], "stderr");
}

TEST_F(ApiClient, SwallowingOperationsIgnoreErrorStatusesAndDeadPeers) {
    server.set_fallback([](const RecordedRequest&) { return StubResponse::text("boom", 500); });
    unsigned short dead_port;
    {
        StubHttpServer dead(io.get_executor());
        dead_port = dead.port();
        dead.stop();
    }
    for (std::string base : {server.base_url(), "http://127.0.0.1:" + std::to_string(dead_port)}) {
        SCOPED_TRACE(base);
        auto api = make_api(base);
        run([&]() -> asio::awaitable<void> {
            co_await api.heartbeat();
            co_await api.record_time_entry("p1", "code_committed");
            co_await api.store_plan("s1", "p");
            co_await api.stream_output("s1", "c");
            co_await api.update_completion("p1", 60);
            co_await api.confirm_feature("f1");
            co_await api.report_token_usage("p1", "durivadu", 1, 1);
            auto features = co_await api.get_project_features("p1");
            EXPECT_EQ(features, nlohmann::json::array());
        });
    }
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(ApiClient, FeaturesDefaultToEmptyOnABodyThatIsNotJson) {
    server.set_fallback([](const RecordedRequest&) { return StubResponse::text("<html>", 200, "text/html"); });
    auto api = make_api(server.base_url());
    run([&]() -> asio::awaitable<void> {
        EXPECT_EQ(co_await api.get_project_features("p1"), nlohmann::json::array());
    });
}

TEST_F(ApiClient, ConfigIsAbsentOn404AndFailsOtherwise) {
    server.on("GET", "/api/v1/durivadu/config/missing",
              [](const RecordedRequest&) { return StubResponse::text("nope", 404); });
    server.on("GET", "/api/v1/durivadu/config/broken",
              [](const RecordedRequest&) { return StubResponse::json({}, 500); });
    server.on("GET", "/api/v1/durivadu/config/tag", [](const RecordedRequest&) {
        return StubResponse::json(ordered_json{{"value", "v1.2.3"}});
    });
    auto api = make_api(server.base_url());
    run([&]() -> asio::awaitable<void> {
        EXPECT_FALSE((co_await api.get_config("missing")).has_value());
        EXPECT_EQ(co_await api.get_config("tag"), nlohmann::json("v1.2.3"));
    });
    EXPECT_THROW(run([&]() -> asio::awaitable<void> { co_await api.get_config("broken"); }),
                 platform::http::StatusError);
}

TEST_F(ApiClient, RaisingFailuresNameStatusAndUrlAndNeverFollowRedirects) {
    server.on("GET", "/api/v1/durivadu/poll", [&](const RecordedRequest&) {
        StubResponse r = StubResponse::text("", 302);
        r.headers.emplace_back("Location", server.base_url() + "/elsewhere");
        return r;
    });
    server.on("GET", "/api/v1/durivadu/sessions/s1",
              [](const RecordedRequest&) { return StubResponse::text("not json", 200, "application/json"); });
    auto api = make_api(server.base_url());
    try {
        run([&]() -> asio::awaitable<void> { co_await api.poll(); });
        FAIL() << "a redirect must fail the poll";
    } catch (const platform::http::StatusError& e) {
        EXPECT_EQ(e.status(), 302);
        std::string what = e.what();
        EXPECT_NE(what.find("302"), std::string::npos);
        EXPECT_NE(what.find(server.base_url() + "/api/v1/durivadu/poll"), std::string::npos);
        EXPECT_EQ(what.find("secret-key"), std::string::npos);
    }
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_THROW(run([&]() -> asio::awaitable<void> { co_await api.get_session("s1"); }), platform::http::Error);
}

TEST_F(ApiClient, IdentifiersCannotReshapeThePath) {
    server.set_fallback([](const RecordedRequest&) { return StubResponse::json({}); });
    auto api = make_api(server.base_url());
    run([&]() -> asio::awaitable<void> { co_await api.get_session("../projects/x?y=1"); });
    EXPECT_EQ(server.requests().at(0).target, "/api/v1/durivadu/sessions/..%2Fprojects%2Fx%3Fy%3D1");
    EXPECT_TRUE(server.requests().at(0).query.empty());
}

}  // namespace
