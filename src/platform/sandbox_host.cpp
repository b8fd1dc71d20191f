#include "platform/sandbox_host.hpp"

#include "platform/clock.hpp"
#include "platform/sandbox_cgroup.hpp"
#include "platform/sandbox_limits.hpp"
#include "platform/sandbox_network.hpp"
#include "platform/sandbox_protocol.hpp"
#include "platform/timeout.hpp"
#include "platform/unique_fd.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::sandbox {

namespace {

namespace protocol = sandbox::protocol;
using local_socket = asio::local::stream_protocol::socket;

constexpr std::size_t LAUNCHER_ERROR_LIMIT = 2000;

UniqueFd duplicate(int fd) {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (copy.get() < 0) throw_errno(errno, "fcntl");
    return copy;
}

// A start that ended without a word from bubblewrap or the executor.
struct SilentStartFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Host {
    process::Child launcher;
    UniqueFd socket;
    std::string key;
    NetworkStack network;  // an isolated network's stack; it goes first, with the host
    std::string scope;

    // What the launcher said before it went: bubblewrap names what it could not set up. When it said
    // nothing, how it ended says the most (a signal from outside, or still running).
    std::string failure(std::string_view what) const { return describe(what).first; }

    // Throws what `failure` says; a start that failed without a word from the launcher is the one worth
    // another try (see start_host_with_retries), so it has a type of its own.
    [[noreturn]] void fail_to_start(std::string_view what) const {
        auto [message, silent] = describe(what);
        if (silent) throw SilentStartFailure(message);
        throw std::runtime_error(message);
    }

    std::pair<std::string, bool> describe(std::string_view what) const {
        std::string text = launcher.read_error_output(LAUNCHER_ERROR_LIMIT);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        const bool silent = text.empty();
        if (silent) text = launcher_state();
        return {"the command sandbox " + std::string(what) + (text.empty() ? std::string() : ": " + text), silent};
    }

    // Looked at without reaping: the pid stays the launcher's until its handle goes.
    std::string launcher_state() const {
        if (launcher.pid() <= 0) return {};
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(launcher.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return {};
        if (info.si_pid == 0) return "bubblewrap is still running";
        if (info.si_code == CLD_EXITED) return "bubblewrap exited with status " + std::to_string(info.si_status);
        return "bubblewrap was ended by signal " + std::to_string(info.si_status);
    }
};

class HostPool final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit HostPool(asio::execution_context& context) : asio::execution_context::service(context) {
        if (auto base = delegated_cgroup_of_this_process()) cgroups_.emplace(std::move(*base));
    }

    // The sandboxes' cgroups where a cgroup v2 subtree is delegated to the agent, else null.
    SandboxCgroups* cgroups() { return cgroups_ ? &*cgroups_ : nullptr; }

    std::optional<Host> take(const std::string& key) {
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
            if (it->key != key) continue;
            Host host = std::move(*it);
            idle_.erase(it);
            return host;
        }
        return std::nullopt;
    }

    void give_back(Host host) {
        idle_.push_back(std::move(host));
        while (idle_.size() > MAX_IDLE_HOSTS) idle_.pop_front();
    }

    std::size_t idle() const { return idle_.size(); }

    void drop(const std::string& scope) {
        std::erase_if(idle_, [&scope](const Host& host) { return host.scope == scope; });
    }

private:
    // Each Host's launcher handle kills its sandbox as it goes.
    void shutdown() override { idle_.clear(); }

    std::deque<Host> idle_;
    std::optional<SandboxCgroups> cgroups_;
};

const std::string& default_executor() {
    static const std::string path = [] {
        std::error_code ec;
        auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::string(EXECUTOR_NAME) : (self.parent_path() / EXECUTOR_NAME).string();
    }();
    return path;
}

