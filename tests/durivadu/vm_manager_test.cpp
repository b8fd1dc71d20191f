/*
 * Tests running shell commands for an agent on the local machine: the text a command yields, its
 * time-out, its environment, the bubblewrap sandbox around it and the bounds on its resources. The
 * fixture gives a test its own scratch directory and context; a helper drives the coroutine under
 * test on the fixture's event loop until it has a result, so test bodies read as plain sequential
 * code. Tests change the context before a run to pick another directory, sandbox or set of limits.
 * A second helper runs a list of commands beside a ticking timer, which shows that the loop is not
 * blocked. Two tests start this same binary again as an unprivileged user when they find
 * themselves running as root.
 */
#include "durivadu/vm_manager.hpp"

#include "platform/log.hpp"
#include "platform/sandbox_network.hpp"
#include "support/async_test.hpp"
#include "support/captured_log.hpp"
#include "standins/workspace_sandbox.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace log = platform::log;
using namespace std::chrono_literals;
using test_support::run_async;

// A scratch Workspace root for each test, with the records of durivadu.vm_manager captured.
class VmManagerTest : public ::testing::Test {
protected:
    // The context points into the scratch directory before the test body starts; a test that needs
    // another root overwrites the field afterwards.
    void SetUp() override { context_.workspace_root = workspace_.path(); }

    // Blocks until the command's coroutine has ended. An exception from the coroutine comes out of
    // this call, which the tests for undecodable output and for a missing root depend on.
    std::string run(std::string command, std::chrono::seconds timeout = 120s) {
        std::string result;
        run_async(io_, [&]() -> asio::awaitable<void> {
            result = co_await durivadu::run_local_command(context_, command, timeout);
        });
        return result;
    }

    asio::io_context io_;
    test_support::TempDir workspace_;
    // Captures by logger name, so a test can compare the complete list of messages, including that
    // there are none.
    test_support::CapturedLog records_{"durivadu.vm_manager"};
    durivadu::AgentContext context_;
};

TEST_F(VmManagerTest, ResultTextFollowsExitStatusAndErrorOutput) {
    struct Case {
        const char* name;
        const char* command;
        std::string expected;
    };
    // The rule behind the table: with status 0 the result is standard output alone. With another
    // status, non-empty error output is appended after a line break and "STDERR: ". So 'out\n' and
    // 'err\n' with status 3 give "out\n", then "\nSTDERR: ", then "err\n", which leaves an empty
    // line in between; with no standard output the text begins with the line break.
    const std::vector<Case> cases{
        {"success gives standard output", "printf 'hello\\n'", "hello\n"},
        {"success drops error output", "printf out; printf err >&2", "out"},
        {"only error output and status 0 gives the empty text", "printf err >&2; exit 0", ""},
        {"silent failure gives the empty text", "exit 3", ""},
        {"failure without error output gives standard output", "printf partial; exit 1", "partial"},
        {"failure appends error output", "printf 'out\\n'; printf 'err\\n' >&2; exit 3", "out\n\nSTDERR: err\n"},
        {"failure with only error output starts with a line break", "printf boom >&2; exit 2", "\nSTDERR: boom"},
        {"the status of a list is its last command's", "false; true", ""},
        {"a pipe into a limiting step succeeds", "ls /no/such/dir | head -5", ""},
        {"a child ended by a signal has failed", "printf x >&2; kill -KILL $$", "\nSTDERR: x"},
        {"UTF-8 passes unchanged", "printf 'gr\\303\\274\\303\\237e \\342\\202\\254'", "gr\u00fc\u00dfe \u20ac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.command), c.expected);
    }
}

// The lower bound shows that the command really got its second, the upper one that the five-second
// sleep was cut short and not waited out.
TEST_F(VmManagerTest, TimeOutGivesTheTimeOutText) {
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run("sleep 5", 1s), "ERROR: Command timed out after 1s");
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 3s);
    // A zero time-out is a valid value that expires at once, not a request for unlimited time.
    EXPECT_EQ(run("echo never", 0s), "ERROR: Command timed out after 0s");
}

