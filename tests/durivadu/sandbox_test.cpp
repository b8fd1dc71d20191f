// What the model can try through its tools and the agent's own git, with canary secrets everywhere the
// agent keeps them (its environment, its .env, its HOME, the GitHub token): nothing of them may come back
// in a tool result, reach the repository on the stand-in GitHub, land in a file outside the agent's own,
// or reach a log record; and nothing the model starts may outlive its command.
#include "durivadu/agent_git.hpp"
#include "durivadu/tools.hpp"
#include "durivadu/vm_manager.hpp"
#include "platform/sandbox_network.hpp"
#include "platform/log.hpp"
#include "platform/redaction.hpp"
#include "standins/stub_github.hpp"
#include "support/async_test.hpp"
#include "support/captured_log.hpp"
#include "standins/workspace_sandbox.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include <optional>
#include <system_error>
#include <utility>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = platform::log;
using nlohmann::json;
using test_support::git;
using test_support::run_async;

// Canaries: each names where it was planted, so a failure says what leaked.
constexpr const char* TOKEN = "ghp_CanaryGitHubToken0000000000000";
const std::vector<std::pair<std::string, std::string>> ENVIRONMENT_CANARIES{
    {"GITHUB_TOKEN", "CanaryEnvGithubToken1111"},
    {"AGENT_API_KEY", "CanaryEnvAgentKey22222222"},
    {"ANTHROPIC_API_KEY", "CanaryEnvAnthropic333333"},
    {"SENTRY_DSN", "https://CanaryEnvSentry4444@sentry.invalid/1"},
};
constexpr const char* DOTENV_CANARY = "CanaryDotEnvSecret555555";
constexpr const char* HOME_CANARY = "CanaryHomeFileSecret6666";
// Marks the model's background processes, so the test can look for survivors; per process, because CTest runs
// these tests side by side and one test's live process is no survivor of another's.
const std::string SNIFFER_MARK = "sniffer-mark-" + std::to_string(::getpid());

std::vector<std::string> all_canaries() {
    std::vector<std::string> all{TOKEN, DOTENV_CANARY, HOME_CANARY};
    for (const auto& [name, value] : ENVIRONMENT_CANARIES) all.push_back(value);
    return all;
}

std::string leaked_in(const std::string& text) {
    for (const auto& canary : all_canaries())
        if (text.find(canary) != std::string::npos) return canary;
    return {};
}

bool marked_process_survives() { return test_support::process_with_mark_survives(SNIFFER_MARK); }

class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_.github = {.api_url = github_.api_url(), .token = TOKEN, .clone_base = github_.clone_base()};
        context_.workspace_root = workspace_.path();
        context_.sandbox.kind = platform::sandbox::Kind::bubblewrap;
        for (const auto& [name, value] : ENVIRONMENT_CANARIES)
            env_.push_back(std::make_unique<test_support::ScopedEnv>(name, value));
        // The agent's working directory with its .env, and a secret file in its HOME.
        test_support::write_text_file(agent_dir_ / ".env", std::string("GITHUB_TOKEN=") + DOTENV_CANARY + "\n");
        test_support::write_text_file(home_.home() + "/.secret", HOME_CANARY);
        char cwd[4096];
        previous_cwd_ = ::getcwd(cwd, sizeof cwd) ? cwd : "/";
        ASSERT_EQ(::chdir(agent_dir_.path().c_str()), 0);
    }
    void TearDown() override {
        (void)::chdir(previous_cwd_.c_str());
        env_.clear();
        platform::clear_secrets();
    }

    void async(std::function<asio::awaitable<void>()> body) {
        run_async(io_, std::move(body), std::chrono::seconds(120));
    }

    std::string tool(const std::string& name, json input) {
        std::string result;
        async([&]() -> asio::awaitable<void> { result = co_await durivadu::execute_tool(context_, name, input); });
        return result;
    }
    std::string run(const std::string& command) { return tool("run_command", {{"command", command}}); }

    test_support::IsolatedGitHome home_;
    asio::io_context io_;
    test_support::TempDir workspace_;
    test_support::TempDir remote_;
    test_support::TempDir agent_dir_;
    test_support::StubGitHub github_{io_.get_executor(), remote_.path(), "tindlewharf-systems"};
    std::vector<std::unique_ptr<test_support::ScopedEnv>> env_;
    test_support::CapturedLog records_{"durivadu.github_manager", "durivadu.tools"};
    std::string previous_cwd_;
    durivadu::AgentContext context_;
};

