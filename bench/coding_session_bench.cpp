// A 50-iteration coding session with three tool calls per turn against stand-ins on loopback, measuring
// what the agent itself costs per iteration and its peak resident memory. Every tool call reads a file of
// 12000 characters, so the conversation grows by three 10000-character tool results per iteration, about
// 1.5 MB over the run unmanaged; the stand-in model holds every request to the context window, so past 80%
// of it the session elides the oldest tool output (down to 50%) and every model call sends what is left.
//
// The stand-in backend, model and GitHub run in a forked process of their own, and the tools' and git's
// commands are child processes, so the CPU time of the benchmark's own process over the run holds neither
// the model's nor the commands' time: it is the agent's logic, its HTTP client's side of every round trip
// and the starting of its commands. A second run makes only those round trips and commands (same requests,
// model bodies of the same sizes, same command lines); the difference is the agent's own time. Peak memory
// is the process's maxrss, which the stand-ins (which keep every 1.5 MB request they receive) do not
// inflate.
//
// The argument switches monitoring: with 1 the session runs inside a Sentry transaction, as the poll loop
// runs it, with every INFO record becoming a breadcrumb and every envelope delivered to a stand-in Sentry
// in the stand-ins' process. Both runs make INFO records (no console), so the ratio of the two variants'
// agent_own_ms_per_iteration is what monitoring costs.
//
// One-time costs of the process (the dynamic linker's first calls, the allocator's first growth, the command
// runner's thread, monitoring's first envelope) would land in whichever variant ran first, so each variant
// first makes one session and baseline run that is thrown away; then it is measured five times and the
// median of each figure is the one to read.
#include "durivadu/api_client.hpp"
#include "durivadu/github_manager.hpp"
#include "durivadu/sessions/coding_session.hpp"
#include "durivadu/sessions/context_window.hpp"
#include "durivadu/sessions/session_common.hpp"
#include "durivadu/tools.hpp"
#include "durivadu/vm_manager.hpp"
#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "platform/messages_client.hpp"
#include "platform/text.hpp"
#include "shared/agent_prompts.hpp"
#include "shared/config.hpp"
#include "shared/sentry.hpp"
#include "standins/stub_backend.hpp"
#include "standins/stub_github.hpp"
#include "standins/stub_model_server.hpp"
#include "standins/stub_sentry.hpp"
#include "standins/workspace_sandbox.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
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
// The session's first request (system text and tool definitions) and what each iteration adds to the
// conversation (three tool results of 10000 characters with their escapes, and the tool calls).
constexpr std::size_t FIRST_REQUEST_BYTES = 12000;
constexpr std::size_t GROWTH_PER_ITERATION_BYTES = 31000;
// The baseline's requests follow the session's saw-tooth: past the compaction threshold they fall back to
// the compaction target (the window's tokens at about three bytes each, less the output limit).
constexpr std::size_t BYTES_PER_TOKEN = 3;
constexpr std::size_t COMPACT_AT_BYTES =
    static_cast<std::size_t>(durivadu::ContextWindow::COMPACT_AT * durivadu::DEFAULT_CONTEXT_WINDOW_TOKENS -
                             durivadu::SESSION_MAX_TOKENS) *
    BYTES_PER_TOKEN;
constexpr std::size_t COMPACT_TO_BYTES =
    static_cast<std::size_t>(durivadu::ContextWindow::COMPACT_TO * durivadu::DEFAULT_CONTEXT_WINDOW_TOKENS -
                             durivadu::SESSION_MAX_TOKENS) *
    BYTES_PER_TOKEN;

