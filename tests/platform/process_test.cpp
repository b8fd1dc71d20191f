/*
 * Runs real shell commands through the coroutines process::run and process::run_shell and checks
 * the Outcome: output of both streams, exit code, signal, time-out and dropped bytes. Most tests
 * block on an io_context through run_async and then inspect what is left in the system, using the
 * process group and /proc, so they need Linux. Several rely on the child leading its own process
 * group, which makes outcome.pid usable as a group id as well. Time-out, cancellation and
 * destruction of the loop must each end the whole group, background children included.
 */
#include "platform/process.hpp"

#include "platform/timeout.hpp"
#include "support/async_test.hpp"
#include "standins/workspace_sandbox.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace process = platform::process;
using namespace std::chrono_literals;
using test_support::run_async;

// Blocks until the command has ended or timed out. The coroutine refers to the parameters and to
// outcome by reference, so run_async must not return earlier. Tests of refused input also rely on
// run_async passing the coroutine's exception on to its caller.
process::Outcome run_shell_blocking(asio::io_context& io, std::string command,
                                    std::chrono::steady_clock::duration timeout = 10s, process::Options options = {}) {
    process::Outcome outcome;
    run_async(io, [&]() -> asio::awaitable<void> { outcome = co_await process::run_shell(command, timeout, options); });
    return outcome;
}

TEST(ProcessRun, ReportsStreamsExitCodeAndSignal) {
    struct Case {
        const char* name;
        const char* command;
        std::string out;
        std::string err;
        int exit_code;
        int signal;
    };
    // A shell killed by a signal reports both values: SIGTERM is 15 on Linux, so the exit code is
    // 128 + 15 = 143 and the signal 15. What it printed before dying must still be there.
    const std::vector<Case> cases{
        {"success", "printf 'out\\n'; printf 'err\\n' >&2", "out\n", "err\n", 0, 0},
        {"failure", "printf 'a'; printf 'b' >&2; exit 3", "a", "b", 3, 0},
        {"silent failure", "exit 7", "", "", 7, 0},
        {"killed by a signal", "printf x; kill -TERM $$", "x", "", 128 + SIGTERM, SIGTERM},
        {"trailing line breaks kept", "printf '\\n\\n'", "\n\n", "", 0, 0},
    };
    // One loop serves all rows, so a finished run must leave it fit for the next.
    asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = run_shell_blocking(io, c.command);
        EXPECT_FALSE(outcome.timed_out);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(outcome.exit_code, c.exit_code);
        EXPECT_EQ(outcome.signal, c.signal);
    }
}

TEST(ProcessRun, ReadsLargeOutputOnBothStreamsWithoutDeadlock) {
    // Each stream is far larger than a pipe buffer, and the error output comes first: a reader that waited
    // for standard output to end before reading standard error would hang.
    asio::io_context io;
    process::Options whole;
    whole.max_stream_bytes = 8 * 1024 * 1024;  // above the streams' size: this is about reading, not bounding
    auto outcome = run_shell_blocking(
        io, "head -c 2097152 /dev/zero | tr '\\0' e >&2; head -c 2097152 /dev/zero | tr '\\0' o", 10s, whole);
    EXPECT_FALSE(outcome.timed_out);
    // 64 * 32768 is 2097152, the byte count given to head.
    EXPECT_EQ(outcome.out, std::string(64 * 32768, 'o'));
    EXPECT_EQ(outcome.err, std::string(64 * 32768, 'e'));
}

TEST(ProcessRun, KeepsBinaryBytesUnchanged) {
    asio::io_context io;
    auto outcome = run_shell_blocking(io, "printf '\\377\\000\\001'");
    // The length is passed explicitly, because a string made from the bare literal would end at
    // the NUL and hold one byte instead of three.
    EXPECT_EQ(outcome.out, std::string("\xff\x00\x01", 3));
}

