/*
 * Runs the agent binary as a child process and drives the io_context from the waiting loops, so
 * handlers on that context keep running while a test waits. start() must succeed before
 * serve_until() or stop() has a process to watch. pid_ and status_ carry the state between calls:
 * a positive pid_ with an empty status_ means the child has not been reaped yet. Two free
 * functions read process details from /proc.
 */
#include "standins/running_agent.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

namespace {
constexpr std::chrono::milliseconds AFTER_EXIT_GRACE{500};
}

std::string RunningAgent::binary() {
    const char* dir = std::getenv("DEV_AGENT_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/dev-agent";
}

bool RunningAgent::built() { return ::access(binary().c_str(), X_OK) == 0; }

RunningAgent::RunningAgent(boost::asio::io_context& io, std::string scratch_prefix)
    : io_(io), directory_(scratch_prefix) {
    std::filesystem::create_directories(home());
}

RunningAgent::~RunningAgent() {
    // A child that was already reaped must not be signalled, since the system may have given its
    // pid to another process.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool RunningAgent::start(std::vector<std::string> env, std::optional<unsigned long> file_size_limit) {
    bool has_path = false;
    for (const auto& e : env) has_path = has_path || e.rfind("PATH=", 0) == 0;
    // The child gets only the variables listed here, not the test's whole environment, so PATH is
    // passed on unless the caller set one.
    if (!has_path) env.push_back(std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    env.push_back("HOME=" + home());
    std::vector<char*> envp;
    // Pointers are taken only after the last string is added, because growing env could move the
    // strings.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, home().c_str());
    std::string err = directory_ / "stderr.log";
    // O_TRUNC empties the log at each start, so log() shows the latest run only.
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // With a non-empty launcher, its first word is the program run and the agent's path becomes
    // its last argument. posix_spawn does not search PATH, so that word must be a path.
    std::vector<std::string> words = launcher;
    words.push_back(binary());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // A status left from an earlier run would make alive() report the new process as ended.
    status_.reset();
    int rc = posix_spawn(&pid_, words[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    if (file_size_limit) {
        // Set before the agent's first poll, so every file it or its commands write is bound by it.
        const struct rlimit limit { *file_size_limit, *file_size_limit };
        // On failure the child is already running; pid_ stays set, so stop() or the destructor can
        // still end it.
        if (::prlimit(pid_, RLIMIT_FSIZE, &limit, nullptr) != 0) return false;
    }
    return true;
}

bool RunningAgent::alive() {
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    // The check that finds the exit also reaps the child, and a wait status can be collected only
    // once, so it is kept for stop().
    status_ = status;
    return false;
}

bool RunningAgent::serve_until(const std::function<bool()>& done, std::chrono::milliseconds cap) {
    auto deadline = std::chrono::steady_clock::now() + cap;
    bool ended = false;
    // done() is tested first, so a condition that already holds succeeds even after the agent has
    // exited.
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now > deadline) return false;
        // An agent that has exited may still have bytes on their way to the stand-ins (its closing handshake is
        // its last act), so they are served for a moment longer before the answer is no.
        if (!ended && !alive()) {
            ended = true;
            // The grace can only shorten the wait: with a 10 s cap, an exit at 1 s moves the
            // deadline to 1.5 s, while one at 9.8 s leaves it at 10 s.
            deadline = std::min(deadline, now + AFTER_EXIT_GRACE);
        }
        // The short limit brings the loop back to its checks even when no handler becomes ready.
        io_.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::optional<RunningAgent::Ended> RunningAgent::stop(int signal, std::chrono::milliseconds cap) {
    // Without a started agent pid_ is -1, and kill(-1, ...) would signal every process the test may signal.
    if (pid_ <= 0) return std::nullopt;
    const auto began = std::chrono::steady_clock::now();
    if (!status_) ::kill(pid_, signal);
    while (alive()) {
        if (std::chrono::steady_clock::now() - began > cap) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            // Recording the status keeps the destructor from signalling this pid again. The empty
            // result tells the caller that the agent outlasted the cap.
            status_ = status;
            return std::nullopt;
        }
        io_.run_one_for(std::chrono::milliseconds(5));
    }
    // The status is the raw waitpid value, to be read with WIFEXITED and its related macros.
    return Ended{std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began),
                 *status_};
}

std::string RunningAgent::log() const {
    std::ifstream in(directory_ / "stderr.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns -1 when the process is gone or the field is absent. From "VmRSS: 1234 kB", stol skips
// the blanks and stops at the unit, giving 1234; a field without a leading number makes it throw.
long status_kib(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    // The kernel lists children per thread, so this finds those created by the process's main
    // thread.
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child; list >> child;) out.push_back(child);
    return out;
}

}  // namespace test_support
