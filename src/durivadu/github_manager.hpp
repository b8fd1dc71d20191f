// The agent's whole dealing with GitHub: git's access to GitHub, repository creation, clones under the
// Workspace root, commits and pushes, and the commits and file changes the daily reports read back.
//
// Every function below works with the GitHub access, the Workspace root and the git directory of the
// context it is handed (see agent_context.hpp), which must outlive the call.
//
// REST calls go to the access's `api_url` through a client made for that call, with a 30 s time-out;
// network failures and time-outs reach the caller unchanged. Git runs through the local command runner;
// a failing git command never raises here, it shows only in the "Clone result" and "Commit/push" log
// lines on durivadu.github_manager.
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
// Every outside value (repository name, clone directory, URL, commit message) reaches git, cd or rm as one
// literal argument. A repository name must name one directory below the Workspace root (see
// clone_directory): anything else is refused with std::invalid_argument before anything runs.
#pragma once

#include "durivadu/vm_manager.hpp"
#include "platform/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace durivadu {

namespace asio = boost::asio;

// The organisation that holds the project repositories.
inline constexpr std::string_view ORG = "tindlewharf-systems";
// The user name of the agent's commits; the e-mail address is the access's `commit_email`.
inline constexpr std::string_view GIT_USER_NAME = "Tindlewharf Dev Agent";

inline constexpr std::chrono::seconds GITHUB_HTTP_TIMEOUT{30};
inline constexpr std::chrono::seconds CLONE_TIMEOUT{60};
inline constexpr std::chrono::seconds COMMIT_AND_PUSH_TIMEOUT{60};
inline constexpr std::chrono::seconds PULL_TIMEOUT{30};

// The base URL of GitHub's REST API: the access's `api_url`.
std::string API_BASE(const GitHubAccess& access);

// The headers of every REST call, built afresh: Authorization "token {token}" and
// Accept "application/vnd.github.v3+json".
platform::http::Headers _headers(const GitHubAccess& access);

// One commit as get_recent_commits returns it.
struct CommitRecord {
    std::string sha;      // the first 8 characters of the SHA
    std::string message;  // the whole message
    std::string date;     // the author date as GitHub gives it
};
// {"sha", "message", "date"} in that order.
nlohmann::ordered_json to_json(const CommitRecord& record);

// GitHub refused to create a repository; the message is "GitHub repo creation failed: {body}".
class RepoCreationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A clone that could not be made fresh: the old clone directory could not be removed, or the clone or
// its identity failed. The message holds the first 200 characters of git's output.
class CloneError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Sets the credential helper described above in the agent's own global git configuration. Raises only when
// the runner cannot start a command.
asio::awaitable<void> configure_git_credentials(const AgentContext& context);

// Returns the HTTPS clone URL of `{ORG}/{derived name}`, creating the private repository (with one initial
// commit) when GitHub does not know it. Throws RepoCreationError when GitHub refuses the creation,
// platform::http::Error on network failure or time-out.
asio::awaitable<std::string> create_repo(const AgentContext& context, std::string project_name,
                                         std::string description = "");

// Replaces the clone directory `{workspace}/{repo_name}` with a fresh clone of `repo_url` and sets the
// agent's git identity in it. Logs "Clone result: {first 200 characters}". Throws CloneError when the old
// clone cannot be removed, the clone fails or the identity cannot be set: a session never goes on in a
// directory that is not its own fresh clone. `repo_url` must be a URL the agent itself obtained (GitHub's
// answer, or the organisation's URL): git fetches it outside the sandbox with the token.
asio::awaitable<void> clone_repo(const AgentContext& context, std::string repo_url, std::string repo_name);
// clone_repo without its log line; returns the clone step's output.
asio::awaitable<std::string> replace_clone(const AgentContext& context, std::string repo_url, std::string repo_name);

// The clone step of clone_repo alone (the clone directory must exist, empty): `repo_url` into the agent's
// copy, then from there into the clone directory in the session's sandbox. Returns the result of the step
// that ended it; fetch_clone only its text.
asio::awaitable<CommandResult> fetch_clone_checked(const AgentContext& context, std::string repo_url,
                                                   std::string repo_name);
asio::awaitable<std::string> fetch_clone(const AgentContext& context, std::string repo_url, std::string repo_name);