struct Ports {
    char backend[128];
    char model[128];
    char github[128];
    char sentry_dsn[160];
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
    test_support::StubGitHub github(io.get_executor(), remotes, "tindlewharf-systems");
    test_support::StubSentry sentry(io.get_executor());
    ordered_json blocks = ordered_json::array();
    for (int k = 1; k <= 3; ++k) {
        blocks.push_back(
            test_support::ModelReply::tool_use_block("t" + std::to_string(k), "read_file", {{"path", big_file}}));
    }
    model.set_default(test_support::ModelReply::blocks(blocks, "tool_use"));
    Ports ports{};
    std::snprintf(ports.backend, sizeof ports.backend, "%s", backend.base_url().c_str());
    std::snprintf(ports.model, sizeof ports.model, "%s", model.base_url().c_str());
    std::snprintf(ports.github, sizeof ports.github, "%s", github.api_url().c_str());
    std::snprintf(ports.sentry_dsn, sizeof ports.sentry_dsn, "%s", sentry.dsn().c_str());
    if (write(out_fd, &ports, sizeof ports) != static_cast<ssize_t>(sizeof ports)) _exit(2);
    close(out_fd);
    io.run();
    _exit(0);
}

// The same round trips and commands as one session iteration, without the session: the iteration update and
// entry, a model request of the size the session's would have, per tool call its two entries, its command
// and its streamed output, the decision grep and the instruction look. What the session costs beyond this is
// the agent's own logic.
boost::asio::awaitable<void> round_trips_only(durivadu::TindlewharfAPI& api, const durivadu::AgentContext& context,
                                              std::string model_url, std::string big_file, std::size_t first_body,
                                              std::size_t growth) {
    platform::http::Options options;
    options.base_url = model_url;
    options.default_headers = {{"x-api-key", "bench-key"}, {"anthropic-version", "2023-06-01"}};
    platform::http::Client model(co_await boost::asio::this_coro::executor, options);
    const std::string session = "sess-baseline";
    const std::string grep =
        "grep -A5 'DECISION_NEEDED:' " + platform::shell_quote(big_file + ".none") + " 2>/dev/null || echo ''";
    std::size_t body_size = first_body;
    for (int i = 0; i < ITERATIONS; ++i) {
        if (i > 0) co_await api.get_pending_instructions("proj-baseline");
        nlohmann::ordered_json count = nlohmann::ordered_json::object();
        count["iteration_count"] = i + 1;
        co_await api.update_session(session, count);
        co_await api.log(session, "thinking", "Iteration " + std::to_string(i + 1) + "/50");
        platform::http::Request request;
        request.method = "POST";
        request.target = "/v1/messages";
        request.body = std::string(body_size, ' ');
        co_await model.send(std::move(request));
        for (int k = 0; k < 3; ++k) {
            co_await api.log(session, "tool_call", "read_file(path=" + big_file + ")");
            std::string result = co_await durivadu::run_local_command(context, durivadu::read_file_command(big_file),
                                                                      std::chrono::seconds(10));
            co_await api.log(session, "tool_result", "read_file \xE2\x86\x92 " + platform::cut(result, 300));
            co_await api.stream_output(session, "[read_file] " + platform::cut(result, 5000));
        }
        co_await durivadu::run_local_command(context, grep);
        body_size += growth;
        if (body_size > COMPACT_AT_BYTES) body_size = COMPACT_TO_BYTES;
    }
}

// The session as the poll loop runs it: inside a transaction (inert with monitoring off), then the flush of
// what monitoring queued, which the agent pays for as well.
boost::asio::awaitable<void> wrapped_session(durivadu::TindlewharfAPI& api, const durivadu::AgentContext& context,
                                             durivadu::QueuedSession queued, platform::anthropic::Endpoint model) {
    std::function<boost::asio::awaitable<void>(shared::sentry::Span&)> work = [&api, &context, queued,
                                                                               model](shared::sentry::Span&) {
        return durivadu::run_coding_session(api, context, queued, model);
    };
    shared::sentry::Tags tags = {{"project_id", queued.project_id}, {"session_id", queued.session_id}};
    co_await shared::sentry::sentry_transaction("coding_session:" + queued.title, "agent.coding_session",
                                                std::move(tags), work);
    co_await shared::sentry::flush(std::chrono::seconds(10));
}

