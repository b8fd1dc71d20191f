// Per-sandbox cgroups, where the service manager has delegated a cgroup v2 subtree to the agent (systemd's
// Delegate=yes): each kept sandbox then gets a child cgroup with pids.max and memory.max from its policy's
// bounds, which hold the sandbox as a whole (its processes together, page cache included), on top of the
// per-process resource limits of sandbox_limits.hpp. Elsewhere (cgroup v1, no delegation, the root cgroup)
// the resource limits alone apply.
//
// Layout under the agent's own cgroup {base}: the agent moves itself into {base}/agent once (cgroup v2
// lets only leaves hold processes when controllers are enabled below), enables the pids and memory
// controllers in {base}/cgroup.subtree_control, and puts each sandbox's first process into
// {base}/sandbox-{n} before the sandbox's first command; everything the commands start stays there.
// Cgroups of sandboxes that have ended are removed when the next one is made (the kernel refuses while
// processes are still going). All of this is writes to the cgroup file system, which never block.
#pragma once

#include "platform/sandbox.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::sandbox {

// The decision on its own, on the texts of /proc/self/cgroup and /proc/self/mountinfo: the directory of
// the agent's cgroup when it is a cgroup v2 cgroup other than the root, offers the pids and memory
// controllers (`read` gives a file's text) and is the agent's to change (`writable`: the directory, its
// cgroup.procs and cgroup.subtree_control); otherwise nullopt.
std::optional<std::string> delegated_cgroup(std::string_view own_cgroups, std::string_view mountinfo,
                                            const std::function<std::string(const std::string&)>& read,
                                            const std::function<bool(const std::string&)>& writable);

// delegated_cgroup for this process and its file system. Blocks briefly.
std::optional<std::string> delegated_cgroup_of_this_process();

// The cgroups of one io_context's sandboxes under `base` (from delegated_cgroup).
class SandboxCgroups {
public:
    explicit SandboxCgroups(std::string base) : base_(std::move(base)) {}

    // Makes a cgroup bounded by `limits` (a bound that is 0 stays "max") and moves `pid` into it; returns
    // its path. Throws std::system_error naming the file that could not be written.
    std::string place(int pid, const Limits& limits);

private:
    void prepare();
    void sweep();

    std::string base_;
    bool prepared_ = false;
    std::size_t next_ = 0;
};

}  // namespace platform::sandbox
