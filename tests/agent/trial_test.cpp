// The offline trial, end to end: the trial platform walks its project through the agent's own poll loop,
// session runners, sandboxed commands, git and status channel, configured from nothing but the settings the
// platform hands out. The agent's waits (60 s polls, 10 s decision looks) run on a fast clock; everything
// else is real. The outcome is checked from outside: the pushed repository, a fresh clone's test run, the
// timeline, and the process tree.
#include "standins/trial_platform.hpp"

#include "agent/poll_loop.hpp"
#include "agent/wiring.hpp"
#include "durivadu/vm_manager.hpp"
#include "shared/agent_prompts.hpp"
#include "shared/config.hpp"
#include "support/async_test.hpp"
#include "standins/workspace_sandbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

// Real-time caps: the whole trial takes a few seconds.
constexpr std::chrono::seconds TRIAL_CAP{25};
constexpr std::chrono::seconds SHUTDOWN_CAP{5};
// 60 s polls become 0.6 s, 10 s decision looks 0.1 s, and the channel's pings and pong deadline stay far
// above the loop's latency even under the sanitizers.
constexpr double CLOCK_SPEED = 100.0;

// Every live process below this one, from the parent links in /proc.
std::vector<std::string> descendants() {
    std::map<int, std::vector<int>> children;
    std::map<int, std::string> names;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid_text = entry.path().filename().string();
        if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (comm) state ppid ...": the name may hold blanks and parentheses, so read from the last ")".
        auto close = line.rfind(')');
        if (close == std::string::npos || close + 4 >= line.size()) continue;
        char state = line[close + 2];
        int ppid = std::atoi(line.c_str() + close + 4);
        if (state == 'Z') continue;
        int pid = std::stoi(pid_text);
        children[ppid].push_back(pid);
        names[pid] = line.substr(line.find('(') + 1, close - line.find('(') - 1);
    }
    std::vector<std::string> found;
    std::vector<int> todo{static_cast<int>(::getpid())};
    while (!todo.empty()) {
        int pid = todo.back();
        todo.pop_back();
        for (int child : children[pid]) {
            found.push_back(std::to_string(child) + " " + names[child]);
            todo.push_back(child);
        }
    }
    return found;
}