TEST(ProcessRun, UsesTheGivenWorkingDirectoryAndEnvironmentOnly) {
    test_support::TempDir dir;
    asio::io_context io;
    process::Options options;
    options.working_directory = dir.path();
    // PATH has to be listed since nothing else is handed down, and the shell needs it to find env,
    // grep and sort. The quotes and the dollar sign in the other value must arrive without being
    // interpreted.
    options.environment = process::Environment{{"PATH", "/usr/bin:/bin"}, {"ONLY_THIS", "a b'c\"$d"}};
    auto outcome =
        run_shell_blocking(io, "pwd; env | grep -v '^PWD=' | grep -v '^SHLVL=' | grep -v '^_=' | sort", 10s, options);
    // canonical() resolves symbolic links, as pwd may print the resolved path when the temporary
    // directory lies behind one. The command filters out variables that the shell sets itself, and
    // sort fixes the order of the rest.
    EXPECT_EQ(outcome.out,
              std::filesystem::canonical(dir.path()).string() + "\nONLY_THIS=a b'c\"$d\nPATH=/usr/bin:/bin\n");
}

TEST(ProcessRun, ChildStartsInItsOwnGroupWithDefaultSignalsAndNoInheritedDescriptors) {
    // The agent ignores SIGPIPE and may block signals; a child must get neither. A socket that is not
    // close-on-exec (as Asio leaves them) must not reach the child.
    auto previous_pipe = std::signal(SIGPIPE, SIG_IGN);
    sigset_t block, previous_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &previous_mask);
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    // Descriptors 0 to 2 are expected in the child anyway, so a socket with such a number could
    // not show a leak.
    ASSERT_GE(sock, 3);

    asio::io_context io;
    // The masks are read by the shell's own builtins: while a shell waits for a child it blocks signals for
    // a moment, which a child reading the shell's status could catch.
    auto outcome =
        run_shell_blocking(io,
                           "set -- $(cut -d' ' -f5 /proc/$$/stat); echo \"pgrp=$1 pid=$$\"; while IFS= read -r l; do "
                           "case $l in SigBlk:*|SigIgn:*) echo \"$l\";; esac; done < /proc/$$/status; ls /proc/$$/fd");

    ::close(sock);
    // The signal state belongs to the test runner, so it is put back before the checks, where a
    // fatal one could leave the test early.
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    std::signal(SIGPIPE, previous_pipe);

    // Field 5 of /proc/<pid>/stat is the process group. When it equals the pid, the shell leads a
    // group of its own, which killing by group depends on.
    EXPECT_NE(outcome.out.find("pgrp=" + std::to_string(outcome.pid) + " pid=" + std::to_string(outcome.pid)),
              std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("SigBlk:\t0000000000000000"), std::string::npos) << outcome.out;
    // Signals 1 to 31 (the C library keeps 32 and 33 for itself and no spawn can reset them).
    auto ignored = outcome.out.find("SigIgn:\t");
    ASSERT_NE(ignored, std::string::npos) << outcome.out;
    // The label with its tab is 8 characters long and 16 hex digits follow. Signal n is bit n - 1,
    // so an inherited ignored SIGPIPE, number 13, would show as 0x1000; the mask keeps the bits of
    // signals 1 to 31.
    EXPECT_EQ(std::stoull(outcome.out.substr(ignored + 8, 16), nullptr, 16) & 0x7FFFFFFFull, 0u) << outcome.out;
    // The listing of descriptors is printed last, after the SigIgn line, so it is what remains
    // past that line's end. The socket opened above would add a fourth line.
    auto fds = outcome.out.substr(outcome.out.find("SigIgn"));
    fds = fds.substr(fds.find('\n') + 1);
    EXPECT_EQ(fds, "0\n1\n2\n") << "descriptors of the shell: " << fds;
}

