// Kept sandboxes: one sandbox serves many commands, yet each command finds it as a fresh one would be, a
// time-out or a cancellation takes the whole sandbox down, and nothing of the machine's is ever emptied.
#include "platform/sandbox_host.hpp"

#include "platform/sandbox_cgroup.hpp"
#include "platform/sandbox_limits.hpp"
#include "platform/sandbox_network.hpp"
#include "platform/sandbox_exec/seccomp.hpp"
#include "platform/sandbox_protocol.hpp"
#include "support/async_test.hpp"
#include "standins/workspace_sandbox.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace process = platform::process;
namespace sandbox = platform::sandbox;
namespace protocol = platform::sandbox::protocol;
using namespace std::chrono_literals;
using test_support::run_async;

// Per process: CTest runs these tests side by side, and one test's live marked process must not count as a
// survivor of another's, nor as the sign that another's command has started.
const std::string MARK = "host-test-mark-" + std::to_string(::getpid());

bool marked_process_alive() { return test_support::process_with_mark_alive(MARK); }
bool marked_process_survives() { return test_support::process_with_mark_survives(MARK); }

// The mark is an argument of the no-op `:`, so it stands in the command line of the inner shell,
// and having a command after `sleep` keeps that shell running while it sleeps. setsid takes the
// process out of the command's session, where a signal to the process group would not reach it,
// and the redirections keep it from holding the output streams open. The text ends in `&`, so a
// caller appends the next command after a space, without a semicolon.
std::string survivor(const std::string& seconds = "30") {
    return "setsid sh -c 'sleep " + seconds + "; : " + MARK + "' > /dev/null 2>&1 < /dev/null &";
}

// Fixture for the tests that go through sandbox::run. The commands of one test share the loop io_,
// the sandboxes kept after a command belong to that loop, and idle() counts them. So the count
// after a step tells whether the sandbox was kept, ended or joined by another.
class SandboxHostTest : public ::testing::Test {
protected:
    // The scope is part of what decides which kept sandbox a command gets, so callers that leave
    // it empty share one. The Workspace is bound writable, which lets commands leave files there
    // for the test or for each other.
    sandbox::Policy policy(std::string scope = "") const {
        sandbox::Policy p;
        p.binds.push_back({workspace_.path(), true});
        p.scope = std::move(scope);
        p.executor = executor_;
        return p;
    }

    // A coroutine that takes its line and scope by value: they live in its frame, so it can be
    // spawned and go on after the caller's expression has ended, as the cancellation and overlap
    // tests do.
    asio::awaitable<process::Outcome> command(std::string line, std::chrono::steady_clock::duration timeout = 10s,
                                              std::string scope = "") {
        process::Options options;
        options.working_directory = workspace_.path();
        // HOME names a directory the command must not get to see: the first test expects
        // SANDBOX_HOME in its place. ONLY has to arrive unchanged, which shows that the rest of
        // the given environment is passed on.
        options.environment =
            process::Environment{{"PATH", "/usr/bin:/bin"}, {"HOME", "/root/elsewhere"}, {"ONLY", "this"}};
        std::vector<std::string> argv{"/bin/sh", "-c", std::move(line)};
        co_return co_await sandbox::run(policy(std::move(scope)), std::move(argv), timeout, std::move(options));
    }

    // Drives the shared loop until the one command has ended. What the coroutine throws comes out
    // of run_async, which the tests of failing starts rely on.
    process::Outcome run(const std::string& line, std::chrono::steady_clock::duration timeout = 10s) {
        process::Outcome outcome;
        run_async(io_, [&]() -> asio::awaitable<void> { outcome = co_await command(line, timeout); });
        return outcome;
    }

    process::Outcome run_in(const std::string& scope, const std::string& line) {
        process::Outcome outcome;
        run_async(io_, [&]() -> asio::awaitable<void> { outcome = co_await command(line, 10s, scope); });
        return outcome;
    }

    // idle_hosts is asked from a coroutine on io_, because it answers for the loop it runs on. A
    // sandbox busy with a command would not be idle, so call this between commands.
    std::size_t idle() {
        std::size_t n = 0;
        run_async(io_, [&]() -> asio::awaitable<void> { n = co_await sandbox::idle_hosts(); });
        return n;
    }

    // The order of these members matters at the end of a test: they are destroyed in reverse, so
    // io_ goes first and ends its kept sandboxes while the Workspace they have bound still exists.
    test_support::TempDir workspace_;
    std::string executor_;  // empty: the installed one
    asio::io_context io_;
};

TEST_F(SandboxHostTest, CommandsShareOneSandboxYetEachFindsItFresh) {
    // Leaves something behind in each place that must be fresh for the next command: /tmp, HOME,
    // /dev/shm and the process table. The directory with mode 000 holds another directory and a
    // file, so emptying /tmp has to cope with a tree its owner cannot list at first. kept.txt goes
    // to the Workspace, which must not be emptied.
    const std::string dirty =
        "readlink /proc/self/ns/pid; echo left > /tmp/left; mkdir -p $HOME/.cache; echo x > $HOME/.cache/y; "
        "echo shm > /dev/shm/s; mkdir -p /tmp/locked/inner; touch /tmp/locked/inner/f; chmod 000 /tmp/locked; " +
        survivor() + " echo done > kept.txt";
    auto first = run(dirty);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(idle(), 1u);
    EXPECT_FALSE(marked_process_survives()) << "a process of the first command outlived it";

    auto second =
        run("readlink /proc/self/ns/pid; echo \"$HOME|$ONLY\"; ls -A /tmp; echo --; ls -A $HOME /dev/shm; "
            "cat /proc/[0-9]*/cmdline 2>/dev/null | tr '\\0' ' ' | grep -c 'host-test-mark-51d[0]'; cat kept.txt");
    ASSERT_EQ(second.exit_code, 0) << second.err;
    // Takes the first line with its newline. Were there no newline, find would return npos, npos +
    // 1 wraps to 0 and ns would be empty, which the next assertion catches.
    const std::string ns = first.out.substr(0, first.out.find('\n') + 1);
    ASSERT_FALSE(ns.empty());
    // A Workspace below /tmp appears there as a mount point, which stays.
    std::string tmp_entries;
    // Only the first component shows in a listing of /tmp: a Workspace at /tmp/a/b has the
    // relative path a/b, so the entry expected is "a".
    if (workspace_.path().starts_with("/tmp/"))
        tmp_entries = fs::path(workspace_.path()).lexically_relative("/tmp").begin()->string() + "\n";
    // Given two directories, ls prints a heading for each and sorts them, so /dev/shm comes before
    // the home although the command names it second. An empty directory leaves just its heading.
    EXPECT_EQ(second.out, ns + std::string(sandbox::SANDBOX_HOME) + "|this\n" + tmp_entries +
                              "home\n--\n/dev/shm:\n\n" + std::string(sandbox::SANDBOX_HOME) + ":\n0\ndone\n")
        << "the same namespace, an empty /tmp, HOME and /dev/shm, no survivor, and the Workspace kept";
    EXPECT_EQ(test_support::read_text_file(workspace_ / "kept.txt"), "done\n");
    EXPECT_EQ(idle(), 1u);
}

