/*
 * Runs whole coding sessions in a harness with a scripted model, a recording backend and a git
 * remote, and checks how a session ends: completed, failed, or retried after an operator
 * instruction. A test queues the model's replies, instructions and refused requests before
 * run_coding, because the run consumes them in order. It then judges the outcome from the recorded
 * events, waits, model requests, commits on the remote and whether the clone is still there. The
 * last test skips the session and calls the feature confirmation directly.
 */
#include "durivadu/sessions/completion.hpp"

#include "durivadu/sessions/coder_prompts.hpp"
#include "durivadu/sessions/coding_session.hpp"
#include "durivadu/vm_manager.hpp"
#include "support/session_harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using nlohmann::ordered_json;
using std::chrono::seconds;
using test_support::ModelReply;
using test_support::RecordedRequest;
using test_support::SessionHarness;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Instructions are queued under this id, so it must equal the project of the session that
// queued_session() builds, or the wait would never find them.
const std::string PROJECT = "proj-1234567890";
// The bytes E2 80 94 are an em dash in UTF-8. The space after them ends the last hex escape, which
// would otherwise swallow a following hex digit.
const std::string WAIT_ENTRY =
    "Session failed \xE2\x80\x94 waiting 600s for operator instructions. Send instructions via the project view to "
    "retry.";

// The path lies inside the session's clone, so the written file becomes a change that the session
// can commit.
ordered_json write_file(const SessionHarness& h, const std::string& id, const std::string& name,
                        const std::string& content) {
    return ModelReply::tool_use_block(id, "write_file",
                                      {{"path", h.clone_path("fl-42") + "/" + name}, {"content", content}});
}

// A run that writes a file in its first iteration and then gets an answer it cannot read.
void script_failing_run(SessionHarness& h) {
    // The second reply has status 200, so the failure comes from reading the body and not from the
    // HTTP status. It comes after a.txt is written, which leaves uncommitted work to save. Both
    // replies are used up by the first run, so a retry needs a reply of its own.
    h.make_remote("fl-42");
    h.model.push(ModelReply::blocks(ordered_json::array({write_file(h, "t1", "a.txt", "a")}), "tool_use"));
    h.model.push(ModelReply::raw(200, "not json"));
}

// Compares whole strings, so an expected entry has to be spelled out in full; a prefix does not
// match.
bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(Completion, FailureBeforeRepoNameWaitsButNeitherCommitsNorRetries) {
    SessionHarness h;
    // The Workspace root cannot be made below a regular file.
    std::ofstream(h.root + "/file") << "x";
    h.context.workspace_root = h.root + "/file/workspace";
    // The last argument is the look at which the instruction turns up, here the third.
    h.backend.add_instruction(PROJECT, "ins-1", "Fix it", 3);

    // A null result means that the session dealt with the failure itself and no exception escaped.
    EXPECT_EQ(h.run_coding(h.queued_session()), nullptr);

    auto events = h.backend.events();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0], "session status=running started_at");
    EXPECT_EQ(events[1], "log thinking: Starting coding session");
    EXPECT_THAT(events[2], HasSubstr("log error: Session failed: "));
    // Everything after the failure entry is matched exactly, so a commit, a retry or a second
    // failure entry would break the list. The instruction is acknowledged and completed even
    // though there is no clone to retry in.
    EXPECT_THAT(std::vector<std::string>(events.begin() + 3, events.end()),
                ElementsAre("log error: " + WAIT_ENTRY, "GET instructions", "GET instructions", "GET instructions",
                            "acknowledge ins-1", "complete ins-1", "log thinking: Instruction received: Fix it",
                            "session status=failed ended_at"));
    // A wait comes before each look, so an instruction found at look 3 costs three waits of 10 s.
    EXPECT_THAT(h.waits(), ElementsAre(seconds(10), seconds(10), seconds(10)));
    EXPECT_EQ(h.model.requests().size(), 0u);
    bool trace = false;
    // The error record must also carry the exception's text, because the message prefix alone
    // would not show where the failure came from.
    for (const auto& r : h.coder_records().records()) {
        trace |= r.level == platform::log::Level::error && r.message.rfind("Coding session failed: ", 0) == 0 &&
                 !r.exception.empty();
    }
    EXPECT_TRUE(trace);
}