TEST_F(VmManagerTest, BackgroundProcessHoldingThePipesEndsInTheTimeOutAndDies) {
    // Without the sandbox: the shell exits at once; its background child keeps both pipes open.
    context_.sandbox.kind = platform::sandbox::Kind::none;
    // The shell writes its own process id to a file so that the test can find its group later. The
    // text "started" does not appear in the result: a time-out replaces whatever output was
    // collected.
    EXPECT_EQ(run("echo $$ > shell.pid; sleep 30 & echo started", 1s), "ERROR: Command timed out after 1s");
    context_.sandbox.kind = platform::sandbox::Kind::bubblewrap;
    // The shell's process id serves as the group id here, which holds only while the command is
    // started as the leader of its own process group. The background sleep inherits that group, so
    // waiting for the group to vanish covers the child as well.
    int pgid = std::stoi(test_support::read_text_file(workspace_ / "shell.pid"));
    EXPECT_TRUE(test_support::wait_until_group_gone(pgid));
}

TEST_F(VmManagerTest, InTheSandboxABackgroundProcessEndsWithItsCommand) {
    // The namespace goes with the shell, and the background child with it: the run ends at once.
    EXPECT_EQ(run("sleep 31.4159 & echo started", 10s), "started\n");
    // Searches the command lines of all processes for the unusual sleep duration, which serves as
    // a tag. The arguments in cmdline are separated by NUL bytes, hence the binary read into a
    // string and not a line-based one. A process that ends during the scan just gives an empty
    // string.
    auto sleeper_alive = [] {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::ifstream in(entry.path() / "cmdline", std::ios::binary);
            std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (cmdline.find("31.4159") != std::string::npos) return true;
        }
        return false;
    };
    bool alive = true;
    // The kernel may need a moment to remove the process after the run has returned, so the check
    // is repeated up to 50 times with 20 ms pauses, about one second in all.
    for (int i = 0; i < 50 && alive; ++i) {
        alive = sleeper_alive();
        if (alive) ::usleep(20'000);
    }
    EXPECT_FALSE(alive);
}

TEST_F(VmManagerTest, OutputThatIsNotUtf8Raises) {
    // The octal escapes spell the bytes: \300\257 is C0 AF, a two-byte form of "/", which needs
    // only one; \355\240\200 is ED A0 80, the surrogate U+D800; \342\202 is the euro sign without
    // its third byte. The last case exits with 1 because error output is part of the result only
    // on failure.
    const std::vector<std::pair<const char*, const char*>> cases{
        {"0xFF on standard output", "printf 'ok\\377'"},
        {"an overlong form", "printf '\\300\\257'"},
        {"a surrogate", "printf '\\355\\240\\200'"},
        {"a cut sequence", "printf '\\342\\202'"},
        {"0xFF on standard error of a failure", "printf '\\377' >&2; exit 1"},
    };
    for (const auto& [name, command] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(run(command), durivadu::OutputDecodingError);
    }
}

TEST_F(VmManagerTest, CommandsRunInTheWorkspaceRoot) {
    test_support::write_text_file(workspace_ / "notes/today.txt", "relative");
    EXPECT_EQ(run("cat notes/today.txt"), "relative");
    // pwd -P prints the path with symbolic links resolved, so the expected path must be made
    // canonical too, or the test would fail where the temporary directory lies behind a link.
    EXPECT_EQ(run("pwd -P"), std::filesystem::canonical(workspace_.path()).string() + "\n");
}

