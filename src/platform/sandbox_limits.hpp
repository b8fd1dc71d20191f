// The resource bounds of a kept sandbox as the executor gets them: arguments at its start, and the resource
// limits it sets on itself before its first command, so that every command (its descendant) inherits them.
// Plain functions on plain data, shared by the agent and the executor; no I/O here.
//
// Each bound is set as soft and hard limit at once: raising a hard limit takes a capability in the
// machine's own user namespace, which nothing in the sandbox has, so no command can lift them.
// - processes: RLIMIT_NPROC, counted by the kernel per user in the sandbox's own user namespace (threads
//   included, the executor itself too), so it bounds this sandbox alone; a fork past it fails with EAGAIN.
// - memory: RLIMIT_AS, the address space of each process; an allocation past it fails with ENOMEM.
// - file size: RLIMIT_FSIZE, the size of any one file a command writes; a write past it ends the writer
//   with SIGXFSZ (or fails with EFBIG where the signal is ignored).
#pragma once

#include "platform/sandbox.hpp"

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>

namespace platform::sandbox::limits {

inline constexpr std::string_view MAX_PROCESSES = "--max-processes=";
inline constexpr std::string_view MAX_MEMORY_MB = "--max-memory-mb=";
inline constexpr std::string_view MAX_FILE_MB = "--max-file-mb=";

// What every sandboxed command writes to /proc/self/oom_score_adj: the kernel's first choice when memory
// runs out, ahead of the agent.
inline constexpr int OOM_SCORE_ADJ = 1000;

// The executor's arguments for `limits`: one per bound that is set, none for an unset one.
inline std::vector<std::string> executor_arguments(const Limits& limits) {
    std::vector<std::string> out;
    auto add = [&out](std::string_view option, std::size_t value) {
        if (value != 0) out.push_back(std::string(option) + std::to_string(value));
    };
    add(MAX_PROCESSES, limits.max_processes);
    add(MAX_MEMORY_MB, limits.max_memory_mb);
    add(MAX_FILE_MB, limits.max_file_mb);
    return out;
}

// Takes one executor argument into `limits`. False for anything that is not exactly what
// executor_arguments makes (another option, a value that is not a positive whole number).
inline bool parse_argument(std::string_view argument, Limits& limits) {
    auto take = [&argument](std::string_view option, std::size_t& field) {
        if (!argument.starts_with(option)) return false;
        std::string_view digits = argument.substr(option.size());
        std::size_t value = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value == 0) return false;
        field = value;
        return true;
    };
    return take(MAX_PROCESSES, limits.max_processes) || take(MAX_MEMORY_MB, limits.max_memory_mb) ||
           take(MAX_FILE_MB, limits.max_file_mb);
}

struct ResourceLimit {
    int resource;  // RLIMIT_*
    rlim_t value;  // soft and hard
};

// The resource limits for `limits`, one per bound that is set.
inline std::vector<ResourceLimit> resource_limits(const Limits& limits) {
    constexpr rlim_t MB = rlim_t{1024} * 1024;
    std::vector<ResourceLimit> out;
    if (limits.max_processes) out.push_back({RLIMIT_NPROC, static_cast<rlim_t>(limits.max_processes)});
    if (limits.max_memory_mb) out.push_back({RLIMIT_AS, static_cast<rlim_t>(limits.max_memory_mb) * MB});
    if (limits.max_file_mb) out.push_back({RLIMIT_FSIZE, static_cast<rlim_t>(limits.max_file_mb) * MB});
    return out;
}

}  // namespace platform::sandbox::limits
