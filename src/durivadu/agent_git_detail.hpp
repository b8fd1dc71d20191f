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

// The bundle a commit command left in the hand-over directory of `repo_name`, copied into the agent's own
// directory (where no sandbox reaches); returns the copy's path. The bundle is opened without following
// links and must be a regular file of the agent's user with one name only and at most 4 GiB; anything
// else (a link to another project's files, a pipe, a directory) throws std::system_error or
// std::runtime_error and nothing is copied.
boost::asio::awaitable<std::string> take_commit_bundle(const AgentContext& context, std::string repo_name);

// The sandboxed command lines behind clone_repo's clone step and commit_and_push, for the given values
// (each value one literal argument). Throw std::invalid_argument for a repository name that names no
// single directory below the Workspace root.
std::string clone_command(const AgentContext& context, std::string_view repo_url, std::string_view repo_name);
std::string commit_and_push_command(const AgentContext& context, std::string_view repo_name, std::string_view message);

// The environment entries of the agent's own git commands: GIT_TERMINAL_PROMPT=0, the agent's global
// configuration, GIT_CONFIG_NOSYSTEM=1 and the token variable. Never handed to a workspace command.
std::vector<std::pair<std::string, std::string>> git_environment(const AgentContext& context);
// The agent's own global git configuration file, and its copy of a repository.
std::string agent_git_config(const AgentContext& context);
std::string mirror_directory(const AgentContext& context, std::string_view repo_name);

// The credential helper as it is stored in the global git configuration (it holds no secret).
std::string credential_helper();

}  // namespace durivadu