TEST_F(VmManagerTest, MissingWorkspaceRootRaisesTheSystemError) {
    context_.workspace_root = workspace_ / "gone";
    // Written as try and catch because the error code matters as well as the type; without the
    // explicit failure after the call, a run that raised nothing would pass.
    try {
        run("true");
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
}

TEST_F(VmManagerTest, ChildrenDoNotSeeTheAgentsSecrets) {
    // A deque constructs its elements in place and does not move them when it grows, so it can
    // hold scoped objects that are neither copyable nor movable. They stay alive until the test
    // ends, and so cover the run below.
    std::deque<test_support::ScopedEnv> secrets;
    for (auto [name, value] :
         std::vector<std::pair<const char*, const char*>>{{"GITHUB_TOKEN", "ghp_secret_one"},
                                                          {"AGENT_API_KEY", "agent_secret_two"},
                                                          {"SENTRY_DSN", "https://secret_three@sentry.example/1"},
                                                          {"Anthropic_Api_Key", "sk_secret_four"},
                                                          {"database_url", "postgresql://user:secret_five@db/x"},
                                                          {"DEV_AGENT_GIT_TOKEN", "secret_six"},
                                                          {"HARMLESS_SETTING", "visible"}})
        secrets.emplace_back(name, value);
    auto env = run("env");
    // Looks for the values, not the names, so a value that reached the child under another name
    // would be found too.
    for (const char* secret : {"secret_one", "secret_two", "secret_three", "secret_four", "secret_five", "secret_six"})
        EXPECT_EQ(env.find(secret), std::string::npos) << secret;
    EXPECT_EQ(env.find("HARMLESS_SETTING"), std::string::npos) << "only the allow-listed variables pass";
    EXPECT_NE(env.find("PATH="), std::string::npos);
}

TEST_F(VmManagerTest, ExtraEnvironmentReachesOnlyThatCommand) {
    std::string with, without;
    run_async(io_, [&]() -> asio::awaitable<void> {
        durivadu::ExtraEnvironment extra{{"GIT_TERMINAL_PROMPT", "0"}, {"DEV_AGENT_GIT_DIR_HINT", "tok"}};
        with = co_await durivadu::run_local_command(
            context_, "printf '%s|%s' \"$GIT_TERMINAL_PROMPT\" \"$DEV_AGENT_GIT_DIR_HINT\"", 10s, extra);
        // The same command in the same context but without the extra variables: both expand to
        // nothing and only the separator is left, which shows that the first call left nothing
        // behind in the context or in this process.
        without = co_await durivadu::run_local_command(
            context_, "printf '%s|%s' \"$GIT_TERMINAL_PROMPT\" \"$DEV_AGENT_GIT_DIR_HINT\"", 10s);
    });
    EXPECT_EQ(with, "0|tok");
    EXPECT_EQ(without, "|");
    // A secret never goes this way: whatever runs here may run what the model wrote.
    for (const char* secret : {"DEV_AGENT_GIT_TOKEN", "GITHUB_TOKEN", "anthropic_api_key"}) {
        SCOPED_TRACE(secret);
        durivadu::ExtraEnvironment extra{{secret, "tok"}};
        // The name alone decides, in any letter case, and the call raises instead of dropping the
        // variable silently. The await is inside the checked expression, so it does not matter
        // whether the exception leaves the call itself or the awaited coroutine.
        EXPECT_THROW(run_async(io_,
                               [&]() -> asio::awaitable<void> {
                                   co_await durivadu::run_local_command(context_, "true", 10s, extra);
                               }),
                     std::invalid_argument);
    }
}

namespace {

// Results stand in the order of the commands; ticks counts the timer's expiries of 10 ms while
// they ran.
struct TableRun {
    std::vector<std::string> results;
    int ticks = 0;
};

// Runs `commands` one after the other on a loop of its own, with a ticker beside them.
TableRun run_with_ticker(const durivadu::AgentContext& context, const std::vector<std::string>& commands) {
    TableRun run;
    // Outlives the loop: the ticker reads it once more after the commands have ended.
    bool done = false;
    asio::io_context io;
    run_async(
        io,
        [&]() -> asio::awaitable<void> {
            // The ticker shares the executor with the commands, so it advances only when a running
            // command gives the loop back. It is detached: nobody awaits it, and the flag is its
            // only signal to stop.
            asio::co_spawn(
                co_await asio::this_coro::executor,
                [&]() -> asio::awaitable<void> {
                    asio::steady_timer t(co_await asio::this_coro::executor);
                    while (!done) {
                        t.expires_after(10ms);
                        co_await t.async_wait(asio::use_awaitable);
                        ++run.ticks;
                    }
                },
                asio::detached);
            // Each command is awaited before the next one starts, so a result's index matches its
            // command's index.
            for (const auto& command : commands)
                run.results.push_back(co_await durivadu::run_local_command(context, command, 60s));
            // The ticker sees this only after its current wait, so it may count one more tick; the
            // loop then has no work left from it.
            done = true;
        },
        120s);
    return run;
}

}  // namespace

TEST_F(VmManagerTest, TheLoopServesOtherTasksWhileACommandRuns) {
    TableRun run = run_with_ticker(context_, {"sleep 0.3; echo finished"});
    EXPECT_EQ(run.results, (std::vector<std::string>{"finished\n"}));
    // At 10 ms a tick, 0.3 s allows about 30 ticks. Asking for 10 leaves room for a busy machine,
    // while a command that blocked the loop would leave far fewer.
    EXPECT_GE(run.ticks, 10);
}

TEST_F(VmManagerTest, EnsureWorkspaceCreatesParentsAndLogsEachTime) {
    std::string root = workspace_ / "a/b/workspace";
    context_.workspace_root = root;
    durivadu::ensure_workspace(context_);
    // The second call finds the directory already there; it must succeed and log the same message
    // again.
    durivadu::ensure_workspace(context_);
    EXPECT_TRUE(std::filesystem::is_directory(root));
    EXPECT_EQ(records_.messages(log::Level::info),
              (std::vector<std::string>{"Workspace ready at " + root, "Workspace ready at " + root}));
}

TEST_F(VmManagerTest, EnsureWorkspaceRaisesWhenTheDirectoryCannotBeMade) {
    // A regular file stands where a parent directory is needed, so creation fails for root too,
    // which a test based on permissions could not ensure. No record may appear: the ready message
    // is for success only.
    test_support::write_text_file(workspace_ / "file", "in the way");
    context_.workspace_root = workspace_ / "file/workspace";
    EXPECT_THROW(durivadu::ensure_workspace(context_), std::filesystem::filesystem_error);
    EXPECT_TRUE(records_.records().empty());
}

TEST_F(VmManagerTest, FormerDesignOperationsWorkLocally) {
    // The leading dash, space, quote and dollar sign, and the semicolon in the target name, would
    // be taken as an option or as shell syntax if a name reached a command line unquoted.
    test_support::write_text_file(workspace_ / "-source file's $x", "payload");
    std::string ssh;
    bool ready = false;
    run_async(io_, [&]() -> asio::awaitable<void> {
        ssh = co_await durivadu::run_ssh_command(context_, "ignored-vm", "printf err >&2; exit 4", 5s);
        co_await durivadu::upload_file(context_, "vm", "-source file's $x", "uploaded; copy");
        co_await durivadu::download_file(context_, "vm", "uploaded; copy", workspace_ / "downloaded");
        // Source and target are the same path, so there is nothing to copy: the call must succeed
        // even though no such file exists, and must not create one.
        co_await durivadu::upload_file(context_, "vm", "same", "same");
        ready = co_await durivadu::wait_for_vm_ready("vm");
    });
    EXPECT_EQ(ssh, "\nSTDERR: err");
    EXPECT_EQ(test_support::read_text_file(workspace_ / "uploaded; copy"), "payload");
    EXPECT_EQ(test_support::read_text_file(workspace_ / "downloaded"), "payload");
    EXPECT_FALSE(std::filesystem::exists(workspace_ / "same"));
    EXPECT_TRUE(ready);
    // Only the readiness check logs at info level; the command and the three copies before it add
    // no record there.
    EXPECT_EQ(records_.messages(log::Level::info),
              (std::vector<std::string>{"Local machine ready (no VM provisioning needed)"}));
}

TEST(VmManagerEnvironment, SecretVariablesAreRecognisedInAnyLetterCase) {
    for (const char* name : {"GITHUB_TOKEN", "github_token", "AGENT_API_KEY", "SENTRY_DSN", "sentry_dsn",
                             "ANTHROPIC_API_KEY", "Freelancer_Api_Token", "RESEND_API_KEY", "DEV_AGENT_GIT_TOKEN"})
        EXPECT_TRUE(durivadu::is_secret_variable(name)) << name;
    // Names such as GITHUB_API_URL share words with the secret ones, so matching on "API" or
    // "GITHUB" alone would be too broad.
    for (const char* name : {"PATH", "HOME", "PROJECTS_API_URL", "GITHUB_API_URL", "GIT_TERMINAL_PROMPT"})
        EXPECT_FALSE(durivadu::is_secret_variable(name)) << name;
}

TEST(VmManagerOutput, DroppedBytesAreMarkedBetweenWholeCharacters) {
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    struct Case {
        const char* name;
        std::string text;
        std::size_t head;
        std::size_t dropped;
        std::string expected;
    };
    // The text is the kept head and tail joined, and the second value is the length of the head.
    // Pieces of a character split by the cut go away on both sides and join the count. With two
    // euro signs and a head of 3, the head loses one byte and the tail two, so 100 becomes 103.
    // With a head of 4 the split is two and one, again 103. With a head of 2 the cut falls between
    // characters and the count stays 1.
    const std::vector<Case> cases{
        {"ascii", "abcdef", 3, 10, "abc\n[... 10 bytes of output dropped ...]\ndef"},
        {"cut inside a character", "ab" + euro + euro + "cd", 3, 100,
         "ab\n[... 103 bytes of output dropped ...]\n" + euro + "cd"},
        {"cut inside a character at the tail", "ab" + euro + "cd", 4, 100,
         "ab\n[... 103 bytes of output dropped ...]\ncd"},
        {"cut right before a character", "ab" + euro + "cd", 2, 1,
         "ab\n[... 1 bytes of output dropped ...]\n" + euro + "cd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(durivadu::with_dropped_marker(c.text, c.head, c.dropped), c.expected);
    }
}

TEST_F(VmManagerTest, EndlessOutputIsCutAndSaysSo) {
    // The pipeline takes the status of head, which is 0, so no error text is added. The extra 100
    // bytes in the size check leave room for the marker. The output is plain ASCII, so no
    // character is split and the dropped count is exactly the total minus the limit.
    auto result = run("yes | head -c 5000000");
    EXPECT_LT(result.size(), platform::process::MAX_STREAM_BYTES + 100);
    EXPECT_NE(result.find("[... " + std::to_string(5000000 - platform::process::MAX_STREAM_BYTES) +
                          " bytes of output dropped ...]"),
              std::string::npos);
    EXPECT_TRUE(result.starts_with("y\ny\n"));
    EXPECT_TRUE(result.ends_with("y\ny\n"));
}

TEST(VmManagerSandbox, SettingNamesAreCheckedAndTheCheckPassesHere) {
    EXPECT_EQ(platform::sandbox::parse_kind("bubblewrap"), platform::sandbox::Kind::bubblewrap);
    EXPECT_EQ(platform::sandbox::parse_kind("NONE"), platform::sandbox::Kind::none);
    EXPECT_THROW(platform::sandbox::parse_kind("firejail"), std::invalid_argument);
    EXPECT_NO_THROW(durivadu::prepare_command_sandbox({.kind = platform::sandbox::Kind::bubblewrap}));
    // Captures at the lowest level, so the size check below also shows that the warning is the
    // only record of any level.
    test_support::CapturedLog log("durivadu.vm_manager", platform::log::Level::notset);
    durivadu::prepare_command_sandbox({.kind = platform::sandbox::Kind::none});
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].level, platform::log::Level::warning);
}

