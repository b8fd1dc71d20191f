// The wire form between the agent and the executor that runs commands inside a long-lived sandbox
// (see sandbox_host.hpp and the program in sandbox_exec/). Plain functions on plain data, shared by both
// sides; no I/O here.
//
// The executor reads requests from a Unix stream socket on its descriptor EXECUTOR_FD. It first writes the
// one byte READY. Each request is a 4-byte length in host order, sent together with two descriptors
// (SCM_RIGHTS: the write ends of the command's standard output and standard error pipes), followed by that
// many bytes of payload. The answer is one Reply once the command and everything it started have ended.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>

namespace platform::sandbox::protocol {

inline constexpr int EXECUTOR_FD = 3;
inline constexpr char READY = 'R';
// The executor's one argument when /tmp and /dev/shm are the sandbox's private tmpfs mounts (no bind
// covers them), so that it may empty them between commands.
inline constexpr std::string_view OWN_SCRATCH = "--own-scratch";
// A request is refused past this size: far above any command line the kernel would start.
inline constexpr std::uint32_t MAX_PAYLOAD = 64u * 1024 * 1024;

// A request's header as one message for sendmsg: the length word with the two pipe ends riding on it.
class HeaderMessage {
public:
    HeaderMessage(std::uint32_t length, int out_fd, int err_fd) noexcept : length_(length) {
        vec_.iov_base = &length_;
        vec_.iov_len = sizeof length_;
        message_.msg_iov = &vec_;
        message_.msg_iovlen = 1;
        message_.msg_control = control_;
        message_.msg_controllen = sizeof control_;
        cmsghdr* c = CMSG_FIRSTHDR(&message_);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(2 * sizeof(int));
        const int fds[2] = {out_fd, err_fd};
        std::memcpy(CMSG_DATA(c), fds, sizeof fds);
    }
    HeaderMessage(const HeaderMessage&) = delete;
    HeaderMessage& operator=(const HeaderMessage&) = delete;
    const msghdr* get() const noexcept { return &message_; }

private:
    std::uint32_t length_;
    alignas(cmsghdr) char control_[CMSG_SPACE(2 * sizeof(int))] = {};
    iovec vec_{};
    msghdr message_{};
};

struct Request {
    std::string working_directory;
    std::vector<std::string> argv;         // argv[0] is a path
    std::vector<std::string> environment;  // "NAME=value", the whole environment of the command
};

enum class Ended : std::int32_t { exited = 0, signalled = 1, not_started = 2 };

struct Reply {
    Ended ended = Ended::exited;
    std::int32_t value = 0;     // exit status, signal number, or errno of the failed start
    std::int32_t reusable = 0;  // 0: the sandbox could not be made clean again and must be dropped
};

// The payload: every field NUL-terminated, counts in decimal. No field may hold a NUL byte.
inline std::string encode_payload(const Request& request) {
    std::string out;
    auto field = [&out](std::string_view text) {
        out.append(text);
        out.push_back('\0');
    };
    field(request.working_directory);
    field(std::to_string(request.argv.size()));
    for (const auto& arg : request.argv) field(arg);
    field(std::to_string(request.environment.size()));
    for (const auto& entry : request.environment) field(entry);
    return out;
}

// nullopt for a payload that is not exactly what encode_payload makes.
inline std::optional<Request> decode_payload(std::string_view payload) {
    std::vector<std::string_view> fields;
    while (!payload.empty()) {
        auto end = payload.find('\0');
        if (end == std::string_view::npos) return std::nullopt;
        fields.push_back(payload.substr(0, end));
        payload.remove_prefix(end + 1);
    }
    std::size_t at = 0;
    auto next = [&]() -> std::optional<std::string_view> {
        if (at >= fields.size()) return std::nullopt;
        return fields[at++];
    };
    auto count = [&]() -> std::optional<std::size_t> {
        auto text = next();
        if (!text || text->empty() || text->size() > 9 ||
            text->find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        return static_cast<std::size_t>(std::stoul(std::string(*text)));
    };
    Request request;
    auto cwd = next();
    if (!cwd) return std::nullopt;
    request.working_directory = *cwd;
    auto argc = count();
    if (!argc || *argc == 0 || *argc > fields.size()) return std::nullopt;
    for (std::size_t i = 0; i < *argc; ++i) {
        auto arg = next();
        if (!arg) return std::nullopt;
        request.argv.emplace_back(*arg);
    }
    auto envc = count();
    if (!envc || *envc > fields.size()) return std::nullopt;
    for (std::size_t i = 0; i < *envc; ++i) {
        auto entry = next();
        if (!entry) return std::nullopt;
        request.environment.emplace_back(*entry);
    }
    if (at != fields.size()) return std::nullopt;
    return request;
}

inline constexpr std::size_t REPLY_SIZE = 3 * sizeof(std::int32_t);

inline std::string encode_reply(const Reply& reply) {
    std::int32_t words[3] = {static_cast<std::int32_t>(reply.ended), reply.value, reply.reusable};
    return std::string(reinterpret_cast<const char*>(words), REPLY_SIZE);
}

inline std::optional<Reply> decode_reply(std::string_view bytes) {
    if (bytes.size() != REPLY_SIZE) return std::nullopt;
    std::int32_t words[3];
    std::memcpy(words, bytes.data(), REPLY_SIZE);
    if (words[0] < 0 || words[0] > static_cast<std::int32_t>(Ended::not_started)) return std::nullopt;
    return Reply{static_cast<Ended>(words[0]), words[1], words[2]};
}

}  // namespace platform::sandbox::protocol