TEST(ProcessRun, TimeOutKillsTheWholeGroupAndReapsTheShell) {
    test_support::TempDir dir;
    asio::io_context io;
    // The shell waits for a foreground child while a background child also holds both pipes.
    auto started = std::chrono::steady_clock::now();
    // Killing the shell alone would leave two sleeping processes behind, so this needs a kill of
    // the whole group.
    auto outcome = run_shell_blocking(io, "sleep 30 & sleep 31", 300ms);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(outcome.timed_out);
    EXPECT_TRUE(outcome.out.empty());
    // The lower bound shows that the run was not cut short, the upper one that it did not wait for
    // the 30 s sleeps.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    ASSERT_GT(outcome.pid, 0);
    EXPECT_TRUE(test_support::wait_until_group_gone(outcome.pid));

    // The killed shell is reaped by the loop, not left as a zombie.
    run_async(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        // Reaping happens on the loop, so the loop has to keep running while the test waits, for
        // up to 200 * 10 ms = 2 s. A zombie still has its /proc entry, which is why the entry must
        // vanish.
        for (int i = 0; i < 200 && std::filesystem::exists("/proc/" + std::to_string(outcome.pid)); ++i) {
            t.expires_after(10ms);
            co_await t.async_wait(asio::use_awaitable);
        }
    });
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(outcome.pid)));
}

TEST(ProcessRun, BackgroundChildHoldingThePipesKeepsTheRunGoingUntilTheTimeOut) {
    asio::io_context io;
    // The shell exits at once, but the sleep inherited the write ends of both pipes, so end of
    // file does not come. The run therefore lasts until the time-out, and the group must be killed
    // although its leader has already exited.
    auto outcome = run_shell_blocking(io, "echo started; sleep 30 & exit 0", 300ms);
    EXPECT_TRUE(outcome.timed_out);
    EXPECT_TRUE(test_support::wait_until_group_gone(outcome.pid));
}

TEST(ProcessRun, BackgroundChildThatLetGoOfThePipesDoesNotHoldTheRun) {
    asio::io_context io;
    // With its streams redirected the sleep holds neither pipe, so the run ends with the shell.
    // The sleep stays in the shell's group, and the test kills that group itself at the end.
    auto outcome = run_shell_blocking(io, "sleep 2 >/dev/null 2>&1 & echo done", 5s);
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.out, "done\n");
    // Never kill(0): a pid of 0 would signal the test runner's own process group.
    ASSERT_GT(outcome.pid, 0);
    ::kill(-outcome.pid, SIGKILL);
}

TEST(ProcessRun, CancellingTheAwaitingCoroutineKillsTheGroup) {
    asio::io_context io;
    test_support::TempDir dir;
    // A cancelled run returns no Outcome, so the shell writes its pid to a file for the test to
    // find.
    std::string pid_file = dir / "pid";
    bool timed_out = false;
    run_async(io, [&]() -> asio::awaitable<void> {
        try {
            // The run's own limit of 60 s lies far beyond the outer 300 ms, so it is with_timeout
            // that ends it, by cancelling the coroutine.
            co_await platform::with_timeout(process::run_shell("echo $$ > " + pid_file + "; sleep 30", 60s), 300ms);
        } catch (const platform::TimeoutError&) {
            timed_out = true;
        }
    });
    ASSERT_TRUE(timed_out);
    int pid = std::stoi(test_support::read_text_file(pid_file));
    EXPECT_TRUE(test_support::wait_until_group_gone(pid));
}

TEST(ProcessRun, TearingDownTheLoopMidRunKillsAndLaterReapsEveryChild) {
    test_support::TempDir dir;
    const std::string pids_file = dir / "pids";
    // Gives an empty list until the first shell has created the file, so it can be polled from the
    // start.
    auto recorded = [&] {
        std::vector<int> pids;
        if (!std::filesystem::exists(pids_file)) return pids;
        std::istringstream in(test_support::read_text_file(pids_file));
        for (int pid; in >> pid;) pids.push_back(pid);
        return pids;
    };
    {
        // This inner scope sets the moment of destruction: the loop goes away at its end with
        // eight shells still sleeping.
        asio::io_context io;
        auto start = [&] { return process::run_shell("echo $$ >> '" + pids_file + "'; sleep 30", 60s); };
        for (int i = 0; i < 8; ++i) asio::co_spawn(io, start(), asio::detached);
        // Waits until the eight shells have really started and written their pids; the deadline
        // keeps a failed start from hanging the test.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (recorded().size() < 8 && std::chrono::steady_clock::now() < deadline) io.run_one_for(10ms);
        ASSERT_EQ(recorded().size(), 8u);
        // More runs still on their way to being started when the loop goes away.
        for (int i = 0; i < 4; ++i) asio::co_spawn(io, start(), asio::detached);
        // poll() runs only what is ready and does not wait, so the four new runs are left wherever
        // they have got to.
        io.poll();
    }
    // The file is read again here, so late starters that managed to record a pid are checked too.
    for (int pid : recorded()) EXPECT_TRUE(test_support::wait_until_group_gone(pid)) << pid;
    // The killed shells are swept up by the next run.
    asio::io_context io;
    run_shell_blocking(io, "true");
    // Checked without waiting: the sweep must be complete by the time the short run has returned.
    for (int pid : recorded()) EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << pid;
}

