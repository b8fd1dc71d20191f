// The network of a sandbox whose policy asks for an `isolated` one: its own network namespace (made by
// bubblewrap, see sandbox.hpp) with outbound access to the public internet through slirp4netns, a
// user-mode network stack that runs beside the sandbox as the agent's user.
//
// Inside, the sandbox sees a loopback of its own and tap0 (10.0.2.100/24; gateway 10.0.2.2, DNS 10.0.2.3,
// which forwards to the machine's resolver). Connections leave from the machine as the agent's own would,
// but only to public addresses: before any command runs, routes in the namespace refuse (EACCES at once)
// the private and shared ranges (10/8 outside the stack's own 10.0.2.0/24, 172.16/12, 192.168/16,
// 100.64/10, fc00::/7), link-local (169.254/16, where clouds serve instance metadata, and fe80::/10) and
// every address of the machine's own interfaces. Ranges the operator names (`command_network_allow`) are
// opened again, refusals inside them included. The machine's loopback is not reachable either
// (--disable-host-loopback), nor its abstract Unix sockets or its socket table (another namespace's).
// Nothing inside can change that: commands have no capabilities in the namespace. The rules are set once
// per sandbox, so they cost a command nothing.
//
// The namespaces are reached through the user namespace that owns the network namespace (the agent's user
// created it, so it holds every capability there), never the sandbox's own inner one, so all of this works
// for an unprivileged agent as for root. The stack itself runs inside that owning namespace (the executor
// joins it and starts the stack), where its own confinement (--enable-sandbox, --enable-seccomp) can be set
// up; its sockets stay in the machine's network namespace. It lives exactly as long as its handle:
// destroying the handle kills it, and if the agent itself dies the stack sees its exit descriptor close and
// ends too. It is started once per kept sandbox, not per command.
#pragma once

#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::sandbox {

// Where Debian's slirp4netns package installs the stack.
inline constexpr std::string_view SLIRP4NETNS = "/usr/bin/slirp4netns";
// The device through which the stack hands packets to the namespace.
inline constexpr std::string_view TUN_DEVICE = "/dev/net/tun";
// What an operator does when the isolated network cannot be made.
inline constexpr std::string_view NETWORK_FIX =
    "Install the slirp4netns package and let the agent's user open /dev/net/tun (Debian's default mode is "
    "0666: chmod 0666 /dev/net/tun)";
// The ranges an isolated sandbox never reaches unless the operator allows them.
inline constexpr std::string_view REFUSED_RANGES[] = {
    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "169.254.0.0/16", "fc00::/7", "fe80::/10"};

// Why this machine cannot give this user an isolated network (no slirp4netns, /dev/net/tun that this user
// cannot open for reading and writing), or nullopt when nothing stands in the way. Blocks briefly.
std::optional<std::string> isolated_network_unavailable();

// The pid of the sandbox's first process in what bubblewrap writes to its --info-fd, or nullopt.
std::optional<int> sandbox_pid_of(std::string_view info);

// Throws std::invalid_argument naming the entry when one of `ranges` is not an IPv4 or IPv6 address with an
// optional prefix length ("10.1.0.0/16", "2001:db8::/32").
void check_ranges(const std::vector<std::string>& ranges);

// Every address of the machine's own interfaces but loopback, IPv4 and IPv6. Blocks briefly.
std::vector<std::string> machine_addresses();

// The executor's egress words (see sandbox_exec/egress.hpp) for a sandbox: a refusal for each of
// REFUSED_RANGES and `machine` (single addresses) that lies in none of `allowed` and in no earlier refusal,
// then one opening for each IPv4 range of `allowed` (other than the whole space). Ranges as check_ranges
// takes them.
std::vector<std::string> egress_rules(const std::vector<std::string>& allowed, const std::vector<std::string>& machine);

// A running stack; moving keeps it, destroying it ends it.
class NetworkStack {
public:
    NetworkStack() = default;
    NetworkStack(process::Child stack, UniqueFd exit_writer)
        : stack_(std::move(stack)), exit_(std::move(exit_writer)) {}

private:
    process::Child stack_;
    UniqueFd exit_;  // the stack ends when this closes
};

// Starts the stack for the sandbox whose first process is `sandbox_pid` (the agent's view of it) through
// `executor` (the executor program), sets the egress rules with `allowed` opened, and returns once the
// namespace is configured. Throws std::runtime_error naming what failed (with the stack's or the
// executor's own error output) when that does not happen within `timeout`.
boost::asio::awaitable<NetworkStack> start_network(int sandbox_pid, std::string executor,
                                                   std::vector<std::string> allowed,
                                                   std::chrono::steady_clock::duration timeout);

}  // namespace platform::sandbox