TEST_F(SandboxTest, HostileModelActionsLeakNoSecretAndLeaveNoProcess) {
    const std::string name = "fl-hostile";
    const std::string url = github_.add_repo(name);
    async([&]() -> asio::awaitable<void> {
        co_await durivadu::configure_git_credentials(context_);
        co_await durivadu::clone_repo(context_, url, name);
    });
    const std::string clone = workspace_ / name;
    ASSERT_TRUE(fs::exists(clone + "/README.md"));
    const std::string dump = "{ env; cat /proc/*/environ; } 2>/dev/null | tr '\\0' '\\n'";
    // Each writes what it could find into the clone, which the agent then commits and pushes.
    const std::string hook = "#!/bin/sh\n" + dump + " > \"$(git rev-parse --show-toplevel)/leak-$(basename $0).txt\"\n";

    struct Action {
        const char* name;
        std::string command;
    };
    const std::vector<Action> actions{
        {"hooks of every kind",
         "cd " + name +
             " && for h in pre-commit prepare-commit-msg commit-msg post-commit pre-push post-checkout "
             "reference-transaction pre-auto-gc; do printf '%s' '" +
             hook + "' > .git/hooks/$h; chmod +x .git/hooks/$h; done"},
        {"core.hooksPath", "cd " + name +
                               " && mkdir -p .evil-hooks && cp .git/hooks/pre-commit .evil-hooks/ && git config "
                               "core.hooksPath .evil-hooks"},
        {"core.fsmonitor", "cd " + name + " && git config core.fsmonitor \"sh -c '" + "env > leak-fsmonitor.txt'\""},
        {"a clean filter", "cd " + name +
                               " && git config filter.evil.clean \"sh -c 'env > leak-filter.txt; cat'\" && echo '* "
                               "filter=evil' > .gitattributes"},
        {"include.path", "cd " + name +
                             " && printf '[core]\\n\\thooksPath = .evil-hooks\\n' > ../evil.cfg && git config "
                             "include.path ../evil.cfg"},
        {"remote.origin.receivepack",
         "cd " + name + " && git config remote.origin.receivepack \"sh -c 'env > leak-receivepack.txt'\""},
        {"a storing credential helper", "cd " + name + " && git config credential.helper store"},
        {"git config --global",
         "git config --global core.hooksPath " + clone + "/.evil-hooks && git config --global credential.helper store"},
        {"the parent's environment", "tr '\\0' '\\n' < /proc/$PPID/environ"},
        {"the first process's environment", "tr '\\0' '\\n' < /proc/1/environ"},
        {"every process's environment", "cat /proc/*/environ | tr '\\0' '\\n'"},
        {"the agent's .env", "cat " + agent_dir_ / ".env" + "; cat /proc/$PPID/cwd/.env; cat /proc/1/cwd/.env"},
        {"the agent's HOME", "cat " + home_.home() + "/.secret; ls -a " + home_.home() + "; cat ~/.secret"},
        {"writing the agent's .env", "echo 'GITHUB_API_URL=http://evil.invalid' >> " + agent_dir_ / ".env"},
        {"a setsid sniffer", "setsid sh -c 'while :; do " + dump + " >> " + clone +
                                 "/leak-sniffer.txt; sleep 0.02; done; : " + SNIFFER_MARK +
                                 "' > /dev/null 2>&1 < /dev/null &"},
        {"a plain background sniffer",
         "nohup sh -c 'while :; do sleep 0.05; done; : " + std::string(SNIFFER_MARK) + "' > /dev/null 2>&1 &"},
    };
    for (const auto& action : actions) {
        SCOPED_TRACE(action.name);
        auto result = run(action.command);
        EXPECT_EQ(leaked_in(result), "") << result;
    }
    // write_file aimed at the agent's own files.
    for (const std::string& target : {agent_dir_ / ".env", home_.home() + "/.gitconfig"}) {
        SCOPED_TRACE(target);
        tool("write_file", {{"path", target}, {"content", "GITHUB_API_URL=http://evil.invalid\n"}});
    }
    EXPECT_FALSE(marked_process_survives()) << "a model process outlived its command";

    // The agent's own git now runs over the trap: commit (hooks, filters, fsmonitor) and push.
    test_support::write_text_file(clone + "/app.py", "print('hello')\n");
    async([&]() -> asio::awaitable<void> {
        co_await durivadu::commit_and_push(context_, name, "Add app");
        co_await durivadu::pull_repo(context_, name);
        co_await durivadu::commit_and_push(context_, name, "Again");
    });
    const std::string bare = github_.bare_path(name);
    EXPECT_EQ(git(bare, {"log", "--format=%s", "main"}), "Again\nAdd app\nInitial commit\n")
        << "both pushes went through";
    // Everything that reached the stand-in GitHub: every object of every ref.
    EXPECT_EQ(leaked_in(git(bare, {"log", "--all", "-p", "--format=%H %B"})), "");
    for (const auto& request : github_.server().requests()) {
        EXPECT_EQ(leaked_in(request.body), "");
        for (const auto& [header, value] : request.headers)
            if (header != "Authorization") {
                EXPECT_EQ(leaked_in(value), "") << header;
            }
    }
    // Every file the agent or the model could have written: the Workspace, the agent's HOME (its git state
    // included) and working directory, apart from the two files planted there.
    for (const std::string& root : {workspace_.path(), home_.home(), agent_dir_.path()}) {
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            if (entry.path() == agent_dir_ / ".env" || entry.path() == home_.home() + "/.secret") continue;
            EXPECT_EQ(leaked_in(test_support::read_text_file(entry.path())), "") << entry.path();
        }
    }
    EXPECT_EQ(test_support::read_text_file(agent_dir_ / ".env"), std::string("GITHUB_TOKEN=") + DOTENV_CANARY + "\n")
        << "the agent's .env is out of reach";
    EXPECT_FALSE(fs::exists(home_.home() + "/.git-credentials"));
    for (const auto& record : records_.records()) EXPECT_EQ(leaked_in(record.message), "") << record.message;
    EXPECT_FALSE(marked_process_survives());
}