TEST(VmManagerSandbox, CloneDirectoriesStayBelowTheWorkspace) {
    const durivadu::AgentContext context;
    for (const char* name : {"", ".", "..", "../x", "a/b"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(durivadu::clone_directory(context, name), std::invalid_argument);
    }
    // The explicit length keeps the NUL byte in the name; built from the literal alone, the string
    // would end at "a" and be an acceptable name.
    EXPECT_THROW(durivadu::clone_directory(context, std::string("a\0b", 3)), std::invalid_argument);
    EXPECT_EQ(durivadu::clone_directory(context, "fl-1"), std::string(durivadu::WORKSPACE) + "/fl-1");
}

}  // namespace

namespace {

// Commands in a sandbox with small bounds, so that meeting each is quick.
class VmManagerLimitsTest : public VmManagerTest {
protected:
    void SetUp() override {
        VmManagerTest::SetUp();
        // Replaces the sandbox settings as a whole, after the base class has set the scratch root.
        context_.sandbox =
            durivadu::CommandSandbox{.kind = platform::sandbox::Kind::bubblewrap,
                                     .network = platform::sandbox::Network::host,
                                     .limits = {.max_processes = 64, .max_memory_mb = 256, .max_file_mb = 8}};
    }
};

}  // namespace

TEST_F(VmManagerLimitsTest, ACommandPastABoundIsStoppedAndNamedWhileTheLoopGoesOn) {
    struct Case {
        const char* name;
        std::string command;
        std::string expected;  // the end of the result text
    };
    // Only the end of each result is compared, since the shell's own error output comes first and
    // varies. The sizes lie well to one side of the bounds: 512 MB asked of 256, 20,000,000 bytes
    // written against 8 MB, and 1,000,000 bytes in the case that must pass. Status 153 is 128 plus
    // SIGXFSZ, which is 25.
    const std::vector<Case> cases{
        {"ten thousand processes", "i=0; while [ $i -lt 10000 ]; do sleep 30 & i=$((i+1)); done; wait",
         "\nlimit reached: processes (command_max_processes = 64); exit status 2"},
        {"an allocation beyond the cap", "perl -e '$x = \"x\" x (512 * 1024 * 1024); print length $x'",
         "\nlimit reached: memory (command_max_memory_mb = 256); exit status 12"},
        {"a file beyond the cap", "head -c 20000000 /dev/zero > big",
         "\nlimit reached: file size (command_max_file_mb = 8); exit status 153"},
        {"within every bound", "sleep 0.2 & sleep 0.2 & wait; head -c 1000000 /dev/zero > small; echo ok", "ok\n"},
    };
    // The kernel never counts the machine's root user against RLIMIT_NPROC, whatever user namespace its
    // processes are in, and the service never runs as root: as root, this test runs again as `nobody`.
    if (::geteuid() == 0) {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        platform::process::Outcome again;
        // Drops user, group and supplementary groups, then starts this binary with a filter for
        // the current test alone. The new process no longer has user id 0, so it skips this branch
        // and cannot start itself again.
        std::vector<std::string> argv{"/usr/bin/setpriv",
                                      "--reuid=65534",
                                      "--regid=65534",
                                      "--clear-groups",
                                      "--",
                                      std::filesystem::read_symlink("/proc/self/exe").string(),
                                      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
        // The process gets 150 s and the loop around it 160 s, so a hanging child ends as an
        // outcome whose output can be shown, before the outer time-out strikes.
        run_async(
            io_, [&]() -> asio::awaitable<void> { again = co_await platform::process::run(argv, 150s); }, 160s);
        EXPECT_TRUE(again.success()) << again.out << again.err;
        // A zero exit status is not enough: GoogleTest also exits with 0 when the test was skipped
        // or the filter matched nothing. The summary line proves that one test ran and passed.
        EXPECT_NE(again.out.find("[  PASSED  ] 1 test."), std::string::npos) << again.out;
        return;
    }
    std::vector<std::string> commands;
    for (const auto& c : cases) commands.push_back(c.command);
    const TableRun run = run_with_ticker(context_, commands);
    // Stops the test here, because the loop below uses the index of a case to read the results.
    ASSERT_EQ(run.results.size(), cases.size()) << "the commands did not all run";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(run.results[i].ends_with(cases[i].expected)) << run.results[i].substr(0, 2000);
    }
    // The loop compared only the ending; this demands the whole text, so that a command within its
    // bounds has nothing added in front either.
    EXPECT_EQ(run.results.back(), "ok\n");
    // The ticker kept running beside the commands.
    EXPECT_GE(run.ticks, 10);
}

