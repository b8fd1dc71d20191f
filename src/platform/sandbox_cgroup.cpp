/*
 * Finds the cgroup v2 directory this process may manage and gives each sandbox a bounded child
 * cgroup there. The search takes the process's own path from one /proc text, maps it through the
 * cgroup2 mount in the other, then checks controllers and write access. Placing a sandbox first
 * readies the base directory, then removes ended siblings, and finally creates, bounds and fills
 * the new cgroup.
 */
#include "platform/sandbox_cgroup.hpp"

#include "platform/file_io.hpp"
#include "platform/unique_fd.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::sandbox {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view SANDBOX_PREFIX = "sandbox-";

// The views point into `text`, which must outlive them.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto start = text.find_first_not_of(" \t\n", at);
        if (start == std::string_view::npos) break;
        auto end = text.find_first_of(" \t\n", start);
        if (end == std::string_view::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        at = end;
    }
    return out;
}

// A final newline adds no empty line: "a\nb\n" gives "a" and "b".
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        out.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

// A file that cannot be read reads as empty: it then names no cgroup to use.
std::string read_text(const std::string& path) {
    try {
        return read_whole_file(path);
    } catch (const std::system_error&) {
        return {};
    }
}

// Writes `text` to a cgroup file, which takes one value per write.
void write_value(const std::string& path, const std::string& text) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0) throw_errno(errno, "open " + path);
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw_errno(errno, "write " + path);
}

}  // namespace

std::optional<std::string> delegated_cgroup(std::string_view own_cgroups, std::string_view mountinfo,
                                            const std::function<std::string(const std::string&)>& read,
                                            const std::function<bool(const std::string&)>& writable) {
    std::optional<std::string> path;
    // The cgroup v2 entry has hierarchy 0 and no controller names: "0::/a/b" gives "/a/b".
    for (auto line : lines(own_cgroups))
        if (line.starts_with("0::")) path = std::string(line.substr(3));
    if (!path || path->empty() || *path == "/") return std::nullopt;

    // mountinfo: id parent major:minor root mount-point options [optional fields] - type source super-options
    std::optional<std::string> directory;
    for (auto line : lines(mountinfo)) {
        auto fields = words(line);
        // The number of optional fields varies, so the file system type can only be found from the
        // "-" before it.
        std::size_t dash = 0;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (fields.size() < 5 || dash + 1 >= fields.size() || fields[dash + 1] != "cgroup2") continue;
        // A mount may show only part of the hierarchy. With root "/a" at "/mnt", path "/a/b"
        // becomes "/mnt/b", while "/ab" does not match because the prefix must end at a slash.
        const std::string root(fields[3]), mount_point(fields[4]);
        if (root == "/")
            directory = mount_point + *path;
        else if (path->starts_with(root) && (path->size() == root.size() || (*path)[root.size()] == '/'))
            directory = mount_point + path->substr(root.size());
        if (directory) break;
    }
    if (!directory) return std::nullopt;

    bool pids = false, memory = false;
    // Kept in a named string because the words below are views into it.
    const std::string controllers = read(*directory + "/cgroup.controllers");
    for (auto controller : words(controllers)) {
        pids = pids || controller == "pids";
        memory = memory || controller == "memory";
    }
    if (!pids || !memory) return std::nullopt;
    // The empty suffix tests the directory itself, where the child cgroups are made.
    for (const char* file : {"", "/cgroup.procs", "/cgroup.subtree_control"})
        if (!writable(*directory + file)) return std::nullopt;
    return directory;
}

// Call before `place`: afterwards this process sits in the "agent" leaf, and its own path names
// that instead of the base.
std::optional<std::string> delegated_cgroup_of_this_process() {
    return delegated_cgroup(read_text("/proc/self/cgroup"), read_text("/proc/self/mountinfo"), read_text,
                            [](const std::string& path) { return ::access(path.c_str(), W_OK) == 0; });
}

void SandboxCgroups::prepare() {
    if (prepared_) return;
    const std::string leaf = base_ + "/agent";
    if (::mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST) throw_errno(errno, "mkdir " + leaf);
    // Moving out comes first: the kernel refuses to enable these controllers for children while
    // the base itself holds processes.
    write_value(leaf + "/cgroup.procs", std::to_string(::getpid()));
    write_value(base_ + "/cgroup.subtree_control", "+pids +memory");
    // Set only after every step succeeded, so a failure is retried by the next `place`.
    prepared_ = true;
}

void SandboxCgroups::sweep() {
    // With `ec`, a base that cannot be opened gives an empty loop instead of an exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(base_, ec)) {
        const std::string name = entry.path().filename().string();
        // A cgroup still holding processes refuses, and is tried again next time.
        if (name.starts_with(SANDBOX_PREFIX)) ::rmdir(entry.path().c_str());
    }
}

std::string SandboxCgroups::place(int pid, const Limits& limits) {
    prepare();
    // Must precede the mkdir below, since a new cgroup is empty and would be removed too.
    sweep();
    std::string cgroup;
    for (;;) {
        cgroup = base_ + "/" + std::string(SANDBOX_PREFIX) + std::to_string(::getpid()) + "-" + std::to_string(next_++);
        if (::mkdir(cgroup.c_str(), 0755) == 0) break;
        // A leftover may still hold this name; `next_` has already advanced, so the loop tries the
        // following number.
        if (errno != EEXIST) throw_errno(errno, "mkdir " + cgroup);
    }
    constexpr std::size_t MB = std::size_t{1024} * 1024;
    write_value(cgroup + "/pids.max", limits.max_processes ? std::to_string(limits.max_processes) : "max");
    write_value(cgroup + "/memory.max", limits.max_memory_mb ? std::to_string(limits.max_memory_mb * MB) : "max");
    // Last, so the process never runs here unbounded. If a write throws, the empty cgroup stays
    // until a later sweep.
    write_value(cgroup + "/cgroup.procs", std::to_string(pid));
    return cgroup;
}

}  // namespace platform::sandbox