// The repository name of a GitHub web address of the organisation, "https://github.com/{ORG}/{name}"
// with or without ".git"; nullopt for anything else (a path, file://, another host or organisation, a
// name with other characters than letters, digits, "-", "_" and ".").
std::optional<std::string> organisation_repository(std::string_view url);
// The `clone_url` GitHub answers for `{ORG}/{name}`. Throws std::runtime_error for any status but 200,
// platform::http::Error on network failure or time-out.
asio::awaitable<std::string> repository_clone_url(const AgentContext& context, std::string name);

// Brings `main` of GitHub into the agent's copy, then `git pull --rebase` from it in the clone directory;
// the result is ignored.
asio::awaitable<void> pull_repo(const AgentContext& context, std::string repo_name);

// Stages everything and commits with `message` when anything is staged (in the session's sandbox), which
// writes a bundle of `main` into the hand-over directory; the agent takes that bundle (a regular file
// written by this command, opened without following links) into its own directory, fetches it into its
// copy and pushes `main` to `origin` (even without a new commit); each step bounded by 60 s. Logs
// "Commit/push: {first 200 characters}" of the commit's result followed by the push's. Returns whether
// the push reached GitHub; a failing step never raises.
asio::awaitable<bool> commit_and_push(const AgentContext& context, std::string repo_name, std::string message);

// The bundle a commit command left in the hand-over directory of `repo_name`, copied into the agent's own
// directory (where no sandbox reaches); returns the copy's path. The bundle is opened without following
// links and must be a regular file of the agent's user with one name only and at most 4 GiB; anything
// else (a link to another project's files, a pipe, a directory) throws std::system_error or
// std::runtime_error and nothing is copied.
asio::awaitable<std::string> take_commit_bundle(const AgentContext& context, std::string repo_name);

// Up to 50 commits since `since_date`, newest first; the empty list for any status other than 200.
asio::awaitable<std::vector<CommitRecord>> get_recent_commits(const AgentContext& context, std::string repo_name,
                                                              std::string since_date);

// "{status} {filename} (+{additions} -{deletions})" per changed file, joined by line breaks; the empty
// text for any status other than 200.
asio::awaitable<std::string> get_diff(const AgentContext& context, std::string repo_name, std::string from_sha,
                                      std::string to_sha);

// GitHub's answers read as values (the clone URL of a repository, a commit list, the files of a comparison),
// as get_recent_commits and get_diff show them. Throw (nlohmann's exceptions or std::runtime_error) on an
// answer that is not JSON of that shape or nests deeper than platform::MAX_JSON_DEPTH.
std::string parse_clone_url(std::string_view body);
std::vector<CommitRecord> parse_commits(std::string_view body);
std::string parse_compare_files(std::string_view body);

// The GitHub name for a project name: its first 80 characters, lower case, blanks and "_" turned into
// "-", only letters, digits and "-" kept, "-" trimmed from both ends.
std::string derive_repo_name(std::string_view project_name);

// The sandboxed command lines behind clone_repo's clone step and commit_and_push, for the given values
// (each value one literal argument). Throw std::invalid_argument for a repository name refused above.
std::string clone_command(const AgentContext& context, std::string_view repo_url, std::string_view repo_name);
std::string commit_and_push_command(const AgentContext& context, std::string_view repo_name, std::string_view message);

// The environment entries of the agent's own git commands: GIT_TERMINAL_PROMPT=0, the agent's global
// configuration, GIT_CONFIG_NOSYSTEM=1 and the token variable. Never handed to a workspace command.
std::vector<std::pair<std::string, std::string>> git_environment(const AgentContext& context);
// The agent's own global git configuration file, and its copy of a repository.
std::string agent_git_config(const AgentContext& context);
std::string mirror_directory(const AgentContext& context, std::string_view repo_name);

// Runs git with `args` in the agent's git directory, outside the sandbox, with git_environment(), hooks and
// fsmonitor off. For the agent's own repositories only.
asio::awaitable<CommandResult> run_agent_git(const AgentContext& context, std::vector<std::string> args,
                                             std::chrono::seconds timeout);

// The credential helper as it is stored in the global git configuration (it holds no secret).
std::string credential_helper();

}  // namespace durivadu
