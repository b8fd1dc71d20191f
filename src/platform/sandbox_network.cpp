/*
 * Gives a sandbox's network namespace a user-mode stack and then puts egress rules in it.
 * start_network is the main path: it opens the namespace and its owner through the sandbox's pid,
 * starts the stack through the executor, waits for its ready byte, then runs the executor again
 * with the words from egress_rules. Descriptors carry everything between these processes, so their
 * order in the options has to match the numbers in the arguments. A failure at any step throws,
 * and the local handles then end a stack that was already started. The other functions check or
 * gather what this path needs.
 */
#include "platform/sandbox_network.hpp"

#include "platform/sandbox_exec/egress.hpp"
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
#include <ifaddrs.h>
#include <linux/nsfs.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace platform::sandbox {

namespace {

namespace asio = boost::asio;

constexpr std::size_t STACK_ERROR_LIMIT = 2000;
// The MTU that slirp4netns documents for speed (its largest but one).
constexpr std::string_view STACK_MTU = "--mtu=65520";
// Where the stack and the egress job find what the agent hands them: the stack's exit and ready pipes, the
// sandbox's network namespace and the user namespace that owns it.
constexpr int EXIT_FD = 3;
// The numbers follow the order in which start_network passes descriptors: pass_fd arrives as 3,
// then more_fds from 4 upward. Reordering that list means renumbering here.
constexpr int READY_FD = 4;
constexpr int NETWORK_NAMESPACE_FD = 5;
constexpr int OWNER_NAMESPACE_FD = 6;

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// The path is resolved by the process that opens it, so `fd` is a number in the started program,
// not in the agent.
std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Reads one byte; its failure as a value.
asio::awaitable<boost::system::error_code> read_byte(asio::posix::stream_descriptor& from, char& byte) {
    // as_tuple returns the error instead of throwing it. A writer that closes the pipe without a
    // byte shows up here as an end-of-file error.
    auto [error, size] = co_await asio::async_read(from, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    (void)size;
    co_return error;
}

egress::Cidr range_of(std::string_view text) {
    auto cidr = egress::parse_cidr(text);
    if (!cidr) throw std::invalid_argument("not an address range: " + std::string(text));
    return *cidr;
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
    // An overflowing number fails through `error`, and text without digits leaves `end` at the
    // start. For example, "child-pid": 4217 gives 4217, while 0 or a negative value gives nullopt.
    if (error != std::errc() || end == info.data() || pid <= 0) return std::nullopt;
    return pid;
}

void check_ranges(const std::vector<std::string>& ranges) {
    // The parsed range is dropped, since the exception from range_of is the whole result.
    for (const auto& range : ranges) range_of(range);
}

std::vector<std::string> machine_addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) throw_errno(errno, "cannot list the machine's addresses");
    std::vector<std::string> found;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // getifaddrs lists interfaces without an address too, with a null ifa_addr. Loopback is
        // told by the interface's flag, not by the address.
        if (!i->ifa_addr || (i->ifa_flags & IFF_LOOPBACK)) continue;
        const int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        const void* address = family == AF_INET
                                  ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr)
                                  : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr);
        char text[INET6_ADDRSTRLEN] = {};
        if (::inet_ntop(family, address, text, sizeof text)) found.emplace_back(text);
    }
    ::freeifaddrs(list);
    return found;
}

std::vector<std::string> egress_rules(const std::vector<std::string>& allowed,
                                      const std::vector<std::string>& machine) {
    std::vector<egress::Cidr> openings;
    for (const auto& range : allowed) openings.push_back(range_of(range));
    std::vector<egress::Cidr> refusals;
    auto refuse = [&](const egress::Cidr& cidr) {
        for (const auto& opened : openings)
            if (egress::contains(opened, cidr)) return;
        for (const auto& refused : refusals)
            if (egress::contains(refused, cidr)) return;
        refusals.push_back(cidr);
    };
    // The wide ranges go first because a refusal is compared only with earlier ones; machine
    // addresses inside them then add no word.
    for (auto range : REFUSED_RANGES) refuse(range_of(range));
    for (const auto& address : machine) refuse(range_of(address));
    std::vector<std::string> words;
    for (const auto& refused : refusals) words.push_back(std::string(egress::REFUSE) + egress::to_string(refused));
    // An opening that gets no word here has still had an effect: refusals lying inside it were
    // left out above.
    for (const auto& opened : openings)
        if (opened.family == AF_INET && opened.prefix > 0)
            words.push_back(std::string(egress::ALLOW) + egress::to_string(opened));
    return words;
}

