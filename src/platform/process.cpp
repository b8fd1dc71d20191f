#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <stdexcept>
#include <system_error>
#include <cstdlib>

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform::process {

namespace {

using asio::posix::stream_descriptor;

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
    ChildGuard() = default;
    explicit ChildGuard(pid_t pid) : pid_(pid) {}
    ChildGuard(ChildGuard&& other) noexcept : pid_(std::exchange(other.pid_, 0)) {}
    ChildGuard& operator=(ChildGuard&& other) noexcept {
        if (this != &other) {
            if (pid_ > 0) abandon(pid_);
            pid_ = std::exchange(other.pid_, 0);
        }
        return *this;
    }
    ~ChildGuard() {
        if (pid_ > 0) abandon(pid_);
    }
    pid_t pid() const { return pid_; }
    void release() { pid_ = 0; }

private:
    pid_t pid_ = 0;
};

struct Spawned {
    ChildGuard child;
    UniqueFd out;
    UniqueFd err;
    UniqueFd exit;  // pidfd, readable once the child has exited
};

bool holds_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// posix_spawn's file actions and attributes, destroyed with the object. Every child starts with no blocked
// signal and every signal at its default action (the spawning thread blocks them all), in a process group
// or session of its own as `group_flag` says.
struct SpawnSetup {
    explicit SpawnSetup(short group_flag) {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        sigset_t empty_mask;
        sigemptyset(&empty_mask);
        sigset_t all_signals;
        sigfillset(&all_signals);
        posix_spawnattr_setflags(&attr,
                                 static_cast<short>(group_flag | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
        posix_spawnattr_setsigmask(&attr, &empty_mask);
        posix_spawnattr_setsigdefault(&attr, &all_signals);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

// The argument vector as posix_spawn takes it; points into `argv`.
std::vector<char*> argument_pointers(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

Spawned spawn(const std::vector<std::string>& argv, const Options& options, bool stdout_to_null) {
    if (argv.empty()) throw std::invalid_argument("empty argument vector");
    for (const auto& arg : argv)
        if (holds_nul(arg)) throw std::invalid_argument("an argument holds a NUL byte");
    if (holds_nul(options.working_directory)) throw std::invalid_argument("the working directory holds a NUL byte");

    // The caller has filled in the environment: this runs off the loop thread, where reading `environ`
    // would race with the loop.
    std::vector<std::string> env_entries;
    std::vector<char*> envp;
    env_entries.reserve(options.environment ? options.environment->size() : 0);
    if (options.environment) {
        for (const auto& [name, value] : *options.environment) {
            if (holds_nul(name) || holds_nul(value) || name.find('=') != std::string::npos)
                throw std::invalid_argument("malformed environment entry");
            env_entries.push_back(name + "=" + value);
        }
    }
    envp.reserve(env_entries.size() + 1);
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args = argument_pointers(argv);

    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
    UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
    UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

    SpawnSetup setup(POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    auto& actions = setup.actions;

    if (stdout_to_null)
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
    if (!options.working_directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
    // A copy well above 3, so that the dup2 below always makes a fresh descriptor without close-on-exec.
    std::vector<UniqueFd> passed;
    if (options.pass_fd < 0 && !options.more_fds.empty()) throw std::invalid_argument("more_fds without pass_fd");
    if (options.pass_fd >= 0) {
        std::vector<int> handed{options.pass_fd};
        handed.insert(handed.end(), options.more_fds.begin(), options.more_fds.end());
        for (std::size_t i = 0; i < handed.size(); ++i) {
            passed.emplace_back(::fcntl(handed[i], F_DUPFD_CLOEXEC, 10));
            if (passed.back().get() < 0) throw_errno(errno, "fcntl");
            posix_spawn_file_actions_adddup2(&actions, passed.back().get(), static_cast<int>(3 + i));
        }
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, static_cast<int>(3 + passed.size()));

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, args[0], &actions, &setup.attr, args.data(), envp.data());
    if (rc != 0) {
        std::string what = "cannot start " + argv[0];
        if (!options.working_directory.empty()) what += " in " + options.working_directory;
        throw_errno(rc, what);
    }

    Spawned child;
    child.child = ChildGuard(pid);
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        int error = errno;
        // Without a pidfd the exit cannot be awaited; the child was just started, so ending it is quick.
        child.child.release();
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

// posix_spawn holds its calling thread until the child has reached exec: a fraction of a millisecond on a
// quiet machine, but the scheduler's delay on a busy one, and many commands started in the same turn of
// the loop would add those delays into one long stall. So children are started on a private thread of
// the io_context (as Asio resolves host names on one) and the result is posted back to the loop.
// Nothing else happens on that thread.
class SpawnService final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    // Hands the spawn's outcome back to the awaiting coroutine's executor.
    class Completion {
    public:
        virtual ~Completion() = default;
        virtual void complete(std::exception_ptr error, Spawned child) = 0;
    };
    struct Job {
        std::vector<std::string> argv;
        Options options;
        bool stdout_to_null = false;
        std::unique_ptr<Completion> completion;
    };

    explicit SpawnService(asio::execution_context& context) : asio::execution_context::service(context) {}
    ~SpawnService() override { stop(); }

    void submit(Job job) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) throw std::runtime_error("the event loop is shutting down");
            if (!worker_.joinable()) {
                // The worker takes no signals: those are the loop thread's business.
                sigset_t all, previous;
                sigfillset(&all);
                pthread_sigmask(SIG_BLOCK, &all, &previous);
                worker_ = std::thread([this] { work(); });
                pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            }
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

private:
    void shutdown() override { stop(); }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (worker_.joinable()) worker_.join();
        // Handlers hold coroutine frames of the loop: they are destroyed here, on the loop's side.
        jobs_.clear();
        orphans_.clear();
    }

    void work() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (stopping_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            std::exception_ptr error;
            Spawned child;
            try {
                child = spawn(job.argv, job.options, job.stdout_to_null);
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard lock(mutex_);
            if (stopping_) {
                // Nobody will take the child: it dies with `child`; the handler is left to stop().
                orphans_.push_back(std::move(job.completion));
                continue;
            }
            job.completion->complete(error, std::move(child));
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::vector<std::unique_ptr<Completion>> orphans_;
    bool stopping_ = false;
    std::thread worker_;
};

template <typename Handler>
class HandlerCompletion final : public SpawnService::Completion {
public:
    HandlerCompletion(Handler handler, const asio::any_io_executor& executor)
        : handler_(std::move(handler)),
          // Counts as outstanding work, so the loop does not run out of work while a spawn is pending.
          work_(asio::prefer(executor, asio::execution::outstanding_work.tracked)) {}

    void complete(std::exception_ptr error, Spawned child) override {
        auto executor = asio::get_associated_executor(handler_, work_);
        asio::post(executor, [handler = std::move(handler_), error, child = std::move(child)]() mutable {
            std::move(handler)(error, std::move(child));
        });
        work_ = asio::any_io_executor();
    }

private:
    Handler handler_;
    asio::any_io_executor work_;
};

asio::awaitable<Spawned> spawn_off_loop(std::vector<std::string> argv, Options options, bool stdout_to_null = false) {
    auto executor = co_await asio::this_coro::executor;
    auto& service = asio::use_service<SpawnService>(asio::query(executor, asio::execution::context));
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Spawned)>(
        [&service, executor, stdout_to_null](auto handler, std::vector<std::string> argv, Options options) {
            SpawnService::Job job;
            job.argv = std::move(argv);
            job.options = std::move(options);
            job.stdout_to_null = stdout_to_null;
            job.completion = std::make_unique<HandlerCompletion<decltype(handler)>>(std::move(handler), executor);
            service.submit(std::move(job));
        },
        asio::use_awaitable, std::move(argv), std::move(options));
}

// Keeps the first and the last `limit / 2` bytes of a stream and counts what falls between.
struct BoundedText {
    std::string& text;
    std::size_t& dropped;
    std::size_t half;
    std::string tail;

    void append(const char* data, std::size_t n) {
        if (text.size() < half) {
            std::size_t take = std::min(n, half - text.size());
            text.append(data, take);
            data += take;
            n -= take;
        }
        if (n == 0) return;
        tail.append(data, n);
        // Trimmed in steps of at least `half`, so each byte is moved a bounded number of times.
        if (tail.size() >= 2 * half) {
            std::size_t excess = tail.size() - half;
            dropped += excess;
            tail.erase(0, excess);
        }
    }
    void finish() {
        if (tail.size() > half) {
            dropped += tail.size() - half;
            tail.erase(0, tail.size() - half);
        }
        text += tail;
    }
};

asio::awaitable<void> read_to_end(stream_descriptor& stream, std::string& into, std::size_t& dropped,
                                  std::size_t limit) {
    // A modest buffer in the frame: reading straight into a string grown by large steps costs a fresh
    // zeroed allocation per read, and on small outputs (the usual case) that dominated a whole run.
    std::array<char, std::size_t{16} * 1024> buffer;
    BoundedText kept{into, dropped, std::max<std::size_t>(limit / 2, 1), {}};
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        kept.append(buffer.data(), n);
        if (ec == asio::error::eof) {
            kept.finish();
            co_return;
        }
        if (ec) throw boost::system::system_error(ec);
    }
}

// Both streams to their end and the child's exit, all at once: reading one stream after the other would
// deadlock a child that fills the other pipe.
asio::awaitable<void> collect_all(stream_descriptor& out, stream_descriptor& err, stream_descriptor& exit_fd,
                                  Outcome& outcome, std::size_t limit) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, out_error, err_error, exit_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, read_to_end(out, outcome.out, outcome.out_dropped, limit), asio::deferred),
            asio::co_spawn(ex, read_to_end(err, outcome.err, outcome.err_dropped, limit), asio::deferred),
            exit_fd.async_wait(stream_descriptor::wait_read, asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    if (out_error) std::rethrow_exception(out_error);
    if (err_error) std::rethrow_exception(err_error);
    if (exit_error) throw boost::system::system_error(exit_error);
}

}  // namespace

asio::awaitable<Outcome> run(std::vector<std::string> argv, std::chrono::steady_clock::duration timeout,
                             Options options) {
    auto ex = co_await asio::this_coro::executor;
    sweep_unreaped();
    const std::size_t limit = options.max_stream_bytes;
    if (!options.environment) options.environment = current_environment();
    Spawned child = co_await spawn_off_loop(std::move(argv), std::move(options));
    ChildGuard guard = std::move(child.child);
    const pid_t pid = guard.pid();

    stream_descriptor out(ex, child.out.release());
    stream_descriptor err(ex, child.err.release());
    stream_descriptor exit_fd(ex, child.exit.release());
    asio::steady_timer timer(ex, timeout);

    Outcome outcome;
    outcome.pid = pid;
    auto [order, work_error, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, collect_all(out, err, exit_fd, outcome, limit), asio::deferred),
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

Child::Child(int pid, int stderr_fd) : pid_(pid), stderr_fd_(stderr_fd) {}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), stderr_fd_(std::exchange(other.stderr_fd_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        kill();
        pid_ = std::exchange(other.pid_, 0);
        stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    }
    return *this;
}

Child::~Child() { kill(); }

void Child::kill() {
    if (pid_ > 0) abandon(std::exchange(pid_, 0));
    if (stderr_fd_ >= 0) ::close(std::exchange(stderr_fd_, -1));
}

std::string Child::read_error_output(std::size_t limit) const {
    std::string text;
    if (stderr_fd_ < 0) return text;
    char buffer[4096];
    while (text.size() < limit) {
        ssize_t n = ::read(stderr_fd_, buffer, std::min(sizeof buffer, limit - text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

asio::awaitable<Child> start(std::vector<std::string> argv, Options options) {
    sweep_unreaped();
    if (!options.environment) options.environment = current_environment();
    Spawned spawned = co_await spawn_off_loop(std::move(argv), std::move(options), true);
    ::fcntl(spawned.err.get(), F_SETFL, O_NONBLOCK);
    const pid_t pid = spawned.child.pid();
    spawned.child.release();
    co_return Child(pid, spawned.err.release());
}

asio::awaitable<void> collect(int out_fd, int err_fd, int done_fd, Outcome& outcome, std::size_t limit) {
    auto ex = co_await asio::this_coro::executor;
    stream_descriptor out(ex, out_fd);
    stream_descriptor err(ex, err_fd);
    stream_descriptor done(ex, done_fd);
    co_await collect_all(out, err, done, outcome, limit);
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

std::optional<std::string> find_program(std::string_view name) {
    auto executable = [](const std::string& path) { return ::access(path.c_str(), X_OK) == 0; };
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::string path(name);
        return executable(path) ? std::optional<std::string>(path) : std::nullopt;
    }
    const char* path_env = std::getenv("PATH");
    std::string_view dirs = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        // An empty entry means the working directory, as in a shell.
        std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name);
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && executable(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

int start_detached(std::vector<std::string> argv) {
    if (argv.empty()) throw std::invalid_argument("empty argument vector");
    for (const auto& arg : argv)
        if (holds_nul(arg)) throw std::invalid_argument("an argument holds a NUL byte");
    std::vector<char*> args = argument_pointers(argv);

    SpawnSetup setup(POSIX_SPAWN_SETSID);
    auto& actions = setup.actions;
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, args[0], &actions, &setup.attr, args.data(), environ);
    if (rc != 0) throw_errno(rc, "cannot start " + argv[0]);
    return pid;
}

}  // namespace platform::process
