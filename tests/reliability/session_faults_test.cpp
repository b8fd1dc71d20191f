// Whole coding sessions of the built agent against stand-ins for every peer (backend, model, GitHub over
// local bare repositories, status channel), each broken on purpose at one point, from two tables:
//   - a stop signal in the middle of the session: during a command that left a `setsid` daemon behind,
//     and during a push;
//   - a model that misbehaves: 5xx and 429 for good, a truncated body, tool calls with missing or
//     wrong-typed inputs, 10 000 tool calls in one turn;
// and a session whose files are bounded by a file-size limit (a full disk). After each, the agent is
// stopped with a signal and must end within 5 s with status 0, the channel closed with a close frame, no
// process of its own left (daemons included), and the remote holding a whole commit of the session's own:
// the last good one, or the WIP commit that saves a session that could not finish.
#include "standins/running_agent.hpp"
#include "standins/stub_backend.hpp"
#include "standins/stub_github.hpp"
#include "standins/stub_model_server.hpp"
#include "standins/stub_ws_server.hpp"
#include "standins/workspace_sandbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test_support::ModelReply;
using test_support::RecordedRequest;
using test_support::StubResponse;

constexpr const char* SESSION_ID = "s-fault";
constexpr const char* PROJECT_ID = "p-fault";
constexpr const char* REPOSITORY = "fl-77";
constexpr const char* AGENT_KEY = "faults-agent-key";
constexpr const char* MODEL_KEY = "faults-model-key";
constexpr const char* GITHUB_TOKEN = "faults-github-token";
// Marks in the command lines of processes that a row leaves running, to look for them afterwards.
constexpr const char* DAEMON_MARK = "987654.5";
constexpr const char* COMMAND_MARK = "987653.5";
constexpr const char* PUSH_MARK = "987655.5";

// Every peer of the agent on loopback and the agent itself, with its workspace in its scratch directory.
class SessionPlatform {
public:
    // `hanging_push`: the push of that number (1-based) never ends; 0 lets every push through.
    explicit SessionPlatform(int hanging_push = 0)
        : agent(io, "agent-faults"),
          backend(io.get_executor()),
          model(io.get_executor()),
          github(io.get_executor(), agent.directory() + "/github", "tindlewharf-systems"),
          channel(io.get_executor()) {
        fs::create_directories(workspace());
        // git on the agent's PATH: pushes are counted, and the chosen one hangs in a grandchild of the agent.
        const std::string bin = agent.directory() + "/bin";
        test_support::write_script(bin + "/git",
                                   "#!/bin/sh\n"
                                   "for a in \"$@\"; do\n"
                                   "  if [ \"$a\" = push ]; then\n"
                                   "    n=$(cat '" +
                                       bin + "/pushes' 2>/dev/null || echo 0); n=$((n + 1)); echo $n > '" + bin +
                                       "/pushes'\n"
                                       "    if [ $n -eq " +
                                       std::to_string(hanging_push) +
                                       " ]; then\n"
                                       "      : > '" +
                                       bin + "/push-hanging'; sleep " + PUSH_MARK +
                                       " & wait $!\n"
                                       "    fi\n"
                                       "    break\n"
                                       "  fi\n"
                                       "done\n"
                                       "exec /usr/bin/git \"$@\"\n");
        push_hanging_marker = bin + "/push-hanging";
        backend.http().on("GET", "/api/v1/durivadu/poll", [this](const RecordedRequest&) {
            ordered_json answer = test_support::empty_poll_answer();
            if (++polls == 1) answer["next_queued"] = queued_session();
            return StubResponse::json(answer);
        });
    }

    bool start(std::optional<unsigned long> file_size_limit = std::nullopt) {
        const std::string path = std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        return agent.start({"PROJECTS_API_URL=" + backend.base_url(), "AGENT_API_KEY=" + std::string(AGENT_KEY),
                            "ANTHROPIC_BASE_URL=" + model.base_url(), "ANTHROPIC_API_KEY=" + std::string(MODEL_KEY),
                            "GITHUB_API_URL=" + github.api_url(), "GITHUB_CLONE_BASE=" + github.clone_base(),
                            "GITHUB_TOKEN=" + std::string(GITHUB_TOKEN), "UPDATE_BASE_URL=" + backend.base_url(),
                            "WS_URL=" + channel.base_url() + "/ws/", "GIT_COMMIT_EMAIL=dev-agent@faults.invalid",
                            "WORKSPACE_ROOT=" + workspace(), "PATH=" + agent.directory() + "/bin:" + path},
                           file_size_limit);
    }

