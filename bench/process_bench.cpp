// The command runner against the cheapest honest way to do the same work: posix_spawn of `sh -c`, both
// streams read to their end, then waitpid, all blocking. Also: a 10 ms heartbeat on the loop while 50
// commands run at once (and while commands run one after another), reporting how late it ever woke.
#include "durivadu/vm_manager.hpp"
#include "platform/sandbox_network.hpp"
#include "standins/workspace_sandbox.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr const char* COMMAND = "echo hello; echo world >&2";

// A directory of its own: the Workspace root is bound writable into the sandbox.
durivadu::AgentContext scratch_context(platform::sandbox::Kind kind) {
    static const test_support::TempDir workspace;
    durivadu::AgentContext context;
    context.workspace_root = workspace.path();
    context.sandbox.kind = kind;
    return context;
}

std::string raw_spawn(const char* command) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const char* argv[] = {"sh", "-c", command, nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn");
    std::string text;
    char buf[4096];
    for (int fd : {out[0], err[0]}) {
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

std::string runner(asio::io_context& io, const durivadu::AgentContext& context, const char* command) {
    std::string result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            result = co_await durivadu::run_local_command(context, command, std::chrono::seconds(10));
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.restart();
    io.run();
    return result;
}

void BM_RawPosixSpawn(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(raw_spawn(COMMAND));
}
BENCHMARK(BM_RawPosixSpawn)->Unit(benchmark::kMicrosecond);

void BM_RunLocalCommand(benchmark::State& state) {
    const durivadu::AgentContext context = scratch_context(platform::sandbox::Kind::bubblewrap);
    asio::io_context io;
    for (auto _ : state) benchmark::DoNotOptimize(runner(io, context, COMMAND));
}
BENCHMARK(BM_RunLocalCommand)->Unit(benchmark::kMicrosecond);

// Both in alternation within one benchmark, so machine load affects them alike; `ratio` is runner / raw.
// The runner without the sandbox, as it ran before the sandbox came.
void BM_RunnerOverRaw(benchmark::State& state) {
    const durivadu::AgentContext context = scratch_context(platform::sandbox::Kind::none);
    asio::io_context io;
    Clock::duration raw{}, ours{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(raw_spawn(COMMAND));
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(runner(io, context, COMMAND));
        auto t2 = Clock::now();
        raw += t1 - t0;
        ours += t2 - t1;
    }
    state.counters["ratio"] = static_cast<double>(ours.count()) / static_cast<double>(raw.count());
    state.counters["raw_us"] =
        std::chrono::duration<double, std::micro>(raw).count() / static_cast<double>(state.iterations());
    state.counters["runner_us"] =
        std::chrono::duration<double, std::micro>(ours).count() / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RunnerOverRaw)->Unit(benchmark::kMicrosecond)->Iterations(400);

// The sandbox's cost per command: the same command through the runner without and with bubblewrap, in
// alternation; `overhead_ms` is the difference per command (target: at most 5 ms). The sandboxed half is the
// agent's real path: a kept sandbox, started by the first iteration and reused by the others.
void BM_SandboxOverPlainRunner(benchmark::State& state) {
    const durivadu::AgentContext plain_runner = scratch_context(platform::sandbox::Kind::none);
    const durivadu::AgentContext sandbox = scratch_context(platform::sandbox::Kind::bubblewrap);
    asio::io_context io;
    Clock::duration plain{}, sandboxed{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(runner(io, plain_runner, COMMAND));
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(runner(io, sandbox, COMMAND));
        auto t2 = Clock::now();
        plain += t1 - t0;
        sandboxed += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ratio"] = static_cast<double>(sandboxed.count()) / static_cast<double>(plain.count());
    state.counters["plain_ms"] = std::chrono::duration<double, std::milli>(plain).count() / n;
    state.counters["sandboxed_ms"] = std::chrono::duration<double, std::milli>(sandboxed).count() / n;
    state.counters["overhead_ms"] = std::chrono::duration<double, std::milli>(sandboxed - plain).count() / n;
}
BENCHMARK(BM_SandboxOverPlainRunner)->Unit(benchmark::kMicrosecond)->Iterations(200);

// The same with the agent's defaults: an isolated network (its own namespace behind slirp4netns) and the
// default bounds. The first command, which starts the sandbox and its network stack, runs before the
// clock does: the row is the cost per command of a kept sandbox (target: overhead_ms at most 5).
void BM_IsolatedSandboxOverPlainRunner(benchmark::State& state) {
    if (auto missing = platform::sandbox::isolated_network_unavailable()) {
        state.SkipWithError(("no isolated network here: " + *missing).c_str());
        return;
    }
    const durivadu::AgentContext plain_runner = scratch_context(platform::sandbox::Kind::none);
    durivadu::AgentContext isolated = scratch_context(platform::sandbox::Kind::bubblewrap);
    isolated.sandbox.network = platform::sandbox::Network::isolated;
    isolated.sandbox.limits = {.max_processes = 4096, .max_memory_mb = 8192, .max_file_mb = 4096};
    asio::io_context io;
    if (runner(io, isolated, "echo warm") != "warm\n") {
        state.SkipWithError("the isolated sandbox did not answer");
        return;
    }
    Clock::duration plain{}, sandboxed{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(runner(io, plain_runner, COMMAND));
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(runner(io, isolated, COMMAND));
        auto t2 = Clock::now();
        plain += t1 - t0;
        sandboxed += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ratio"] = static_cast<double>(sandboxed.count()) / static_cast<double>(plain.count());
    state.counters["plain_ms"] = std::chrono::duration<double, std::milli>(plain).count() / n;
    state.counters["sandboxed_ms"] = std::chrono::duration<double, std::milli>(sandboxed).count() / n;
    state.counters["overhead_ms"] = std::chrono::duration<double, std::milli>(sandboxed - plain).count() / n;
}
BENCHMARK(BM_IsolatedSandboxOverPlainRunner)->Unit(benchmark::kMicrosecond)->Iterations(200);

// A heartbeat that wants to wake every 10 ms while `commands` commands run, `parallel` of them at a time;
// reports how late it ever woke. Starting a child holds the loop until the child reaches exec, so the
// lateness grows with the number of children started in the same turn of the loop.
void heartbeat_while_commands_run(benchmark::State& state, int commands, int parallel) {
    // The plain runner: what is measured is the loop's own hold-up while children start.
    const durivadu::AgentContext context = scratch_context(platform::sandbox::Kind::none);
    constexpr auto TICK = std::chrono::milliseconds(10);
    double max_late_us = 0;
    long ticks = 0;
    for (auto _ : state) {
        asio::io_context io;
        int finished = 0;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor);
                while (finished < commands) {
                    auto due = Clock::now() + TICK;
                    timer.expires_at(due);
                    co_await timer.async_wait(asio::use_awaitable);
                    double late = std::chrono::duration<double, std::micro>(Clock::now() - due).count();
                    if (late > max_late_us) max_late_us = late;
                    ++ticks;
                }
            },
            asio::detached);
        for (int lane = 0; lane < parallel; ++lane) {
            asio::co_spawn(
                io,
                [&, lane]() -> asio::awaitable<void> {
                    for (int i = lane; i < commands; i += parallel) {
                        co_await durivadu::run_local_command(context, "sleep 0.1; echo done", std::chrono::seconds(10));
                        ++finished;
                    }
                },
                asio::detached);
        }
        io.run();
    }
    state.counters["heartbeat_max_late_us"] = max_late_us;
    state.counters["heartbeat_ticks"] = static_cast<double>(ticks);
}

// 50 commands in flight at once.
void BM_FiftyConcurrentWithHeartbeat(benchmark::State& state) { heartbeat_while_commands_run(state, 50, 50); }
BENCHMARK(BM_FiftyConcurrentWithHeartbeat)->Unit(benchmark::kMillisecond)->Iterations(5);

// The agent's own pattern: one command after another.
void BM_SequentialWithHeartbeat(benchmark::State& state) { heartbeat_while_commands_run(state, 10, 1); }
BENCHMARK(BM_SequentialWithHeartbeat)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
