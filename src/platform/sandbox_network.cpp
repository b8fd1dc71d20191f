#include "platform/sandbox_network.hpp"

#include "platform/sandbox_exec/link_local.hpp"
#include "platform/timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace platform::sandbox {

namespace {

namespace asio = boost::asio;

constexpr std::size_t STACK_ERROR_LIMIT = 2000;
// The MTU that slirp4netns documents for speed (its largest but one).
constexpr std::string_view STACK_MTU = "--mtu=65520";

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::string namespace_path(int pid, std::string_view kind) {
    return "/proc/" + std::to_string(pid) + "/ns/" + std::string(kind);
}

// Reads one byte; its failure as a value.
asio::awaitable<boost::system::error_code> read_byte(asio::posix::stream_descriptor& from, char& byte) {
    auto [error, size] = co_await asio::async_read(from, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    (void)size;
    co_return error;
}

}  // namespace

std::optional<std::string> isolated_network_unavailable() {
    const std::string stack(SLIRP4NETNS);
    if (::access(stack.c_str(), X_OK) != 0) return stack + " is missing (" + std::strerror(errno) + ")";
    const std::string tun(TUN_DEVICE);
    int fd = ::open(tun.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return tun + " cannot be opened by this user (" + std::strerror(errno) + ")";
    ::close(fd);
    return std::nullopt;
}

std::optional<int> sandbox_pid_of(std::string_view info) {
    constexpr std::string_view KEY = "\"child-pid\":";
    auto at = info.find(KEY);
    if (at == std::string_view::npos) return std::nullopt;
    info.remove_prefix(at + KEY.size());
    while (!info.empty() && (info.front() == ' ' || info.front() == '\n' || info.front() == '\t'))
        info.remove_prefix(1);
    int pid = 0;
    auto [end, error] = std::from_chars(info.data(), info.data() + info.size(), pid);
    if (error != std::errc() || end == info.data() || pid <= 0) return std::nullopt;
    return pid;
}

std::vector<std::string> stack_arguments(int sandbox_pid) {
    return {std::string(SLIRP4NETNS),
            "--configure",
            std::string(STACK_MTU),
            "--disable-host-loopback",
            "--enable-sandbox",
            "--enable-seccomp",
            "--exit-fd=3",
            "--ready-fd=4",
            "--userns-path=" + namespace_path(sandbox_pid, "user"),
            "--netns-type=path",
            namespace_path(sandbox_pid, "net"),
            "tap0"};
}

asio::awaitable<NetworkStack> start_network(int sandbox_pid, std::string executor,
                                            std::chrono::steady_clock::duration timeout) {
    auto ex = co_await asio::this_coro::executor;
    int exit_pipe[2], ready_pipe[2];
    if (::pipe2(exit_pipe, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
    UniqueFd exit_read(exit_pipe[0]), exit_write(exit_pipe[1]);
    if (::pipe2(ready_pipe, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
    UniqueFd ready_read(ready_pipe[0]), ready_write(ready_pipe[1]);

    process::Options options;
    options.working_directory = "/";
    options.environment = process::Environment{};
    options.pass_fd = exit_read.get();
    options.more_fds = {ready_write.get()};
    process::Child stack = co_await process::start(stack_arguments(sandbox_pid), options);
    exit_read.reset();
    ready_write.reset();

    // Before the first command can run: the executor answers no request before its host is returned.
    process::Options refusal_options;
    refusal_options.working_directory = "/";
    refusal_options.environment = process::Environment{};
    std::vector<std::string> refusal{std::move(executor), std::string(link_local::MODE),
                                     namespace_path(sandbox_pid, "user"), namespace_path(sandbox_pid, "net")};
    auto refused = co_await process::run(std::move(refusal), timeout, std::move(refusal_options));
    if (!refused.success())
        throw std::runtime_error("the command sandbox's network cannot refuse link-local addresses" +
                                 (refused.timed_out ? std::string(": timed out") : ": " + trimmed(refused.err)));

    asio::posix::stream_descriptor ready(ex, ready_read.release());
    char byte = 0;
    auto read_error = co_await finish_within(read_byte(ready, byte), timeout);
    if (!read_error || *read_error || byte != '1') {
        std::string said = trimmed(stack.read_error_output(STACK_ERROR_LIMIT));
        throw std::runtime_error("the command sandbox's network (" + std::string(SLIRP4NETNS) + ") " +
                                 (!read_error ? "did not start in time" : "cannot start") +
                                 (said.empty() ? std::string() : ": " + said));
    }
    co_return NetworkStack(std::move(stack), std::move(exit_write));
}

}  // namespace platform::sandbox