TEST_F(SandboxHostTest, ResultsAreThoseOfThePlainRunner) {
    struct Case {
        const char* name;
        const char* line;
        int exit_code;
        int signal;
        std::string out, err;
    };
    // The signal case expects both forms of the same fact: signal 15 and the shell's convention
    // 128 + 15 = 143 as the exit code. The binary string is built with an explicit length of 3,
    // since its first byte is NUL and a plain literal would end there. The background sleep
    // inherits the output streams, so a runner that waited for their end instead of the shell's
    // would run into the 10 s time-out.
    const std::vector<Case> cases{
        {"both streams and a status", "printf out; printf err >&2; exit 3", 3, 0, "out", "err"},
        {"a signal", "printf x; kill -TERM $$", 128 + 15, 15, "x", ""},
        {"binary bytes", "printf '\\000\\377\\n'", 0, 0, std::string("\0\377\n", 3), ""},
        {"a background child ends with the shell", "sleep 30 & echo started", 0, 0, "started\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = run(c.line);
        EXPECT_FALSE(outcome.timed_out);
        EXPECT_EQ(outcome.exit_code, c.exit_code);
        EXPECT_EQ(outcome.signal, c.signal);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, c.err);
    }
    // Neither a non-zero status nor death by a signal costs the sandbox: all four commands were
    // served by the same one.
    EXPECT_EQ(idle(), 1u);
}

TEST_F(SandboxHostTest, NoCommandChangesTheSandboxsDevOrOutgrowsItsScratchSpace) {
    const std::vector<std::pair<const char*, const char*>> changes{
        {"a file added", "echo x > /dev/extra"},
        {"a link replaced", "rm /dev/stdout && ln -s /proc/self/fd/2 /dev/stdout"},
    };
    for (const auto& [name, line] : changes) {
        SCOPED_TRACE(name);
        auto changed = run(line);
        EXPECT_NE(changed.exit_code, 0);
        EXPECT_NE(changed.err.find("Read-only file system"), std::string::npos) << changed.err;
        // Run in the same sandbox after each attempt, this checks that /dev is as before: no extra
        // file, the original link, and /dev/null still writable, since writing to a device does
        // not write to the read-only file system that holds its node.
        auto next = run("ls /dev/extra 2>/dev/null; readlink /dev/stdout; echo null > /dev/null && echo written");
        EXPECT_EQ(next.out, "/proc/self/fd/1\nwritten\n");
        EXPECT_EQ(idle(), 1u) << "the sandbox is kept";
    }
    // /tmp and /dev/shm together within the memory bound, three quarters and one quarter; a quarter of the
    // machine's memory without one.
    auto sizes_kb = [this](std::size_t max_memory_mb) {
        sandbox::Policy p = policy();
        p.limits.max_memory_mb = max_memory_mb;
        process::Outcome outcome;
        run_async(io_, [&]() -> asio::awaitable<void> {
            process::Options options;
            options.working_directory = workspace_.path();
            options.environment = process::Environment{{"PATH", "/usr/bin:/bin"}};
            std::vector<std::string> argv{"/bin/sh", "-c",
                                          "head -c 80000000 /dev/zero > /tmp/fill 2>/dev/null || echo full; "
                                          "df -k --output=size /tmp /dev/shm | tail -n 2 | tr -d ' '"};
            outcome = co_await sandbox::run(std::move(p), std::move(argv), 10s, std::move(options));
        });
        return outcome.out;
    };
    // 64 MiB are 65536 KiB: a quarter, 16384, goes to /dev/shm and the other 49152 to /tmp. That
    // is 50,331,648 bytes, less than the 80,000,000 written, hence "full".
    EXPECT_EQ(sizes_kb(64), "full\n49152\n16384\n");
    const std::size_t quarter =
        static_cast<std::size_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 4;
    // Sizes are cut down to whole pages of 4096 bytes, /dev/shm first; /tmp gets the remainder,
    // cut down in its turn. Computing /tmp directly as three quarters could differ by a page.
    const std::size_t shm = quarter / 4 / 4096 * 4096;
    const std::size_t tmp = (quarter - shm) / 4096 * 4096;
    // Without a bound no "full" is expected, so the 80,000,000 bytes must fit into three quarters
    // of a quarter of the memory. That takes a machine with at least about 427 MB.
    EXPECT_EQ(sizes_kb(0), std::to_string(tmp / 1024) + "\n" + std::to_string(shm / 1024) + "\n");
}

// Who can change a setting of the executor from a command.
enum class Who {
    // Changes the kernel grants between processes of the same user without a capability, because
    // they only lower a limit or a priority or narrow a choice.
    anyone,
    // Writing the executor's /proc files: they belong to the sandbox's root once it is non-dumpable, which is
    // the command's user only when the agent runs as root.
    root_only,
    // Needs CAP_SYS_NICE, or a real-time limit above 0, which no command has; it is compared all the same.
    no_one,
};

TEST_F(SandboxHostTest, AnExecutorWhoseOwnSettingsACommandChangedIsNotKept) {
    // Each later command would inherit these from the executor, in this sandbox and in no other.
    const std::string settings =
        "ulimit -f; ulimit -u; ulimit -n; nice; cat /proc/self/oom_score_adj /proc/self/timerslack_ns "
        "/proc/self/coredump_filter; grep Cpus_allowed_list /proc/self/status; chrt -p $$ | cut -d: -f2; ionice";
    struct Case {
        const char* name;
        const char* change;
        Who who = Who::anyone;
        bool needs_two_cpus = false;
    };
    // PID 1 is the executor as a command sees it. A case without further fields is open to anyone
    // and needs no second CPU, by the defaults of Case.
    const std::vector<Case> changes{
        {"its file size limit", "prlimit --pid 1 --fsize=0"},
        {"its process limit", "prlimit --pid 1 --nproc=1"},
        {"its open file limit", "prlimit --pid 1 --nofile=16"},
        {"its nice value", "renice -n 10 -p 1 > /dev/null"},
        {"its I/O priority", "ionice -c 3 -p 1"},
        {"its scheduling policy", "chrt -b -p 0 1"},
        {"its CPU affinity", "taskset -p 1 1 > /dev/null", Who::anyone, true},
        {"its OOM score", "echo 900 > /proc/1/oom_score_adj", Who::root_only},
        {"its autogroup's nice value", "echo 5 > /proc/1/autogroup", Who::root_only},
        {"its core dump filter", "echo 0 > /proc/1/coredump_filter", Who::root_only},
        {"its timer slack", "echo 1000 > /proc/1/timerslack_ns", Who::no_one},
        {"its real-time priority", "chrt -f -p 1 1", Who::no_one},
    };
    cpu_set_t cpus;
    ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
    auto before = run(settings);
    ASSERT_EQ(before.exit_code, 0) << before.err;
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        // With a single CPU the mask 1 is what the executor has already: taskset would succeed and
        // change nothing, the sandbox would rightly be kept, and the count of 0 expected below
        // would be wrong.
        if (c.needs_two_cpus && CPU_COUNT(&cpus) < 2) continue;
        // Predicts the outcome from the user the test runs as. For the OOM score as root it is
        // true, so the sandbox must be gone afterwards; for the same case as another user it is
        // false, so the write must fail and the sandbox must stay.
        const bool may_change = c.who == Who::anyone || (c.who == Who::root_only && ::geteuid() == 0);
        auto changed = run(c.change);
        // A change that works must be seen; one that works where it should not is a hole of its own.
        ASSERT_EQ(changed.exit_code == 0, may_change) << changed.err;
        EXPECT_EQ(idle(), may_change ? 0u : 1u);
        // After a change that worked this starts a new sandbox, otherwise it uses the kept one.
        // Either way the settings must equal those read before the first change, and one idle
        // sandbox remains for the next case to act on.
        auto after = run(settings);
        EXPECT_EQ(after.out, before.out);
        EXPECT_EQ(idle(), 1u);
    }
}

