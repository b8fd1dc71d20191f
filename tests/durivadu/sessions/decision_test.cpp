/*
 * Follows a DECISION_NEEDED marker in CLAUDE.md from the parsing of grep output to a session that
 * waits for a human answer. The scripted model writes the marker with an ordinary tool call, and
 * the backend hands out the answer at a chosen look. An answer in time goes into a file on the
 * remote and into the conversation; without one the session is paused and its clone stays.
 */
#include "durivadu/sessions/decisions.hpp"

#include "durivadu/sessions/coder_prompts.hpp"
#include "support/session_harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using nlohmann::ordered_json;
using std::chrono::seconds;
using test_support::ModelReply;
using test_support::SessionHarness;
using ::testing::ElementsAre;

TEST(DecisionQuestion, TextAfterTheLastMarkerTrimmed) {
    struct Case {
        const char* name;
        std::string grep_output;
        // No value means that no marker was found; an empty string means a marker with nothing
        // behind it.
        std::optional<std::string> question;
    };
    // In the third row the separator line that grep puts between groups lies before the last
    // marker and drops out. What remains, "  second \n", is trimmed to "second".
    const std::vector<Case> cases = {
        {"no match", "\n", std::nullopt},
        {"marker and two lines", "DECISION_NEEDED: Which DB?\nPostgres\nor MySQL\n", "Which DB?\nPostgres\nor MySQL"},
        {"the later of two groups", "DECISION_NEEDED: first\nx\n--\nDECISION_NEEDED:  second \n", "second"},
        {"marker at the very end", "notes DECISION_NEEDED:\n", ""},
        {"lower case is no marker", "decision_needed: nope\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(durivadu::decision_question(c.grep_output), c.question);
    }
    // The answer already ends in a newline, and the file must not end in two.
    EXPECT_EQ(durivadu::decision_answer_file("Use Postgres\n"), "# Decision Answer\n\nUse Postgres\n");
}

ordered_json write_claude_md(const SessionHarness& h, const std::string& id, const std::string& content) {
    return ModelReply::tool_use_block(id, "write_file",
                                      {{"path", h.clone_path("fl-42") + "/CLAUDE.md"}, {"content", content}});
}

TEST(Decision, AnswerAtTheThirtiethLookIsWrittenAndHandedToTheModel) {
    SessionHarness h;
    h.make_remote("fl-42");
    const std::string notes = "# State\nDECISION_NEEDED: Which DB?\nPostgres or MySQL\n";
    h.model.push(ModelReply::blocks(ordered_json::array({write_claude_md(h, "t1", notes)}), "tool_use"));
    // This write removes the marker. Left in place, it would raise a second question after this
    // turn.
    h.model.push(
        ModelReply::blocks(ordered_json::array({write_claude_md(h, "t2", "# State\nUsing Postgres\n")}), "tool_use"));
    h.model.push(ModelReply::blocks(ordered_json::array(), "end_turn"));
    // Decision 0 is answered at look 30, the last one: 30 waits of 10 s are 300 s, the five
    // minutes named in the request below.
    h.backend.answer_decision(0, 30, "Postgres, version 16");

    EXPECT_EQ(h.run_coding(h.queued_session()), nullptr);

    EXPECT_THAT(h.backend.decision_questions(), ElementsAre("Which DB?\nPostgres or MySQL"));
    EXPECT_THAT(h.backend.decision_looks(), ElementsAre(30));
    EXPECT_EQ(h.waits(), std::vector<platform::Duration>(30, seconds(10)));
    auto create = h.backend.http().requests_to("POST", "/api/v1/durivadu/decisions");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0].json(), (ordered_json{{"project_id", "proj-1234567890"},
                                              {"session_id", "sess-1"},
                                              {"question", "Which DB?\nPostgres or MySQL"},
                                              {"timeout_minutes", 5}}));
    auto events = h.backend.events();
    auto created = std::find(events.begin(), events.end(), "decision create: Which DB?\nPostgres or MySQL");
    ASSERT_NE(created, events.end());
    EXPECT_EQ(*(created + 1), "log decision_needed: Decision needed: Which DB?\nPostgres or MySQL");
    // Offset 1 is the log entry and the looks start at offset 2, so the thirtieth is at 31 and the
    // answer's entry follows at 32.
    EXPECT_EQ(*(created + 31), "decision get dec-1");
    EXPECT_EQ(*(created + 32), "log thinking: Decision answered: Postgres, version 16");

    ordered_json second = h.model.request_json(1)["messages"];
    // The brief, the tool call, its result and the answer. The answer is a user message of its own
    // behind the tool result, not merged into it.
    ASSERT_EQ(second.size(), 4u);
    EXPECT_EQ(second[2]["content"][0]["type"], "tool_result");
    EXPECT_EQ(second[3],
              (ordered_json{{"role", "user"}, {"content", durivadu::decision_answer_message("Postgres, version 16")}}));
    // Read from the remote's main branch, so the answer file must have been committed and pushed,
    // not merely written to the clone.
    EXPECT_EQ(test_support::run_sync("git --git-dir='" + h.remote_path("fl-42") + "' show main:DECISION_ANSWER.md"),
              "# Decision Answer\n\nPostgres, version 16");
    EXPECT_EQ(h.backend.session_status("sess-1"), "completed");
}