TEST(ProcessRun, OtherTasksRunWhileChildrenRun) {
    asio::io_context io;
    // Plain variables are enough as long as a single thread runs the loop that all these
    // coroutines share.
    int ticks = 0;
    bool done = false;
    std::vector<process::Outcome> outcomes(4);
    auto started = std::chrono::steady_clock::now();
    run_async(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                asio::steady_timer t(co_await asio::this_coro::executor);
                while (!done) {
                    t.expires_after(20ms);
                    co_await t.async_wait(asio::use_awaitable);
                    ++ticks;
                }
            },
            asio::detached);
        int finished = 0;
        // Each coroutine keeps a reference into outcomes, which has its full size from the start,
        // so no element moves. finished is local to the outer coroutine, which must therefore
        // outlive the four children.
        for (auto& o : outcomes) {
            asio::co_spawn(
                ex,
                [&o, &finished]() -> asio::awaitable<void> {
                    o = co_await process::run_shell("sleep 0.4; echo ok", 10s);
                    ++finished;
                },
                asio::detached);
        }
        asio::steady_timer t(ex);
        // Waits on a timer instead of blocking, so the children and the heartbeat can go on
        // running on the same loop.
        while (finished < 4) {
            t.expires_after(5ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        // Ends the heartbeat at its next tick; without it that coroutine would loop for ever.
        done = true;
    });
    auto took = std::chrono::steady_clock::now() - started;
    for (const auto& o : outcomes) EXPECT_EQ(o.out, "ok\n");
    // One after another the children would need 4 * 0.4 = 1.6 s, which is over the limit.
    EXPECT_LT(took, 1500ms) << "four 0.4 s children should overlap";
    // A 20 ms heartbeat makes about 20 ticks in 0.4 s, so asking for 10 leaves room for a slow
    // machine.
    EXPECT_GE(ticks, 10) << "the heartbeat must keep ticking while children run";
}

TEST(ProcessRun, StartFailuresRaise) {
    asio::io_context io;
    test_support::TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string working_directory;
        std::errc error;
    };
    // In the first row /bin/sh exists, so the error can only come from the directory. The long
    // argument has 204800 bytes, above the 128 KiB that Linux allows for a single argument with 4
    // KiB pages.
    const std::vector<Case> cases{
        {"missing working directory", {"/bin/sh", "-c", "true"}, dir / "missing", std::errc::no_such_file_or_directory},
        {"missing program", {dir / "no-such-program"}, "", std::errc::no_such_file_or_directory},
        {"argument over the size limit",
         {"/bin/sh", "-c", std::string(200 * 1024, 'x')},
         "",
         std::errc::argument_list_too_long},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            run_async(io, [&]() -> asio::awaitable<void> {
                process::Options options;
                options.working_directory = c.working_directory;
                // A failed start must arrive as an exception from the awaited run, not as an
                // Outcome with some exit code.
                co_await process::run(c.argv, 10s, options);
            });
            ADD_FAILURE() << "no exception";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::make_error_code(c.error)) << e.what();
        }
    }
}