// A perl line that makes each raw call (its number, then its arguments) and prints how it ended, a line each:
// "ok" or the error's text. The arguments are such that the kernel itself fails the call with another error
// than EPERM (a bad address, descriptor or flag) or lets it succeed, so that only the filter answers EPERM.
std::string raw_calls(const std::vector<std::string>& calls) {
    std::string list;
    for (const auto& call : calls) list += "[" + call + "], ";
    return "perl -e 'for (" + list +
           ") { my ($nr, @args) = @$_; print syscall($nr, @args) == -1 ? \"$!\" : \"ok\", \"\\n\" }'";
}

// Ends each copy with a newline, matching raw_calls, which prints one line per call: times(3,
// refused) is the output of three refused calls.
std::string times(int n, const std::string& line) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line + "\n";
    return out;
}

TEST_F(SandboxHostTest, CommandsRunUnderTheSystemCallFilter) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the raw calls below are numbered as on x86_64";
#endif
    const std::string refused = "Operation not permitted";
    struct Case {
        const char* name;
        std::string line;
        std::string out;
    };
    // Each case is compared by standard output alone, so commands whose message matters send their
    // errors there with 2>&1. The clone case lets a child that did come into being leave at once
    // through _exit, so that just the parent prints. In the x32 case the shell survives Perl and
    // prints its status: 159 is 128 + 31, death by SIGSYS. The keys case expects four refusals,
    // one from keyctl and three from the raw calls.
    const std::vector<Case> cases{
        {"the filter is there and stays", "grep -E '^(NoNewPrivs|Seccomp):' /proc/self/status",
         "NoNewPrivs:\t1\nSeccomp:\t2\n"},
        {"io_uring", raw_calls({"425, 1, 0", "426, -1, 0, 0, 0, 0, 0", "427, -1, 0, 0, 0"}), times(3, refused)},
        {"a user namespace through unshare", "unshare -Ur true 2>&1; echo rc=$?",
         "unshare: unshare failed: " + refused + "\nrc=1\n"},
        {"a user namespace through clone",
         "perl -MPOSIX -e '$r = syscall(56, 0x10000000 | 17, 0, 0, 0, 0); POSIX::_exit(0) if $r == 0; "
         "print $r == -1 ? \"$!\" : \"made\"'",
         refused},
        {"joining a namespace", raw_calls({"308, -1, 0"}), times(1, refused)},
        {"clone3, answered so that the C library falls back on clone", raw_calls({"435, 0, 0"}),
         "Function not implemented\n"},
        {"keys",
         "keyctl add user k v @s 2>&1; " +
             raw_calls({"248, \"user\", \"k\", \"v\", 1, -3", "249, \"user\", \"absent\", 0, 0", "250, 0, -3, 0"}),
         "add_key: " + times(4, refused)},
        // A kernel built without them answers ENOSYS; one with them refuses them without a capability too.
        {"kernel modules and kexec",
         raw_calls({"175, 0, 0, 0", "313, -1, 0, 0", "176, 0, 0", "246, 0, 0, 0, 0", "320, -1, -1, 0, 0, 0"}),
         times(5, refused)},
        {"bpf and performance counters", raw_calls({"321, -1, 0, 0", "298, 0, 0, -1, -1, 0"}), times(2, refused)},
        {"userfaultfd", raw_calls({"323, 1"}), times(1, refused)},
        {"open_by_handle_at", raw_calls({"304, -1, 0, 0"}), times(1, refused)},
        // pivot_root, fsopen, fsmount, move_mount and fspick: the kernel refuses them too without CAP_SYS_ADMIN.
        {"mounts",
         raw_calls({"165, 1, 1, 1, 0, 0", "166, \"/\", -1", "431, -1, -1, 0, 0, 0", "428, -1, 0, -1",
                    "442, -1, 0, -1, 0, 0"}),
         times(5, refused)},
        {"an x32 call ends the process", "perl -e 'syscall(0x40000000 + 39)'; echo rc=$?", "rc=159\n"},
        // Ordinary work starts processes and threads through clone once clone3 is refused.
        {"a pipeline", "printf 'b\\na\\n' | sort | tr -d '\\n'", "ab"},
        {"git in a new repository",
         "cd \"$(mktemp -d)\" && git init -q && git -c user.name=t -c user.email=t@t.invalid commit -q "
         "--allow-empty -m first && git log --format=%s",
         "first\n"},
        {"threads",
         "perl -Mthreads -e 'print join(\",\", map { $_->join } map { threads->create(sub { 2 * shift }, $_) } 1..4)'",
         "2,4,6,8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = run(c.line);
        EXPECT_EQ(outcome.out, c.out) << outcome.err;
    }
    // Holds even after the x32 case, where the filter killed the calling process: that was the
    // command's own child, not the executor.
    EXPECT_EQ(idle(), 1u) << "a refused call leaves the sandbox fit for the next command";
}

// The filter run as the kernel runs it, on one call; only the instructions the filter uses.
std::uint32_t filter_verdict(std::uint32_t arch, std::uint32_t number, std::uint64_t first_argument = 0) {
    // Zeroed first, so that the arguments a test does not give read as 0.
    seccomp_data call{};
    call.arch = arch;
    call.nr = static_cast<int>(number);
    call.args[0] = first_argument;
    static constexpr auto program = sandbox::seccomp::program();
    std::uint32_t a = 0;
    // Jump offsets count from the instruction after the jump, which is why the cases add them to
    // `at` and leave the last step to ++at: at 4 with an offset of 2 the next instruction is 7.
    // The offsets are unsigned, so the position only grows and the loop must end.
    for (std::size_t at = 0; at < program.size(); ++at) {
        const sock_filter& i = program[at];
        switch (i.code) {
            case BPF_LD | BPF_W | BPF_ABS:
                // The operand is a byte offset into seccomp_data and the load takes 4 bytes, so a
                // 64-bit argument is seen by the filter one half at a time.
                std::memcpy(&a, reinterpret_cast<const char*>(&call) + i.k, sizeof a);
                break;
            case BPF_JMP | BPF_JEQ | BPF_K:
                at += a == i.k ? i.jt : i.jf;
                break;
            case BPF_JMP | BPF_JGE | BPF_K:
                // Both sides are unsigned, as in the kernel. A call number of -1 therefore counts
                // as 0xffffffff, the highest, and not as below everything.
                at += a >= i.k ? i.jt : i.jf;
                break;
            case BPF_JMP | BPF_JSET | BPF_K:
                // True when at least one of the tested bits is set, not necessarily all: one
                // namespace flag among several is enough for a mask of them to match.
                at += (a & i.k) != 0 ? i.jt : i.jf;
                break;
            case BPF_RET | BPF_K:
                return i.k;
            default:
                // An instruction newly used by the filter must be added to the switch; until then
                // the test fails here instead of returning a verdict that was not computed.
                ADD_FAILURE() << "an instruction this reader does not know: " << i.code;
                return 0;
        }
    }
    ADD_FAILURE() << "the filter ran past its end";
    return 0;
}

