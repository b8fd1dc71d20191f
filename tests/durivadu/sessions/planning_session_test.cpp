#include "durivadu/sessions/planning_session.hpp"

#include "durivadu/api_client.hpp"
#include "durivadu/sessions/coder_prompts.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "shared/agent_prompts.hpp"
#include "shared/config.hpp"
#include "support/async_test.hpp"
#include "support/captured_log.hpp"
#include "standins/stub_http_server.hpp"
#include "standins/stub_model_server.hpp"
#include "standins/workspace_sandbox.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace durivadu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ModelReply;
using test_support::StubResponse;

constexpr const char* SESSION = "sess-7f3a";
constexpr const char* PROJECT = "proj-91c2";
constexpr const char* SESSIONS_PATH = "/api/v1/durivadu/sessions/sess-7f3a";
constexpr const char* LOGS_PATH = "/api/v1/durivadu/logs";
constexpr const char* MODEL_KEY = "sk-planning-key-42";

// One backend request as the test compares it: method, path and the body. Log bodies are compared by
// value; session updates by their exact text, since the backend receives their members in the order sent.
struct Call {
    std::string method;
    std::string path;
    std::string body;

    bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Call& c) { return os << c.method << " " << c.path << " " << c.body; }

Call update(const ordered_json& fields) { return {"PATCH", SESSIONS_PATH, fields.dump()}; }

Call log_entry(const std::string& type, const std::string& content) {
    nlohmann::json body = {{"session_id", SESSION}, {"log_type", type}, {"content", content}};
    return {"POST", LOGS_PATH, body.dump()};
}

QueuedSession sample_session() {
    QueuedSession q;
    q.session_id = SESSION;
    q.project_id = PROJECT;
    q.title = "Harbour tide tables";
    q.description = "A Next.js site that shows tide tables for small harbours.";
    q.project_md = "# Tides\nnext.config.js\nPages per harbour, charts, offline cache.";
    q.delivery_plan = "Milestone 1: data import. Milestone 2: charts.";
    q.owner_answers = "Yes, metric units only.";
    q.questionnaire = "Which units?";
    return q;
}

class PlanningSession : public ::testing::Test {
protected:
    platform::anthropic::Endpoint endpoint() const { return {MODEL_KEY, model.base_url()}; }

    void SetUp() override {
        context_.agents_dir = agents_dir_;

        backend.on_prefix("PATCH", "/api/v1/durivadu/sessions/", [this](const test_support::RecordedRequest& r) {
            if (fail_patches_ > 0) {
                --fail_patches_;
                return StubResponse::json({{"detail", "database unavailable"}}, 500);
            }
            ordered_json session = r.json();
            session["id"] = SESSION;
            return StubResponse::json(session);
        });
        backend.on("POST", LOGS_PATH, [this](const test_support::RecordedRequest&) {
            if (fail_logs_) return StubResponse::json({{"detail", "log store full"}}, 500);
            return StubResponse::json({{"ok", true}});
        });
    }

    void add_prompt(const std::string& name, const std::string& body) {
        std::ofstream(agents_dir_ / (name + ".md"), std::ios::binary) << body;
    }

    void remove_prompt(const std::string& name) { fs::remove(agents_dir_ / (name + ".md")); }

    // Runs the planning session to its end; returns what it threw, if anything.
    std::exception_ptr run(QueuedSession queued) {
        std::exception_ptr failure;
        test_support::run_async(io, [&]() -> asio::awaitable<void> {
            try {
                co_await run_planning_session(api, context_, std::move(queued), endpoint());
            } catch (...) {
                failure = std::current_exception();
            }
        });
        return failure;
    }

    std::vector<Call> backend_calls() const {
        std::vector<Call> calls;
        for (const auto& r : backend.requests()) {
            std::string body = r.path == LOGS_PATH ? nlohmann::json::parse(r.body).dump() : r.body;
            calls.push_back({r.method, r.path, body});
        }
        return calls;
    }

    asio::io_context io;
    test_support::StubHttpServer backend{io.get_executor()};
    test_support::StubModelServer model{io.get_executor()};
    TindlewharfAPI api{io.get_executor(), backend.base_url(), "agent-key"};
    // At the level the coder's logger has in the program (none of its own).
    test_support::CapturedLog records_{"durivadu.coder", platform::log::Level::notset};
    int fail_patches_ = 0;
    bool fail_logs_ = false;
    durivadu::AgentContext context_;

private:
    test_support::TempDir scratch_;
    fs::path agents_dir_{scratch_.path()};
};