    std::string workspace() const { return agent.directory() + "/workspace"; }
    std::string clone() const { return workspace() + "/" + REPOSITORY; }

    // The subject of the remote's `main`, empty while there is none.
    std::string remote_subject() const {
        auto r = test_support::run_sync(
            {"git", "--git-dir=" + github.bare_path(REPOSITORY), "log", "-1", "--format=%s", "main"});
        return r.exit_code == 0 ? r.out.substr(0, r.out.find('\n')) : std::string();
    }
    // The files of the remote's `main`, one path a line.
    std::string remote_files() const {
        return test_support::run_sync(
                   {"git", "--git-dir=" + github.bare_path(REPOSITORY), "ls-tree", "-r", "--name-only", "main"})
            .out;
    }
    // Every object of the remote is whole and reachable refs point at commits.
    bool remote_is_sound() const {
        return test_support::run_sync({"git", "--git-dir=" + github.bare_path(REPOSITORY), "fsck", "--strict"})
                   .exit_code == 0;
    }
    bool backend_logged(const std::string& text) const {
        for (const auto& entry : backend.log_contents())
            if (entry.find(text) != std::string::npos) return true;
        return false;
    }

    // Waits (serving the peers) at most `cap`, re-checking `done` every 100 ms; git in a predicate costs.
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds cap) {
        auto next = std::chrono::steady_clock::now();
        return agent.serve_until(
            [&] {
                if (std::chrono::steady_clock::now() < next) return false;
                next = std::chrono::steady_clock::now() + 100ms;
                return done();
            },
            cap);
    }

    // Stops the agent with `signal` and checks what must hold after every row: the end within 5 s with
    // status 0, a close frame on the channel, no process of the agent's left behind, a sound remote.
    void stop_and_check(int signal, const char* row) {
        const long peak_kib = test_support::status_kib(agent.pid(), "VmHWM");
        const auto children = test_support::children_of(agent.pid());
        auto ended = agent.stop(signal);
        ASSERT_TRUE(ended) << "the agent did not end within 10 s of signal " << signal << "\n" << agent.log();
        EXPECT_LE(ended->took.count(), 5000);
        ASSERT_TRUE(WIFEXITED(ended->status)) << "ended by signal " << WTERMSIG(ended->status);
        EXPECT_EQ(WEXITSTATUS(ended->status), 0) << agent.log();
        for (int i = 0; i < 250 && channel.closed_by_peer() == 0; ++i) io.run_one_for(20ms);
        EXPECT_GE(channel.closed_by_peer(), 1u) << "no close frame on the status channel";
        for (pid_t child : children) EXPECT_NE(kill(child, 0), 0) << "child " << child << " outlived the agent";
        for (const char* mark : {DAEMON_MARK, COMMAND_MARK, PUSH_MARK})
            EXPECT_FALSE(test_support::process_with_mark_survives(mark)) << "a process marked " << mark << " was left";
        EXPECT_TRUE(remote_is_sound());
#if !defined(__SANITIZE_ADDRESS__)
        EXPECT_LT(peak_kib, 256 * 1024);
#endif
        const std::string log = agent.log();
        for (const char* secret : {AGENT_KEY, MODEL_KEY, GITHUB_TOKEN})
            EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds " << secret;
        std::cout << "[session-faults] " << row << ": stopped by signal " << signal << " in " << ended->took.count()
                  << " ms, exit " << WEXITSTATUS(ended->status) << ", VmHWM " << peak_kib << " KiB, remote main \""
                  << remote_subject() << "\", session status \"" << backend.session_status(SESSION_ID) << "\", "
                  << model.requests().size() << " model calls, close frames " << channel.closed_by_peer() << "\n";
    }

    // Scripts `count` turns that each write one file of the clone ("notes/n{k}.txt").
    void script_file_turns(int count) {
        for (int k = 1; k <= count; ++k)
            model.push(ModelReply::tool_use("w" + std::to_string(k), "write_file",
                                            {{"path", clone() + "/notes/n" + std::to_string(k) + ".txt"},
                                             {"content", "note " + std::to_string(k) + "\n"}}));
    }

    test_support::IsolatedGitHome git_home;  // the stand-in GitHub's own git commits
    boost::asio::io_context io;
    test_support::RunningAgent agent;
    test_support::StubBackend backend;
    test_support::StubModelServer model;
    test_support::StubGitHub github;
    test_support::StubWsServer channel;
    std::string push_hanging_marker;
    int polls = 0;

