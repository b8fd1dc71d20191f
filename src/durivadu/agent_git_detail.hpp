// The pieces of the agent's git (agent_git.hpp) that its tests try on their own: the command lines it hands
// the sandbox, the environment and configuration of its own git, and the taking of a commit bundle. Not
// for other components: they go through agent_git.hpp.
#pragma once

#include "durivadu/agent_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace durivadu {

// The hand-over directory of `repo_name` (SessionPlaces::transfer) is bound writable into the session's
// sandbox, so every command of the session may leave anything there, lock it or take its permissions away.
// It stays the same directory (the kept sandbox is keyed by its identity); each commit hands over in a
// fresh directory of its own below it, and everything there goes after each commit.

// Gives the hand-over directory its owner's permissions back and makes a new, empty directory below it for
// one commit; returns its name (one component). A few system calls whatever lies there. Throws
// std::system_error when it cannot (the hand-over directory missing, or a link).
std::string make_commit_handover(const AgentContext& context, std::string_view repo_name);

// The bundle a commit command left in its hand-over directory `handover` (from make_commit_handover),
// copied into the agent's own directory (where no sandbox reaches); returns the copy's path. The bundle is
// opened without following links and must be a regular file of the agent's user with one name only and at
// most 4 GiB; anything else (a link to another project's files, a pipe, a directory, a link in place of
// the directory) throws std::system_error or std::runtime_error and nothing is copied.
boost::asio::awaitable<std::string> take_commit_bundle(const AgentContext& context, std::string repo_name,
                                                       std::string handover);

// Empties the hand-over directory of `repo_name`, however deep or locked what lies there (see
// empty_directory_command), in a child beside the loop, bounded by 120 s; links are removed, never
// followed. Throws std::runtime_error with the child's error output when something stays.
boost::asio::awaitable<void> clear_commit_handovers(const AgentContext& context, std::string repo_name);

// The sandboxed command lines behind clone_repo's clone step and commit_and_push, for the given values
// (each value one literal argument). Throw std::invalid_argument for a repository name that names no
// single directory below the Workspace root.
std::string clone_command(const AgentContext& context, std::string_view repo_url, std::string_view repo_name);
std::string commit_and_push_command(const AgentContext& context, std::string_view repo_name, std::string_view handover,
                                    std::string_view message);

// The environment entries of the agent's own git commands: GIT_TERMINAL_PROMPT=0, the agent's global
// configuration, GIT_CONFIG_NOSYSTEM=1 and the token variable. Never handed to a workspace command.
std::vector<std::pair<std::string, std::string>> git_environment(const AgentContext& context);
// The agent's own global git configuration file, and its copy of a repository.
std::string agent_git_config(const AgentContext& context);
std::string mirror_directory(const AgentContext& context, std::string_view repo_name);

// The credential helper as it is stored in the global git configuration (it holds no secret).
std::string credential_helper();

}  // namespace durivadu