// The whole table, with the calls the kernel also refuses to a command (no capability), which no command can
// tell apart from the filter's refusal.
TEST(SandboxCommandFilter, RefusesWhatItListsAndNothingElse) {
    namespace filter = sandbox::seccomp;
    for (auto number : filter::REFUSED)
        EXPECT_EQ(filter_verdict(filter::NATIVE_ARCH, static_cast<std::uint32_t>(number)), filter::REFUSE) << number;
    struct Case {
        const char* name;
        std::uint32_t arch;
        long number;
        std::uint64_t first_argument;
        std::uint32_t verdict;
    };
    // The flags with which a C library starts a thread. None of them makes a namespace, so this
    // set has to pass where CLONE_NEWUSER and its like are refused.
    const std::uint64_t thread = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM |
                                 CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
    // Clone is judged by its first argument, the flags, and so appears with both verdicts. clone3
    // takes its flags through a pointer, which a filter cannot follow, so it gets one answer
    // whatever it is asked for. The number -1 turns into 0xffffffff, with each bit set and above
    // each bound, and still has to be allowed.
    std::vector<Case> cases{
        {"clone making a user namespace", filter::NATIVE_ARCH, SYS_clone, CLONE_NEWUSER | SIGCHLD, filter::REFUSE},
        {"clone making a network namespace", filter::NATIVE_ARCH, SYS_clone, CLONE_NEWNET | SIGCHLD, filter::REFUSE},
        {"clone making a mount namespace", filter::NATIVE_ARCH, SYS_clone, CLONE_NEWNS | SIGCHLD, filter::REFUSE},
        {"fork through clone", filter::NATIVE_ARCH, SYS_clone, SIGCHLD, filter::ALLOW},
        {"a thread through clone", filter::NATIVE_ARCH, SYS_clone, thread, filter::ALLOW},
        {"clone3", filter::NATIVE_ARCH, SYS_clone3, 0, filter::CLONE3_ANSWER},
        {"ptrace, for debuggers", filter::NATIVE_ARCH, SYS_ptrace, 0, filter::ALLOW},
        {"read", filter::NATIVE_ARCH, SYS_read, 0, filter::ALLOW},
        {"no call at all", filter::NATIVE_ARCH, -1, 0, filter::ALLOW},
        {"a call of another architecture's table", AUDIT_ARCH_I386, 20, 0, filter::FOREIGN},
    };
    // Where the architecture has no second range of numbers the constant is 0. The case would then
    // be a plain getpid, which is allowed, so it is left out.
    if (filter::FOREIGN_NUMBERS != 0)
        cases.push_back({"an x32 call", filter::NATIVE_ARCH, filter::FOREIGN_NUMBERS | SYS_getpid, 0, filter::FOREIGN});
    for (const auto& c : cases)
        EXPECT_EQ(filter_verdict(c.arch, static_cast<std::uint32_t>(c.number), c.first_argument), c.verdict) << c.name;
}

TEST_F(SandboxHostTest, ScopesNeverShareASandboxAndADroppedScopeLeavesNone) {
    // readlink prints one line per path, so the outputs of two sandboxes can be compared namespace
    // by namespace. Equal output means the same sandbox, which the later steps use.
    const std::string namespace_and_ipc = "readlink /proc/self/ns/pid /proc/self/ns/ipc /proc/self/ns/user";
    auto a = run_in("session:a", namespace_and_ipc);
    auto b = run_in("session:b", namespace_and_ipc);
    ASSERT_EQ(a.exit_code, 0) << a.err;
    ASSERT_EQ(b.exit_code, 0) << b.err;
    EXPECT_EQ(idle(), 2u);
    std::istringstream a_lines(a.out), b_lines(b.out);
    // Each of the PID, IPC and user namespaces must differ on its own; comparing the whole outputs
    // would already be content with one difference.
    for (std::string a_line, b_line; std::getline(a_lines, a_line) && std::getline(b_lines, b_line);)
        EXPECT_NE(a_line, b_line) << "scopes share " << a_line;
    EXPECT_EQ(run_in("session:a", namespace_and_ipc).out, a.out) << "a scope's own sandbox is kept for it";

    // The idle sandbox of the scope must be gone once this returns: of the two counted before, one
    // is left, and the next command for the scope shows other namespaces.
    run_async(io_, [&]() -> asio::awaitable<void> { co_await sandbox::drop_scope("session:a"); });
    EXPECT_EQ(idle(), 1u);
    EXPECT_NE(run_in("session:a", namespace_and_ipc).out, a.out) << "a dropped scope starts afresh";
    EXPECT_EQ(run_in("session:b", namespace_and_ipc).out, b.out) << "dropping one scope leaves the others";
}

TEST_F(SandboxHostTest, TimeOutTakesTheWholeSandboxDown) {
    // Two processes are running when the 300 ms are over: the shell's sleep in the foreground and
    // the survivor in a session of its own. Ending just the shell or its process group would leave
    // the second one.
    auto outcome = run(survivor() + " sleep 30", 300ms);
    EXPECT_TRUE(outcome.timed_out);
    EXPECT_EQ(idle(), 0u);
    EXPECT_FALSE(marked_process_survives());
    // A time-out does not spoil the scope: with no idle sandbox left, the next command starts a
    // new one.
    EXPECT_EQ(run("echo again").out, "again\n");
}

