// The executor's one job outside a sandbox: refusing link-local addresses inside a sandbox's network.
//
// The agent runs the executor program with MODE, the sandbox's user namespace and its network
// namespace (as /proc/{pid}/ns paths) before the sandbox's first command. The program joins both (the
// agent's user owns the user namespace, so it holds every capability there, and only there) and adds a
// "prohibit" route for 169.254.0.0/16 to the main table: a connection to a cloud's instance metadata fails
// at once with EACCES instead of leaving through the user-mode stack. Commands inside cannot remove it:
// they hold no capability in that namespace. A single-threaded process is needed to join a user
// namespace, which is why this is a program and not a step of the agent.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::sandbox::link_local {

// The executor's argument that selects this job.
inline constexpr std::string_view MODE = "--refuse-link-local";
inline constexpr const char* ADDRESS = "169.254.0.0";
inline constexpr unsigned PREFIX_LENGTH = 16;

// 0 on success, else an errno value.
inline int refuse(const char* user_namespace, const char* network_namespace) {
    int user = ::open(user_namespace, O_RDONLY | O_CLOEXEC);
    if (user < 0) return errno;
    int net = ::open(network_namespace, O_RDONLY | O_CLOEXEC);
    if (net < 0) return errno;
    if (::setns(user, CLONE_NEWUSER) != 0 || ::setns(net, CLONE_NEWNET) != 0) return errno;
    ::close(user);
    ::close(net);

    int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (sock < 0) return errno;
    struct {
        nlmsghdr header;
        rtmsg route;
        char attributes[RTA_SPACE(sizeof(in_addr))];
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_NEWROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = AF_INET;
    request.route.rtm_dst_len = PREFIX_LENGTH;
    request.route.rtm_table = RT_TABLE_MAIN;
    request.route.rtm_protocol = RTPROT_STATIC;
    request.route.rtm_scope = RT_SCOPE_UNIVERSE;
    request.route.rtm_type = RTN_PROHIBIT;
    auto* destination =
        reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    destination->rta_type = RTA_DST;
    destination->rta_len = RTA_LENGTH(sizeof(in_addr));
    in_addr address{};
    ::inet_pton(AF_INET, ADDRESS, &address);
    std::memcpy(RTA_DATA(destination), &address, sizeof address);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_LENGTH(sizeof(in_addr));

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
        0) {
        int error = errno;
        ::close(sock);
        return error;
    }
    alignas(nlmsghdr) char answer[4096];
    ssize_t n = ::recv(sock, answer, sizeof answer, 0);
    int error = n < 0 ? errno : EPROTO;
    if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) {
        auto* header = reinterpret_cast<nlmsghdr*>(answer);
        if (header->nlmsg_type == NLMSG_ERROR) error = -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(header))->error;
    }
    ::close(sock);
    return error;
}

}  // namespace platform::sandbox::link_local