TEST(ProcessRun, ArgumentsWithNulBytesAreRefused) {
    asio::io_context io;
    // The length of 17 keeps the part after the NUL in the string. Passed on as a C string, the
    // command would end at the NUL and only "echo a" would run.
    EXPECT_THROW(run_shell_blocking(io, std::string("echo a\0; rm -rf x", 17)), std::invalid_argument);
    process::Options options;
    // The same rule holds for values in the environment, which also reach the child as C strings.
    options.environment = process::Environment{{"A", std::string("x\0y", 3)}};
    EXPECT_THROW(run_shell_blocking(io, "true", 10s, options), std::invalid_argument);
}

TEST(ProcessRun, ArgumentVectorReachesTheProgramUnchanged) {
    asio::io_context io;
    // The "sh" after the script becomes $0, and the five entries that follow are the arguments.
    // printf repeats its format for each, so the empty one shows up as <>.
    std::vector<std::string> argv{"/bin/sh", "-c", "printf '<%s>' \"$@\"", "sh", "a b", "'\"$x`;", "-n", "", "\n"};
    process::Outcome outcome;
    run_async(io, [&]() -> asio::awaitable<void> { outcome = co_await process::run(argv, 10s); });
    EXPECT_EQ(outcome.out, "<a b><'\"$x`;><-n><><\n>");
}

// Each stream keeps its first and last half of the bound; what lies between is read and dropped.
TEST(ProcessRun, OutputIsBoundedHeadAndTail) {
    constexpr std::size_t LIMIT = 64 * 1024;
    constexpr std::size_t HALF = LIMIT / 2;
    struct Case {
        const char* name;
        std::size_t size;
    };
    // The sizes surround the limit of 65536. The last one is 50 * 65536 + 7 = 3276807 bytes, of
    // which 3211271 must be dropped.
    const std::vector<Case> cases{{"empty", 0},
                                  {"one under", LIMIT - 1},
                                  {"exactly", LIMIT},
                                  {"one over", LIMIT + 1},
                                  {"far over", 50 * LIMIT + 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        process::Outcome outcome;
        run_async(io, [&]() -> asio::awaitable<void> {
            process::Options options;
            options.max_stream_bytes = LIMIT;
            // Numbered lines of a known text, on both streams at once, so head and tail can be checked.
            std::string command = "awk 'BEGIN { for (i = 0; i < " + std::to_string(c.size) +
                                  "; i++) printf \"%c\", 97 + (i % 26) }' | tee /dev/stderr";
            // tee writes the same text to both streams, so one expected string serves for both.
            outcome = co_await process::run_shell(command, 30s, options);
        });
        std::string expected;
        for (std::size_t i = 0; i < c.size; ++i) expected += static_cast<char>('a' + i % 26);
        for (const auto* stream : {&outcome.out, &outcome.err}) {
            // Each stream has its own counter of dropped bytes; comparing addresses picks the
            // matching one.
            const std::size_t dropped = stream == &outcome.out ? outcome.out_dropped : outcome.err_dropped;
            if (c.size <= LIMIT) {
                EXPECT_EQ(*stream, expected);
                EXPECT_EQ(dropped, 0u);
            } else {
                EXPECT_EQ(dropped, c.size - LIMIT);
                ASSERT_EQ(stream->size(), LIMIT);
                EXPECT_EQ(stream->substr(0, HALF), expected.substr(0, HALF));
                // One byte over the limit, 65537, the tail starts at 65537 - 32768 = 32769, so
                // just the byte at index 32768 is missing.
                EXPECT_EQ(stream->substr(HALF), expected.substr(c.size - HALF));
            }
        }
    }
}

// A command that prints without end is held to the bound until its time-out.
TEST(ProcessRun, EndlessOutputCostsNoMoreThanTheBound) {
    asio::io_context io;
    process::Outcome outcome;
    run_async(
        io, [&]() -> asio::awaitable<void> { outcome = co_await process::run_shell("yes | head -c 200000000", 60s); });
    // head can finish only if its output is read to the end, so exit code 0 shows that reading
    // went on past the bound.
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.out.size(), process::MAX_STREAM_BYTES);
    // Kept and dropped bytes together make up the full 200000000. No options are given, so the
    // default bound applies.
    EXPECT_EQ(outcome.out_dropped, 200000000u - process::MAX_STREAM_BYTES);
}

}  // namespace