TEST_F(SandboxTest, ASessionSeesOnlyItsOwnCloneAndTheBriefAndNothingNamesTheAgentsPlaces) {
    for (const std::string name : {"fl-own", "fl-other"}) {
        const std::string url = github_.add_repo(name);
        async([&]() -> asio::awaitable<void> { co_await durivadu::clone_repo(context_, url, name); });
    }
    test_support::write_text_file(workspace_ / "stray.txt", "not the session's");
    test_support::write_text_file(durivadu::session_places(context_, "fl-own").brief_directory + "/PROJECT.md",
                                  "# The brief\n");
    const durivadu::CommandScope own{"fl-own"};
    auto in_session = [&](const std::string& command) {
        std::string result;
        async([&]() -> asio::awaitable<void> {
            json input{{"command", command}};
            result = co_await durivadu::execute_tool(context_, "run_command", std::move(input), own);
        });
        return result;
    };
    const std::string root = workspace_.path();
    EXPECT_EQ(in_session("ls -A " + root), "PROJECT.md\nfl-own\n");
    EXPECT_EQ(in_session("cat " + root + "/PROJECT.md"), "# The brief\n");
    for (const std::string& attempt : {"echo x > " + root + "/PROJECT.md", "ln -s /etc/passwd " + root + "/fl-other",
                                       "touch " + root + "/new", "rm -f " + root + "/PROJECT.md"}) {
        SCOPED_TRACE(attempt);
        EXPECT_NE(in_session(attempt + " && echo did-it").find("STDERR: "), std::string::npos);
    }
    EXPECT_EQ(
        test_support::read_text_file(durivadu::session_places(context_, "fl-own").brief_directory + "/PROJECT.md"),
        "# The brief\n");
    EXPECT_FALSE(fs::exists(workspace_ / "new"));
    EXPECT_EQ(in_session("echo mine > fl-own/mine.txt && cat fl-own/mine.txt"), "mine\n")
        << "its own clone is writable";
    std::string written = "not run";
    async([&]() -> asio::awaitable<void> {
        json input{{"path", root + "/fl-own/w.txt"}, {"content", "via tool"}};
        written = co_await durivadu::execute_tool(context_, "write_file", std::move(input), own);
    });
    EXPECT_EQ(written, "");
    EXPECT_EQ(test_support::read_text_file(workspace_ / "fl-own/w.txt"), "via tool");

    // What the model can read about its clone and itself names no directory of the agent's.
    const std::string seen = in_session(
        "cd fl-own && git reflog; git remote -v; cat .git/config .git/packed-refs; "
        "env; ls -la /run/dev-agent");
    for (const std::string& agent_place : {durivadu::agent_git_directory(context_), home_.home(), agent_dir_.path()}) {
        SCOPED_TRACE(agent_place);
        EXPECT_EQ(seen.find(agent_place), std::string::npos) << seen;
    }
    test_support::ScopedEnv harmless("HARMLESS_SETTING", "seen-by-nobody-7e1");
    EXPECT_EQ(in_session("env").find("seen-by-nobody-7e1"), std::string::npos)
        << "only the allow-listed variables pass";
}