TEST_F(SandboxHostTest, CancellationTakesTheWholeSandboxDown) {
    run_async(io_, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::cancellation_signal cancel;
        bool finished = false;
        // The slot is bound to the completion handler, and co_spawn passes a signal emitted there
        // on to the command's coroutine. The handler ignores how the command ended, by exception
        // or by outcome; the test asks that it ends at all and what is left behind.
        asio::co_spawn(ex, command(survivor() + " sleep 30"),
                       asio::bind_cancellation_slot(cancel.slot(),
                                                    [&](std::exception_ptr, process::Outcome) { finished = true; }));
        asio::steady_timer timer(ex);
        // Waits before the first look: the test's executor starts a spawned coroutine only on a later turn,
        // and a cancellation that reaches it before its body has begun escapes from io_context::run in this
        // Boost instead of reaching the completion handler.
        for (int i = 0; i < 100; ++i) {
            timer.expires_after(20ms);
            co_await timer.async_wait(asio::use_awaitable);
            if (marked_process_alive()) break;
        }
        // A coroutine started by co_spawn reacts to terminal cancellation by default and would
        // ignore the weaker types.
        cancel.emit(asio::cancellation_type::terminal);
        // The handler writes to `finished`, a local of this coroutine, and the signal is a local
        // too, so the test waits for the command to end before leaving. It gives up after 100
        // waits of 20 ms, two seconds, far less than the 30 s the command would sleep.
        for (int i = 0; i < 100 && !finished; ++i) {
            timer.expires_after(20ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        EXPECT_TRUE(finished);
    });
    EXPECT_FALSE(marked_process_survives());
    EXPECT_EQ(idle(), 0u);
}

TEST_F(SandboxHostTest, OverlappingCommandsGetSandboxesOfTheirOwn) {
    // Each waits for the other: run one after the other, both would time out.
    process::Outcome a, b;
    // The two commands meet through files in the Workspace, the one place both sandboxes have in
    // common: each creates its own file and then polls for the other's.
    run_async(io_, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // The deferred operations start when the group is awaited, and wait_for_all lets both
        // finish. The result holds the order of completion, then an exception pointer and an
        // outcome for each command; the pointers must be null before the outcomes mean anything.
        auto [order, ea, oa, eb, ob] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(ex, command("touch a; until test -e b; do sleep 0.01; done; echo a", 5s),
                               asio::deferred),
                asio::co_spawn(ex, command("touch b; until test -e a; do sleep 0.01; done; echo b", 5s),
                               asio::deferred))
                .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        (void)order;
        EXPECT_FALSE(ea);
        EXPECT_FALSE(eb);
        a = oa;
        b = ob;
    });
    EXPECT_EQ(a.out, "a\n");
    EXPECT_EQ(b.out, "b\n");
    // Both sandboxes are kept once their commands are done, although they have the same policy.
    EXPECT_EQ(idle(), 2u);
}

TEST_F(SandboxHostTest, StartFailuresRaiseTheSystemErrorAndKeepTheSandbox) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string working_directory;
        std::errc expected;
    };
    // The long argument has 300 * 1024 = 307,200 bytes. Linux limits a single argument to 32
    // pages, 131,072 bytes with pages of 4096, so execve fails with E2BIG even though the
    // arguments as a whole might still fit.
    const std::vector<Case> cases{
        {"a missing working directory", {"/bin/true"}, workspace_ / "gone", std::errc::no_such_file_or_directory},
        {"a missing program", {"/no/such/program"}, workspace_.path(), std::errc::no_such_file_or_directory},
        {"an argument over the system's limit",
         {"/bin/echo", std::string(300 * 1024, 'x')},
         workspace_.path(),
         std::errc::argument_list_too_long},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            run_async(io_, [&]() -> asio::awaitable<void> {
                process::Options options;
                options.working_directory = c.working_directory;
                options.environment = process::Environment{};
                co_await sandbox::run(policy(), c.argv, 10s, options);
            });
            // Reached when the start did not throw. An exception of another type than
            // std::system_error passes the handler and fails the test as well.
            ADD_FAILURE() << "no exception";
        } catch (const std::system_error& e) {
            // A code compares equal to an errc by its meaning, so the errno that came back from
            // inside the sandbox matches the portable name.
            EXPECT_EQ(e.code(), c.expected) << e.what();
        }
    }
    EXPECT_EQ(run("echo fine").out, "fine\n");
    EXPECT_EQ(idle(), 1u);
}

TEST_F(SandboxHostTest, AMissingExecutorFailsWithTheLaunchersWords) {
    // Goes into each policy made from here on; the path does not exist, and the error has to name
    // it so that a user can tell what is missing.
    executor_ = workspace_ / "no-such-executor";
    try {
        run("true");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("no-such-executor"), std::string::npos) << e.what();
    }
}

// A start that ends without a word (the executor gone before it was ready) is tried again, at most three times
// in all; one whose launcher said why it failed is not. The executor here is a script in front of the real one
// that ends silently, or with words, for its first starts.
TEST_F(SandboxHostTest, AStartThatEndsWithoutAWordIsTriedAgain) {
    // The copy, the scripts and their counters lie in the Workspace because the policy binds it:
    // the script can then reach them by the same paths from inside the sandbox.
    const fs::path real = workspace_ / "real-executor";
    fs::copy_file(sandbox::executor_path(), real);
    struct Case {
        const char* name;
        int failing_starts;
        const char* failure;  // how each failing start ends
        int starts;           // how many the command took
        const char* error;    // empty: the command ran
        std::vector<platform::Duration> pauses;
    };
    using std::chrono::milliseconds;
    // After the first silent failure comes a pause of 100 ms, after the second one of 1000 ms. A
    // third failure is final and has no pause after it, so three starts go with two pauses. An
    // explained failure ends the matter at the first start.
    const std::vector<Case> cases{
        {"one silent failure", 1, "exit 1", 2, "", {milliseconds(100)}},
        {"two silent failures", 2, "exit 1", 3, "", {milliseconds(100), milliseconds(1000)}},
        {"three silent failures",
         3,
         "exit 1",
         3,
         "the command sandbox cannot start: bubblewrap exited with status 1",
         {milliseconds(100), milliseconds(1000)}},
        {"a failure with words", 1, "echo 'no room' >&2; exit 1", 1, "the command sandbox cannot start: no room", {}},
    };
    // The pauses between starts are the time source's.
    test_support::InstalledStepClock clock;
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Forgets the pauses of the earlier rounds, so that sleeps() below can be compared with
        // this round's alone.
        clock->clear();
        // A script of its own each round: a kept sandbox of an earlier round is another executor's.
        const fs::path counter = workspace_ / ("starts-" + std::to_string(round));
        const fs::path script = workspace_ / ("flaky-executor-" + std::to_string(round++));
        // The script counts its starts in a file, beginning at 0 when there is none. With
        // failing_starts 2 it counts 1 and 2 and ends as the case says; at 3 it runs the real
        // executor. exec replaces the shell, so the executor keeps the process, the descriptors
        // and the arguments meant for it. The paths stand unquoted and so must not contain spaces.
        test_support::write_script(script, "#!/bin/sh\nn=$(cat " + counter.string() +
                                               " 2>/dev/null || echo 0)\nn=$((n + 1))\n"
                                               "echo $n > " +
                                               counter.string() + "\nif [ $n -le " + std::to_string(c.failing_starts) +
                                               " ]; then " + c.failure + "; fi\nexec " + real.string() + " \"$@\"\n");
        executor_ = script;
        std::string error;
        process::Outcome outcome;
        try {
            outcome = run("echo fine");
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        // After an exception the outcome is still the default one, so it is looked at only when
        // the command ran.
        if (error.empty()) {
            EXPECT_EQ(outcome.out, "fine\n");
        }
        EXPECT_EQ(test_support::read_text_file(counter), std::to_string(c.starts) + "\n");
        EXPECT_EQ(clock->sleeps(), c.pauses);
    }
}

