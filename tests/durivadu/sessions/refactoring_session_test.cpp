#include "durivadu/sessions/refactoring_session.hpp"

#include "durivadu/sessions/coder_prompts.hpp"
#include "support/session_harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using nlohmann::ordered_json;
using test_support::ModelReply;
using test_support::RecordedRequest;
using test_support::SessionHarness;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// 100 characters, with the characters a shell would act on.
const std::string INSTRUCTION =
    "Rename \"User\" to `Account` and move $HOME handling; don't touch tests!\nThen tidy up the rest please.";

durivadu::RefactoringRequest request(std::optional<std::string> url) {
    durivadu::RefactoringRequest r;
    r.instruction_id = "ins-9";
    r.instruction = INSTRUCTION;
    r.project_id = "proj-1234567890";
    r.title = "Widget shop";
    r.freelancer_project_id = 42;
    r.github_repo_url = std::move(url);
    return r;
}

// The session's repository as the backend records it, at the harness's clone base (the stand-in GitHub's).
std::string recorded_url(const SessionHarness& h) { return h.github->clone_base() + "fl-42"; }

// The operator instruction behind the request, known to the stand-in backend (never listed as pending).
void know_instruction(SessionHarness& h) {
    h.backend.add_instruction("proj-1234567890", "ins-9", INSTRUCTION, 1 << 30);
}

ordered_json write_file(const SessionHarness& h, const std::string& id, const std::string& name) {
    return ModelReply::tool_use_block(id, "write_file",
                                      {{"path", h.clone_path("fl-42") + "/" + name}, {"content", name}});
}