TEST(VmManagerLimits, OnlyAFailureAtASetBoundIsNamed) {
    const platform::sandbox::Limits all{.max_processes = 10, .max_memory_mb = 20, .max_file_mb = 30};
    // Builds an outcome by hand, so the classification is tested without processes or a sandbox.
    // Standard output stays empty, as the decision rests on the status, the signal, the error text
    // and the time-out flag.
    auto outcome = [](int exit_code, int signal, std::string err, bool timed_out = false) {
        platform::process::Outcome o;
        o.exit_code = exit_code;
        o.signal = signal;
        o.err = std::move(err);
        o.timed_out = timed_out;
        return o;
    };
    struct Case {
        const char* name;
        platform::process::Outcome outcome;
        platform::sandbox::Limits limits;
        std::string expected;
    };
    // SIGXFSZ counts whether the process itself was ended by it or a shell reported it as status
    // 153. For the other bounds the error text or a SIGKILL decides. The last four cases give the
    // empty text: the matching bound is not set, the command timed out, it succeeded despite the
    // wording, or its message points to no bound.
    const std::vector<Case> cases{
        {"a writer ended by SIGXFSZ", outcome(128 + SIGXFSZ, SIGXFSZ, ""), all,
         "limit reached: file size (command_max_file_mb = 30); exit status 153"},
        {"a shell whose child met SIGXFSZ", outcome(128 + SIGXFSZ, 0, ""), all,
         "limit reached: file size (command_max_file_mb = 30); exit status 153"},
        {"a shell that cannot fork", outcome(2, 0, "sh: 1: Cannot fork\n"), all,
         "limit reached: processes (command_max_processes = 10); exit status 2"},
        {"a fork refused with EAGAIN", outcome(1, 0, "bash: fork: Resource temporarily unavailable\n"), all,
         "limit reached: processes (command_max_processes = 10); exit status 1"},
        {"an allocation refused", outcome(1, 0, "Traceback ...\nMemoryError\n"), all,
         "limit reached: memory (command_max_memory_mb = 20); exit status 1"},
        {"a kill that no time-out sent", outcome(137, SIGKILL, ""), all,
         "limit reached: memory (command_max_memory_mb = 20); exit status 137"},
        {"the same failure with its bound unset",
         outcome(2, 0, "sh: 1: Cannot fork\n"),
         {.max_memory_mb = 20, .max_file_mb = 30},
         ""},
        {"a time-out", outcome(0, 0, "", true), all, ""},
        {"a success that mentions memory", outcome(0, 0, "out of memory\n"), all, ""},
        {"an ordinary failure", outcome(1, 0, "grep: x: No such file or directory\n"), all, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(durivadu::limit_reached_text(c.outcome, c.limits), c.expected);
    }
}

TEST(VmManagerSandbox, StartUpProvesTheChosenNetworkAndSaysHowCommandsAreBounded) {
    // The function returns a reason when the network cannot be made and nothing when it can, so a
    // value here means that this machine cannot run the test.
    if (auto missing = platform::sandbox::isolated_network_unavailable())
        GTEST_SKIP() << "no isolated network here: " << *missing;
    test_support::CapturedLog log("durivadu.vm_manager", platform::log::Level::info);
    // A memory bound of 0 means none, and the message must say so as "address space unbounded"
    // instead of printing a zero; the other two bounds appear with their numbers.
    EXPECT_NO_THROW(durivadu::prepare_command_sandbox(
        durivadu::CommandSandbox{.kind = platform::sandbox::Kind::bubblewrap,
                                 .network = platform::sandbox::Network::isolated,
                                 .limits = {.max_processes = 4096, .max_memory_mb = 0, .max_file_mb = 4096}}));
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].level, platform::log::Level::info);
    EXPECT_EQ(log.records()[0].message,
              "Command sandbox: network isolated; bounds per command: 4096 processes, address space unbounded, "
              "4096 MB per file (resource limits alone: no delegated cgroup v2 subtree); oom_score_adj 1000");
}

