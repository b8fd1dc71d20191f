// The local workspace and its shell command runner: the one place where the agent starts a command line.
//
// Every command runs through /bin/sh -c with the Workspace root as its working directory. The result is
// one text: standard output, with "\nSTDERR: " and standard error appended when the command failed and
// wrote error output, or "ERROR: Command timed out after {timeout}s" when the time-out passed first (the
// shell's whole process group is then killed). Failed commands and time-outs are results, not exceptions.
//
// The children do not see the agent's secrets nor anything else of its environment: they get only the
// variables of CHILD_ENVIRONMENT_NAMES that the agent has (the search path, HOME, locale, terminal, time
// zone), never one that is_secret_variable names. Otherwise the model's `env` would put them into tool
// results, which are logged and streamed in the clear. The repository manager adds the variables its own
// git commands need through the overload that takes extra environment entries.
//
// Every command runs in the command sandbox (see platform/sandbox.hpp) unless the agent was started with
// `command_sandbox` set to none: the Workspace root (for a session's command, its own clone; see below) is
// its one writable place, and neither the agent's environment, its files nor any earlier command's
// processes can be reached from inside. Sandboxes are
// kept between commands of the same policy (platform/sandbox_host.hpp): a command pays for a fork, not for
// a bubblewrap start-up; on a time-out its sandbox is killed whole and the next command starts another.
// Background processes end with the command's shell, as each command's namespace used to. The repository
// manager's clones, commits and every other git command in a clone run there too; only git commands that
// carry the token run outside, in repositories of the agent's own (see agent_git.hpp).
//
// A command that meets a bound of the sandbox (see CommandSandbox) gets "\nlimit reached: …" after its
// result text (limit_reached_text); the agent and its other tasks go on.
//
// One project, one sandbox: a command of a session (a CommandScope naming its repository) runs in a
// sandbox of that session alone, whose Workspace root shows only the session's clone (writable) and the
// project brief (read-only, at PROJECT.md, from the agent's own state directory); other clones and
// anything else under the Workspace root are absent. The agent's own places that such a command needs
// (its copy of the repository, the directory a commit is handed over in, the content of a write) appear
// under neutral names below /run/dev-agent, so nothing a command can read names a path of the agent's.
// A session ends with drop_session_sandbox, which kills its kept sandbox. The agent's own commands (an
// empty scope: removing a clone) see the whole Workspace root writable; nothing of the model's runs in
// them.
//
// Each output stream keeps at most 1 MiB (its first and last half); the result then says how many bytes
// were dropped between them, in "\n[... {n} bytes of output dropped ...]\n" at the cut.
//
// The runner writes no log records. Results are redacted (platform/redaction.hpp).
#pragma once

#include "durivadu/agent_context.hpp"
#include "platform/process.hpp"
#include "platform/sandbox.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace durivadu {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds DEFAULT_COMMAND_TIMEOUT{120};
inline constexpr std::chrono::seconds VM_READY_TIMEOUT{300};

// Every function below works in the Workspace root, the sandbox and the git directory of the context it is
// handed (see agent_context.hpp), which must outlive the call.

// A sandboxed command that failed because it met one of `limits`: "limit reached: {bound} ({setting} =
// {value}); exit status {n}", else empty. Told from what the kernel does at each bound: a file-size
// signal (SIGXFSZ) or EFBIG; a fork refused with EAGAIN, as shells report it; an allocation refused with
// ENOMEM, as programs and runtimes report it, or a kill with SIGKILL that no time-out sent (the kernel's
// OOM killer picks a sandboxed command first).
std::string limit_reached_text(const platform::process::Outcome& outcome, const platform::sandbox::Limits& limits);

// The name of the brief in the Workspace root, as the model sees it.
inline constexpr std::string_view BRIEF_NAME = "PROJECT.md";
// Where a session's command finds the agent's places (see above).
inline constexpr std::string_view INSIDE_ORIGIN = "/run/dev-agent/origin.git";
inline constexpr std::string_view INSIDE_TRANSFER = "/run/dev-agent/transfer";
inline constexpr std::string_view INSIDE_INPUT = "/run/dev-agent/input";

// Whose command it is: a session's, for the repository `repo_name`, or the agent's own (empty).
struct CommandScope {
    // Not an aggregate on purpose: g++ 12 destroys a brace-initialised aggregate passed by value to a
    // coroutine (as a default argument too) with a corrupt copy.
    CommandScope() {}
    explicit CommandScope(std::string repo) : repo_name(std::move(repo)) {}
    std::string repo_name;
};

// The agent's own places of one repository, outside the Workspace root and never shown whole to a sandbox:
// its copy of the repository, the hand-over directory of commits, the content of writes in progress, and
// the directory of the project brief. Throws std::invalid_argument for a name clone_directory refuses.
struct SessionPlaces {
    std::string mirror;
    std::string transfer;
    std::string tool_input;
    std::string brief_directory;
};
SessionPlaces session_places(const AgentContext& context, std::string_view repo_name);

// The sandbox policy of a command of `scope` (see above): the context's binds, network and bounds; the extra
// binds are added for an agent's command.
platform::sandbox::Policy command_policy(const AgentContext& context, const CommandScope& scope,
                                         const std::vector<platform::sandbox::Bind>& extra = {});

// Kills the kept sandbox of the session of `repo_name`; nothing of its commands outlives the session.
asio::awaitable<void> drop_session_sandbox(std::string repo_name);

// Checks the chosen sandbox at start-up. With bubblewrap, runs one sandboxed command to prove that the
// machine allows it (with the chosen network, so an `isolated` one that cannot be made fails here) and throws
// std::runtime_error with the fix when it does not (blocking; before the loop runs), then logs at INFO
// which bounds apply and how. With none, logs one WARNING on durivadu.vm_manager.
void prepare_command_sandbox(const CommandSandbox& sandbox);