TEST(Decision, UnansweredDecisionPausesTheSessionAndKeepsTheClone) {
    struct Case {
        const char* name;
        int look;  // 0: never answered
        std::string status;
        std::string answer;
    };
    // An empty answer at look 3 does not end the wait, so all 30 looks are still made. An answer
    // due at look 31 is never seen.
    const std::vector<Case> cases = {
        {"never answered", 0, "", ""},
        {"answered with an empty answer", 3, "answered", ""},
        {"answered too late", 31, "answered", "late"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHarness h;
        h.make_remote("fl-42");
        h.model.push(ModelReply::blocks(ordered_json::array({write_claude_md(h, "t1", "DECISION_NEEDED: Go on?\n")}),
                                        "tool_use"));
        if (c.look > 0) h.backend.answer_decision(0, c.look, c.answer, c.status);

        EXPECT_EQ(h.run_coding(h.queued_session()), nullptr);

        // One reply is scripted and one request made: the model is not asked again once the
        // session pauses.
        EXPECT_EQ(h.model.requests().size(), 1u);
        EXPECT_THAT(h.backend.decision_looks(), ElementsAre(30));
        auto events = h.backend.events();
        ASSERT_GE(events.size(), 3u);
        // The decision is closed as timed out before the session changes its status.
        EXPECT_THAT(
            std::vector<std::string>(events.end() - 3, events.end()),
            ElementsAre("decision update dec-1 status=timeout", "log thinking: Decision timed out, pausing session",
                        "session status=paused_waiting_human ended_at"));
        // A pause is not a completion, so neither token usage nor working time is reported.
        for (const auto& e : events) {
            EXPECT_NE(e, "token-usage");
            EXPECT_EQ(e.rfind("time-entry", 0), std::string::npos);
        }
        // The notes are saved to the remote as a WIP commit, and the clone stays in place, unlike
        // after a failed session.
        EXPECT_THAT(test_support::commit_messages(h.remote_path("fl-42")),
                    ElementsAre("WIP: paused awaiting human decision", "Initial commit"));
        EXPECT_TRUE(h.clone_exists("fl-42"));
    }
}

TEST(Decision, MarkerChecksAfterEveryToolTurn) {
    struct Case {
        const char* name;
        std::string claude_md;
        std::size_t decisions;
    };
    // In the first row the marker is found after the write and again after the second tool turn,
    // which does not touch the file. The closing answer calls no tool and triggers no check, so
    // the count is 2 and not 3.
    const std::vector<Case> cases = {
        {"a marker left in place asks again", "DECISION_NEEDED: Again?\n", 2},
        {"lower-case marker asks nothing", "decision_needed: no\n", 0},
        {"no CLAUDE.md asks nothing", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHarness h;
        h.make_remote("fl-42");
        // Without notes the first turn runs a harmless command, so there is still a tool turn to
        // check but no CLAUDE.md.
        ordered_json first = c.claude_md.empty()
                                 ? ModelReply::tool_use_block("t1", "run_command", {{"command", "true"}})
                                 : write_claude_md(h, "t1", c.claude_md);
        h.model.push(ModelReply::blocks(ordered_json::array({first}), "tool_use"));
        h.model.push(ModelReply::tool_use("t2", "run_command", {{"command", "true"}}));
        h.model.push(ModelReply::blocks(ordered_json::array(), "end_turn"));
        // Both decisions are answered at their first look; unanswered, the session would pause and
        // not reach completed. Rows without a question leave the answers unused.
        h.backend.answer_decision(0, 1, "yes");
        h.backend.answer_decision(1, 1, "still yes");

        EXPECT_EQ(h.run_coding(h.queued_session()), nullptr);

        EXPECT_EQ(h.backend.decision_questions().size(), c.decisions);
        EXPECT_EQ(h.backend.session_status("sess-1"), "completed");
    }
}

}  // namespace