TEST(VmManagerSandbox, StartUpRefusesAnIsolatedNetworkThatCannotBeMadeAndSaysHowToFixIt) {
    // Keeps the reason, because the refusal tested below must repeat it word for word. Unlike the
    // test before, this one needs a machine or user for which the network cannot be made.
    auto missing = platform::sandbox::isolated_network_unavailable();
    if (!missing && ::geteuid() == 0) {
        // Root may open any device; the service's user may not, where /dev/net/tun is not Debian's 0666.
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        platform::process::Outcome again;
        std::vector<std::string> argv{"/usr/bin/setpriv",
                                      "--reuid=65534",
                                      "--regid=65534",
                                      "--clear-groups",
                                      "--",
                                      std::filesystem::read_symlink("/proc/self/exe").string(),
                                      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
        asio::io_context io;
        run_async(
            io, [&]() -> asio::awaitable<void> { again = co_await platform::process::run(argv, 60s); }, 70s);
        EXPECT_TRUE(again.success()) << again.out << again.err;
        // The child may skip for the same reason as its parent would, and still exits with 0. That
        // is passed on as a skip here, so that it is not mistaken for a pass or for a failure.
        if (again.out.find("[  SKIPPED ] 1 test") != std::string::npos)
            GTEST_SKIP() << "nobody can make the network here too";
        EXPECT_NE(again.out.find("[  PASSED  ] 1 test."), std::string::npos) << again.out;
        return;
    }
    if (!missing) GTEST_SKIP() << "this machine can make an isolated network for this user";
    // Stays empty if nothing is raised, and then the search for "slirp4netns" fails, so a missing
    // exception is noticed without a separate check.
    std::string message;
    try {
        durivadu::prepare_command_sandbox(durivadu::CommandSandbox{.kind = platform::sandbox::Kind::bubblewrap,
                                                                   .network = platform::sandbox::Network::isolated});
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    EXPECT_NE(message.find(*missing), std::string::npos) << message;
    EXPECT_NE(message.find("slirp4netns"), std::string::npos) << message;
    EXPECT_NE(message.find("set COMMAND_NETWORK=none"), std::string::npos) << message;
    // The advice may offer running without a network, but must not suggest the host's network as a
    // way out.
    EXPECT_EQ(message.find("COMMAND_NETWORK=host"), std::string::npos) << message;
}
