#include "platform/process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform::process {

namespace {

using asio::posix::stream_descriptor;

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Children that were killed but not yet reaped. A killed child is normally reaped by a detached task
// awaiting its pidfd; when that task cannot run (the loop was torn down first), the next spawn sweeps it.
// A pid stays reserved (as a zombie) until it is reaped here, so waitpid on a listed pid never reaps a
// stranger.
std::mutex unreaped_mutex;
std::set<pid_t> unreaped;

void reap_if_pending(pid_t pid) {
    std::lock_guard lock(unreaped_mutex);
    auto it = unreaped.find(pid);
    if (it == unreaped.end()) return;
    if (::waitpid(pid, nullptr, WNOHANG) != 0) unreaped.erase(it);
}

void sweep_unreaped() {
    std::lock_guard lock(unreaped_mutex);
    for (auto it = unreaped.begin(); it != unreaped.end();) {
        if (::waitpid(*it, nullptr, WNOHANG) != 0)
            it = unreaped.erase(it);
        else
            ++it;
    }
}

// Kills the child's whole process group and leaves it for later reaping.
void abandon(pid_t pid) {
    ::kill(-pid, SIGKILL);
    std::lock_guard lock(unreaped_mutex);
    if (::waitpid(pid, nullptr, WNOHANG) == 0) unreaped.insert(pid);
}

asio::awaitable<void> reap_when_exited(stream_descriptor exit_fd, pid_t pid) {
    co_await exit_fd.async_wait(stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    reap_if_pending(pid);
}

// Until released, ending the run (an exception, cancellation, a destroyed frame) kills the process group.
class ChildGuard {
public:
    explicit ChildGuard(pid_t pid) : pid_(pid) {}
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    ~ChildGuard() {
        if (pid_ > 0) abandon(pid_);
    }
    void release() { pid_ = 0; }

private:
    pid_t pid_;
};

struct Spawned {
    pid_t pid = 0;
    UniqueFd out;
    UniqueFd err;
    UniqueFd exit;  // pidfd, readable once the child has exited
};

bool holds_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

Spawned spawn(const std::vector<std::string>& argv, const Options& options) {
    if (argv.empty()) throw std::invalid_argument("empty argument vector");
    for (const auto& arg : argv)
        if (holds_nul(arg)) throw std::invalid_argument("an argument holds a NUL byte");
    if (holds_nul(options.working_directory)) throw std::invalid_argument("the working directory holds a NUL byte");

    std::vector<std::string> env_entries;
    std::vector<char*> envp;
    if (options.environment) {
        env_entries.reserve(options.environment->size());
        for (const auto& [name, value] : *options.environment) {
            if (holds_nul(name) || holds_nul(value) || name.find('=') != std::string::npos)
                throw std::invalid_argument("malformed environment entry");
            env_entries.push_back(name + "=" + value);
        }
        envp.reserve(env_entries.size() + 1);
        for (auto& e : env_entries) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
    UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
    UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    struct Cleanup {
        posix_spawn_file_actions_t* a;
        posix_spawnattr_t* b;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(a);
            posix_spawnattr_destroy(b);
        }
    } cleanup{&actions, &attr};

    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
    if (!options.working_directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t all_signals;
    sigfillset(&all_signals);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &empty_mask);
    posix_spawnattr_setsigdefault(&attr, &all_signals);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), options.environment ? envp.data() : environ);
    if (rc != 0) {
        std::string what = "cannot start " + argv[0];
        if (!options.working_directory.empty()) what += " in " + options.working_directory;
        throw_errno(rc, what);
    }

    Spawned child;
    child.pid = pid;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        int error = errno;
        // Without a pidfd the exit cannot be awaited; the child was just started, so ending it is quick.
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throw_errno(error, "pidfd_open");
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    child.exit = UniqueFd(pidfd);
    child.out = std::move(out_read);
    child.err = std::move(err_read);
    return child;
}

asio::awaitable<void> read_to_end(stream_descriptor& stream, std::string& into) {
    constexpr std::size_t CHUNK = 64 * 1024;
    for (;;) {
        std::size_t used = into.size();
        into.resize(used + CHUNK);
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(into.data() + used, CHUNK),
                                                       asio::as_tuple(asio::use_awaitable));
        into.resize(used + n);
        if (ec == asio::error::eof) co_return;
        if (ec) throw std::system_error(ec);
    }
}

// Both streams to their end and the child's exit, all at once: reading one stream after the other would
// deadlock a child that fills the other pipe.
asio::awaitable<void> collect(stream_descriptor& out, stream_descriptor& err, stream_descriptor& exit_fd,
                              Outcome& outcome) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, out_error, err_error, exit_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, read_to_end(out, outcome.out), asio::deferred),
            asio::co_spawn(ex, read_to_end(err, outcome.err), asio::deferred),
            exit_fd.async_wait(stream_descriptor::wait_read, asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    if (out_error) std::rethrow_exception(out_error);
    if (err_error) std::rethrow_exception(err_error);
    if (exit_error) throw std::system_error(exit_error);
}

}  // namespace

asio::awaitable<Outcome> run(std::vector<std::string> argv, std::chrono::steady_clock::duration timeout,
                             Options options) {
    auto ex = co_await asio::this_coro::executor;
    sweep_unreaped();
    Spawned child = spawn(argv, options);
    const pid_t pid = child.pid;
    ChildGuard guard(pid);

    stream_descriptor out(ex, child.out.release());
    stream_descriptor err(ex, child.err.release());
    stream_descriptor exit_fd(ex, child.exit.release());
    asio::steady_timer timer(ex, timeout);

    Outcome outcome;
    outcome.pid = pid;
    auto [order, work_error, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, collect(out, err, exit_fd, outcome), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

    if (order[0] == 1 && !timer_error) {
        ::kill(-pid, SIGKILL);
        {
            std::lock_guard lock(unreaped_mutex);
            unreaped.insert(pid);
        }
        guard.release();
        asio::co_spawn(ex, reap_when_exited(std::move(exit_fd), pid), asio::detached);
        Outcome timed_out;
        timed_out.timed_out = true;
        timed_out.pid = pid;
        co_return timed_out;
    }
    if (work_error) std::rethrow_exception(work_error);

    // The pidfd is readable, so the child has exited and this returns at once.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        int error = errno;
        guard.release();  // the pid is no longer ours to signal
        throw_errno(error, "waitpid");
    }
    guard.release();
    if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
        outcome.exit_code = 128 + outcome.signal;
    } else {
        outcome.exit_code = WEXITSTATUS(status);
    }
    co_return outcome;
}

asio::awaitable<Outcome> run_shell(std::string command, std::chrono::steady_clock::duration timeout, Options options) {
    std::vector<std::string> argv{"/bin/sh", "-c", std::move(command)};
    return run(std::move(argv), timeout, std::move(options));
}

Environment current_environment() {
    Environment env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

}  // namespace platform::process
