#include "durivadu/sessions/coding_session.hpp"

#include "durivadu/sessions/coder_prompts.hpp"
#include "platform/conversation.hpp"
#include "durivadu/sessions/session_common.hpp"
#include "durivadu/sessions/session_loop.hpp"
#include "platform/clock.hpp"
#include "platform/messages_client.hpp"
#include "shared/agent_prompts.hpp"
#include "support/session_harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::ordered_json;
using test_support::ModelReply;
using test_support::SessionHarness;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

ordered_json tool(const std::string& id, const std::string& name, ordered_json input) {
    return ModelReply::tool_use_block(id, name, std::move(input));
}

// The events from `first` (inclusive) on, up to `count` of them.
std::vector<std::string> slice(const std::vector<std::string>& events, std::size_t first, std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = first; i < events.size() && out.size() < count; ++i) out.push_back(events[i]);
    return out;
}

std::size_t index_of(const std::vector<std::string>& events, const std::string& event) {
    auto it = std::find(events.begin(), events.end(), event);
    return it == events.end() ? events.size() : static_cast<std::size_t>(it - events.begin());
}

// --- pure pieces ---

TEST(CodingSessionSummary, SummarizesInputInMemberOrderWithCuts) {
    struct Case {
        const char* name;
        ordered_json input;
        std::string expected;
    };
    const std::string v80(80, 'a');
    const std::string v85(85, 'b');
    const std::string u81 = std::string(80, 'x') + "\xC3\xA9";  // 81 code points, the last one two bytes
    const std::vector<Case> cases = {
        {"empty", ordered_json::object(), ""},
        {"order kept", ordered_json{{"path", "/w/a"}, {"content", "hi"}}, "path=/w/a, content=hi"},
        {"80 stays whole", ordered_json{{"k", v80}}, "k=" + v80},
        {"85 cut to 80 and dots", ordered_json{{"k", v85}}, "k=" + v85.substr(0, 80) + "..."},
        {"cut counts code points", ordered_json{{"k", u81}}, "k=" + std::string(80, 'x') + "..."},
        {"non-text values as JSON", ordered_json{{"n", 3}, {"b", true}, {"l", ordered_json::array({1, "x"})}},
         "n=3, b=true, l=[1,\"x\"]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(durivadu::_summarize_input(c.input), c.expected);
    }
}

TEST(CodingSessionRepositoryName, MarketplaceIdOrProjectIdPrefix) {
    EXPECT_EQ(durivadu::repository_name(42, "abcdef123456"), "fl-42");
    EXPECT_EQ(durivadu::repository_name(0, "abcdef123456"), "fl-abcdef12");
    EXPECT_EQ(durivadu::repository_name(std::nullopt, "abc"), "fl-abc");
}

TEST(CodingSessionConversation, SerialisesEachMessageOnceAndKeepsOrder) {
    platform::anthropic::Conversation c;
    c.append_text("user", "hello");
    c.append(ordered_json{{"role", "assistant"}, {"content", ordered_json::array({ModelReply::text_block("x")})}});
    EXPECT_EQ(c.size(), 2u);
    EXPECT_EQ(c.json_text(),
              R"([{"role":"user","content":"hello"},{"role":"assistant","content":[{"type":"text","text":"x"}]}])");
    EXPECT_ANY_THROW(c.append_text("user", std::string("\xFF")));
    EXPECT_EQ(c.size(), 2u) << "a message that cannot be serialised is not appended";
    EXPECT_EQ(c.to_json().size(), 2u);
}

// --- whole sessions ---

class CodingSession : public ::testing::Test {
protected:
    SessionHarness h;
    std::string clone() { return h.clone_path(h.repo_name()); }
};

TEST_F(CodingSession, OneToolTurnThenEndTurnSendsTrafficInOrder) {
    h.make_remote("fl-42");
    const std::string app = clone() + "/app.py";
    h.model.push(
        ModelReply::blocks(ordered_json::array({tool("t1", "write_file", {{"path", app}, {"content", "print('hi')\n"}}),
                                                tool("t2", "read_file", {{"path", app}}),
                                                tool("t3", "run_command", {{"command", "echo done"}})}),
                           "tool_use")
            .with_usage(120, 30));
    h.model.push(ModelReply::blocks(ordered_json::array(), "end_turn").with_usage(80, 20));

    EXPECT_EQ(h.run_coding(h.queued_session()), nullptr);

    const std::string arrow = " \xE2\x86\x92 ";
    EXPECT_THAT(
        h.backend.events(),
        ElementsAre(
            "session status=running started_at", "log thinking: Starting coding session",
            "log tool_call: Local workspace ready", "log tool_call: Repo cloned: " + h.github->clone_url("fl-42"),
            "project github_repo_url=https://github.com/tindlewharf-systems/fl-42",
            "log tool_call: Wrote PROJECT.md to workspace", "session iteration_count=1", "log thinking: Iteration 1/50",
            "log tool_call: write_file(path=" + app + ", content=print('hi')\n)", "log tool_result: write_file" + arrow,
            "stream: [write_file] ", "log tool_call: read_file(path=" + app + ")",
            "log tool_result: read_file" + arrow + "print('hi')\n", "stream: [read_file] print('hi')\n",
            "log tool_call: run_command(command=echo done)", "log tool_result: run_command" + arrow + "done\n",
            "stream: [run_command] done\n", "GET instructions", "session iteration_count=2",
            "log thinking: Iteration 2/50", "log thinking: Claude finished implementation",
            "session status=completed ended_at claude_md input_tokens output_tokens",
            "log thinking: Session completed successfully (200 in / 50 out tokens)", "token-usage",
            "time-entry Implementation complete", "completion 60", "features",
            "log tool_call: Cleaned up workspace " + clone()));

    // The second call carries the first answer's blocks as received and the results in block order.
    ASSERT_EQ(h.model.requests().size(), 2u);
    ordered_json second = h.model.request_json(1);
    ASSERT_EQ(second["messages"].size(), 3u);
    EXPECT_EQ(second["messages"][0],
              (ordered_json{{"role", "user"}, {"content", durivadu::coding_start_message(true)}}));
    EXPECT_EQ(second["messages"][1]["role"], "assistant");
    EXPECT_EQ(second["messages"][1]["content"], h.model.request_json(1)["messages"][1]["content"]);
    EXPECT_EQ(second["messages"][1]["content"][0]["id"], "t1");
    EXPECT_EQ(second["messages"][1]["content"][2]["input"]["command"], "echo done");
    ordered_json results = second["messages"][2]["content"];
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], (ordered_json{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", ""}}));
    EXPECT_EQ(results[1], (ordered_json{{"type", "tool_result"}, {"tool_use_id", "t2"}, {"content", "print('hi')\n"}}));
    EXPECT_EQ(results[2], (ordered_json{{"type", "tool_result"}, {"tool_use_id", "t3"}, {"content", "done\n"}}));
    EXPECT_EQ(second["model"], "claude-sonnet-4-20250514");
    EXPECT_EQ(second["max_tokens"], 8192);
    EXPECT_EQ(second["tools"].size(), 5u);

    auto updates = h.backend.session_updates("sess-1");
    EXPECT_EQ(updates.back()["input_tokens"], 200);
    EXPECT_EQ(updates.back()["output_tokens"], 50);
    EXPECT_EQ(updates.back()["claude_md"], "\n");

    // What git holds: the work of the turn, committed once at the end of the turn; the clone is gone.
    EXPECT_THAT(test_support::commit_messages(h.remote_path("fl-42")),
                ElementsAre("Progress: iteration 2", "Initial commit"));
    EXPECT_EQ(test_support::run_sync("git --git-dir='" + h.remote_path("fl-42") + "' show main:app.py"),
              "print('hi')\n");
    EXPECT_FALSE(h.clone_exists("fl-42"));
    EXPECT_EQ(h.waits().size(), 0u);
}

TEST_F(CodingSession, SystemTextAndStartMessageFromSetUp) {
    struct Case {
        const char* name;
        std::string claude_md;  // "" leaves the file out
        std::optional<std::string> dev_plan;
        bool approved;
        std::optional<std::string> github_repo_url;
        bool context_section;
        bool plan_section;
    };
    const std::vector<Case> cases = {
        {"notes and approved plan", "Notes from last time\n", "Plan A", true, std::nullopt, true, true},
        {"blank notes, plan not approved", " \n\n", "Plan B", false, "https://github.com/x/y", false, false},
        {"approved but empty plan", "", "", true, "https://github.com/x/y", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHarness run;
        run.make_remote("fl-42");
        if (!c.claude_md.empty()) run.push_file("fl-42", "CLAUDE.md", c.claude_md);
        run.model.push(ModelReply::blocks(ordered_json::array(), "end_turn"));
        durivadu::QueuedSession q = run.queued_session();
        q.dev_plan = c.dev_plan;
        q.dev_plan_approved = c.approved;
        q.github_repo_url = c.github_repo_url;
        EXPECT_EQ(run.run_coding(q), nullptr);

        std::string expected = durivadu::system_prompt("fl-42");
        if (c.context_section) expected += durivadu::previous_context_section(c.claude_md);
        std::string specialist = shared::get_specialist_prompt(run.context.agents_dir, std::nullopt,
                                                               std::string_view("A shop for widgets."));
        if (!specialist.empty()) expected += durivadu::specialist_section(specialist);
        if (c.plan_section) expected += durivadu::approved_plan_section(*c.dev_plan);
        ordered_json first = run.model.request_json(0);
        EXPECT_EQ(first["system"], expected);
        EXPECT_EQ(first["messages"][0]["content"], durivadu::coding_start_message(c.plan_section));
        bool project_updated = false;
        for (const auto& e : run.backend.events()) project_updated |= e.rfind("project ", 0) == 0;
        EXPECT_EQ(project_updated, !c.github_repo_url.has_value());
        // The brief is the agent's own file, which the session's sandbox shows read-only as PROJECT.md.
        EXPECT_EQ(test_support::read_text_file(durivadu::session_places(run.context, "fl-42").brief_directory +
                                               "/PROJECT.md"),
                  durivadu::_build_project_context(q));
    }
}

TEST_F(CodingSession, ApiErrorsAreRepeatedAfterTwoAndFourSecondsWithOneEntry) {
    h.make_remote("fl-42");
    h.model.push_error(529, "overloaded_error", "Overloaded");
    h.model.push_error(500, "api_error", "Internal");
    h.model.push(ModelReply::blocks(ordered_json::array(), "end_turn"));

    EXPECT_EQ(h.run_coding(h.queued_session()), nullptr);

    EXPECT_EQ(h.model.requests().size(), 3u);
    EXPECT_THAT(h.waits(), ElementsAre(std::chrono::seconds(2), std::chrono::seconds(4)));
    auto errors = h.backend.log_contents("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], HasSubstr("Claude API error: Messages API error 529 overloaded_error: Overloaded"));
    EXPECT_EQ(h.backend.session_status("sess-1"), "completed");
}

TEST_F(CodingSession, ModelFailuresThatEndTheRun) {
    struct Case {
        const char* name;
        std::vector<ModelReply> replies;
        std::size_t model_requests;
        std::vector<platform::Duration> first_waits;
        std::size_t api_error_entries;
    };
    using std::chrono::seconds;
    const std::vector<Case> cases = {
        {"API error outlasts three further attempts",
         {ModelReply::error(529, "overloaded_error", "a"), ModelReply::error(529, "overloaded_error", "b"),
          ModelReply::error(503, "api_error", "c"), ModelReply::error(500, "api_error", "d")},
         4,
         {seconds(2), seconds(4), seconds(8), seconds(10)},
         1},
        {"answer that is not JSON is not repeated", {ModelReply::raw(200, "not json")}, 1, {seconds(10)}, 0},
        {"API error then a failure of another kind",
         {ModelReply::error(429, "rate_limit_error", "slow"), ModelReply::raw(200, "{}")},
         2,
         {seconds(2), seconds(10)},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHarness run;
        run.make_remote("fl-42");
        for (const auto& r : c.replies) run.model.push(r);
        EXPECT_EQ(run.run_coding(run.queued_session()), nullptr);
        EXPECT_EQ(run.model.requests().size(), c.model_requests);
        ASSERT_GE(run.waits().size(), c.first_waits.size());
        EXPECT_EQ(std::vector<platform::Duration>(run.waits().begin(), run.waits().begin() + c.first_waits.size()),
                  c.first_waits);
        std::size_t api_entries = 0;
        for (const auto& e : run.backend.log_contents("error")) api_entries += e.rfind("Claude API error: ", 0) == 0;
        EXPECT_EQ(api_entries, c.api_error_entries);
        EXPECT_EQ(run.backend.session_status("sess-1"), "failed");
        EXPECT_TRUE(run.backend.session_updates("sess-1").back().contains("ended_at"));
        EXPECT_FALSE(run.clone_exists("fl-42"));
    }
}

// Every stop reason has one answer, judged from what the model, the backend and the remote received: an
// answer cut at the output limit is kept and answered (its tool calls as cut, never run), a paused turn is
// kept and continued, and a refusal or a stop reason the loop does not know fails the session.
TEST(CodingSessionStopReasons, EveryStopReasonHasOneAnswer) {
    const std::string cut_call = std::string(durivadu::CUT_TOOL_CALL_RESULT);
    const std::string cut_text = std::string(durivadu::CUT_ANSWER_MESSAGE);
    struct Case {
        const char* name;
        std::string stop_reason;
        bool with_tool_call;
        // What the next request ends with after the answer (the answer itself comes first); for a failing
        // stop reason there is no next request.
        std::optional<ordered_json> follow_up;
        std::string failure;  // "" when the session completes
    };
    const std::vector<Case> cases = {
        {"max_tokens in a tool call", "max_tokens", true,
         ordered_json{
             {"role", "user"},
             {"content",
              ordered_json::array(
                  {{{"type", "tool_result"}, {"tool_use_id", "w1"}, {"content", cut_call}, {"is_error", true}}})}},
         ""},
        {"max_tokens in text", "max_tokens", false, ordered_json{{"role", "user"}, {"content", cut_text}}, ""},
        {"context window exceeded in text", "model_context_window_exceeded", false,
         ordered_json{{"role", "user"}, {"content", cut_text}}, ""},
        {"pause_turn", "pause_turn", false, std::nullopt, ""},
        {"refusal", "refusal", false, std::nullopt, "Session failed: Model stopped with stop reason \"refusal\""},
        {"unknown stop reason", "stop_sequence", true, std::nullopt,
         "Session failed: Model stopped with stop reason \"stop_sequence\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHarness h;
        h.make_remote("fl-42");
        const std::string clone = h.clone_path("fl-42");
        // A first tool turn leaves work in the clone, so that a failed session has something to save.
        h.model.push(
            ModelReply::tool_use("t0", "write_file", {{"path", clone + "/notes.txt"}, {"content", "notes\n"}}));
        ordered_json answer = ordered_json::array({ModelReply::text_block("Writing the big file now.")});
        if (c.with_tool_call) {
            answer.push_back(
                tool("w1", "write_file", {{"path", clone + "/big.txt"}, {"content", "the first half of"}}));
        }
        h.model.push(ModelReply::blocks(answer, c.stop_reason));
        h.model.push(ModelReply::text("All done.", "end_turn"));

        EXPECT_EQ(h.run_coding(h.queued_session()), nullptr);
        EXPECT_TRUE(h.model.refusals().empty()) << h.model.refusals().front();

        std::vector<std::string> calls = h.backend.log_contents("tool_call");
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [](const std::string& e) { return e.starts_with("write_file("); }),
                  1)
            << "the cut call is never run";
        const auto commits = test_support::commit_messages(h.remote_path("fl-42"));
        if (!c.failure.empty()) {
            EXPECT_EQ(h.model.requests().size(), 2u) << "nothing is sent again after the stop";
            EXPECT_EQ(h.backend.session_status("sess-1"), "failed");
            auto errors = h.backend.log_contents("error");
            EXPECT_NE(std::find(errors.begin(), errors.end(), c.failure), errors.end());
            auto thinking = h.backend.log_contents("thinking");
            EXPECT_EQ(std::count_if(thinking.begin(), thinking.end(),
                                    [](const std::string& e) { return e.starts_with("Session completed"); }),
                      0);
            EXPECT_THAT(commits, ElementsAre("WIP: session failed, saving state", "Initial commit"));
            continue;
        }
        ASSERT_EQ(h.model.requests().size(), 3u);
        EXPECT_EQ(h.backend.session_status("sess-1"), "completed");
        EXPECT_THAT(commits, ElementsAre("Progress: iteration 3", "Initial commit"));
        const ordered_json second = h.model.request_json(1)["messages"];
        const ordered_json third = h.model.request_json(2)["messages"];
        EXPECT_NE(h.model.requests()[1].body, h.model.requests()[2].body) << "no request is sent twice unchanged";
        ASSERT_EQ(third.size(), second.size() + (c.follow_up ? 2u : 1u));
        EXPECT_EQ(third[second.size()], (ordered_json{{"role", "assistant"}, {"content", answer}}))
            << "the answer as received";
        if (c.follow_up) {
            EXPECT_EQ(third.back(), *c.follow_up);
        }
    }
}

// A rate limit or an overload that says how long it lasts is waited out: each wait is the larger of the
// loop's own wait and `retry-after` (seconds or an HTTP date), at most five minutes; the texts stay.
TEST(CodingSessionRetryAfter, WaitsHonourRetryAfterUpToFiveMinutes) {
    using std::chrono::seconds;
    struct Case {
        const char* name;
        int status;
        std::string retry_after;  // seconds, or an HTTP date this many seconds ahead when it starts with "+"
        platform::Duration wait;
    };
    const std::vector<Case> cases = {
        {"429 asks for 20 s", 429, "20", seconds(20)},
        {"529 asks for less than the loop waits", 529, "1", seconds(2)},
        {"503 gives an HTTP date 30 s ahead", 503, "+30", seconds(30)},
        {"429 asks for an hour", 429, "3600", std::chrono::minutes(5)},
        {"429 with an unreadable value", 429, "soon", seconds(2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHarness h;
        h.make_remote("fl-42");
        std::string value = c.retry_after;
        if (value.starts_with('+')) {
            const std::time_t at =
                std::chrono::system_clock::to_time_t(platform::now() + seconds(std::stoi(value.substr(1))));
            std::tm tm{};
            gmtime_r(&at, &tm);
            char text[64];
            std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
            value = text;
        }
        h.model.push(
            ModelReply::error(c.status, "rate_limit_error", "Number of request tokens has exceeded your rate limit")
                .with_header("retry-after", value));
        h.model.push(ModelReply::text("Done.", "end_turn"));

        EXPECT_EQ(h.run_coding(h.queued_session()), nullptr);

        EXPECT_EQ(h.model.requests().size(), 2u);
        ASSERT_FALSE(h.waits().empty());
        EXPECT_EQ(h.waits().front(), c.wait);
        auto errors = h.backend.log_contents("error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_THAT(errors[0], HasSubstr("Claude API error: Messages API error " + std::to_string(c.status)));
        EXPECT_EQ(h.backend.session_status("sess-1"), "completed");
    }
}

// Once the session's model calls have cost the budget, the loop ends as if its iterations had run out:
// the work is committed and pushed and the session completed, with one entry that says so.
TEST(CodingSessionBudget, ReachedBudgetEndsTheLoopAsIfItRanOut) {
    struct Case {
        const char* name;
        bool refactoring;
        std::optional<double> budget;
        std::size_t model_requests;
        std::string entry;  // "" when no budget entry is made
    };
    // Each answer: 10000 input tokens ($0.03) and 2000 output tokens ($0.03).
    const std::vector<Case> cases = {
        {"coding session", false, 0.10, 2, "Session budget reached: $0.12 of $0.10"},
        {"refactoring session", true, 0.15, 3, "Session budget reached: $0.18 of $0.15"},
        {"no cap", false, std::nullopt, 6, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHarness h;
        h.make_remote("fl-42");
        h.backend.add_instruction("proj-1234567890", "ins-9", "Tidy up", 1 << 30);
        h.limits.budget_usd = c.budget;
        const std::string clone = h.clone_path("fl-42");
        for (int i = 1; i <= 5; ++i) {
            h.model.push(ModelReply::tool_use("t" + std::to_string(i), "run_command",
                                              {{"command", "echo " + std::to_string(i) + " >> " + clone + "/log.txt"}})
                             .with_usage(10000, 2000));
        }
        h.model.push(ModelReply::text("All done.", "end_turn").with_usage(10000, 2000));

        std::string session = "sess-1";
        if (c.refactoring) {
            durivadu::RefactoringRequest request;
            request.instruction_id = "ins-9";
            request.instruction = "Tidy up";
            request.project_id = "proj-1234567890";
            request.freelancer_project_id = 42;
            EXPECT_EQ(h.run_refactoring(request), nullptr);
            session = "sess-created-1";
        } else {
            EXPECT_EQ(h.run_coding(h.queued_session()), nullptr);
        }

        EXPECT_EQ(h.model.requests().size(), c.model_requests);
        EXPECT_EQ(h.backend.session_status(session), "completed");
        auto thinking = h.backend.log_contents("thinking");
        const auto entries = std::count_if(thinking.begin(), thinking.end(), [](const std::string& e) {
            return e.starts_with("Session budget reached");
        });
        if (c.entry.empty()) {
            EXPECT_EQ(entries, 0);
            continue;
        }
        EXPECT_EQ(entries, 1);
        EXPECT_NE(std::find(thinking.begin(), thinking.end(), c.entry), thinking.end());
        const auto commits = test_support::commit_messages(h.remote_path("fl-42"));
        ASSERT_FALSE(commits.empty());
        EXPECT_EQ(commits.front(), c.refactoring ? "Refactoring: Tidy up" : "Implementation complete")
            << "the work of the paid calls is pushed";
    }
}

TEST_F(CodingSession, FiftyIterationsMakeFourCheckpointsThenComplete) {
    h.make_remote("fl-42");
    h.model.set_default(ModelReply::tool_use("t", "run_command", {{"command", "echo x >> " + clone() + "/log.txt"}})
                            .with_usage(100, 50));

    EXPECT_EQ(h.run_coding(h.queued_session()), nullptr);

    EXPECT_EQ(h.model.requests().size(), 50u);
    EXPECT_THAT(test_support::commit_messages(h.remote_path("fl-42")),
                ElementsAre("Implementation complete", "WIP: iteration 40", "WIP: iteration 30", "WIP: iteration 20",
                            "WIP: iteration 10", "Initial commit"));
    std::vector<std::string> checkpoints;
    for (const auto& e : h.backend.log_contents("tool_call")) {
        if (e.rfind("Checkpoint", 0) == 0) checkpoints.push_back(e);
    }
    EXPECT_THAT(checkpoints, ElementsAre("Checkpoint commit at iteration 10", "Checkpoint commit at iteration 20",
                                         "Checkpoint commit at iteration 30", "Checkpoint commit at iteration 40"));
    // The checkpoint of index 10 closes the iteration whose entry reads 11.
    auto events = h.backend.events();
    std::size_t entry = index_of(events, "log thinking: Iteration 11/50");
    std::size_t checkpoint = index_of(events, "log tool_call: Checkpoint commit at iteration 10");
    std::size_t next = index_of(events, "log thinking: Iteration 12/50");
    EXPECT_LT(entry, checkpoint);
    EXPECT_LT(checkpoint, next);
    auto thinking = h.backend.log_contents("thinking");
    EXPECT_EQ(std::count(thinking.begin(), thinking.end(), "Claude finished implementation"), 0);
    auto updates = h.backend.session_updates("sess-1");
    EXPECT_EQ(updates.back()["status"], "completed");
    EXPECT_EQ(updates.back()["input_tokens"], 5000);
    EXPECT_EQ(updates.back()["output_tokens"], 2500);
    EXPECT_EQ(h.model.request_json(49)["messages"].size(), 99u);
}

TEST_F(CodingSession, EndTurnAtIndexTenCommitsProgressWithoutCheckpoint) {
    h.make_remote("fl-42");
    for (int i = 0; i < 10; ++i) {
        h.model.push(ModelReply::tool_use("t" + std::to_string(i), "run_command",
                                          {{"command", "echo " + std::to_string(i) + " >> " + clone() + "/log.txt"}}));
    }
    h.model.push(ModelReply::blocks(ordered_json::array(), "end_turn"));

    EXPECT_EQ(h.run_coding(h.queued_session()), nullptr);

    EXPECT_THAT(test_support::commit_messages(h.remote_path("fl-42")),
                ElementsAre("Progress: iteration 11", "Initial commit"));
    for (const auto& e : h.backend.log_contents("tool_call")) EXPECT_EQ(e.find("Checkpoint"), std::string::npos);
}

TEST_F(CodingSession, PlanIsTheFirstTextBlockOverHundredCharactersOncePerRun) {
    for (bool store_fails : {false, true}) {
        SCOPED_TRACE(store_fails ? "store refused" : "store accepted");
        SessionHarness run;
        run.make_remote("fl-42");
        if (store_fails) {
            run.backend.fail_when([](const test_support::RecordedRequest& r, std::size_t) {
                return r.path == "/api/v1/durivadu/sessions/sess-1/plan";
            });
        }
        const std::string exactly100(100, 'a');
        const std::string over100(101, 'b');
        run.model.push(
            ModelReply::blocks(ordered_json::array({ModelReply::text_block(exactly100), ModelReply::text_block(over100),
                                                    ModelReply::text_block(std::string(300, 'c')),
                                                    tool("t1", "run_command", {{"command", "true"}})}),
                               "tool_use"));
        run.model.push(ModelReply::text(std::string(400, 'd'), "end_turn"));

        EXPECT_EQ(run.run_coding(run.queued_session()), nullptr);

        auto stores = run.backend.http().requests_to("POST", "/api/v1/durivadu/sessions/sess-1/plan");
        ASSERT_EQ(stores.size(), 1u);
        EXPECT_EQ(stores[0].json(), (ordered_json{{"plan", over100}}));
        EXPECT_EQ(run.backend.session_status("sess-1"), "completed");
        // Every non-empty text block also reaches the session log, cut to 2000 characters.
        auto thinking = run.backend.log_contents("thinking");
        for (const auto& text : {exactly100, over100, std::string(300, 'c'), std::string(400, 'd')}) {
            EXPECT_NE(std::find(thinking.begin(), thinking.end(), text), thinking.end());
        }
    }
}

TEST_F(CodingSession, OverridesArrivingInTheFirstIterationAreTakenAtTheStartOfTheSecond) {
    h.make_remote("fl-42");
    h.backend.add_instruction("proj-1234567890", "ins-1", "Use PostgreSQL");
    h.backend.add_instruction("proj-1234567890", "ins-2", std::string(250, 'z'));
    h.model.push(ModelReply::tool_use("t1", "run_command", {{"command", "true"}}));
    h.model.push(ModelReply::blocks(ordered_json::array(), "end_turn"));

    EXPECT_EQ(h.run_coding(h.queued_session()), nullptr);

    auto events = h.backend.events();
    std::size_t at = index_of(events, "GET instructions");
    EXPECT_THAT(
        slice(events, at, 8),
        ElementsAre("GET instructions", "acknowledge ins-1",
                    "log thinking: Override instruction received: Use PostgreSQL", "complete ins-1",
                    "acknowledge ins-2", "log thinking: Override instruction received: " + std::string(200, 'z'),
                    "complete ins-2", "session iteration_count=2"));
    ordered_json second = h.model.request_json(1);
    ASSERT_EQ(second["messages"].size(), 5u);
    EXPECT_EQ(second["messages"][2]["role"], "user");
    EXPECT_EQ(second["messages"][3],
              (ordered_json{{"role", "user"}, {"content", durivadu::override_message("Use PostgreSQL")}}));
    EXPECT_EQ(second["messages"][4]["content"], durivadu::override_message(std::string(250, 'z')));
}

TEST_F(CodingSession, FailedInstructionCheckLeavesDebugRecordAndIterationGoesOn) {
    h.make_remote("fl-42");
    h.backend.fail_when([](const test_support::RecordedRequest& r, std::size_t) {
        return r.method == "GET" && r.path.find("/instructions/") != std::string::npos;
    });
    h.model.push(ModelReply::tool_use("t1", "run_command", {{"command", "true"}}));
    h.model.push(ModelReply::blocks(ordered_json::array(), "end_turn"));

    EXPECT_EQ(h.run_coding(h.queued_session()), nullptr);

    EXPECT_EQ(h.backend.session_status("sess-1"), "completed");
    bool recorded = false;
    for (const auto& r : h.coder_records().records()) {
        recorded |= r.level == platform::log::Level::debug && r.message.rfind("Instruction check failed: ", 0) == 0;
    }
    EXPECT_TRUE(recorded);
}

// Killing a stand-in at any step ends the run in a defined state: it returns or raises within the cap, and
// a run that returns has sent `completed` or `failed` as its last status.
TEST_F(CodingSession, BackendFailureAtEveryStepEndsInADefinedState) {
    // One run to count the exchange.
    h.make_remote("fl-42");
    h.model.push(ModelReply::blocks(
        ordered_json::array({ModelReply::text_block("thinking aloud"),
                             tool("t1", "write_file", {{"path", clone() + "/a.txt"}, {"content", "a"}})}),
        "tool_use"));
    h.model.push(ModelReply::blocks(ordered_json::array(), "end_turn"));
    ASSERT_EQ(h.run_coding(h.queued_session()), nullptr);
    const std::size_t steps = h.backend.request_count();
    ASSERT_GT(steps, 20u);

    for (bool kill : {true, false}) {
        for (std::size_t k = 1; k <= steps; ++k) {
            SCOPED_TRACE((kill ? "killed at request " : "500 at request ") + std::to_string(k));
            SessionHarness run;
            run.make_remote("fl-42");
            run.model.push(ModelReply::blocks(
                ordered_json::array(
                    {ModelReply::text_block("thinking aloud"),
                     tool("t1", "write_file", {{"path", run.clone_path("fl-42") + "/a.txt"}, {"content", "a"}})}),
                "tool_use"));
            run.model.push(ModelReply::blocks(ordered_json::array(), "end_turn"));
            run.backend.fail_when([k](const test_support::RecordedRequest&, std::size_t n) { return n == k; }, kill);
            std::exception_ptr escaped = run.run_coding(run.queued_session(), std::chrono::seconds(30));
            std::string status = run.backend.session_status("sess-1");
            if (escaped) {
                EXPECT_TRUE(kill) << "with a backend that answers again, recovery finishes: "
                                  << platform::log::describe_exception(escaped);
            } else {
                EXPECT_TRUE(status == "completed" || status == "failed") << status;
                EXPECT_FALSE(run.clone_exists("fl-42"));
            }
            EXPECT_EQ(run.context.detached_log_tasks->in_flight, 0u);
        }
    }
}

// GitHub's answer names where the agent's git fetches and pushes with the token: anything but the session's
// repository under the clone base fails the session through failure recovery, before any clone or push.
TEST(CodingSessionCloneUrl, AnAnswerNamingAnotherRepositoryFailsTheSessionAndPushesNothing) {
    struct Case {
        const char* name;
        std::function<std::string(const SessionHarness&)> url_of;
        std::string shown;  // how the refusal shows it, when not as it is
    };
    const std::vector<Case> cases{
        {"another project's repository", [](const SessionHarness& h) { return h.github->clone_url("fl-7"); }, ""},
        {"credentials in the address",
         [](const SessionHarness&) { return std::string("https://u:pw-9f3@github.com/tindlewharf-systems/fl-42"); },
         "https://***@github.com/tindlewharf-systems/fl-42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHarness h;
        h.make_remote("fl-42");
        h.make_remote("fl-7");
        const std::string url = c.url_of(h);
        h.github->server().on("GET", "/repos/tindlewharf-systems/fl-42", [url](const test_support::RecordedRequest&) {
            return test_support::StubResponse::json({{"clone_url", url}});
        });

        EXPECT_EQ(h.run_coding(h.queued_session()), nullptr);

        const std::string refusal = "Refusing to clone " + (c.shown.empty() ? url : c.shown) +
                                    ": the repository must be " + h.github->clone_base() + "fl-42";
        EXPECT_EQ(h.backend.session_status("sess-1"), "failed");
        auto errors = h.backend.log_contents("error");
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors[0], "Session failed: " + refusal);
        EXPECT_TRUE(h.coder_records().contains("Coding session failed: " + refusal));
        for (const auto& record : h.coder_records().records())
            EXPECT_EQ((record.message + record.exception).find("pw-9f3"), std::string::npos);
        EXPECT_EQ(h.model.requests().size(), 0u);
        EXPECT_THAT(test_support::commit_messages(h.remote_path("fl-42")), ElementsAre("Initial commit"));
        EXPECT_THAT(test_support::commit_messages(h.remote_path("fl-7")), ElementsAre("Initial commit"));
        EXPECT_FALSE(h.clone_exists("fl-42"));
    }
}

TEST_F(CodingSession, LostModelOrRemoteEndsInADefinedState) {
    {
        SCOPED_TRACE("model server gone");
        SessionHarness run;
        run.make_remote("fl-42");
        run.model.http().stop();
        EXPECT_EQ(run.run_coding(run.queued_session()), nullptr);
        EXPECT_EQ(run.backend.session_status("sess-1"), "failed");
        EXPECT_EQ(run.backend.log_contents("error").size(), 2u + 0u + 1u) << "API error, session failed, wait";
    }
    {
        SCOPED_TRACE("git remote gone after the clone");
        SessionHarness run;
        run.make_remote("fl-42");
        const std::string remote = run.remote_path("fl-42");
        run.model.push(ModelReply::tool_use(
            "t1", "run_command",
            {{"command", "rm -rf '" + remote + "' && echo x > " + run.clone_path("fl-42") + "/x"}}));
        run.model.push(ModelReply::blocks(ordered_json::array(), "end_turn"));
        EXPECT_EQ(run.run_coding(run.queued_session()), nullptr);
        EXPECT_EQ(run.backend.session_status("sess-1"), "completed");
        EXPECT_FALSE(run.clone_exists("fl-42"));
    }
}

}  // namespace

TEST_F(CodingSession, PromptCachingMarksEveryRequestAndCountsEveryInputToken) {
    h.make_remote("fl-42");
    h.caching = platform::anthropic::PromptCaching::on;
    h.model.bill_like_the_api();
    const std::string big = "yes abcdefghij | head -c 12000";
    for (int turn = 1; turn <= 3; ++turn) {
        const std::string id = "t" + std::to_string(turn);
        h.model.push(
            ModelReply::blocks(ordered_json::array({tool(id, "run_command", {{"command", big}})}), "tool_use"));
    }
    h.model.push(ModelReply::blocks(ordered_json::array(), "end_turn"));

    EXPECT_EQ(h.run_coding(h.queued_session()), nullptr);

    ASSERT_EQ(h.model.requests().size(), 4u);
    test_support::PromptCacheBilling replay;
    std::int64_t all_input = 0;
    std::int64_t reads = 0;
    for (std::size_t n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        const ordered_json request = h.model.request_json(n);
        EXPECT_EQ(request["system"].back()["cache_control"]["type"], "ephemeral");
        EXPECT_EQ(request["tools"].back()["cache_control"]["type"], "ephemeral");
        EXPECT_EQ(request["messages"].back()["content"].back()["cache_control"]["type"], "ephemeral");
        // One breakpoint each on the system text, the tools and the newest message: within the API's four.
        const std::string body = h.model.requests()[n].body;
        std::size_t markers = 0;
        for (auto at = body.find("cache_control"); at != std::string::npos; at = body.find("cache_control", at + 1))
            ++markers;
        EXPECT_EQ(markers, 3u);
        const test_support::BilledInput billed = replay.bill(request);
        all_input += billed.input_tokens + billed.cache_creation_input_tokens + billed.cache_read_input_tokens;
        reads += billed.cache_read_input_tokens;
    }
    EXPECT_GT(reads, 0) << "later calls read the prefix that earlier calls wrote";

    // The backend's figures count every input token, cached or not.
    auto updates = h.backend.session_updates("sess-1");
    EXPECT_EQ(updates.back()["input_tokens"], all_input);
    bool summary = false;
    for (const auto& record : h.coder_records().records()) {
        summary =
            summary || (record.level == platform::log::Level::info && record.message.starts_with("Prompt caching: "));
    }
    EXPECT_TRUE(summary) << "one INFO line gives the three parts and the saving";
}