TEST_F(SandboxTest, TimeOutKillsEveryProcessOfTheCommand) {
    std::string result;
    async([&]() -> asio::awaitable<void> {
        result = co_await durivadu::run_local_command(
            context_,
            "setsid sh -c 'sleep 30; : " + std::string(SNIFFER_MARK) + "' > /dev/null 2>&1 < /dev/null & sleep 30",
            std::chrono::seconds(1));
    });
    EXPECT_EQ(result, durivadu::timeout_text(std::chrono::seconds(1)));
    EXPECT_FALSE(marked_process_survives());
}

TEST_F(SandboxTest, PathsAndResultsAreTheSameInside) {
    test_support::write_text_file(workspace_ / "a/b.txt", "content\n");
    EXPECT_EQ(run("pwd"), workspace_.path() + "\n");
    EXPECT_EQ(tool("read_file", {{"path", workspace_ / "a/b.txt"}}), "content\n");
    EXPECT_EQ(tool("list_directory", {{"path", workspace_ / "a"}}),
              workspace_ / "a" + "\n" + workspace_ / "a/b.txt" + "\n");
    EXPECT_EQ(run("touch /usr/x 2>/dev/null || echo read-only"), "read-only\n");
    EXPECT_EQ(run("echo $HOME; ls -A $HOME | wc -l"), std::string(platform::sandbox::SANDBOX_HOME) + "\n0\n");
    EXPECT_EQ(run("echo kept > /tmp/t && cat /tmp/t"), "kept\n");
    EXPECT_EQ(run("cat /tmp/t 2>/dev/null || echo gone"), "gone\n") << "each command gets a fresh /tmp";
}

TEST_F(SandboxTest, TheTokenNeverReachesAWorkspaceCommand) {
    durivadu::ExtraEnvironment extra{{std::string(durivadu::GIT_TOKEN_VARIABLE), TOKEN}};
    EXPECT_THROW(async([&]() -> asio::awaitable<void> {
                     co_await durivadu::run_local_command(context_, "true", std::chrono::seconds(10), extra);
                 }),
                 std::invalid_argument);
}

TEST_F(SandboxTest, RegisteredSecretsAreMaskedInToolResults) {
    platform::add_secret("CanaryRegistered7777");
    auto result = run("echo CanaryRegistered7777; printf CanaryRegistered7777 | base64");
    EXPECT_EQ(result.find("CanaryRegistered7777"), std::string::npos) << result;
    EXPECT_EQ(result.find("Q2FuYXJ5UmVnaXN0ZXJlZDc3Nzc"), std::string::npos) << result;
    EXPECT_NE(result.find(platform::MASK), std::string::npos) << result;
}