struct PlanCase {
    const char* name;
    std::optional<std::string> project_type;
    std::optional<std::string> dev_plan;
    std::string specialist_file;  // body of the project type's prompt file; empty: no file at all
    ModelReply reply;
    std::string plan;  // what the session must store
    std::size_t plan_chars;
    bool revise;  // the request must carry the revise ending
};

TEST_F(PlanningSession, QueuedSessionGetsAPlanForReview) {
    // Multi-byte text on both sides of the specialist cut, so a cut by bytes would show.
    const std::string long_specialist = std::string(3990, 's') + "ÄÖÜßéèêëïî" + "TAIL-BEYOND-THE-CUT";
    const std::vector<PlanCase> cases = {
        {"fresh plan, no specialist prompt", std::nullopt, std::nullopt, "", ModelReply::text("üüü🚀abc"), "üüü🚀abc", 7,
         false},
        {"specialist prompt cut to 4000 characters", "react-nextjs", std::nullopt, long_specialist,
         ModelReply::text("# Plan\n1. Import tides."), "# Plan\n1. Import tides.", 23, false},
        {"rejected plan is revised", std::nullopt, "Step 1: PHP.\n\nREJECTED: use Next.js instead", "",
         ModelReply::text("Revised plan"), "Revised plan", 12, true},
        {"lower-case mark only makes a fresh plan", std::nullopt, "rejected by nobody", "",
         ModelReply::text("Fresh plan"), "Fresh plan", 10, false},
        {"plan cut off at the token limit is stored unchanged", std::nullopt, std::nullopt, "",
         ModelReply::text("1. Set up\n2. Bui", "max_tokens"), "1. Set up\n2. Bui", 16, false},
        {"only the first block is the plan", std::nullopt, std::nullopt, "",
         ModelReply::blocks(ordered_json::array({ModelReply::text_block("First"), ModelReply::text_block("Second")}),
                            "end_turn"),
         "First", 5, false},
        {"an empty text block is an empty plan", std::nullopt, std::nullopt, "", ModelReply::text(""), "", 0, false},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        backend.clear_requests();
        model.http().clear_requests();
        if (!c.specialist_file.empty()) add_prompt(*c.project_type, c.specialist_file);

        QueuedSession queued = sample_session();
        queued.project_type = c.project_type;
        queued.dev_plan = c.dev_plan;
        model.push(c.reply);
        ASSERT_EQ(run(queued), nullptr);

        ordered_json planning = {{"status", "planning"}};
        ordered_json submitted;
        submitted["dev_plan"] = c.plan;
        submitted["status"] = "plan_pending_review";
        const std::vector<Call> expected = {
            update(planning),
            log_entry("thinking", "Generating development plan for review..."),
            log_entry("thinking", "Plan generated (" + std::to_string(c.plan_chars) + " chars)"),
            update(submitted),
            log_entry("thinking", "Development plan submitted for review"),
        };
        EXPECT_EQ(backend_calls(), expected);

        ASSERT_EQ(model.requests().size(), 1u);
        EXPECT_EQ(model.requests()[0].header("x-api-key"), MODEL_KEY);
        const ordered_json body = model.request_json(0);
        const std::string request = planning_request_message(queued);
        std::string system(PLANNING_PROMPT);
        if (!c.specialist_file.empty()) {
            system += "\n\n## Specialist Knowledge\n" + platform::cut(c.specialist_file, 4000);
            EXPECT_EQ(system.find("TAIL-BEYOND-THE-CUT"), std::string::npos);
        }
        ordered_json messages = ordered_json::array();
        messages.push_back({{"role", "user"}, {"content", request}});
        EXPECT_EQ(body["model"], "claude-sonnet-4-20250514");
        EXPECT_EQ(body["max_tokens"], 4096);
        EXPECT_EQ(body["system"].get<std::string>(), system);
        EXPECT_FALSE(body.contains("tools"));
        EXPECT_EQ(body["messages"], messages);

        const std::string content = body["messages"][0]["content"].get<std::string>();
        EXPECT_EQ(content.find("## Previous Plan (Rejected)") != std::string::npos, c.revise);
        if (c.dev_plan && !c.revise) {
            EXPECT_EQ(content.find(*c.dev_plan), std::string::npos);
        }
        EXPECT_TRUE(records_.messages(platform::log::Level::error).empty());
        if (!c.specialist_file.empty()) remove_prompt(*c.project_type);
    }
}