// The device and inode of a path, or "-" when it does not exist: a replaced directory is another sandbox.
std::string identity(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return "-";
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

const std::string& executor_of(const Policy& policy) {
    return policy.executor.empty() ? default_executor() : policy.executor;
}

std::string host_key(const Policy& policy) {
    std::string key = executor_of(policy);
    auto add = [&key](std::string_view part) {
        key.push_back('\0');
        key.append(part);
    };
    // A scope's hosts serve it alone: a command of one session never meets what another left behind.
    add("scope");
    add(policy.scope);
    for (const auto& bind : policy.binds) {
        add(bind.path);
        add(bind.empty_view ? "view" : bind.writable ? "rw" : "ro");
        add(bind.source);
        add(bind.empty_view ? "-" : identity(bind.source.empty() ? bind.path : bind.source));
    }
    add("hidden");
    for (const auto& hidden : policy.hidden) {
        add(hidden);
        add(identity(hidden));
    }
    add(network_name(policy.network));
    for (const auto& range : policy.network_allow) add(range);
    for (const auto& bound : limits::executor_arguments(policy.limits)) add(bound);
    return key;
}

bool is_within(std::string_view path, std::string_view dir) {
    return dir == "/" || path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

}  // namespace

bool scratch_is_private(const Policy& policy) {
    for (const auto& bind : policy.binds) {
        std::string path = std::filesystem::path(bind.path).lexically_normal().string();
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        if (is_within("/tmp", path) || is_within("/dev/shm", path)) return false;
    }
    return true;
}

namespace {

std::vector<std::string> launcher_argv(Policy policy) {
    policy.working_directory = "/";
    std::vector<std::string> program{std::string(EXECUTOR_INSIDE)};
    if (scratch_is_private(policy)) program.emplace_back(protocol::OWN_SCRATCH);
    for (auto& bound : limits::executor_arguments(policy.limits)) program.push_back(std::move(bound));
    std::vector<std::string> argv = wrap(policy, program);
    // The executor is the namespace's process 1; it comes in read-only at a place of its own, and once
    // everything is mounted the root is made read-only, so the only writable places are /tmp, /dev and
    // the policy's writable binds.
    argv.insert(argv.begin() + 1, "--as-pid-1");
    auto separator = argv.end() - static_cast<std::ptrdiff_t>(program.size() + 1);
    const std::vector<std::string> extra{"--ro-bind", executor_of(policy), std::string(EXECUTOR_INSIDE), "--remount-ro",
                                         "/"};
    argv.insert(separator, extra.begin(), extra.end());
    return argv;
}

// bubblewrap's descriptor for --info-fd in the launcher (3 is the executor's socket).
constexpr int INFO_FD = 4;
constexpr std::size_t INFO_LIMIT = 4096;

// Gives a launcher whose sandbox has gone a moment to end, so that how it ended (bubblewrap passes on its
// first process's status) can be told; never longer than LAUNCHER_END_WAIT.
constexpr std::chrono::milliseconds LAUNCHER_END_WAIT{200};

// Waits until `waitable` (a socket or descriptor) is readable or has failed; how it ended is for the caller
// to find out.
template <typename Waitable>
asio::awaitable<void> readable(Waitable& waitable) {
    auto [error] = co_await waitable.async_wait(Waitable::wait_read, asio::as_tuple(asio::use_awaitable));
    (void)error;
}

asio::awaitable<void> let_launcher_end(const Host& host) {
    if (host.launcher.pid() <= 0) co_return;
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, host.launcher.pid(), 0)));
    if (pidfd.get() < 0) co_return;
    asio::posix::stream_descriptor ended(co_await asio::this_coro::executor, pidfd.release());
    co_await finish_within(readable(ended), LAUNCHER_END_WAIT);
}

// One read, its failure as a value.
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(asio::posix::stream_descriptor& reader,
                                                                             asio::mutable_buffer buffer) {
    auto [error, size] = co_await reader.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    co_return std::pair(error, size);
}

// Reads what bubblewrap writes to --info-fd (a small JSON object, written once its child exists) and
// returns the pid of the sandbox's first process as the agent sees it.
asio::awaitable<int> read_sandbox_pid(UniqueFd info, const Host& host) {
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor reader(ex, info.release());
    const auto deadline = std::chrono::steady_clock::now() + HOST_START_TIMEOUT;
    std::string text;
    for (;;) {
        if (auto pid = sandbox_pid_of(text); pid && text.find('}') != std::string::npos) co_return *pid;
        char buffer[512];
        auto read = co_await finish_by(read_some(reader, asio::buffer(buffer)), deadline);
        if (!read)
            throw std::runtime_error(
                host.failure("did not start within " + std::to_string(HOST_START_TIMEOUT.count()) + " s"));
        auto [read_error, read_size] = *read;
        if (read_error || text.size() > INFO_LIMIT) {
            co_await let_launcher_end(host);
            host.fail_to_start("cannot start");
        }
        text.append(buffer, read_size);
    }
}