// The directory of the agent's own git state (its global git configuration and the repositories that carry
// the token): never inside the Workspace root and never visible in the sandbox. The context's
// `git_directory`, or when that is empty "$HOME/.local/state/dev-agent/git" (or /var/lib/dev-agent/git
// without HOME).
std::string agent_git_directory(const AgentContext& context);

// The clone directory of a repository: "{workspace root}/{repo_name}". The name must name one directory
// right below the Workspace root: an empty name, "." or "..", or one holding "/" or a NUL byte, is refused
// with std::invalid_argument, so `rm -rf` or `cd` can never reach outside it.
std::string clone_directory(const AgentContext& context, std::string_view repo_name);

// The command line that removes the directory `path` and everything in it, whatever modes a command left
// on what lies below and however deep it goes (the owner's permissions are given back to the whole tree
// first, by one walk with a bounded number of descriptors); no link at `path` or below it is followed, so a
// link is removed, never its target.
std::string remove_tree_command(std::string_view path);
// The same for everything below the directory `path`, which itself stays (with its owner's permissions
// given back); the command fails when anything below could not be removed.
std::string empty_directory_command(std::string_view path);

// Creates the Workspace root and its missing parents (an existing directory is fine), then logs
// "Workspace ready at {path}" on durivadu.vm_manager. Blocks briefly; throws std::filesystem::filesystem_error
// when the directory cannot be made.
void ensure_workspace(const AgentContext& context);

// Runs `command` through the POSIX shell in the Workspace root, bounded by `timeout`, and returns the result
// text described above. Throws std::system_error when the shell cannot be started
// (for instance a missing Workspace root or a command line over the system's size limit) and
// OutputDecodingError when either stream is not valid UTF-8 (the command has run to its end by then).
asio::awaitable<std::string> run_local_command(const AgentContext& context, std::string command,
                                               std::chrono::seconds timeout = DEFAULT_COMMAND_TIMEOUT);

// Extra environment entries for one command, added to (and replacing same-named entries of) the filtered
// environment. A secret variable (is_secret_variable) is refused with std::invalid_argument: whatever runs
// here may run what the model wrote.
using ExtraEnvironment = std::vector<std::pair<std::string, std::string>>;
asio::awaitable<std::string> run_local_command(const AgentContext& context, std::string command,
                                               std::chrono::seconds timeout, ExtraEnvironment extra_environment);
// run_local_command for a command of `scope` (a session's commands: the tools, the CLAUDE.md greps).
asio::awaitable<std::string> run_scoped_command(const AgentContext& context, CommandScope scope, std::string command,
                                                std::chrono::seconds timeout = DEFAULT_COMMAND_TIMEOUT);

// What a command run by the repository manager needs beyond run_local_command.
struct CommandExtras {
    ExtraEnvironment environment;
    CommandScope scope;
    // Directories of the agent's own that the command may see at their own paths.
    std::vector<platform::sandbox::Bind> binds;
};
struct CommandResult {
    std::string text;  // as run_local_command returns it
    bool succeeded = false;
};
asio::awaitable<CommandResult> run_workspace_command(const AgentContext& context, std::string command,
                                                     std::chrono::seconds timeout, CommandExtras extras);

// The result text of a finished process (run_local_command's rules, the output bound, the UTF-8 check).
CommandResult command_result(platform::process::Outcome outcome, std::chrono::seconds timeout);

// The result-text rules on their own: what run_local_command returns for a finished command.
std::string command_result_text(int exit_code, std::string out, std::string_view err);
// `text` with the marker of the dropped bytes at `head` bytes, both cut points moved to whole characters.
std::string with_dropped_marker(std::string text, std::size_t head, std::size_t dropped);
// "ERROR: Command timed out after {timeout}s".
std::string timeout_text(std::chrono::seconds timeout);

// True for an environment variable that a child must not inherit (see above).
bool is_secret_variable(std::string_view name);
// The variables a child may take from the agent's environment.
inline constexpr std::string_view CHILD_ENVIRONMENT_NAMES[] = {
    "PATH", "HOME", "LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "TERM", "TZ", "USER", "LOGNAME"};
// The environment every child gets: the agent's variables of CHILD_ENVIRONMENT_NAMES, then `extra`.
std::vector<std::pair<std::string, std::string>> child_environment(const ExtraEnvironment& extra = {});

// The name of the variable through which the repository manager hands the GitHub token to git's
// credential helper; it exists only in the environment of the agent's own git commands.
inline constexpr std::string_view GIT_TOKEN_VARIABLE = "DEV_AGENT_GIT_TOKEN";

// A stream of a command's output that is not valid UTF-8.
class OutputDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The operations of the former design, in which sessions ran on separate machines. They ignore the
// machine name and work locally; the agent itself does not call them.
asio::awaitable<std::string> run_ssh_command(const AgentContext& context, std::string instance_name,
                                             std::string command,
                                             std::chrono::seconds timeout = DEFAULT_COMMAND_TIMEOUT);
// Copy the source to the destination with `cp` (10 s, result discarded); nothing runs when the two are equal.
asio::awaitable<void> upload_file(const AgentContext& context, std::string instance_name, std::string local_path,
                                  std::string remote_path);
asio::awaitable<void> download_file(const AgentContext& context, std::string instance_name, std::string remote_path,
                                    std::string local_path);
// Logs "Local machine ready (no VM provisioning needed)" and returns true; `timeout` is not used.
asio::awaitable<bool> wait_for_vm_ready(std::string instance_name, std::chrono::seconds timeout = VM_READY_TIMEOUT);

}  // namespace durivadu