double run_measured(boost::asio::io_context& io, boost::asio::awaitable<void> work,
                    const durivadu::DetachedTasks& detached, double& wall) {
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    auto started = std::chrono::steady_clock::now();
    bool done = false;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) {
        done = true;
        failure = e;
    });
    while (!done || detached.in_flight > 0) {
        // The command runner hands spawns to a thread of its own, which does not count as work of the
        // io_context: the context may run dry (and stop) while a command is being started.
        if (io.stopped()) io.restart();
        io.run_one_for(std::chrono::milliseconds(10));
    }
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
    test_support::make_bare_repo_with_initial_commit(remotes + "/fl-42.git");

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
    // Records at INFO are made in both runs, as in production; only monitoring differs.
    platform::log::get_logger("").set_level(platform::log::Level::info);
    const bool monitoring = state.range(0) != 0;

    shared::Settings settings = shared::get_settings();
    durivadu::AgentContext context;
    context.agents_dir = shared::agents_dir_beside_program();
    // The stand-in GitHub (in the child) answers clone URLs of the remotes there.
    context.github = {.api_url = ports.github, .token = "bench-token", .clone_base = "file://" + remotes + "/"};
    context.workspace_root = workspace;
    shared::sentry::shutdown();
    if (monitoring) {
        settings.sentry_dsn = ports.sentry_dsn;
        shared::sentry::init_sentry("dev-agent", std::string(shared::sentry::DEFAULT_VERSION), settings);
        if (!shared::sentry::is_initialized()) throw std::runtime_error("monitoring did not start");
    }

    const platform::anthropic::Endpoint model{"bench-key", ports.model};
    durivadu::QueuedSession queued;
    queued.session_id = "sess-bench";
    queued.project_id = "proj-bench-0001";
    queued.title = "Benchmark project";
    queued.description = "Measures the agent.";
    queued.freelancer_project_id = 42;

    struct Figures {
        double session_cpu = 0, session_wall = 0, baseline_cpu = 0;
    };
    auto session_and_baseline = [&] {
        boost::asio::io_context io;
        durivadu::TindlewharfAPI api(io.get_executor(), ports.backend, "bench-agent-key");
        shared::sentry::attach_executor(io.get_executor());
        Figures f;
        f.session_cpu =
            run_measured(io, wrapped_session(api, context, queued, model), *context.detached_log_tasks, f.session_wall);
        double baseline_wall = 0;
        f.baseline_cpu = run_measured(
            io, round_trips_only(api, context, ports.model, big_file, FIRST_REQUEST_BYTES, GROWTH_PER_ITERATION_BYTES),
            *context.detached_log_tasks, baseline_wall);
        return f;
    };
    // Once per variant and process: the repetitions after the first find everything started already.
    static std::set<bool> warmed_up;
    if (warmed_up.insert(monitoring).second) session_and_baseline();
    const auto envelopes_before = shared::sentry::delivery_stats().sent;

    for (auto _ : state) {
        const Figures f = session_and_baseline();
        rusage peak{};
        getrusage(RUSAGE_SELF, &peak);
        state.SetIterationTime(f.session_wall);
        state.counters["agent_own_ms_per_iteration"] = (f.session_cpu - f.baseline_cpu) * 1000.0 / ITERATIONS;
        state.counters["session_cpu_ms_per_iteration"] = f.session_cpu * 1000.0 / ITERATIONS;
        state.counters["round_trips_cpu_ms_per_iteration"] = f.baseline_cpu * 1000.0 / ITERATIONS;
        state.counters["wall_ms_per_iteration"] = f.session_wall * 1000.0 / ITERATIONS;
        state.counters["peak_rss_MB"] = static_cast<double>(peak.ru_maxrss) / 1024.0;
    }
    state.counters["sentry_envelopes_sent"] =
        static_cast<double>(shared::sentry::delivery_stats().sent - envelopes_before);
    shared::sentry::shutdown();
    kill(stand_ins, SIGKILL);
    waitpid(stand_ins, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

constexpr int REPETITIONS = 5;

BENCHMARK(BM_CodingSession50Iterations)
    ->ArgName("monitoring")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(REPETITIONS)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