TEST(Completion, FailedCompletedUpdateRecoversAndTheRetryContinuesTheConversation) {
    SessionHarness h;
    h.make_remote("fl-42");
    // The predicate is handed over to the backend, so the count lives in a shared_ptr that any
    // copy of it shares. The increment sits behind the status test and counts completed updates
    // alone: the first gives 1 and is refused, the retry's gives 2 and passes.
    auto completed_updates = std::make_shared<int>(0);
    h.backend.fail_when([completed_updates](const RecordedRequest& r, std::size_t) {
        if (r.method != "PATCH" || r.path != "/api/v1/durivadu/sessions/sess-1") return false;
        return r.json().value("status", "") == "completed" && ++*completed_updates == 1;
    });
    // Both arrive before the wait's first look (the coding loop's own look was the first).
    h.backend.add_instruction(PROJECT, "ins-1", "Fix the tests", 2);
    h.backend.add_instruction(PROJECT, "ins-2", "Also add docs", 2);
    // Replies 0 and 1 belong to the run whose completed update is refused, replies 2 and 3 to the
    // retry. Each pair writes a file and then ends with an empty answer.
    h.model.push(ModelReply::blocks(ordered_json::array({write_file(h, "t1", "a.txt", "a")}), "tool_use"));
    h.model.push(ModelReply::blocks(ordered_json::array(), "end_turn"));
    h.model.push(ModelReply::blocks(ordered_json::array({write_file(h, "t2", "b.txt", "b")}), "tool_use"));
    h.model.push(ModelReply::blocks(ordered_json::array(), "end_turn"));

    EXPECT_EQ(h.run_coding(h.queued_session()), nullptr);

    ASSERT_EQ(h.model.requests().size(), 4u);
    // Request 1 is the last of the failed run. Its empty answer adds no message, so the retry's
    // first request is the same conversation with just the instruction appended.
    ordered_json failed_run = h.model.request_json(1)["messages"];
    ordered_json retry_first = h.model.request_json(2)["messages"];
    ordered_json expected = failed_run;
    expected.push_back({{"role", "user"}, {"content", durivadu::retry_instruction_message("Fix the tests")}});
    EXPECT_EQ(retry_first, expected);
    ordered_json retry_second = h.model.request_json(3)["messages"];
    // The three extra messages are the assistant's write_file call, its tool result and the second
    // instruction. The wait took ins-1 alone, although both were available, and left ins-2 to the
    // retry's own loop.
    ASSERT_EQ(retry_second.size(), expected.size() + 3);
    EXPECT_EQ(retry_second.back(),
              (ordered_json{{"role", "user"}, {"content", durivadu::short_override_message("Also add docs")}}));
    // The retry keeps the system prompt of the first run unchanged.
    EXPECT_EQ(h.model.request_json(2)["system"], h.model.request_json(0)["system"]);

    EXPECT_EQ(h.backend.instruction_status("ins-1"), "completed");
    EXPECT_EQ(h.backend.instruction_status("ins-2"), "completed");
    auto thinking = h.backend.log_contents("thinking");
    EXPECT_TRUE(has(thinking, "Instruction received: Fix the tests"));
    EXPECT_TRUE(has(thinking, "Retrying with instruction: Fix the tests"));
    EXPECT_TRUE(has(thinking, "Retry iteration 1/50"));
    EXPECT_TRUE(has(thinking, "Retry iteration 2/50"));
    EXPECT_TRUE(has(thinking, "Claude finished (retry)"));
    EXPECT_TRUE(has(thinking, "Session completed successfully (after retry)"));
    EXPECT_FALSE(has(thinking, "Override instruction received: Also add docs")) << "the retry's overrides are silent";

    auto updates = h.backend.session_updates("sess-1");
    auto last = updates.back();
    EXPECT_EQ(last["status"], "completed");
    EXPECT_TRUE(last.contains("ended_at"));
    EXPECT_TRUE(last.contains("claude_md"));
    // A completion reached by retry reports no token figures, neither in this update nor as a
    // token-usage event, which is counted below.
    EXPECT_FALSE(last.contains("input_tokens"));
    // The retry's count starts again at 1 after the bare `running` update.
    auto running = std::find(updates.begin(), updates.end(), ordered_json{{"status", "running"}});
    // The search wants an object with status as its sole key, which passes over the opening
    // running update because that one also carries started_at. The element after it exists, since
    // the list ends with the completed update.
    ASSERT_NE(running, updates.end());
    EXPECT_EQ(*(running + 1), (ordered_json{{"iteration_count", 1}}));

    auto events = h.backend.events();
    EXPECT_TRUE(has(events, "time-entry Implementation complete (retry)"));
    EXPECT_EQ(std::count(events.begin(), events.end(), "token-usage"), 0);
    for (const auto& e : events)
        EXPECT_EQ(e.find("Cleaned up workspace"), std::string::npos) << "the retry removes silently";
    // Newest first. No WIP commit stands between the two, because the first run's work had already
    // been pushed when its completed update was refused.
    EXPECT_THAT(test_support::commit_messages(h.remote_path("fl-42")),
                ElementsAre("Fix: retry iteration 2", "Progress: iteration 2", "Initial commit"));
    EXPECT_FALSE(h.clone_exists("fl-42"));
    // One wait is enough: ins-1 is there at the wait's first look.
    EXPECT_THAT(h.waits(), ElementsAre(seconds(10)));
}