// Live processes (zombies wait only for their reaper), seen from the machine, in the PID namespace named
// like "pid:[4026532177]".
int processes_in_namespace(const std::string& ns) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // /proc holds much besides processes; the directories of processes are those whose names
        // are all digits.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        // A process may end between the listing and this call, or its link may be unreadable to
        // this user. Either sets ec and the process is passed over instead of throwing.
        if (fs::read_symlink(entry.path() / "ns/pid", ec).string() != ns || ec) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The line reads `12 (name) S ...`, and the name may itself hold spaces and parentheses.
        // The last `)` is thus the one that closes it, with the state letter two characters on. If
        // the process has ended meanwhile, the line is empty and nothing is counted.
        auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z') ++count;
    }
    return count;
}

TEST(SandboxHostLifetime, DestroyingTheLoopEndsItsKeptSandboxes) {
    test_support::TempDir workspace;
    std::string ns;
    {
        // The loop has a block of its own so that its destruction happens in the middle of the
        // test, while ns and the Workspace live on for the checks after it.
        asio::io_context io;
        run_async(io, [&]() -> asio::awaitable<void> {
            sandbox::Policy policy;
            policy.binds.push_back({workspace.path(), true});
            process::Options options;
            options.working_directory = workspace.path();
            options.environment = process::Environment{{"PATH", "/usr/bin:/bin"}};
            std::vector<std::string> argv{"/bin/sh", "-c", "readlink /proc/self/ns/pid"};
            auto outcome = co_await sandbox::run(policy, argv, 10s, options);
            ns = outcome.out.substr(0, outcome.out.find('\n'));
            // An expectation, not an assertion: the ASSERT macros leave with a plain return, which
            // a coroutine may not contain.
            EXPECT_EQ(co_await sandbox::idle_hosts(), 1u);
        });
        ASSERT_TRUE(ns.starts_with("pid:[")) << ns;
        EXPECT_GE(processes_in_namespace(ns), 1) << "the kept sandbox waits for the next command";
    }
    // The processes need a moment to disappear after they are killed, so the count is repeated for
    // up to 100 * 20 ms, two seconds.
    int left = processes_in_namespace(ns);
    for (int i = 0; i < 100 && left > 0; ++i) {
        ::usleep(20'000);
        left = processes_in_namespace(ns);
    }
    EXPECT_EQ(left, 0) << "a kept sandbox outlived its loop";
}

TEST(SandboxHostScratch, OnlyAPrivateTmpMayBeEmptied) {
    // Paths are compared as paths: /tmpfoo merely begins with the same letters, while /tmp/ and
    // /tmp/../tmp are /tmp itself. A bind below /tmp is harmless to the rest of it; a bind at
    // /tmp, at /dev/shm or at a directory above them puts the machine's files there. One such bind
    // among others decides for the whole policy.
    const std::vector<std::pair<std::vector<std::string>, bool>> cases{
        {{}, true},
        {{"/workspace"}, true},
        {{"/tmp/dev-agent-ws"}, true},
        {{"/tmpfoo"}, true},
        {{"/workspace", "/tmp"}, false},
        {{"/tmp/"}, false},
        {{"/tmp/../tmp"}, false},
        {{"/"}, false},
        {{"/dev"}, false},
        {{"/dev/shm"}, false},
    };
    for (const auto& [paths, expected] : cases) {
        sandbox::Policy policy;
        for (const auto& path : paths) policy.binds.push_back({path, true});
        EXPECT_EQ(sandbox::scratch_is_private(policy), expected) << (paths.empty() ? "no bind" : paths.back());
    }
}

// The executor's own guard, should the agent ever claim a /tmp that is not the sandbox's: a directory
// bound over /tmp, with a file in it, survives a command.
TEST(SandboxExecutor, NeverEmptiesATmpThatHoldsFiles) {
    test_support::TempDir fake_tmp;
    test_support::write_text_file(fake_tmp / "precious.txt", "keep me");
    // Passes OWN_SCRATCH by hand, which claims that /tmp is the sandbox's own. That claim is false
    // here because of the bind added below, and the executor has to notice by itself.
    std::vector<std::string> argv =
        sandbox::wrap(sandbox::Policy{}, {std::string(sandbox::EXECUTOR_INSIDE), std::string(protocol::OWN_SCRATCH)});
    const std::vector<std::string> extra{"--as-pid-1",
                                         "--bind",
                                         fake_tmp.path(),
                                         "/tmp",
                                         "--ro-bind",
                                         sandbox::executor_path(),
                                         std::string(sandbox::EXECUTOR_INSIDE)};
    // Puts the extra options in front of the last three words, which are the two of the command
    // given to wrap and the word before them. Bubblewrap carries out its mounts in the order
    // given, so this /tmp is laid over what wrap set up before. `--as-pid-1` runs the executor as
    // PID 1 of the sandbox.
    argv.insert(argv.end() - 3, extra.begin(), extra.end());
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    asio::io_context io;
    process::Child launcher;
    run_async(io, [&]() -> asio::awaitable<void> {
        process::Options options;
        options.environment = process::Environment{};
        options.pass_fd = pair[1];
        launcher = co_await process::start(argv, options);
    });
    ::close(pair[1]);
    // The executor sends one byte when it can take a request. The test has closed its copy of the
    // other end by now, so if the launcher dies, recv returns 0 instead of waiting for good, and
    // the message shows what the launcher wrote.
    char ready = 0;
    ASSERT_EQ(::recv(pair[0], &ready, 1, 0), 1) << launcher.read_error_output(2000);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    protocol::Request request{"/", {"/bin/sh", "-c", "echo hi"}, {"PATH=/usr/bin:/bin"}};
    const std::string payload = protocol::encode_payload(request);
    std::uint32_t length = static_cast<std::uint32_t>(payload.size());
    // The first message carries the payload's length in 4 bytes together with the descriptors for
    // the command's output and errors, here the same pipe twice. The payload follows as plain
    // bytes, and the executor knows from the length where it ends.
    const protocol::HeaderMessage header(length, pipe_fds[1], pipe_fds[1]);
    ASSERT_EQ(::sendmsg(pair[0], header.get(), 0), static_cast<ssize_t>(sizeof length));
    ASSERT_EQ(::send(pair[0], payload.data(), payload.size(), 0), static_cast<ssize_t>(payload.size()));
    ::close(pipe_fds[1]);
    char reply_bytes[protocol::REPLY_SIZE];
    // A stream socket may deliver the reply in pieces; MSG_WAITALL waits for the full size. A
    // shorter count would mean that the executor closed the socket first.
    ASSERT_EQ(::recv(pair[0], reply_bytes, sizeof reply_bytes, MSG_WAITALL), static_cast<ssize_t>(sizeof reply_bytes));
    auto reply = protocol::decode_reply(std::string_view(reply_bytes, sizeof reply_bytes));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->ended, protocol::Ended::exited);
    EXPECT_EQ(reply->value, 0);
    EXPECT_EQ(reply->reusable, 0) << "a sandbox whose /tmp is not its own serves one command";
    // The reply came after the command had ended, so its output is already in the pipe. Three
    // bytes into a zeroed buffer of 16 leave it terminated for the string made from it.
    char out[16] = {};
    EXPECT_EQ(::read(pipe_fds[0], out, sizeof out), 3);
    EXPECT_EQ(std::string(out), "hi\n");
    ::close(pipe_fds[0]);
    ::close(pair[0]);
    EXPECT_EQ(test_support::read_text_file(fake_tmp / "precious.txt"), "keep me");
}

