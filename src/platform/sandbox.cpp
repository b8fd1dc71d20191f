#include "platform/sandbox.hpp"

#include "platform/text.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

namespace platform::sandbox {

namespace {

namespace fs = std::filesystem;

// Read-only system directories; on a merged-/usr system most of the top-level ones are links into /usr.
constexpr std::array<std::string_view, 8> SYSTEM_PATHS{"/usr", "/etc",   "/bin",   "/sbin",
                                                       "/lib", "/lib32", "/lib64", "/libx32"};

struct SystemMount {
    std::string path;
    std::string link_target;  // empty: a directory, bound read-only
};

const std::vector<SystemMount>& system_mounts() {
    static const std::vector<SystemMount> mounts = [] {
        std::vector<SystemMount> found;
        for (auto path : SYSTEM_PATHS) {
            std::error_code ec;
            auto status = fs::symlink_status(fs::path(path), ec);
            if (ec) continue;
            if (fs::is_symlink(status)) {
                found.push_back({std::string(path), fs::read_symlink(fs::path(path), ec).string()});
                if (ec) found.pop_back();
            } else if (fs::is_directory(status)) {
                found.push_back({std::string(path), ""});
            }
        }
        return found;
    }();
    return mounts;
}

// The sizes of the sandbox's scratch file systems: a tmpfs without a size may grow to half the machine's
// memory whatever else bounds a command, so together they stay within the memory bound (or a quarter of the
// machine's memory where none is set), three quarters for /tmp and the rest for /dev/shm.
struct ScratchSizes {
    std::size_t tmp = 0;
    std::size_t shm = 0;
};

ScratchSizes scratch_sizes(const Limits& limits) {
    constexpr std::size_t MB = std::size_t{1024} * 1024;
    std::size_t total = limits.max_memory_mb * MB;
    if (total == 0) {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long page_size = ::sysconf(_SC_PAGESIZE);
        total = pages > 0 && page_size > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size) / 4
                                           : 1024 * MB;
    }
    // Whole pages, and never 0, which a tmpfs takes for "unbounded".
    const std::size_t page = 4096;
    const std::size_t shm = std::max(page, total / 4 / page * page);
    const std::size_t tmp = std::max(page, (total - std::min(total, shm)) / page * page);
    return {.tmp = tmp, .shm = shm};
}

bool is_within(std::string_view path, std::string_view dir) {
    if (dir == "/") return true;
    return path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

}  // namespace

Kind parse_kind(std::string_view text) {
    std::string lower = to_lower(text);
    if (lower == "bubblewrap") return Kind::bubblewrap;
    if (lower == "none") return Kind::none;
    throw std::invalid_argument("command_sandbox must be 'bubblewrap' or 'none', not " + shell_quote(text));
}

Network parse_network(std::string_view text) {
    std::string lower = to_lower(text);
    if (lower == "isolated") return Network::isolated;
    if (lower == "host") return Network::host;
    if (lower == "none") return Network::none;
    throw std::invalid_argument("command_network must be 'isolated', 'host' or 'none', not " + shell_quote(text));
}

std::string_view network_name(Network network) {
    switch (network) {
        case Network::isolated:
            return "isolated";
        case Network::host:
            return "host";
        case Network::none:
            return "none";
    }
    return "host";
}

std::vector<std::string> wrap(const Policy& policy, const std::vector<std::string>& argv) {
    // No user namespace of a command's own (--disable-userns): one would give it every capability over new
    // mount and network namespaces, the kernel surface container runtimes close by default.
    std::vector<std::string> out{
        std::string(BWRAP), "--unshare-user",    "--disable-userns", "--unshare-pid", "--unshare-ipc",
        "--unshare-uts",    "--die-with-parent", "--new-session",    "--cap-drop",    "ALL"};
    // Only loopback inside until a network stack is plugged in: the machine's loopback services, its
    // abstract Unix sockets and its socket table are another namespace's.
    if (policy.network != Network::host) out.emplace_back("--unshare-net");
    auto add = [&out](std::initializer_list<std::string_view> words) {
        for (auto w : words) out.emplace_back(w);
    };
    std::vector<std::string> mounted;
    for (const auto& m : system_mounts()) {
        if (m.link_target.empty()) {
            add({"--ro-bind", m.path, m.path});
            mounted.push_back(m.path);
        } else {
            add({"--symlink", m.link_target, m.path});
        }
    }
    // The private /dev holds only bubblewrap's device nodes and is made read-only below; /dev/shm and /tmp
    // are the only scratch space, each of a bounded size.
    const ScratchSizes sizes = scratch_sizes(policy.limits);
    add({"--proc", "/proc", "--dev", "/dev"});
    add({"--size", std::to_string(sizes.shm), "--tmpfs", "/dev/shm"});
    add({"--size", std::to_string(sizes.tmp), "--tmpfs", "/tmp", "--dir", SANDBOX_HOME});
    std::vector<std::string> views;
    for (const auto& bind : policy.binds) {
        if (bind.empty_view) {
            add({"--tmpfs", bind.path});
            views.push_back(bind.path);
            continue;
        }
        // A place that does not exist (yet) is left out rather than failing the command.
        add({bind.writable ? "--bind-try" : "--ro-bind-try", bind.source.empty() ? bind.path : bind.source, bind.path});
        mounted.push_back(bind.path);
    }
    for (const auto& hidden : policy.hidden) {
        std::string path = fs::path(hidden).lexically_normal().string();
        if (path.size() > 1 && path.back() == '/') path.pop_back();
        if (path.empty() || path[0] != '/' || path == "/") continue;
        bool visible = false;
        for (const auto& m : mounted) visible = visible || is_within(path, m);
        if (!visible) continue;
        // Covering a directory that holds a bind would hide the bind too; such a path is no secret place.
        bool holds_bind = false;
        for (const auto& bind : policy.binds) holds_bind = holds_bind || is_within(bind.path, path);
        if (holds_bind) continue;
        std::error_code ec;
        auto status = fs::status(fs::path(path), ec);
        if (ec) continue;
        if (fs::is_directory(status)) {
            add({"--tmpfs", path});
            views.push_back(path);
        } else
            add({"--ro-bind", "/dev/null", path});
    }
    // Empty views and the covers of hidden directories are read-only, so no command grows them.
    for (const auto& view : views) add({"--remount-ro", view});
    add({"--remount-ro", "/dev"});
    add({"--setenv", "HOME", SANDBOX_HOME});
    if (!policy.working_directory.empty()) add({"--chdir", policy.working_directory});
    out.emplace_back("--");
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

}  // namespace platform::sandbox