TEST(Completion, AFinalPushThatDoesNotReachGitHubIsAFailureNotACompletion) {
    SessionHarness h;
    h.make_remote("fl-42");
    // Git rejects the whole push when pre-receive exits with a non-zero status, while cloning
    // still works. The session therefore gets through its model turns before it fails.
    test_support::write_script(h.remote_path("fl-42") + "/hooks/pre-receive",
                               "#!/bin/sh\necho refused by policy >&2\nexit 1\n");
    h.model.push(ModelReply::blocks(ordered_json::array({write_file(h, "t1", "a.txt", "a")}), "tool_use"));
    h.model.push(ModelReply::text("Done."));

    EXPECT_EQ(h.run_coding(h.queued_session()), nullptr);

    // Looks through all updates, not just the last, because a completed status sent before the
    // push was checked would be overwritten by failed and go unnoticed.
    for (const auto& update : h.backend.session_updates("sess-1")) EXPECT_NE(update.value("status", ""), "completed");
    EXPECT_EQ(h.backend.session_status("sess-1"), "failed");
    auto errors = h.backend.log_contents("error");
    ASSERT_FALSE(errors.empty());
    EXPECT_THAT(errors[0], HasSubstr("Session failed: the work did not reach GitHub"));
    // The hook also turns away the commit that saves a failed session's state, so the remote stays
    // as it was.
    EXPECT_THAT(test_support::commit_messages(h.remote_path("fl-42")), ElementsAre("Initial commit"));
}

TEST(Completion, NoInstructionWithinTenMinutesMarksTheSessionFailed) {
    SessionHarness h;
    script_failing_run(h);

    EXPECT_EQ(h.run_coding(h.queued_session()), nullptr);

    // 600 s in steps of 10 s gives 60 waits.
    EXPECT_EQ(h.waits(), std::vector<platform::Duration>(60, seconds(10)));
    auto events = h.backend.events();
    // One look by the coding loop between its two iterations, then 60 by the wait.
    EXPECT_EQ(std::count(events.begin(), events.end(), "GET instructions"), 61);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "log thinking: No instructions received, marking session as failed");
    EXPECT_EQ(events.back(), "session status=failed ended_at");
    // a.txt was written but not yet committed when the second answer failed, so the WIP commit
    // carries it to the remote before the clone is removed.
    EXPECT_THAT(test_support::commit_messages(h.remote_path("fl-42")),
                ElementsAre("WIP: session failed, saving state", "Initial commit"));
    EXPECT_FALSE(h.clone_exists("fl-42"));
}

