// A 50-iteration coding session with three tool calls per turn against stand-ins on loopback, measuring
// what the agent itself costs per iteration and its peak resident memory. Every tool call reads a file of
// 12000 characters, so the conversation grows by three 10000-character tool results per iteration and ends
// at about 1.5 MB, all of it sent with every model call.
//
// The stand-in backend, model and GitHub run in a forked process of their own, and the tools' and git's
// commands are child processes, so the CPU time of the benchmark's own process over the run is the agent's
// time without the model's and the commands' time: its logic, its HTTP client's side of every round trip
// and the starting of its commands. Peak memory is the process's maxrss, which the stand-ins (which keep
// every 1.5 MB request they receive) do not inflate.
#include "durivadu/api_client.hpp"
#include "durivadu/coding_session.hpp"
#include "durivadu/session_common.hpp"
#include "durivadu/decisions.hpp"
#include "durivadu/github_manager.hpp"
#include "durivadu/tools.hpp"
#include "durivadu/vm_manager.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/clock.hpp"
#include "shared/config.hpp"
#include "support/stub_backend.hpp"
#include "support/stub_model_server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <memory>
#include <vector>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr int ITERATIONS = 50;
constexpr std::size_t FILE_CHARS = 12000;

struct Ports {
    char backend[128];
    char model[128];
    char github[128];
};

double cpu_seconds(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The stand-ins, in a process of their own: their request records (the model's alone hold every request
// body, tens of megabytes) and their parsing time stay out of the agent's figures.
[[noreturn]] void serve_stand_ins(int out_fd, const std::string& remotes, const std::string& big_file) {
    boost::asio::io_context io;
    test_support::StubBackend backend(io.get_executor());
    test_support::StubModelServer model(io.get_executor());
    test_support::StubGitHub github(io.get_executor(),
                                    [remotes](const std::string& name) { return remotes + "/" + name + ".git"; });
    ordered_json blocks = ordered_json::array();
    for (int k = 1; k <= 3; ++k) {
        blocks.push_back(test_support::ModelReply::tool_use_block("t" + std::to_string(k), "read_file", {{"path", big_file}}));
    }
    model.set_default(test_support::ModelReply::blocks(blocks, "tool_use"));
    Ports ports{};
    std::snprintf(ports.backend, sizeof ports.backend, "%s", backend.base_url().c_str());
    std::snprintf(ports.model, sizeof ports.model, "%s", model.base_url().c_str());
    std::snprintf(ports.github, sizeof ports.github, "%s", github.base_url().c_str());
    if (write(out_fd, &ports, sizeof ports) != static_cast<ssize_t>(sizeof ports)) _exit(2);
    close(out_fd);
    io.run();
    _exit(0);
}

double run_measured(boost::asio::io_context& io, boost::asio::awaitable<void> work, double& wall) {
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    auto started = std::chrono::steady_clock::now();
    bool done = false;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) {
        done = true;
        failure = e;
    });
    while (!done || durivadu::detached_log_tasks_in_flight() > 0) io.run_one();
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    if (failure) std::rethrow_exception(failure);
    return cpu_seconds(after) - cpu_seconds(before);
}

void BM_CodingSession50Iterations(benchmark::State& state) {
    std::string pattern = (fs::temp_directory_path() / "session-bench-XXXXXX").string();
    const std::string root = mkdtemp(pattern.data());
    const std::string workspace = root + "/workspace";
    const std::string remotes = root + "/remotes";
    const std::string big_file = workspace + "/big.txt";
    fs::create_directories(workspace);
    fs::create_directories(root + "/home");
    {
        std::ofstream out(big_file, std::ios::binary);
        for (std::size_t i = 0; i < FILE_CHARS; ++i) out.put(i % 60 == 59 ? '\n' : static_cast<char>('a' + i % 26));
    }
    setenv("HOME", (root + "/home").c_str(), 1);
    setenv("GIT_CONFIG_GLOBAL", (root + "/home/gitconfig").c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    test_support::make_bare_repo(remotes + "/fl-42.git");

    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_t stand_ins = fork();
    if (stand_ins == 0) {
        close(fds[0]);
        serve_stand_ins(fds[1], remotes, big_file);
    }
    close(fds[1]);
    Ports ports{};
    if (read(fds[0], &ports, sizeof ports) != static_cast<ssize_t>(sizeof ports)) throw std::runtime_error("no ports");
    close(fds[0]);
    if (std::getenv("BENCH_VERBOSE")) platform::log::configure_console(platform::log::Level::info);

    shared::Settings settings = shared::get_settings();
    settings.anthropic_api_key = "bench-key";
    settings.anthropic_base_url = ports.model;
    settings.github_api_url = ports.github;
    settings.github_token = "bench-token";
    shared::replace_settings(settings);
    durivadu::set_workspace_root(workspace);

    durivadu::QueuedSession queued;
    queued.session_id = "sess-bench";
    queued.project_id = "proj-bench-0001";
    queued.title = "Benchmark project";
    queued.description = "Measures the agent.";
    queued.freelancer_project_id = 42;

    for (auto _ : state) {
        boost::asio::io_context io;
        durivadu::TindlewharfAPI api(io.get_executor(), ports.backend, "bench-agent-key");
        double session_wall = 0;
        const double session_cpu = run_measured(io, durivadu::run_coding_session(api, queued), session_wall);
        rusage peak{};
        getrusage(RUSAGE_SELF, &peak);

        state.SetIterationTime(session_wall);
        state.counters["agent_cpu_ms_per_iteration"] = session_cpu * 1000.0 / ITERATIONS;
        state.counters["wall_ms_per_iteration"] = session_wall * 1000.0 / ITERATIONS;
        state.counters["peak_rss_MB"] = static_cast<double>(peak.ru_maxrss) / 1024.0;
    }
    kill(stand_ins, SIGKILL);
    waitpid(stand_ins, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

BENCHMARK(BM_CodingSession50Iterations)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