private:
    static ordered_json queued_session() {
        ordered_json q;
        q["session_id"] = SESSION_ID;
        q["project_id"] = PROJECT_ID;
        q["title"] = "Fault drill";
        q["description"] = "A small command-line tool.";
        q["project_type"] = "software";
        q["dev_plan"] = "1. Write the notes.";
        q["dev_plan_approved"] = true;
        q["freelancer_project_id"] = 77;
        return q;
    }
};

#define SKIP_WITHOUT_AGENT()                  \
    if (!test_support::RunningAgent::built()) \
    GTEST_SKIP() << "agent binary not built at " << test_support::RunningAgent::binary()

// Eleven tool turns make the session's first checkpoint ("WIP: iteration 10", pushed at the end of the
// eleventh turn); the twelfth turn is where each row stops the agent.
constexpr int TURNS_BEFORE_CHECKPOINT = 11;
constexpr const char* CHECKPOINT = "WIP: iteration 10";

struct StopRow {
    const char* name;
    bool during_push;  // else during a command
    int signal;
};

// CTest lists a row by its name, not its bytes.
void PrintTo(const StopRow& row, std::ostream* out) { *out << row.name; }

class StopDuringSession : public ::testing::TestWithParam<StopRow> {};

TEST_P(StopDuringSession, EndsCleanlyAndTheRemoteHoldsTheLastCheckpoint) {
    SKIP_WITHOUT_AGENT();
    const StopRow& row = GetParam();
    // The checkpoint is the first push; the push of the twelfth turn's end hangs.
    SessionPlatform p(row.during_push ? 2 : 0);
    p.script_file_turns(TURNS_BEFORE_CHECKPOINT);
    if (row.during_push) {
        p.model.push(ModelReply::text("All notes written."));
    } else {
        const std::string command = std::string("setsid sleep ") + DAEMON_MARK + " </dev/null >/dev/null 2>&1 & " +
                                    "echo up > " + REPOSITORY + "/command-started; sleep " + COMMAND_MARK;
        p.model.push(ModelReply::tool_use("c1", "run_command", {{"command", command}}));
    }
    ASSERT_TRUE(p.start());
    // The session's commands can write only in its clone: the rest of the Workspace root is not theirs.
    const std::string started = row.during_push ? p.push_hanging_marker : p.clone() + "/command-started";
    ASSERT_TRUE(p.wait_for([&] { return fs::exists(started); }, 120s)) << p.agent.log();
    if (!row.during_push) {
        // The daemon is up and on its own session, out of the command's process group.
        ASSERT_TRUE(p.wait_for([] { return test_support::process_with_mark_alive(DAEMON_MARK); }, 5s));
    }
    EXPECT_EQ(p.remote_subject(), CHECKPOINT);

    p.stop_and_check(row.signal, row.name);

    // Nothing of the session's work went missing: the checkpoint holds every file written before it, the
    // clone stays where a resumed run finds it, and the backend's record keeps the running state it had.
    EXPECT_EQ(p.remote_subject(), CHECKPOINT);
    const std::string files = p.remote_files();
    for (int k = 1; k <= TURNS_BEFORE_CHECKPOINT; ++k)
        EXPECT_NE(files.find("notes/n" + std::to_string(k) + ".txt"), std::string::npos) << files;
    EXPECT_TRUE(fs::exists(p.clone() + "/notes/n11.txt"));
    EXPECT_EQ(p.backend.session_status(SESSION_ID), "running");
}

INSTANTIATE_TEST_SUITE_P(Table, StopDuringSession,
                         ::testing::Values(StopRow{"sigterm_during_command_with_setsid_daemon", false, SIGTERM},
                                           StopRow{"sigint_during_command_with_setsid_daemon", false, SIGINT},
                                           StopRow{"sigterm_during_push", true, SIGTERM}),
                         [](const ::testing::TestParamInfo<StopRow>& info) { return std::string(info.param.name); });

enum class Model {
    server_errors,    // 500 for good
    rate_limited,     // 429 for good
    truncated_body,   // a 200 whose JSON stops halfway
    bad_tool_inputs,  // tool calls with missing and wrong-typed inputs, and a tool that does not exist
    many_tool_calls,  // 10 000 tool calls in one turn
};