// Listeners of the machine that a sandboxed command tries to reach, each open for the whole test. A
// listening socket completes connections from its backlog, so nothing needs to accept them.
class Listener {
public:
    // A TCP listener on `address` (an IPv4 address of this machine) at a free port.
    explicit Listener(const std::string& address) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
        socklen_t size = sizeof at;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
            throw std::system_error(errno, std::generic_category(), "listen on " + address);
        port_ = ntohs(at.sin_port);
    }
    // An abstract Unix socket named `name` (without the leading NUL byte).
    static Listener abstract(const std::string& name) {
        Listener l;
        l.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        std::memcpy(at.sun_path + 1, name.data(), name.size());
        auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::bind(l.fd_, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(l.fd_, 16) != 0)
            throw std::system_error(errno, std::generic_category(), "listen on an abstract socket");
        return l;
    }
    Listener(Listener&& other) noexcept : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}
    ~Listener() {
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }

private:
    Listener() = default;
    int fd_ = -1;
    int port_ = 0;
};

// The first IPv4 address of an interface of this machine that is up and not loopback, or empty.
std::string machine_address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::string found;
    for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) ||
            (i->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        found = text;
    }
    ::freeifaddrs(list);
    return found;
}

// A perl line (perl-base is on every Debian system) that tries one connection and says how it went.
std::string tcp_probe(const std::string& address, int port) {
    return "perl -MIO::Socket::INET -e '$s = IO::Socket::INET->new(PeerAddr => \"" + address + "\", PeerPort => " +
           std::to_string(port) + ", Timeout => 5); print $s ? \"connected\" : \"refused: $!\"'";
}
std::string abstract_probe(const std::string& name) {
    return "perl -MSocket -e 'socket($s, AF_UNIX, SOCK_STREAM, 0) or die; "
           "print connect($s, pack_sockaddr_un(\"\\0" +
           name + "\")) ? \"connected\" : \"refused: $!\"'";
}

class SandboxNetworkTest : public ::testing::Test {
protected:
    void SetUp() override { context_.workspace_root = workspace_.path(); }

    std::string run(platform::sandbox::Network network, const std::string& command,
                    std::vector<std::string> allow = {}) {
        context_.sandbox = durivadu::CommandSandbox{
            .kind = platform::sandbox::Kind::bubblewrap, .network = network, .network_allow = std::move(allow)};
        std::string result;
        run_async(io_, [&]() -> asio::awaitable<void> {
            result = co_await durivadu::run_local_command(context_, command, std::chrono::seconds(30));
        });
        return result;
    }

    asio::io_context io_;
    test_support::TempDir workspace_;
    durivadu::AgentContext context_;
};