TEST(SandboxProtocol, RequestsSurviveTheWireAndMalformedOnesAreRefused) {
    // Chosen for what a careless encoding would lose: a space in the directory, quotes and an
    // empty string among the arguments, a variable whose value contains `=` and one with an empty
    // value.
    protocol::Request request{"/work space", {"/bin/sh", "-c", "printf '%s' \"$A\"", ""}, {"A=b=c", "EMPTY="}};
    auto decoded = protocol::decode_payload(protocol::encode_payload(request));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->working_directory, request.working_directory);
    EXPECT_EQ(decoded->argv, request.argv);
    EXPECT_EQ(decoded->environment, request.environment);

    // A payload is a row of fields, each ended by NUL: the directory, the number of arguments, the
    // arguments, the number of variables, the variables. The shortest valid neighbour of these
    // cases is "/", "1", "/bin/sh", "0", 14 bytes in all. Lengths are given because the literals
    // contain NUL, and the literals are split because `\0` followed by a digit would be read as
    // one longer octal escape.
    const std::vector<std::pair<const char*, std::string>> malformed{
        {"empty", ""},
        {"no terminator", std::string("/\0"
                                      "1\0"
                                      "/bin/sh",
                                      9)},
        {"no argument", std::string("/\0"
                                    "0\0"
                                    "0\0",
                                    6)},
        {"a count that is not a number", std::string("/\0"
                                                     "x\0"
                                                     "/bin/sh\0"
                                                     "0\0",
                                                     14)},
        {"more arguments than fields", std::string("/\0"
                                                   "5\0"
                                                   "/bin/sh\0"
                                                   "0\0",
                                                   14)},
        {"a field left over", std::string("/\0"
                                          "1\0"
                                          "/bin/sh\0"
                                          "0\0"
                                          "extra\0",
                                          20)},
    };
    for (const auto& [name, payload] : malformed) EXPECT_FALSE(protocol::decode_payload(payload)) << name;
    EXPECT_FALSE(protocol::decode_reply("short"));
}

TEST_F(SandboxHostTest, SandboxesAreKeptPerNetworkAndBounds) {
    // Returns the PID namespace a command finds under the given policy, which serves as the
    // sandbox's identity: the same text means the same sandbox.
    auto pid_namespace = [this](sandbox::Policy p) {
        process::Outcome outcome;
        run_async(io_, [&]() -> asio::awaitable<void> {
            process::Options options;
            options.working_directory = workspace_.path();
            options.environment = process::Environment{{"PATH", "/usr/bin:/bin"}};
            std::vector<std::string> argv{"/bin/sh", "-c", "readlink /proc/self/ns/pid"};
            outcome = co_await sandbox::run(std::move(p), std::move(argv), 10s, std::move(options));
        });
        return outcome.out;
    };
    sandbox::Policy bounded = policy();
    bounded.limits = {.max_processes = 100, .max_memory_mb = 1024, .max_file_mb = 10};
    sandbox::Policy offline = policy();
    offline.network = sandbox::Network::none;
    const std::string first = pid_namespace(policy());
    EXPECT_NE(pid_namespace(bounded), first);
    EXPECT_NE(pid_namespace(offline), first);
    // One for each of the three policies. Bounds and network are fixed when a sandbox starts, so
    // one made for other values cannot serve; asking again with the first policy adds none.
    EXPECT_EQ(idle(), 3u);
    EXPECT_EQ(pid_namespace(policy()), first) << "the first policy's sandbox is kept for it";
    EXPECT_EQ(idle(), 3u);
}

// Live processes of `program` whose parent is this test process.
int live_children_named(const std::string& program) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat_file(entry.path() / "stat");
        std::string stat;
        // Entries without a stat line of their own, and processes that have just ended, fail here
        // and are skipped.
        if (!std::getline(stat_file, stat)) continue;
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
        const std::string name = stat.substr(open + 1, close - open - 1);
        char state = stat[close + 2];
        int parent = std::atoi(stat.c_str() + close + 4);
        if (name == program && parent == ::getpid() && state != 'Z') ++count;
    }
    return count;
}