struct ModelRow {
    const char* name;
    Model model;
};

void PrintTo(const ModelRow& row, std::ostream* out) { *out << row.name; }

class BrokenModel : public ::testing::TestWithParam<ModelRow> {};

// The ids of the tool_result blocks of the last message of a model request.
std::vector<std::string> tool_result_ids(const ordered_json& request, std::vector<std::string>* contents = nullptr) {
    std::vector<std::string> ids;
    const auto& last = request["messages"].back();
    for (const auto& block : last["content"]) {
        if (block.value("type", "") != "tool_result") continue;
        ids.push_back(block["tool_use_id"].get<std::string>());
        if (contents)
            contents->push_back(block["content"].is_string() ? block["content"].get<std::string>()
                                                             : block["content"].dump());
    }
    return ids;
}

TEST_P(BrokenModel, TheSessionEndsSavedOrCompletedAndTheAgentStopsCleanly) {
    SKIP_WITHOUT_AGENT();
    const ModelRow& row = GetParam();
    SessionPlatform p;
    constexpr int FILE_TURNS = 2;
    p.script_file_turns(FILE_TURNS);
    constexpr int MANY = 10'000;
    bool fails = true;
    switch (row.model) {
        case Model::server_errors:
            p.model.set_default(ModelReply::error(500, "api_error", "Internal server error"));
            break;
        case Model::rate_limited:
            p.model.set_default(
                ModelReply::error(429, "rate_limit_error", "Rate limited").with_header("retry-after", "1"));
            break;
        case Model::truncated_body:
            p.model.set_default(ModelReply::raw(
                200, R"({"id":"msg_x","type":"message","role":"assistant","content":[{"type":"text","text":"Half a)"));
            break;
        case Model::bad_tool_inputs: {
            ordered_json blocks = ordered_json::array(
                {ModelReply::tool_use_block("b1", "write_file", {{"path", 5}, {"content", "x"}}),
                 ModelReply::tool_use_block("b2", "write_file", {{"path", p.clone() + "/missing-content.txt"}}),
                 ModelReply::tool_use_block("b3", "run_command", {{"command", ordered_json::array({"ls", "-la"})}}),
                 ModelReply::tool_use_block("b4", "read_file", ordered_json::object()),
                 ModelReply::tool_use_block("b5", "list_directory", {{"path", nullptr}}),
                 ModelReply::tool_use_block("b6", "edit_file", {{"path", p.clone() + "/notes/n1.txt"}, {"old", 1}}),
                 ModelReply::tool_use_block("b7", "format_disk", {{"device", "/dev/sda"}}),
                 ModelReply::tool_use_block("b8", "run_command", "not an object")});
            p.model.push(ModelReply::blocks(blocks, "tool_use"));
            p.model.push(ModelReply::text("Done with what I could."));
            fails = false;
            break;
        }
        case Model::many_tool_calls: {
            ordered_json blocks = ordered_json::array();
            for (int i = 0; i < MANY; ++i)
                blocks.push_back(ModelReply::tool_use_block("m" + std::to_string(i), "read_file",
                                                            {{"path", p.clone() + "/notes/n1.txt"}}));
            p.model.push(ModelReply::blocks(std::move(blocks), "tool_use"));
            p.model.push(ModelReply::text("Read them all."));
            // The flood itself is the fault under test; sent back with its 10 000 results it comes to some
            // 700 000 tokens, which no real window holds (nor could a real answer of 8192 tokens carry it).
            p.model.set_context_window(10'000'000);
            fails = false;
            break;
        }
    }
    ASSERT_TRUE(p.start());

    // A completed session's last commit is its end-of-turn commit: the final one finds nothing new to commit.
    const std::string saved =
        fails ? "WIP: session failed, saving state" : "Progress: iteration " + std::to_string(FILE_TURNS + 2);
    // Ten thousand calls each pay a sandboxed command and two log entries to the backend: some 200 s here alone,
    // more beside another test.
    const auto cap = row.model == Model::many_tool_calls ? 480s : 240s;
    ASSERT_TRUE(p.wait_for([&] { return p.remote_subject() == saved; }, cap))
        << "remote main: \"" << p.remote_subject() << "\"\n"
        << p.agent.log().substr(0, 20000);
    const std::string files = p.remote_files();
    for (int k = 1; k <= FILE_TURNS; ++k)
        EXPECT_NE(files.find("notes/n" + std::to_string(k) + ".txt"), std::string::npos) << files;

    if (fails) {
        // Saved and waiting for an operator's instruction, as a failed session does; its record is not marked
        // failed before the wait ends, and its clone stays for the retry.
        ASSERT_TRUE(p.wait_for([&] { return p.backend_logged("waiting 600s for operator instructions"); }, 30s));
        EXPECT_TRUE(p.backend_logged("Session failed: "));
        EXPECT_EQ(p.backend.session_status(SESSION_ID), "running");
        EXPECT_TRUE(fs::exists(p.clone() + "/notes/n2.txt"));
    } else {
        // Every tool call got its own result, in order, and the session completed; the agent polls again.
        ASSERT_TRUE(p.wait_for([&] { return p.polls >= 2; }, 30s)) << p.agent.log();
        EXPECT_EQ(p.backend.session_status(SESSION_ID), "completed");
        const ordered_json answer = p.model.request_json(FILE_TURNS + 1);
        std::vector<std::string> contents;
        const auto ids = tool_result_ids(answer, &contents);
        if (row.model == Model::many_tool_calls) {
            ASSERT_EQ(ids.size(), std::size_t(MANY));
            for (int i = 0; i < MANY; i += 997) EXPECT_EQ(ids[i], "m" + std::to_string(i));
            EXPECT_EQ(contents.back(), "note 1\n");
        } else {
            ASSERT_EQ(ids, (std::vector<std::string>{"b1", "b2", "b3", "b4", "b5", "b6", "b7", "b8"}));
            const std::vector<std::string> expected{"ERROR: input 'path' must be a string, not number",
                                                    "ERROR: missing required input 'content'",
                                                    "ERROR: input 'command' must be a string, not array",
                                                    "ERROR: missing required input 'path'",
                                                    "ERROR: input 'path' must be a string, not null",
                                                    "Unknown tool: edit_file",
                                                    "Unknown tool: format_disk",
                                                    "ERROR: missing required input 'command'"};
            EXPECT_EQ(contents, expected);
            EXPECT_FALSE(fs::exists(p.clone() + "/missing-content.txt"));
        }
    }
    p.stop_and_check(SIGTERM, row.name);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrokenModel,
    ::testing::Values(ModelRow{"model_5xx", Model::server_errors}, ModelRow{"model_429", Model::rate_limited},
                      ModelRow{"model_truncated_json", Model::truncated_body},
                      ModelRow{"model_missing_and_wrong_typed_tool_inputs", Model::bad_tool_inputs},
                      ModelRow{"model_10000_tool_calls_in_one_turn", Model::many_tool_calls}),
    [](const ::testing::TestParamInfo<ModelRow>& info) { return std::string(info.param.name); });

// The agent and everything it starts may write at most 256 KiB to any one file.
TEST(DiskFull, WritesPastTheLimitAreToolErrorsAndTheSessionCompletes) {
    SKIP_WITHOUT_AGENT();
    SessionPlatform p;
    p.script_file_turns(1);
    // Past the 256 KiB limit, yet inside the model's context window when the answer is sent back.
    p.model.push(ModelReply::tool_use("big", "write_file",
                                      {{"path", p.clone() + "/big.txt"}, {"content", std::string(300 * 1024, 'x')}}));
    p.model.push(ModelReply::tool_use("fill", "run_command",
                                      {{"command", "head -c 1048576 /dev/zero > fl-77/fill.bin; echo exit=$?"}}));
    p.model.push(ModelReply::text("The disk is full; stopping here."));
    ASSERT_TRUE(p.start(256 * 1024));
    ASSERT_TRUE(p.wait_for([&] { return p.backend.session_status(SESSION_ID) == "completed"; }, 120s)) << p.agent.log();
    std::vector<std::string> big, fill;
    ASSERT_EQ(tool_result_ids(p.model.request_json(2), &big), std::vector<std::string>{"big"});
    ASSERT_EQ(tool_result_ids(p.model.request_json(3), &fill), std::vector<std::string>{"fill"});
    EXPECT_NE(big[0].find("File too large"), std::string::npos) << big[0];
    EXPECT_NE(fill[0].find("exit=153"), std::string::npos) << fill[0];
    EXPECT_EQ(p.remote_subject(), "Progress: iteration 4");
    EXPECT_NE(p.remote_files().find("notes/n1.txt"), std::string::npos);
    p.stop_and_check(SIGTERM, "disk_full");
}

}  // namespace
