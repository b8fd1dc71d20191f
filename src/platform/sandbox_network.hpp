// The network of a sandbox whose policy asks for an `isolated` one: its own network namespace (made by
// bubblewrap, see sandbox.hpp) with outbound access through slirp4netns, a user-mode network stack that
// runs beside the sandbox as the agent's user.
//
// Inside, the sandbox sees a loopback of its own and tap0 (10.0.2.100/24; gateway 10.0.2.2, DNS 10.0.2.3,
// which forwards to the machine's resolver). Connections leave from the machine as the agent's own would,
// so the outside world and the machine's non-loopback addresses are reachable; the machine's loopback is
// not (--disable-host-loopback), nor its abstract Unix sockets or its socket table (another namespace's),
// and link-local addresses (169.254.0.0/16, where clouds serve instance metadata) are refused by a
// "prohibit" route set before any command runs. Nothing inside can change that: commands have no
// capabilities in the namespace.
//
// The stack runs confined (--enable-sandbox, --enable-seccomp) and lives exactly as long as its handle:
// destroying the handle kills it, and if the agent itself dies the stack sees its exit descriptor close
// and ends too. It is started once per kept sandbox, not per command.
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

// Why this machine cannot give this user an isolated network (no slirp4netns, /dev/net/tun that this user
// cannot open for reading and writing), or nullopt when nothing stands in the way. Blocks briefly.
std::optional<std::string> isolated_network_unavailable();

// The pid of the sandbox's first process in what bubblewrap writes to its --info-fd, or nullopt.
std::optional<int> sandbox_pid_of(std::string_view info);

// slirp4netns's argument vector for the namespaces of `sandbox_pid`, with its exit descriptor as 3 and its
// ready descriptor as 4.
std::vector<std::string> stack_arguments(int sandbox_pid);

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

// Starts the stack for the sandbox whose first process is `sandbox_pid` (the agent's view of it), sets
// the link-local refusal with `executor` (the executor program), and returns once the namespace is
// configured. Throws std::runtime_error naming what failed (with the stack's own error output) when that
// does not happen within `timeout`.
boost::asio::awaitable<NetworkStack> start_network(int sandbox_pid, std::string executor,
                                                   std::chrono::steady_clock::duration timeout);

}  // namespace platform::sandbox
