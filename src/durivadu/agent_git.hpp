// The agent's git: clones under the Workspace root, commits and pushes, all through the agent's own copies
// of the repositories. GitHub's REST API (creating a repository, reading commits back) is
// github_manager.hpp.
//
// Every function below works with the GitHub access, the Workspace root and the git directory of the
// context it is handed (see agent_context.hpp), which must outlive the call.
//
// Git runs through the local command runner; a failing git command never raises here, it shows only in
// the "Clone result" and "Commit/push" log lines on durivadu.github_manager.
//
// Git that carries the token runs only outside the sandbox, in repositories of the agent's own below
// agent_git_directory(context), which no sandboxed command can see or write: one bare copy per repository
// ("{agent git directory}/repos/{repo_name}.git") whose `origin` is the repository on GitHub. Those git
// commands read no system configuration and, as global configuration, only the agent's own file
// (GIT_CONFIG_GLOBAL, GIT_CONFIG_NOSYSTEM=1), with hooks and fsmonitor off; a bare copy checks nothing
// out, so no filter runs. Everything git does in a clone under the Workspace root runs in the sandbox
// without the token: the clone is made from the agent's copy (then `origin` is set back to the GitHub
// URL), and a commit reaches the agent's copy as a bundle written by the sandbox and fetched as data.
// So nothing the model can write (hooks, configuration, attributes, a background process) runs while
// the token is present.
//
// The token: the agent's global configuration holds a credential helper for https://github.com that
// answers `x-access-token` and the value of an environment variable (GIT_TOKEN_VARIABLE). The agent sets
// that variable, from the access's `token` at that moment, only in the environment of its own git
// commands, together with GIT_TERMINAL_PROMPT=0. So the token is never written to a file, a remote URL or
// a command line.
//
// Where git goes: GitHub's answers and the backend's records name the URL of a clone, and git fetches and
// pushes there with the token. So every such URL must be the session's own repository under the access's
// `clone_base` (require_session_repository): checked before a clone removes or fetches anything, and the
// agent's copy's `origin` checked again before each push and fetch.
//
// Every outside value (repository name, clone directory, URL, commit message) reaches git, cd or rm as one
// literal argument. A repository name must name one directory below the Workspace root (see
// clone_directory): anything else is refused with std::invalid_argument before anything runs.
#pragma once

#include "durivadu/agent_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace durivadu {

namespace asio = boost::asio;

// A clone that could not be made fresh: the old clone directory could not be removed, or the clone or
// its identity failed. The message holds the first 200 characters of git's output.
class CloneError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A URL that is not the session's repository under the clone base; nothing was fetched from it or pushed
// to it.
class RefusedRepository : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Passes when `url` is exactly "{clone_base}{repo_name}" or "{clone_base}{repo_name}.git", compared byte for
// byte: no other scheme, host, letter case, owner, name, path, query or user information. Otherwise throws
// RefusedRepository "Refusing to {action} {url}: the repository must be {clone_base}{repo_name}", where
// {action} is "clone", "push to" or "fetch from", and {url} is shown with any user information (a password)
// replaced by "***" and cut to its first 200 characters.
void require_session_repository(const GitHubAccess& access, std::string_view url, std::string_view repo_name,
                                std::string_view action = "clone");

// Sets the credential helper described above in the agent's own global git configuration. Raises only when
// the runner cannot start a command.
asio::awaitable<void> configure_git_credentials(const AgentContext& context);

// Replaces the clone directory `{workspace}/{repo_name}` with a fresh clone of `repo_url` and sets the
// agent's git identity in it. Logs "Clone result: {first 200 characters}". Throws CloneError when the old
// clone cannot be removed, the clone fails or the identity cannot be set: a session never goes on in a
// directory that is not its own fresh clone. Git fetches `repo_url` outside the sandbox with the token, so
// a URL that is not `repo_name`'s under the clone base throws RefusedRepository before anything is removed
// or fetched (and without a "Clone result" line).
asio::awaitable<void> clone_repo(const AgentContext& context, std::string repo_url, std::string repo_name);
// clone_repo without its log line; returns the clone step's output.
asio::awaitable<std::string> replace_clone(const AgentContext& context, std::string repo_url, std::string repo_name);

// Brings `main` of GitHub into the agent's copy, then `git pull --rebase` from it in the clone directory;
// the result is ignored. Nothing is fetched when the copy's `origin` is not the session's repository.
asio::awaitable<void> pull_repo(const AgentContext& context, std::string repo_name);

// Stages everything and commits with `message` when anything is staged (in the session's sandbox), which
// writes a bundle of `main` into a fresh hand-over directory made for this commit; the agent takes that
// bundle (see take_commit_bundle in agent_git_detail.hpp) into its own directory, fetches it into its copy
// and pushes `main` to `origin` (even without a new commit); each step bounded by 60 s. Logs
// "Commit/push: {first 200 characters}" of the commit's result followed by the push's. Returns whether
// the push reached GitHub; a failing step never raises.
//
// The fetch and the push read what a model made, so each of their git processes is bounded in address
// space by the context's `model_data_git_memory_mb`: a bundle whose pack would rebuild a larger object (a
// huge blob sent as a tiny delta) fails there, with the WARNING "Commit of {repo_name} refused: …" on
// durivadu.github_manager, and nothing is pushed.
//
// Afterwards, whatever the outcome, the hand-over directory is emptied in a child (clear_commit_handovers);
// its failure is the WARNING "Hand-over clean-up of {repo_name} failed: …" and costs no commit, this one or
// a later one. A hand-over that cannot be made or taken fails this commit alone, with the WARNING
// "Hand-over of the commit of {repo_name} failed: …". The push goes only to a copy whose `origin` is the
// session's repository; otherwise the refusal takes the push's place in the log line.
asio::awaitable<bool> commit_and_push(const AgentContext& context, std::string repo_name, std::string message);

}  // namespace durivadu