TEST_F(PlanningSession, FailedModelCallLeavesTheSessionFailed) {
    struct Case {
        const char* name;
        ModelReply reply;
        std::string error_part;
    };
    const std::vector<Case> cases = {
        {"no content block", ModelReply::blocks(ordered_json::array(), "end_turn"), "no content block"},
        {"first block is a tool call", ModelReply::tool_use("toolu_1", "read_file", {{"path", "PROJECT.md"}}),
         "holds no text"},
        {"overloaded", ModelReply::error(529, "overloaded_error", "Overloaded"), "529 overloaded_error: Overloaded"},
        {"bad request", ModelReply::error(400, "invalid_request_error", "prompt is too long"),
         "400 invalid_request_error: prompt is too long"},
        {"dropped connection", ModelReply::dropped(), "Messages API request failed"},
        {"answer that is not JSON", ModelReply::raw(200, "<html>gateway</html>", "text/html"), "not JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend.clear_requests();
        model.http().clear_requests();
        records_.clear();
        model.push(c.reply);
        ASSERT_EQ(run(sample_session()), nullptr);

        const std::vector<Call> calls = backend_calls();
        ASSERT_EQ(calls.size(), 4u) << ::testing::PrintToString(calls);
        ordered_json planning = {{"status", "planning"}};
        ordered_json failed = {{"status", "failed"}};
        EXPECT_EQ(calls[0], update(planning));
        EXPECT_EQ(calls[1], log_entry("thinking", "Generating development plan for review..."));
        const std::string error = nlohmann::json::parse(calls[2].body)["content"].get<std::string>();
        EXPECT_EQ(calls[2], log_entry("error", error));
        EXPECT_EQ(error.rfind("Planning failed: ", 0), 0u) << error;
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
        EXPECT_EQ(error.find(MODEL_KEY), std::string::npos);
        EXPECT_EQ(calls[3], update(failed));
        EXPECT_EQ(model.requests().size(), 1u);

        ASSERT_EQ(records_.records().size(), 1u);
        const platform::log::Record& record = records_.records()[0];
        EXPECT_EQ(record.level, platform::log::Level::error);
        EXPECT_EQ(record.message, error);
        EXPECT_FALSE(record.exception.empty());
    }
}

TEST_F(PlanningSession, RefusedStatusUpdateEndsInTheFailurePath) {
    fail_patches_ = 1;
    ASSERT_EQ(run(sample_session()), nullptr);

    const std::vector<Call> calls = backend_calls();
    ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
    const std::string error = nlohmann::json::parse(calls[1].body)["content"].get<std::string>();
    EXPECT_EQ(calls[1], log_entry("error", error));
    EXPECT_EQ(error.rfind("Planning failed: HTTP 500", 0), 0u) << error;
    ordered_json failed = {{"status", "failed"}};
    EXPECT_EQ(calls[2], update(failed));
    EXPECT_TRUE(model.requests().empty());
}

TEST_F(PlanningSession, FailureOfTheFailureHandlingReachesTheCaller) {
    fail_logs_ = true;
    std::exception_ptr failure = run(sample_session());
    ASSERT_NE(failure, nullptr);
    EXPECT_THROW(std::rethrow_exception(failure), platform::http::StatusError);

    // planning update, the refused thinking entry, the refused error entry; no `failed` update follows.
    const std::vector<Call> calls = backend_calls();
    ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
    EXPECT_EQ(calls[0].method, "PATCH");
    EXPECT_EQ(calls[1].path, LOGS_PATH);
    EXPECT_EQ(calls[2].path, LOGS_PATH);
    EXPECT_TRUE(model.requests().empty());
    EXPECT_EQ(records_.messages(platform::log::Level::error).size(), 1u);
}

TEST_F(PlanningSession, CancelledRunReportsNothingMore) {
    model.push(ModelReply::text("too late").with_delay(5s));
    asio::cancellation_signal cancel;
    bool done = false;
    std::exception_ptr failure;

    test_support::run_async(io, [&]() -> asio::awaitable<void> {
        asio::co_spawn(io, run_planning_session(api, context_, sample_session(), endpoint()),
                       asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                           done = true;
                           failure = e;
                       }));
        asio::steady_timer tick(io);
        while (model.requests().empty()) {
            tick.expires_after(5ms);
            co_await tick.async_wait(asio::use_awaitable);
        }
        cancel.emit(asio::cancellation_type::terminal);
        while (!done) {
            tick.expires_after(5ms);
            co_await tick.async_wait(asio::use_awaitable);
        }
    });

    ASSERT_NE(failure, nullptr);
    const std::vector<Call> calls = backend_calls();
    ASSERT_EQ(calls.size(), 2u) << ::testing::PrintToString(calls);
    EXPECT_TRUE(records_.records().empty());
}

}  // namespace
}  // namespace durivadu