TEST(Refactoring, RecordedOrOrganisationUrlIsClonedChangedCommittedAndRemoved) {
    ASSERT_EQ(INSTRUCTION.size(), 100u);
    struct Case {
        const char* name;
        bool recorded;
        bool with_suffix;
    };
    const std::vector<Case> cases = {
        {"recorded URL without .git", true, false},
        {"recorded URL with .git", true, true},
        {"organisation URL when none is recorded", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHarness h;
        know_instruction(h);
        h.make_remote("fl-42");
        h.push_file("fl-42", "CLAUDE.md", "Existing notes\n");
        std::optional<std::string> url;
        if (c.recorded) url = recorded_url(h) + (c.with_suffix ? ".git" : "");
        h.model.push(ModelReply::blocks(ordered_json::array({write_file(h, "t1", "account.py")}), "tool_use"));
        h.model.push(ModelReply::blocks(ordered_json::array(), "end_turn"));

        EXPECT_EQ(h.run_refactoring(request(url)), nullptr);

        const std::string arrow = " \xE2\x86\x92 ";
        const std::string path = h.clone_path("fl-42") + "/account.py";
        EXPECT_THAT(h.backend.events(),
                    ElementsAre("session create", "session status=running started_at",
                                "log thinking: Refactoring: " + INSTRUCTION, "acknowledge ins-9",
                                "log tool_call: Repo cloned for refactoring", "session iteration_count=1",
                                "log thinking: Refactoring iteration 1/15",
                                "log tool_call: write_file(path=" + path + ", content=account.py)",
                                "log tool_result: write_file" + arrow, "stream: [write_file] ",
                                "session iteration_count=2", "log thinking: Refactoring iteration 2/15",
                                "log thinking: Refactoring complete", "session status=completed ended_at claude_md",
                                "log thinking: Refactoring session completed", "complete ins-9"));
        EXPECT_EQ(h.backend.session_updates("sess-created-1").back()["claude_md"], "Existing notes\n");
        ordered_json first = h.model.request_json(0);
        EXPECT_EQ(first["system"],
                  durivadu::refactoring_prompt("fl-42") + durivadu::existing_context_section("Existing notes\n"));
        EXPECT_EQ(first["messages"],
                  (ordered_json::array(
                      {{{"role", "user"}, {"content", durivadu::refactoring_request_message(INSTRUCTION)}}})));
        EXPECT_THAT(test_support::commit_messages(h.remote_path("fl-42")),
                    ElementsAre("Refactoring: " + INSTRUCTION.substr(0, 60), "Seed CLAUDE.md", "Initial commit"));
        EXPECT_EQ(h.backend.instruction_status("ins-9"), "completed");
        EXPECT_FALSE(h.clone_exists("fl-42"));
    }
}

TEST(Refactoring, ModelThatNeverEndsItsTurnGetsFifteenIterationsThenCompletes) {
    SessionHarness h;
    know_instruction(h);
    h.make_remote("fl-42");
    h.model.set_default(
        ModelReply::tool_use("t", "run_command", {{"command", "echo x >> " + h.clone_path("fl-42") + "/log"}}));
    h.model.push_error(529, "overloaded_error", "busy");

    // The first answer is an API error: a refactoring does not repeat it.
    EXPECT_EQ(h.run_refactoring(request(std::nullopt)), nullptr);
    EXPECT_EQ(h.model.requests().size(), 1u);
    EXPECT_EQ(h.backend.session_status("sess-created-1"), "failed");

    SessionHarness again;
    know_instruction(again);
    again.make_remote("fl-42");
    again.model.set_default(
        ModelReply::tool_use("t", "run_command", {{"command", "echo x >> " + again.clone_path("fl-42") + "/log"}}));
    EXPECT_EQ(again.run_refactoring(request(std::nullopt)), nullptr);
    EXPECT_EQ(again.model.requests().size(), 15u);
    EXPECT_EQ(again.backend.session_status("sess-created-1"), "completed");
    EXPECT_THAT(test_support::commit_messages(again.remote_path("fl-42")),
                ElementsAre("Refactoring: " + INSTRUCTION.substr(0, 60), "Initial commit"));
}

TEST(Refactoring, FailureInTheLoopLeavesFailedWipCommitAndNoClone) {
    SessionHarness h;
    know_instruction(h);
    h.make_remote("fl-42");
    h.model.push(ModelReply::blocks(ordered_json::array({write_file(h, "t1", "half.py")}), "tool_use"));
    h.model.push(ModelReply::raw(200, "not json"));

    EXPECT_EQ(h.run_refactoring(request(recorded_url(h))), nullptr);

    auto updates = h.backend.session_updates("sess-created-1");
    EXPECT_EQ(updates.back()["status"], "failed");
    EXPECT_TRUE(updates.back().contains("ended_at"));
    auto errors = h.backend.log_contents("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], HasSubstr("Refactoring failed: "));
    auto events = h.backend.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "complete ins-9"), 0);
    EXPECT_EQ(h.backend.instruction_status("ins-9"), "acknowledged");
    EXPECT_THAT(test_support::commit_messages(h.remote_path("fl-42")),
                ElementsAre("WIP: refactoring failed, saving state", "Initial commit"));
    EXPECT_FALSE(h.clone_exists("fl-42"));
    EXPECT_TRUE(h.coder_records().contains("Refactoring session failed: " +
                                           std::string("Messages API answer is not JSON: not json")));
}

