// What the dev agent's modules need to know about the place they work in: the Workspace root, how the
// model's commands are sandboxed, the agent's own git state, its access to GitHub and the prompt
// directory. The program builds one at start-up from the settings (agent/main through agent/wiring) and hands
// it down; tests build their own.
//
// Lifetime: functions and coroutines take the context by reference and read it while they run, so the
// context must outlive every call it is handed to (the program's lives as long as the process). Nothing
// here is process-wide: two contexts side by side describe two independent workspaces.
//
// Plain data: no Asio, no I/O, safe to include anywhere.
#pragma once

#include "platform/sandbox.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace durivadu {

// The production Workspace root.
inline constexpr std::string_view WORKSPACE = "/workspace";

// How commands are sandboxed: the kind, and for bubblewrap the network and the bounds of every command
// (which only a sandbox applies). The network stays the machine's and nothing is bounded unless chosen.
struct CommandSandbox {
    platform::sandbox::Kind kind = platform::sandbox::Kind::bubblewrap;
    platform::sandbox::Network network = platform::sandbox::Network::host;
    // Private address ranges an isolated network may reach all the same (`command_network_allow`).
    std::vector<std::string> network_allow;
    platform::sandbox::Limits limits;
    // Places of the machine that every sandboxed command sees at their own paths besides the system
    // directories and the Workspace root (a toolchain installed elsewhere; stand-in programs in tests).
    std::vector<platform::sandbox::Bind> binds;
};

// Where the organisation's repositories are cloned from by default: GitHub's HTTPS address of the
// organisation (ORG in github_manager.hpp), with the closing "/".
inline constexpr std::string_view ORGANISATION_CLONE_BASE = "https://github.com/tindlewharf-systems/";

// What the repository manager needs from the settings (`github_api_url`, `github_token`,
// `git_commit_email`, `github_clone_base`).
struct GitHubAccess {
    std::string api_url = "https://api.github.com";
    std::string token;
    std::string commit_email = "dev-agent@tindlewharf.systems";
    // The only place the agent's git fetches from or pushes to: a session's repository `{name}` is exactly
    // "{clone_base}{name}" or "{clone_base}{name}.git" (see require_session_repository in agent_git.hpp).
    std::string clone_base{ORGANISATION_CLONE_BASE};
};

// The address space (RLIMIT_AS) of each git process of the agent's own that reads what a model made: the
// fetch of a commit's bundle into the agent's copy, and the push of it (see agent_git.hpp). GitHub takes no
// file over 100 MiB, so no history it would accept needs more than a few such objects and git's own
// caches at once; a pack that would rebuild a larger object (a huge blob sent as a tiny delta) is refused
// instead of taking the machine's memory.
inline constexpr std::size_t DEFAULT_MODEL_DATA_GIT_MEMORY_MB = 1024;

// Sends that a session started and nobody waits for (the log entries of the model's text blocks). Every
// copy of a context shares one count, and each send keeps it alive until it has finished, so an orderly
// shutdown (and a test) can wait until none is left.
struct DetachedTasks {
    std::size_t in_flight = 0;
};

struct AgentContext {
    std::string workspace_root{WORKSPACE};
    CommandSandbox sandbox;
    // The directory of the agent's own git state; empty means the default (see agent_git_directory in
    // vm_manager.hpp).
    std::string git_directory;
    GitHubAccess github;
    // The specialist prompt files (see shared/agent_prompts.hpp).
    std::filesystem::path agents_dir;
    // Tests lower it to refuse a small crafted pack.
    std::size_t model_data_git_memory_mb = DEFAULT_MODEL_DATA_GIT_MEMORY_MB;
    std::shared_ptr<DetachedTasks> detached_log_tasks = std::make_shared<DetachedTasks>();
};

}  // namespace durivadu
