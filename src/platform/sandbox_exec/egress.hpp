// The executor's two jobs outside a sandbox, for an isolated sandbox's network: starting its network stack
// inside the user namespace that owns the network namespace (ENTER_MODE), and setting its egress rules
// (MODE).
//
// The agent runs the executor program with MODE, the user namespace that owns the sandbox's network
// namespace and that network namespace (as paths, usually /proc/self/fd/N of descriptors the agent hands
// on), then one word per rule. The program joins both namespaces (the agent's user created the owning user
// namespace, so it holds every capability there, and only there) and adds one route per rule to the main
// table before the sandbox's first command runs:
// - "refuse=CIDR": a "prohibit" route, so a connection there fails at once with EACCES instead of leaving
//   through the user-mode stack (private and shared ranges, link-local, the machine's own addresses);
// - "allow=CIDR": an ordinary route through the stack's gateway, more specific than any refusal it lies in,
//   so an operator can open a named range (a private package mirror).
// Commands inside cannot change the routes: they hold no capability in that namespace. A single-threaded
// process is needed to join a user namespace, which is why this is a program and not a step of the agent.
//
// The namespace to join is the owner of the network namespace, not the sandbox's own user namespace:
// bubblewrap nests the sandbox in a second user namespace (for its private /dev and --disable-userns), and a
// process that joined that inner one holds no capability over the network namespace, which belongs to the
// outer one.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace platform::sandbox::egress {

// The executor's argument that selects the rules' job.
inline constexpr std::string_view MODE = "--set-egress";
// The executor's argument that runs a program in the user namespace of a descriptor: ENTER_MODE FD PROGRAM
// ARGS. The stack must be started there: its own confinement needs a mount namespace of its own, which only
// a process with capabilities in its user namespace may make, and it must not join that namespace itself.
inline constexpr std::string_view ENTER_MODE = "--enter-user-namespace";
inline constexpr std::string_view REFUSE = "refuse=";
inline constexpr std::string_view ALLOW = "allow=";
// The gateway of the user-mode stack's network (slirp4netns's default 10.0.2.0/24).
inline constexpr const char* GATEWAY = "10.0.2.2";

struct Cidr {
    int family = AF_INET;  // AF_INET or AF_INET6
    unsigned char address[16] = {};
    unsigned prefix = 0;

    std::size_t size() const { return family == AF_INET ? 4 : 16; }
};

// "a.b.c.d/n", "a.b.c.d" (a /32), "x::y/n" or "x::y" (a /128); the host bits of a network are cleared.
// nullopt for anything else.
inline std::optional<Cidr> parse_cidr(std::string_view text) {
    Cidr cidr;
    std::string address(text.substr(0, text.find('/')));
    cidr.family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
    if (::inet_pton(cidr.family, address.c_str(), cidr.address) != 1) return std::nullopt;
    const unsigned bits = static_cast<unsigned>(cidr.size() * 8);
    cidr.prefix = bits;
    if (auto slash = text.find('/'); slash != std::string_view::npos) {
        std::string_view digits = text.substr(slash + 1);
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), cidr.prefix);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || cidr.prefix > bits)
            return std::nullopt;
    }
    for (unsigned bit = cidr.prefix; bit < bits; ++bit)
        cidr.address[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
    return cidr;
}

inline std::string to_string(const Cidr& cidr) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(cidr.family, cidr.address, text, sizeof text);
    return std::string(text) + "/" + std::to_string(cidr.prefix);
}

// Whether every address of `inner` lies in `outer`.
inline bool contains(const Cidr& outer, const Cidr& inner) {
    if (outer.family != inner.family || outer.prefix > inner.prefix) return false;
    for (unsigned bit = 0; bit < outer.prefix; ++bit) {
        const unsigned mask = 0x80u >> (bit % 8);
        if ((outer.address[bit / 8] & mask) != (inner.address[bit / 8] & mask)) return false;
    }
    return true;
}

namespace detail {

// Adds one route to the main table; 0 on success, else an errno value.
inline int add_route(int sock, const Cidr& destination, bool refuse, std::uint32_t sequence) {
    struct {
        nlmsghdr header;
        rtmsg route;
        char attributes[2 * RTA_SPACE(16)];
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_NEWROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
    request.header.nlmsg_seq = sequence;
    request.route.rtm_family = static_cast<unsigned char>(destination.family);
    request.route.rtm_dst_len = static_cast<unsigned char>(destination.prefix);
    request.route.rtm_table = RT_TABLE_MAIN;
    request.route.rtm_protocol = RTPROT_STATIC;
    request.route.rtm_scope = RT_SCOPE_UNIVERSE;
    request.route.rtm_type = refuse ? RTN_PROHIBIT : RTN_UNICAST;
    auto append = [&request](unsigned short type, const void* data, std::size_t size) {
        auto* attribute =
            reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
        attribute->rta_type = type;
        attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        std::memcpy(RTA_DATA(attribute), data, size);
        request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
    };
    append(RTA_DST, destination.address, destination.size());
    if (!refuse) {
        in_addr gateway{};
        ::inet_pton(AF_INET, GATEWAY, &gateway);
        append(RTA_GATEWAY, &gateway, sizeof gateway);
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return errno;
    alignas(nlmsghdr) char answer[4096];
    ssize_t n = ::recv(sock, answer, sizeof answer, 0);
    if (n < 0) return errno;
    if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) return EPROTO;
    auto* header = reinterpret_cast<nlmsghdr*>(answer);
    if (header->nlmsg_type != NLMSG_ERROR) return EPROTO;
    return -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(header))->error;
}

}  // namespace detail

// Joins the namespaces and adds the route of every rule (`rules[0..count)`, words as above). 0 on success,
// else an errno value; `failed` then names the rule (or step) that failed.
inline int apply(const char* user_namespace, const char* network_namespace, char* const* rules, int count,
                 std::string& failed) {
    failed = "joining the sandbox's network namespace";
    int user = ::open(user_namespace, O_RDONLY | O_CLOEXEC);
    if (user < 0) return errno;
    int net = ::open(network_namespace, O_RDONLY | O_CLOEXEC);
    if (net < 0) return errno;
    if (::setns(user, CLONE_NEWUSER) != 0 || ::setns(net, CLONE_NEWNET) != 0) return errno;
    ::close(user);
    ::close(net);

    int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (sock < 0) return errno;
    int error = 0;
    for (int i = 0; i < count && error == 0; ++i) {
        const std::string_view rule(rules[i]);
        failed = rule;
        const bool refuse = rule.starts_with(REFUSE);
        if (!refuse && !rule.starts_with(ALLOW)) {
            error = EINVAL;
            break;
        }
        auto cidr = parse_cidr(rule.substr(refuse ? REFUSE.size() : ALLOW.size()));
        if (!cidr || (!refuse && cidr->family != AF_INET)) {
            error = EINVAL;
            break;
        }
        error = detail::add_route(sock, *cidr, refuse, static_cast<std::uint32_t>(i + 1));
        // A kernel without IPv6 has no IPv6 to refuse.
        if (error == EAFNOSUPPORT && cidr->family == AF_INET6) error = 0;
    }
    ::close(sock);
    return error;
}

// Joins the user namespace of the descriptor `user_namespace` (then closed) and replaces this process with
// `argv` (a null-terminated vector). Returns an errno value; on success it does not return.
inline int enter_and_run(int user_namespace, char* const* argv) {
    if (::setns(user_namespace, CLONE_NEWUSER) != 0) return errno;
    ::close(user_namespace);
    ::execv(argv[0], argv);
    return errno;
}

}  // namespace platform::sandbox::egress