asio::awaitable<Host> start_host(Policy policy, std::string key, SandboxCgroups* cgroups) {
    std::string scope = policy.scope;
    auto ex = co_await asio::this_coro::executor;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw_errno(errno, "socketpair");
    UniqueFd ours(pair[0]), theirs(pair[1]);
    process::Options options;
    options.working_directory = "/";
    options.environment = process::Environment{};
    options.pass_fd = theirs.get();
    std::vector<std::string> argv = launcher_argv(policy);
    const bool bounded_by_cgroup = cgroups && (policy.limits.max_processes || policy.limits.max_memory_mb);
    const bool needs_pid = policy.network == Network::isolated || bounded_by_cgroup;
    UniqueFd info_read, info_write;
    if (needs_pid) {
        int info_pipe[2];
        if (::pipe2(info_pipe, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
        info_read = UniqueFd(info_pipe[0]);
        info_write = UniqueFd(info_pipe[1]);
        options.more_fds = {info_write.get()};
        const std::vector<std::string> info{"--info-fd", std::to_string(INFO_FD)};
        argv.insert(argv.begin() + 1, info.begin(), info.end());
    }
    Host host;
    host.key = std::move(key);
    host.scope = std::move(scope);
    host.launcher = co_await process::start(std::move(argv), std::move(options));
    theirs.reset();
    int sandbox_pid = 0;
    if (needs_pid) {
        info_write.reset();
        sandbox_pid = co_await read_sandbox_pid(std::move(info_read), host);
    }

    local_socket waiter(ex, asio::local::stream_protocol(), duplicate(ours.get()).release());
    if (!co_await finish_within(readable(waiter), HOST_START_TIMEOUT))
        throw std::runtime_error(
            host.failure("did not start within " + std::to_string(HOST_START_TIMEOUT.count()) + " s"));
    char ready = 0;
    ssize_t n = ::recv(ours.get(), &ready, 1, MSG_DONTWAIT);
    if (n != 1 || ready != protocol::READY) {
        // The sandbox has gone (its end of the socket is closed), so its error output is complete.
        co_await let_launcher_end(host);
        host.fail_to_start("cannot start");
    }
    // The executor runs but has started nothing, and no command arrives before this returns: whatever the
    // commands start lands in its cgroup, and bubblewrap has finished the namespace's loopback, which the
    // network stack must not race.
    if (bounded_by_cgroup) cgroups->place(sandbox_pid, policy.limits);
    if (policy.network == Network::isolated)
        host.network =
            co_await start_network(sandbox_pid, executor_of(policy), policy.network_allow, HOST_START_TIMEOUT);
    host.socket = std::move(ours);
    co_return host;
}

// A start that ends without a word from bubblewrap or the executor is tried again after a short pause, at
// most START_ATTEMPTS times in all: under heavy load such starts have been seen, and a later one succeeded. A
// start that failed with words (a missing executor, a bind bubblewrap refused) fails at once, as does a
// cancelled one.
constexpr int START_ATTEMPTS = 3;
constexpr std::array<Duration, START_ATTEMPTS - 1> START_PAUSES{std::chrono::milliseconds(100),
                                                                std::chrono::milliseconds(1000)};

asio::awaitable<Host> start_host_with_retries(Policy policy, std::string key, SandboxCgroups* cgroups) {
    for (int attempt = 1;; ++attempt) {
        try {
            co_return co_await start_host(policy, key, cgroups);
        } catch (const SilentStartFailure&) {
            if (attempt == START_ATTEMPTS) throw;
        }
        co_await sleep_for(START_PAUSES[static_cast<std::size_t>(attempt - 1)]);
    }
}

// Sends the header with the two pipe ends. False when the host is gone.
bool send_header(int socket, std::uint32_t length, int out_fd, int err_fd) {
    const protocol::HeaderMessage header(length, out_fd, err_fd);
    ssize_t n;
    do n = ::sendmsg(socket, header.get(), MSG_DONTWAIT | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    // The socket is idle between commands, so four bytes always fit at once.
    return n == static_cast<ssize_t>(sizeof length);
}

bool holds_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

protocol::Request make_request(const std::vector<std::string>& argv, const process::Options& options) {
    if (argv.empty()) throw std::invalid_argument("empty argument vector");
    protocol::Request request;
    for (const auto& arg : argv)
        if (holds_nul(arg)) throw std::invalid_argument("an argument holds a NUL byte");
    if (holds_nul(options.working_directory)) throw std::invalid_argument("the working directory holds a NUL byte");
    request.argv = argv;
    request.working_directory = options.working_directory;
    const process::Environment environment =
        options.environment ? *options.environment : process::current_environment();
    for (const auto& [name, value] : environment) {
        if (holds_nul(name) || holds_nul(value) || name.find('=') != std::string::npos || name.empty())
            throw std::invalid_argument("malformed environment entry");
        if (name == "HOME") continue;
        request.environment.push_back(name + "=" + value);
    }
    request.environment.push_back("HOME=" + std::string(SANDBOX_HOME));
    return request;
}

}  // namespace

const std::string& executor_path() { return default_executor(); }

asio::awaitable<void> drop_scope(std::string scope) {
    auto ex = co_await asio::this_coro::executor;
    asio::use_service<HostPool>(asio::query(ex, asio::execution::context)).drop(scope);
}

asio::awaitable<std::size_t> idle_hosts() {
    auto ex = co_await asio::this_coro::executor;
    co_return asio::use_service<HostPool>(asio::query(ex, asio::execution::context)).idle();
}

asio::awaitable<process::Outcome> run(Policy policy, std::vector<std::string> argv,
                                      std::chrono::steady_clock::duration timeout, process::Options options) {
    const std::string payload = protocol::encode_payload(make_request(argv, options));
    if (payload.size() > protocol::MAX_PAYLOAD) throw_errno(E2BIG, "cannot start " + argv[0]);
    auto ex = co_await asio::this_coro::executor;
    auto& pool = asio::use_service<HostPool>(asio::query(ex, asio::execution::context));
    const std::string key = host_key(policy);

    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
    UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
    UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

    // An idle host may have died since (killed from outside); then a fresh one takes the command.
    std::optional<Host> taken = pool.take(key);
    const auto length = static_cast<std::uint32_t>(payload.size());
    if (!taken || !send_header(taken->socket.get(), length, out_write.get(), err_write.get())) {
        taken = co_await start_host_with_retries(policy, key, pool.cgroups());
        if (!send_header(taken->socket.get(), length, out_write.get(), err_write.get()))
            throw std::runtime_error(taken->failure("ended unexpectedly"));
    }
    Host host = std::move(*taken);
    out_write.reset();
    err_write.reset();

    {
        local_socket writer(ex, asio::local::stream_protocol(), duplicate(host.socket.get()).release());
        auto [error, written] =
            co_await asio::async_write(writer, asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
        (void)written;
        if (error) throw std::runtime_error(host.failure("ended unexpectedly"));
    }

    process::Outcome outcome;
    if (!co_await finish_within(
            process::collect(out_read.release(), err_read.release(), duplicate(host.socket.get()).release(), outcome,
                             options.max_stream_bytes),
            timeout)) {
        // Leaving `host` behind kills the sandbox and everything the command started.
        process::Outcome timed_out;
        timed_out.timed_out = true;
        co_return timed_out;
    }

    char bytes[protocol::REPLY_SIZE];
    ssize_t n;
    do n = ::recv(host.socket.get(), bytes, sizeof bytes, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    auto reply = n > 0 ? protocol::decode_reply(std::string_view(bytes, static_cast<std::size_t>(n))) : std::nullopt;
    if (!reply) throw std::runtime_error(host.failure("ended unexpectedly"));
    if (reply->reusable) pool.give_back(std::move(host));
    switch (reply->ended) {
        case protocol::Ended::not_started: {
            std::string what = "cannot start " + argv[0];
            if (!options.working_directory.empty()) what += " in " + options.working_directory;
            throw_errno(reply->value, what);
        }
        case protocol::Ended::signalled:
            outcome.signal = reply->value;
            outcome.exit_code = 128 + reply->value;
            break;
        case protocol::Ended::exited:
            outcome.exit_code = reply->value;
            break;
    }
    co_return outcome;
}

}  // namespace platform::sandbox