TEST(Completion, EmptyInstructionIsTakenButNoRetryFollows) {
    SessionHarness h;
    script_failing_run(h);
    h.backend.add_instruction(PROJECT, "ins-1", "", 3);

    EXPECT_EQ(h.run_coding(h.queued_session()), nullptr);

    auto thinking = h.backend.log_contents("thinking");
    // An empty text still counts as an instruction received: it ends the wait early and is marked
    // completed, unlike running out of time.
    EXPECT_TRUE(has(thinking, "Instruction received: "));
    EXPECT_FALSE(has(thinking, "No instructions received, marking session as failed"));
    for (const auto& t : thinking) EXPECT_EQ(t.rfind("Retrying", 0), std::string::npos);
    EXPECT_EQ(h.backend.instruction_status("ins-1"), "completed");
    EXPECT_EQ(h.backend.session_status("sess-1"), "failed");
    EXPECT_FALSE(h.clone_exists("fl-42"));
}

// Failures of the recovery's own reporting escape; the session keeps the status it last received.
TEST(Completion, RecoveryFailuresThatEscapeLeaveTheListedState) {
    struct Case {
        const char* name;
        // Returns true for the requests that the backend is to refuse.
        std::function<bool(const RecordedRequest&)> refused;
        bool instruction;  // an instruction arrives at the wait's first look
        bool retry_fails;  // the retry's model call fails too
        bool wip_commit;
        // Number of 10 s waits made before the exception escapes.
        std::size_t waits;
        bool clone_stays;
    };
    // rfind with position 0 tests for a prefix. The colon in "Session failed: " keeps that entry
    // apart from the wait's own, which goes on with a dash.
    auto log_starting = [](std::string prefix) {
        return [prefix](const RecordedRequest& r) {
            return r.path == "/api/v1/durivadu/logs" && r.json().value("content", "").rfind(prefix, 0) == 0;
        };
    };
    // With bare set, the body must hold the status and nothing else. The session's opening running
    // update also has started_at and so gets through; refusing it would stop the session before
    // recovery is reached.
    auto session_patch = [](std::string status, bool bare) {
        return [status, bare](const RecordedRequest& r) {
            if (r.method != "PATCH" || r.path != "/api/v1/durivadu/sessions/sess-1") return false;
            auto body = r.json();
            return body.value("status", "") == status && (!bare || body.size() == 1);
        };
    };
    // The rows follow the order of recovery. Refusing the first entry leaves no WIP commit,
    // refusing the wait's entry does, so the commit lies between them. An instruction due at look
    // 2 costs one wait, none at all costs 60. The clone is gone in the last row because it is
    // removed before the failed update is sent.
    const std::vector<Case> cases = {
        {"Session failed entry", log_starting("Session failed: "), false, false, false, 0, true},
        {"first entry of the wait", log_starting("Session failed \xE2\x80\x94"), false, false, true, 0, true},
        {"No instructions entry", log_starting("No instructions received"), false, false, true, 60, true},
        {"Retrying entry", log_starting("Retrying with instruction"), true, false, true, 1, true},
        {"running update", session_patch("running", true), true, false, true, 1, true},
        {"Retry failed entry", log_starting("Retry failed: "), true, true, true, 1, true},
        {"failed update", session_patch("failed", false), false, false, true, 60, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHarness h;
        script_failing_run(h);
        if (c.instruction) h.backend.add_instruction(PROJECT, "ins-1", "Try again", 2);
        // Queued behind the two replies of the failing run, so it answers the retry's model call.
        if (c.retry_fails) h.model.push(ModelReply::raw(500, "gateway down", "text/plain"));
        auto refused = c.refused;
        h.backend.fail_when([refused](const RecordedRequest& r, std::size_t) { return refused(r); });

        std::exception_ptr escaped = h.run_coding(h.queued_session());

        EXPECT_NE(escaped, nullptr);
        // The refused updates never took effect, so the status is still the one from the start of
        // the session.
        EXPECT_EQ(h.backend.session_status("sess-1"), "running");
        EXPECT_EQ(h.waits().size(), c.waits);
        EXPECT_EQ(h.clone_exists("fl-42"), c.clone_stays);
        auto commits = test_support::commit_messages(h.remote_path("fl-42"));
        // The newest commit comes first, and the remote has at least its initial commit, so
        // front() is valid.
        EXPECT_EQ(commits.front() == "WIP: session failed, saving state", c.wip_commit);
        if (c.instruction) {
            // The instruction is completed before the retry begins, so a failure from there on
            // does not make it pending again.
            EXPECT_EQ(h.backend.instruction_status("ins-1"), "completed");
        }
    }
}

TEST(Completion, FailureOfTheCompletionEntryAfterCompletedEndsFailed) {
    SessionHarness h;
    h.make_remote("fl-42");
    h.model.push(ModelReply::blocks(ordered_json::array(), "end_turn"));
    // The completed update itself is accepted; what fails is the log entry that follows it.
    h.backend.fail_when([](const RecordedRequest& r, std::size_t) {
        return r.path == "/api/v1/durivadu/logs" &&
               r.json().value("content", "").rfind("Session completed successfully", 0) == 0;
    });

    EXPECT_EQ(h.run_coding(h.queued_session()), nullptr);

    auto updates = h.backend.session_updates("sess-1");
    ASSERT_GE(updates.size(), 2u);
    // Recovery treats the refused entry like any other failure: with no instruction queued the
    // wait runs out, and failed replaces the completed status already sent.
    EXPECT_EQ(updates[updates.size() - 2]["status"], "completed");
    EXPECT_EQ(updates.back()["status"], "failed");
    EXPECT_FALSE(h.clone_exists("fl-42"));
}

TEST(Completion, FeatureConfirmation) {
    struct Case {
        const char* name;
        nlohmann::json features;
        std::vector<std::string> confirmed;
        std::string marked;  // "" when no entry is expected
        bool warning;
    };
    // In the first row f3 has no dev_confirmed field and counts as unconfirmed, so two of three
    // are confirmed. In the last row f1 is confirmed before the feature without an id stops the
    // loop: that confirmation stands, but no summary entry follows.
    const std::vector<Case> cases = {
        {"unconfirmed ones are confirmed",
         nlohmann::json::parse(R"([{"id":"f1","dev_confirmed":true},{"id":"f2","dev_confirmed":false},{"id":"f3"}])"),
         {"confirm f2", "confirm f3"},
         "Marked 2 features as dev_confirmed",
         false},
        {"all confirmed already", nlohmann::json::parse(R"([{"id":"f1","dev_confirmed":true}])"), {}, "", false},
        {"no features", nlohmann::json::array(), {}, "", false},
        {"a feature without id",
         nlohmann::json::parse(R"([{"id":"f1","dev_confirmed":false},{"dev_confirmed":false}])"),
         {"confirm f1"},
         "",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHarness h;
        h.backend.set_features(c.features);
        h.run([&]() -> boost::asio::awaitable<void> {
            co_await durivadu::_confirm_all_features(*h.api, PROJECT, "sess-1");
        });
        std::vector<std::string> confirmed;
        std::vector<std::string> marked;
        // Sorts the events into confirmations and summary entries and keeps their order, so the
        // comparison below also checks the order of confirmation.
        for (const auto& e : h.backend.events()) {
            if (e.rfind("confirm ", 0) == 0) confirmed.push_back(e);
            if (e.rfind("log tool_call: Marked", 0) == 0) marked.push_back(e);
        }
        EXPECT_EQ(confirmed, c.confirmed);
        if (c.marked.empty()) {
            EXPECT_TRUE(marked.empty());
        } else {
            EXPECT_THAT(marked, ElementsAre("log tool_call: " + c.marked));
            // The count is fixed at 2 because a single row expects a summary; a new row with
            // another count needs this text derived from it.
            EXPECT_TRUE(h.coder_records().contains("Confirmed 2 features for project " + PROJECT));
        }
        // A failed confirmation shows up as a warning and does not leave the coroutine as an
        // exception.
        bool warned = false;
        for (const auto& r : h.coder_records().records()) {
            warned |= r.level == platform::log::Level::warning &&
                      r.message.rfind("Feature confirmation failed (non-fatal): ", 0) == 0;
        }
        EXPECT_EQ(warned, c.warning);
    }
}

}  // namespace