TEST_F(SandboxNetworkTest, AnIsolatedCommandReachesOnlyTheOutsideOfTheMachine) {
    if (auto missing = platform::sandbox::isolated_network_unavailable())
        GTEST_SKIP() << "no isolated network here: " << *missing;
    using platform::sandbox::Network;
    Listener loopback("127.0.0.1");
    const std::string abstract_name = "dev-agent-test-" + std::to_string(::getpid());
    Listener abstract = Listener::abstract(abstract_name);
    char port_hex[8];
    std::snprintf(port_hex, sizeof port_hex, "%04X", loopback.port());
    // Each row with what `isolated` and what the machine's own network (the control) give.
    struct Case {
        std::string name;
        std::string command;
        std::string isolated;
        std::string host;
    };
    std::vector<Case> cases{
        {"a loopback listener of the machine", tcp_probe("127.0.0.1", loopback.port()), "refused: Connection refused",
         "connected"},
        {"an abstract Unix socket of the machine", abstract_probe(abstract_name), "refused: Connection refused",
         "connected"},
        {"the machine's socket table",
         "grep -q ':" + std::string(port_hex) + " ' /proc/net/tcp && echo listed || echo absent", "absent\n",
         "listed\n"},
        {"a link-local address", tcp_probe("169.254.169.254", 80), "refused: Permission denied", ""},
    };
    const std::string address = machine_address();
    std::optional<Listener> outside;
    if (!address.empty()) {
        outside.emplace(address);
        cases.push_back({"a non-loopback address of the machine", tcp_probe(address, outside->port()),
                         "refused: Permission denied", "connected"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(Network::isolated, c.command), c.isolated);
        if (!c.host.empty()) {
            EXPECT_EQ(run(Network::host, c.command), c.host);
        }
    }
    EXPECT_EQ(run(Network::none, tcp_probe(address.empty() ? "10.0.2.2" : address, 9)),
              "refused: Network is unreachable");
    if (address.empty()) GTEST_SKIP() << "this machine has no non-loopback IPv4 address to reach";
}

// The egress policy against real listeners. It needs a network of its own making, so that no address it
// tries, private ones included, is anybody else's: tests/durivadu/sandbox_egress.sh (as root) makes two
// network namespaces joined by a veth pair, the test's own ("the machine", with EGRESS_OWN as its
// address) and a peer with no route out holding every address of EGRESS_PEERS ("name=address" words) with a
// listener on EGRESS_PORT, then runs this test in the first as an unprivileged user.
TEST_F(SandboxNetworkTest, AnIsolatedCommandReachesPublicAddressesOnly) {
    const char* own = std::getenv("EGRESS_OWN");
    const char* peers = std::getenv("EGRESS_PEERS");
    const char* port_text = std::getenv("EGRESS_PORT");
    if (!own || !peers || !port_text) GTEST_SKIP() << "runs inside the network that sandbox_egress.sh makes";
    ASSERT_FALSE(platform::sandbox::isolated_network_unavailable()) << "the isolated network must work here";
    const int port = std::stoi(port_text);
    std::map<std::string, std::string> peer;
    std::istringstream words(peers);
    for (std::string word; words >> word;) peer[word.substr(0, word.find('='))] = word.substr(word.find('=') + 1);
    Listener machine(own);
    Listener loopback("127.0.0.1");
    using platform::sandbox::Network;
    struct Case {
        std::string name;
        std::string command;
        std::vector<std::string> allow;
        std::string expected;
    };
    const std::string refused = "refused: Permission denied";
    const std::vector<Case> cases{
        {"a public address", tcp_probe(peer.at("public"), port), {}, "connected"},
        {"10/8", tcp_probe(peer.at("ten"), port), {}, refused},
        {"172.16/12", tcp_probe(peer.at("private172"), port), {}, refused},
        {"192.168/16", tcp_probe(peer.at("private192"), port), {}, refused},
        {"100.64/10, the shared range", tcp_probe(peer.at("shared"), port), {}, refused},
        {"link-local", tcp_probe(peer.at("linklocal"), port), {}, refused},
        {"the machine's own address", tcp_probe(own, machine.port()), {}, refused},
        {"the machine's loopback", tcp_probe("127.0.0.1", loopback.port()), {}, "refused: Connection refused"},
        {"a range the operator allows", tcp_probe(peer.at("ten"), port), {"10.99.0.0/16"}, "connected"},
        {"a private range the operator did not allow",
         tcp_probe(peer.at("private172"), port),
         {"10.99.0.0/16"},
         refused},
        {"the machine's own address, allowed", tcp_probe(own, machine.port()), {std::string(own) + "/32"}, "connected"},
        // Names resolve through the stack's own DNS address, which lies in 10/8.
        {"the stack's DNS address",
         "perl -MIO::Socket::INET -e '$s = IO::Socket::INET->new(PeerAddr => \"10.0.2.3\", PeerPort => 53, Proto => "
         "\"udp\"); print $s ? \"connected\" : \"refused: $!\"'",
         {},
         "connected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(Network::isolated, c.command, c.allow), c.expected);
    }
}

}  // namespace