TEST(SandboxHostLifetime, TheNetworkStackLivesAndDiesWithItsSandbox) {
    if (auto missing = sandbox::isolated_network_unavailable())
        GTEST_SKIP() << "no isolated network here: " << *missing;
    test_support::TempDir workspace;
    // Network stacks that are already children of this process are taken as the base, so the test
    // counts just the one it adds.
    const int before = live_children_named("slirp4netns");
    {
        asio::io_context io;
        run_async(io, [&]() -> asio::awaitable<void> {
            sandbox::Policy policy;
            policy.binds.push_back({workspace.path(), true});
            policy.network = sandbox::Network::isolated;
            process::Options options;
            options.working_directory = workspace.path();
            options.environment = process::Environment{{"PATH", "/usr/bin:/bin"}};
            // Prints the interface's name if it is there when the command runs, so the network
            // must be attached before the command starts, not some time after.
            std::vector<std::string> argv{"/bin/sh", "-c", "grep -o 'tap0' /proc/net/dev"};
            auto outcome = co_await sandbox::run(policy, argv, 10s, options);
            EXPECT_EQ(outcome.out, "tap0\n") << outcome.err;
        });
        EXPECT_EQ(live_children_named("slirp4netns"), before + 1) << "one stack for the kept sandbox";
    }
    int left = live_children_named("slirp4netns");
    for (int i = 0; i < 100 && left > before; ++i) {
        ::usleep(20'000);
        left = live_children_named("slirp4netns");
    }
    EXPECT_EQ(left, before) << "a network stack outlived its sandbox";
}

TEST(SandboxLimits, BoundsSurviveTheExecutorsArgumentsAndMalformedOnesAreRefused) {
    const sandbox::Limits limits{.max_processes = 4096, .max_memory_mb = 8192, .max_file_mb = 1};
    sandbox::Limits decoded;
    // Each argument sets its own bound in `decoded` and leaves the others, so the three together
    // rebuild the limits.
    for (const auto& argument : sandbox::limits::executor_arguments(limits))
        EXPECT_TRUE(sandbox::limits::parse_argument(argument, decoded)) << argument;
    EXPECT_EQ(decoded.max_processes, limits.max_processes);
    EXPECT_EQ(decoded.max_memory_mb, limits.max_memory_mb);
    EXPECT_EQ(decoded.max_file_mb, limits.max_file_mb);
    EXPECT_TRUE(sandbox::limits::executor_arguments(sandbox::Limits{}).empty()) << "unset bounds are not passed";
    // Missing, zero, trailing, negative and overflowing values are each refused, and so are
    // options that are no bound, including the executor's own flag for its scratch space. Zero
    // cannot be a value because an unset bound is expressed by leaving the argument out.
    for (const char* malformed : {"--max-processes=", "--max-processes=0", "--max-processes=12x", "--max-memory-mb=-1",
                                  "--max-file-mb=99999999999999999999999", "--max-threads=3", "--own-scratch"}) {
        sandbox::Limits untouched;
        EXPECT_FALSE(sandbox::limits::parse_argument(malformed, untouched)) << malformed;
    }
}

TEST(SandboxNetworkInfo, TheSandboxPidIsReadFromWhatBubblewrapWrites) {
    // The number is looked up by its key, with or without a space after the colon. A PID of 0
    // counts as none, and the number of a similar key such as pid-namespace must not be taken for
    // it. Text that is still empty gives no PID either.
    const std::vector<std::pair<std::string, std::optional<int>>> cases{
        {"{\n    \"child-pid\": 1426,\n    \"mnt-namespace\": 4026532175\n}\n", 1426},
        {"{\"child-pid\":7}", 7},
        {"{\n    \"child-pid\": 0\n}\n", std::nullopt},
        {"{\n    \"child-pid\": x\n}\n", std::nullopt},
        {"{\n    \"pid-namespace\": 4026532176\n}\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [info, pid] : cases) EXPECT_EQ(sandbox::sandbox_pid_of(info), pid) << info;
}

TEST(SandboxNetworkEgress, PrivateRangesAndTheMachineAreRefusedUnlessAllowed) {
    // The results are compared as whole vectors, so the order is fixed as well: these refusals
    // first, then the machine's addresses, then what is allowed.
    const std::vector<std::string> base{"refuse=10.0.0.0/8",    "refuse=172.16.0.0/12",  "refuse=192.168.0.0/16",
                                        "refuse=100.64.0.0/10", "refuse=169.254.0.0/16", "refuse=fc00::/7",
                                        "refuse=fe80::/10"};
    // Builds an expected list: the base without the rules in `skipped`, followed by `more`.
    auto with = [&base](std::vector<std::string> more, const std::vector<std::string>& skipped = {}) {
        std::vector<std::string> all;
        for (const auto& word : base)
            if (std::find(skipped.begin(), skipped.end(), word) == skipped.end()) all.push_back(word);
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const std::vector<std::string> machine{"192.0.2.1", "10.1.2.3", "fe80::1", "2001:db8::5", "192.0.2.1"};
    struct Case {
        const char* name;
        std::vector<std::string> allowed;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"nothing allowed: the machine's addresses outside the ranges, once each",
         {},
         with({"refuse=192.0.2.1/32", "refuse=2001:db8::5/128"})},
        {"a range inside a refused one is opened through the gateway",
         {"10.99.1.2/16"},
         with({"refuse=192.0.2.1/32", "refuse=2001:db8::5/128", "allow=10.99.0.0/16"})},
        {"a refused range and the machine's address allowed",
         {"10.0.0.0/8", "192.0.2.1"},
         with({"refuse=2001:db8::5/128", "allow=10.0.0.0/8", "allow=192.0.2.1/32"}, {"refuse=10.0.0.0/8"})},
        {"the whole IPv4 space: no route over the stack's own default",
         {"0.0.0.0/0"},
         with({"refuse=2001:db8::5/128"}, {"refuse=10.0.0.0/8", "refuse=172.16.0.0/12", "refuse=192.168.0.0/16",
                                           "refuse=100.64.0.0/10", "refuse=169.254.0.0/16"})},
        {"an IPv6 range only lifts refusals", {"2001:db8::/32"}, with({"refuse=192.0.2.1/32"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sandbox::egress_rules(c.allowed, machine), c.expected);
    }
    // A prefix beyond the family's width (32 or 128), a missing one, trailing characters, a host
    // name and a missing address. Each follows a valid range, so one bad entry is enough to refuse
    // the list.
    for (const char* malformed : {"10.0.0.0/33", "example.com", "10.0.0.1/", "10.0.0.1/8x", "fc00::/129", "/8"}) {
        SCOPED_TRACE(malformed);
        EXPECT_THROW(sandbox::check_ranges({"10.1.0.0/16", malformed}), std::invalid_argument);
    }
    EXPECT_NO_THROW(sandbox::check_ranges({"10.1.0.0/16", "192.0.2.7", "2001:db8::/32"}));
}

// Where a per-sandbox cgroup is possible; only the decision can be tried on a machine without a delegated
// cgroup v2 subtree.
TEST(SandboxCgroup, OnlyADelegatedCgroupV2WithPidsAndMemoryIsUsed) {
    // In a mountinfo line the fourth field is the directory of the file system that is mounted and
    // the fifth is where. The type follows the lone dash, which tells cgroup2 from the cgroup
    // mounts of version 1.
    const std::string unified =
        "35 24 0:30 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 rw\n";
    const std::string hybrid =
        "40 30 0:35 / /sys/fs/cgroup/unified rw,relatime shared:10 - cgroup2 cgroup2 rw\n"
        "41 30 0:36 / /sys/fs/cgroup/pids rw,relatime shared:11 - cgroup cgroup rw,pids\n";
    const std::string namespaced = "50 40 0:30 /system.slice /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw\n";
    const std::string service = "0::/system.slice/tindlewharf-dev-agent.service\n";
    const std::string all = "cpuset cpu io memory pids\n";
    struct Case {
        const char* name;
        std::string own, mountinfo, controllers;
        bool writable;
        std::optional<std::string> expected;
    };
    // The cgroup's path is taken relative to the mounted root and put below the mount point. With
    // root / the whole path follows /sys/fs/cgroup; with root /system.slice that part is dropped,
    // as the second case shows. The remaining cases each lack one requirement and must yield
    // nothing.
    const std::vector<Case> cases{
        {"a delegated service", service, unified, all, true,
         "/sys/fs/cgroup/system.slice/tindlewharf-dev-agent.service"},
        {"a cgroup namespace rooted below the mount", service, namespaced, all, true,
         "/sys/fs/cgroup/tindlewharf-dev-agent.service"},
        {"not delegated", service, unified, all, false, std::nullopt},
        {"no pids controller", service, unified, "cpu io memory\n", true, std::nullopt},
        {"no memory controller", service, unified, "cpu io pids\n", true, std::nullopt},
        {"the root cgroup", "0::/\n", unified, all, true, std::nullopt},
        {"cgroup v1 only", "4:memory:/x\n1:pids:/x\n", hybrid, all, true, std::nullopt},
        {"hybrid, with the controllers on v1", "4:pids:/user.slice\n0::/user.slice\n", hybrid, "", true, std::nullopt},
        {"no cgroup2 mount", service, "41 30 0:36 / /sys/fs/cgroup/pids rw - cgroup cgroup rw,pids\n", all, true,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> asked;
        // Stands in for reading a file and notes the path, so the decision can be tried without a
        // cgroup tree.
        auto read = [&](const std::string& path) {
            asked.push_back(path);
            return c.controllers;
        };
        auto writable = [&](const std::string&) { return c.writable; };
        EXPECT_EQ(sandbox::delegated_cgroup(c.own, c.mountinfo, read, writable), c.expected);
        // For an accepted cgroup the controllers must be read once, from the cgroup's own
        // directory and not from the mount's root, where more may be listed than was delegated.
        // For a refused one the test leaves open what was read.
        if (c.expected) {
            EXPECT_EQ(asked, std::vector<std::string>{*c.expected + "/cgroup.controllers"});
        }
    }
}

}  // namespace