asio::awaitable<NetworkStack> start_network(int sandbox_pid, std::string executor, std::vector<std::string> allowed,
                                            std::chrono::steady_clock::duration timeout) {
    auto ex = co_await asio::this_coro::executor;
    const std::string net_path = "/proc/" + std::to_string(sandbox_pid) + "/ns/net";
    // The open descriptor keeps referring to this namespace even if the process ends and its pid
    // is reused.
    UniqueFd net(::open(net_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (net.get() < 0) throw_errno(errno, "cannot open the sandbox's network namespace");
    UniqueFd owner(::ioctl(net.get(), NS_GET_USERNS));
    if (owner.get() < 0) throw_errno(errno, "cannot find the owner of the sandbox's network namespace");

    // The pipes run in opposite directions: the stack holds the read end of the exit pipe and the
    // write end of the ready pipe. Close-on-exec keeps the agent's exit writer out of other
    // programs it starts, where a copy would hold the stack alive after the agent is gone.
    int exit_pipe[2], ready_pipe[2];
    if (::pipe2(exit_pipe, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
    UniqueFd exit_read(exit_pipe[0]), exit_write(exit_pipe[1]);
    if (::pipe2(ready_pipe, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
    UniqueFd ready_read(ready_pipe[0]), ready_write(ready_pipe[1]);

    process::Options options;
    options.working_directory = "/";
    options.environment = process::Environment{};
    options.pass_fd = exit_read.get();
    options.more_fds = {ready_write.get(), net.get(), owner.get()};
    std::vector<std::string> stack{executor,
                                   std::string(egress::ENTER_MODE),
                                   std::to_string(OWNER_NAMESPACE_FD),
                                   std::string(SLIRP4NETNS),
                                   "--configure",
                                   std::string(STACK_MTU),
                                   "--disable-host-loopback",
                                   "--enable-sandbox",
                                   "--enable-seccomp",
                                   "--exit-fd=" + std::to_string(EXIT_FD),
                                   "--ready-fd=" + std::to_string(READY_FD),
                                   "--netns-type=path",
                                   fd_path(NETWORK_NAMESPACE_FD),
                                   "tap0"};
    process::Child child = co_await process::start(std::move(stack), options);
    // The agent's copy of the ready writer must close before the wait; otherwise a stack that dies
    // early would give no end-of-file and the read would last until the time-out.
    exit_read.reset();
    ready_write.reset();

    asio::posix::stream_descriptor ready(ex, ready_read.release());
    char byte = 0;
    auto read_error = co_await finish_within(read_byte(ready, byte), timeout);
    // An empty optional means the time-out passed, a set error means the pipe closed or failed,
    // and any byte but '1' counts as a failed start.
    if (!read_error || *read_error || byte != '1') {
        std::string said = trimmed(child.read_error_output(STACK_ERROR_LIMIT));
        throw std::runtime_error("the command sandbox's network (" + std::string(SLIRP4NETNS) + ") " +
                                 (!read_error ? "did not start in time" : "cannot start") +
                                 (said.empty() ? std::string() : ": " + said));
    }

    // Before the first command can run: the executor answers no request before its host is returned. The
    // openings route through the stack's gateway, so they wait until the stack has configured tap0.
    process::Options rule_options;
    rule_options.working_directory = "/";
    rule_options.environment = process::Environment{};
    // The numbering differs from the stack's: here the owner namespace is 3 and the network
    // namespace 4, as the two fd_path arguments below expect.
    rule_options.pass_fd = owner.get();
    rule_options.more_fds = {net.get()};
    std::vector<std::string> rules{std::move(executor), std::string(egress::MODE), fd_path(3), fd_path(4)};
    for (auto& word : egress_rules(allowed, machine_addresses())) rules.push_back(std::move(word));
    auto set = co_await process::run(std::move(rules), timeout, std::move(rule_options));
    // Throwing here destroys `child` and `exit_write`, so a namespace whose refusals were not set
    // does not keep its stack.
    if (!set.success())
        throw std::runtime_error("the command sandbox's network cannot refuse private addresses" +
                                 (set.timed_out ? std::string(": timed out") : ": " + trimmed(set.err)));
    // The exit writer moves along with the child, because closing it on return would end the
    // stack.
    co_return NetworkStack(std::move(child), std::move(exit_write));
}

}  // namespace platform::sandbox