TEST(Refactoring, ARecordedAddressOtherThanTheSessionsRepositoryIsNeverCloned) {
    struct Case {
        const char* name;
        std::function<std::string(const SessionHarness&)> url_of;
        std::string shown;  // how the refusal shows it, when not as it is
    };
    const std::vector<Case> cases{
        {"a local path", [](const SessionHarness& h) { return h.remote_path("fl-42"); }, ""},
        {"a file URL elsewhere", [](const SessionHarness& h) { return "file://" + h.root + "/fl-42.git"; }, ""},
        {"another project's repository", [](const SessionHarness& h) { return h.github->clone_url("fl-7"); }, ""},
        {"a way out of the name", [](const SessionHarness& h) { return recorded_url(h) + "/../fl-7"; }, ""},
        {"the organisation on GitHub, not the clone base",
         [](const SessionHarness&) { return std::string("https://github.com/tindlewharf-systems/fl-42"); }, ""},
        {"credentials in the address",
         [](const SessionHarness&) { return std::string("https://u:pw-9f3@github.com/tindlewharf-systems/fl-42"); },
         "https://***@github.com/tindlewharf-systems/fl-42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHarness h;
        know_instruction(h);
        h.make_remote("fl-42");
        h.make_remote("fl-7");
        const std::string url = c.url_of(h);
        EXPECT_EQ(h.run_refactoring(request(url)), nullptr);
        EXPECT_EQ(h.backend.session_status("sess-created-1"), "failed");
        auto errors = h.backend.log_contents("error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], "Refactoring failed: Refusing to clone " + (c.shown.empty() ? url : c.shown) +
                                 ": the repository must be " + recorded_url(h));
        for (const auto& record : h.coder_records().records())
            EXPECT_EQ((record.message + record.exception).find("pw-9f3"), std::string::npos);
        EXPECT_EQ(h.model.requests().size(), 0u);
        EXPECT_THAT(test_support::commit_messages(h.remote_path("fl-42")), ElementsAre("Initial commit"));
        EXPECT_THAT(test_support::commit_messages(h.remote_path("fl-7")), ElementsAre("Initial commit"));
        EXPECT_FALSE(h.clone_exists("fl-42"));
    }
}

TEST(Refactoring, FailuresAroundTheEndOfTheRun) {
    struct Case {
        const char* name;
        std::string refused_log;     // a log entry starting with this is refused
        std::string refused_status;  // or a session update with this status
        bool escapes;
        std::string last_status;
    };
    const std::vector<Case> cases = {
        {"completion entry after completed", "Refactoring session completed", "", false, "failed"},
        {"failure entry refused", "Refactoring failed", "", true, "running"},
        {"failed update refused", "", "failed", true, "running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHarness h;
        know_instruction(h);
        h.make_remote("fl-42");
        std::string log = c.refused_log;
        std::string status = c.refused_status;
        // The entry of the failure path and the failed update need a run that fails.
        const bool break_the_run = !status.empty() || log == "Refactoring failed";
        h.model.push(break_the_run ? ModelReply::raw(200, "broken")
                                   : ModelReply::blocks(ordered_json::array(), "end_turn"));
        h.backend.fail_when([log, status](const RecordedRequest& r, std::size_t) {
            auto body = r.has_body ? r.json() : ordered_json::object();
            if (!log.empty() && r.path == "/api/v1/durivadu/logs") return body.value("content", "").rfind(log, 0) == 0;
            if (!status.empty() && r.method == "PATCH" && r.path.find("/sessions/") != std::string::npos) {
                return body.value("status", "") == status;
            }
            return false;
        });
        std::exception_ptr escaped = h.run_refactoring(request(recorded_url(h)));

        EXPECT_EQ(escaped != nullptr, c.escapes);
        EXPECT_EQ(h.backend.session_status("sess-created-1"), c.last_status);
        auto events = h.backend.events();
        EXPECT_EQ(std::count(events.begin(), events.end(), "complete ins-9"), 0);
        EXPECT_EQ(h.backend.instruction_status("ins-9"), "acknowledged");
        EXPECT_FALSE(h.clone_exists("fl-42"));
    }
}

TEST(Refactoring, FailedSessionCreationRaisesAndTouchesNothing) {
    SessionHarness h;
    know_instruction(h);
    h.make_remote("fl-42");
    h.backend.fail_when([](const RecordedRequest& r, std::size_t) {
        return r.method == "POST" && r.path == "/api/v1/durivadu/sessions";
    });

    EXPECT_NE(h.run_refactoring(request(recorded_url(h))), nullptr);

    EXPECT_TRUE(h.backend.events().empty());
    EXPECT_EQ(h.model.requests().size(), 0u);
    EXPECT_FALSE(h.clone_exists("fl-42"));
}

}  // namespace