asio::awaitable<void> run_agent(durivadu::TindlewharfAPI& api, agent::PollLoop& loop) {
    co_await (agent::heartbeat_loop(api) && loop.run());
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

TEST(Trial, ScriptedProjectGoesFromTheQueueToPushedTestedAndRefactoredCode) {
    ASSERT_TRUE(descendants().empty()) << "processes left by an earlier test:\n" << joined(descendants());
    test_support::TempDir dir;
    test_support::IsolatedGitHome home;
    test_support::FastClock clock(CLOCK_SPEED);
    const std::string workspace = dir / "workspace";
    fs::create_directories(workspace);

    // Outlives the loop: whatever the agent left waiting still holds its slot until the loop is gone.
    asio::cancellation_signal stop;
    // Destroyed before the last check: kept sandboxes live as long as their io_context, as in the agent.
    std::optional<asio::io_context> io_storage(std::in_place);
    asio::io_context& io = *io_storage;
    test_support::TrialOptions options;
    options.directory = dir / "platform";
    options.workspace_root = workspace;
    auto platform = std::make_unique<test_support::TrialPlatform>(io.get_executor(), options);

    // The agent reads exactly what the platform hands a deployment, the way the binary reads its environment.
    std::map<std::string, std::string> environment;
    for (const auto& [name, value] : platform->agent_environment()) environment[name] = value;
    const shared::Settings settings = shared::load_settings("", environment);
    durivadu::AgentContext context;
    context.workspace_root = workspace;
    context.github = agent::github_access_of(settings);
    context.agents_dir = shared::agents_dir_beside_program();
    {
        durivadu::TindlewharfAPI api(io.get_executor(), environment.at("PROJECTS_API_URL"),
                                     environment.at("AGENT_API_KEY"), "dev-agent-trial");
        agent::WorkRunners runners = agent::production_runners(settings, context);
        auto channel = agent::make_status_channel(io.get_executor(), settings, "dev-agent-trial");
        agent::NoMonitoring monitoring;
        agent::PollLoop loop(api, runners, *channel, monitoring);
        channel->start();
        bool agent_ended = false;
        asio::co_spawn(io, run_agent(api, loop),
                       asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { agent_ended = true; }));

        auto deadline = std::chrono::steady_clock::now() + TRIAL_CAP;
        while (!platform->finished() && std::chrono::steady_clock::now() < deadline)
            io.run_one_for(std::chrono::milliseconds(20));

        stop.emit(asio::cancellation_type::terminal);
        channel->stop();
        deadline = std::chrono::steady_clock::now() + SHUTDOWN_CAP;
        while ((!agent_ended || platform->channel().open_connections() > 0) &&
               std::chrono::steady_clock::now() < deadline)
            io.run_one_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(agent_ended) << "the agent's tasks did not end on cancellation";
        // With the peers gone the loop runs dry once the agent's last tasks (the channel's, the reaping of
        // children) have ended; only then may the agent's objects go.
        platform->stop();
        io.run_for(SHUTDOWN_CAP);
        EXPECT_TRUE(io.stopped()) << "the agent left work on the loop";
    }
    const std::vector<std::string> timeline = platform->timeline();
    const std::vector<std::string> summary = platform->summary();
    const std::string repository = platform->repository_path();

    ASSERT_TRUE(platform->finished()) << "the trial did not finish in time:\n" << joined(timeline);
    EXPECT_TRUE(platform->succeeded()) << joined(timeline);

    // Every stage, in the order the platform saw it.
    const std::vector<std::string> stages{
        "project queued",
        "session trial-session-1: planning",
        "plan written",
        "session trial-session-1: plan_pending_review",
        "plan approved",
        "session trial-session-1: running",
        "repository created, first commit",
        "log [tool_call] write_file(",
        "log [tool_call] run_command(",
        "decision asked: Should the greeting stay",
        "decision answered by the trial's human",
        "commit pushed: ",
        "session trial-session-1: completed",
        "tokens used: ",
        "milestone recorded: code_committed",
        "completion: 60%",
        "refactoring requested",
        "session created for the refactoring",
        "session trial-session-2: running",
        "refactoring request acknowledged",
        "commit pushed: ",
        "session trial-session-2: completed",
        "refactoring request completed",
        "trial finished",
    };
    std::size_t at = 0;
    for (const auto& stage : stages) {
        while (at < timeline.size() && timeline[at].find(stage) == std::string::npos) ++at;
        ASSERT_LT(at, timeline.size()) << "stage \"" << stage << "\" missing or out of order:\n" << joined(timeline);
        ++at;
    }
    // The channel's frames and the heartbeats race the poll loop's requests, so only their presence is checked.
    for (const std::string status :
         {"first heartbeat from dev-agent-trial", "channel: online", "channel: busy (planning)",
          "channel: busy (coding_session)", "channel: busy (refactoring)", "channel: idle"}) {
        bool seen = false;
        for (const auto& line : timeline) seen = seen || line.find(status) != std::string::npos;
        EXPECT_TRUE(seen) << status << " missing:\n" << joined(timeline);
    }
    const std::string closing = joined(summary);
    EXPECT_NE(closing.find("Pushed repository: " + repository), std::string::npos) << closing;
    EXPECT_NE(closing.find("Model calls: 11 (scripted model), commands run by the model: 3, decisions: 1"),
              std::string::npos)
        << closing;

    // The pushed repository holds the program and its test, refactored last, and the test passes from a
    // fresh clone.
    auto subjects = test_support::commit_messages(repository);
    ASSERT_GE(subjects.size(), 3u);
    EXPECT_TRUE(subjects.front().starts_with("Refactoring: Move the greeting into a shell function"))
        << subjects.front();
    const std::string clone = dir / "fresh-clone";
    test_support::git(dir.path(), {"clone", "-q", "file://" + repository, clone});
    EXPECT_NE(test_support::read_text_file(clone + "/greet.sh").find("greeting() {"), std::string::npos);
    auto test_run = test_support::run_sync({"/bin/sh", "test.sh"}, clone);
    EXPECT_EQ(test_run.exit_code, 0) << test_run.out << test_run.err;
    EXPECT_NE(test_run.out.find("all tests passed"), std::string::npos) << test_run.out;
    EXPECT_FALSE(fs::exists(workspace + "/" + test_support::TrialPlatform::REPOSITORY))
        << "the finished sessions removed their clone";

    // Nothing the agent started (git, shells, sandboxes) outlived it.
    platform.reset();
    io_storage.reset();
    // A killed sandbox takes a moment to go.
    for (int i = 0; i < 300 && !descendants().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(descendants().empty()) << joined(descendants());
}

}  // namespace
