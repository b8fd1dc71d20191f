/*
 * Runs shell commands for the agent on the local machine and turns their outcome into text,
 * normally inside a sandbox whose policy is built here from the context and the command's scope.
 * The run, copy and SSH-named helpers all end in run_workspace_command, which checks the extra
 * environment, builds a filtered one, starts /bin/sh -c and passes the outcome through
 * command_result. The path helpers place the git data of a session, and command_policy maps those
 * places into the sandbox. prepare_command_sandbox is a blocking trial run of the same sandbox
 * settings, and it throws when commands could not run under them. Coroutines taking an
 * AgentContext hold it by reference, so it must outlive them.
 */
#include "durivadu/vm_manager.hpp"

#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/redaction.hpp"
#include "platform/sandbox_cgroup.hpp"
#include "platform/sandbox_host.hpp"
#include "platform/sandbox_limits.hpp"
#include "platform/sandbox_network.hpp"
#include "platform/text.hpp"
#include "shared/config.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <initializer_list>
#include <filesystem>
#include <stdexcept>

namespace durivadu {

namespace {

constexpr std::chrono::seconds COPY_TIMEOUT{10};
constexpr std::string_view STDERR_SEPARATOR = "\nSTDERR: ";

platform::log::Logger& logger() { return platform::log::get_logger("durivadu.vm_manager"); }

constexpr std::chrono::seconds SANDBOX_CHECK_TIMEOUT{20};
// Bounds how much of the trial command's standard error is put into the exception's message.
constexpr std::size_t SANDBOX_CHECK_ERROR_CUT = 300;

// The installed service's settings file (the unit's EnvironmentFile) lives here, with every secret in it.
constexpr std::string_view SERVICE_SETTINGS_DIRECTORY = "/etc/tindlewharf-dev-agent";

// Places of the agent that a sandboxed command must not see even where they lie inside a system directory
// the sandbox shows.
std::vector<std::string> hidden_paths(const AgentContext& context) {
    std::vector<std::string> hidden{agent_git_directory(context), std::string(SERVICE_SETTINGS_DIRECTORY)};
    // The error_code overload is used because the working directory may no longer exist; in that
    // case there is nothing to add, and the policy is still built.
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) hidden.push_back(cwd.string());
    // An unset or empty HOME is skipped, so no empty path gets into the list.
    if (const char* home = std::getenv("HOME"); home && *home) hidden.emplace_back(home);
    return hidden;
}

// command_policy and drop_session_sandbox must build the same scope string from this prefix,
// otherwise dropping a session would miss the sandbox kept for it.
constexpr std::string_view SESSION_SCOPE_PREFIX = "session:";

std::string dropped_marker(std::size_t dropped) {
    return "\n[... " + std::to_string(dropped) + " bytes of output dropped ...]\n";
}

// UTF-8 continuation bytes have the form 10xxxxxx, so the top two bits decide: 0xA9 & 0xC0 is
// 0x80, while a lead byte such as 0xC3 gives 0xC0. The cast avoids sign extension where char is
// signed.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Variables that carry secrets without being settings keys of their own name.
constexpr std::array<std::string_view, 4> SECRET_VARIABLES{"github_token", "agent_api_key", "sentry_dsn",
                                                           "dev_agent_git_token"};
// The list holds lower-case names because is_secret_variable compares them with a lowered name.
// This stops the build if the git token variable is renamed without its entry here being changed
// too.
static_assert(GIT_TOKEN_VARIABLE == "DEV_AGENT_GIT_TOKEN", "keep SECRET_VARIABLES in step");

// Throws instead of replacing bad bytes, so a command that prints binary data ends in an
// OutputDecodingError that names the stream, not in altered text.
void check_utf8(const std::string& stream, const char* which) {
    if (!platform::is_valid_utf8(stream))
        throw OutputDecodingError(std::string("'utf-8' codec can't decode the command's ") + which +
                                  ": it is not valid UTF-8");
}

std::runtime_error isolated_network_failure(const std::string& reason) {
    return std::runtime_error("The command sandbox cannot have its own network (COMMAND_NETWORK=isolated): " + reason +
                              ". " + std::string(platform::sandbox::NETWORK_FIX) +
                              ", or set COMMAND_NETWORK=none to run the model's commands without any network.");
}

// The start-up line that says what bounds the model's commands.
std::string bounds_description(const CommandSandbox& sandbox) {
    const auto& limits = sandbox.limits;
    const auto cgroup = platform::sandbox::delegated_cgroup_of_this_process();
    // A limit of 0 means unbounded and is worded so; a max_processes of 64 gives "64 processes",
    // and 0 gives "processes unbounded".
    auto bound = [](std::size_t value, std::string_view set, std::string_view unset) {
        return value == 0 ? std::string(unset) : std::to_string(value) + std::string(set);
    };
    return "Command sandbox: network " + std::string(platform::sandbox::network_name(sandbox.network)) +
           "; bounds per command: " + bound(limits.max_processes, " processes", "processes unbounded") + ", " +
           bound(limits.max_memory_mb, " MB of address space per process", "address space unbounded") + ", " +
           bound(limits.max_file_mb, " MB per file", "file size unbounded") +
           (cgroup ? " (resource limits, and a cgroup per sandbox with pids.max and memory.max under " + *cgroup + ")"
                   : std::string(" (resource limits alone: no delegated cgroup v2 subtree)")) +
           "; oom_score_adj " + std::to_string(platform::sandbox::limits::OOM_SCORE_ADJ);
}

// Only the text is lowered, so every needle must be passed in lower case or it can never match.
bool mentions_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    const std::string lower = platform::to_lower(text);
    for (auto needle : needles)
        if (lower.find(needle) != std::string::npos) return true;
    return false;
}

// Both paths are shell-quoted because the copy runs as a shell command through run_local_command,
// and so under the same sandbox policy as an unscoped command. The strings are taken by value so
// that they live in the coroutine frame.
asio::awaitable<void> copy_file(const AgentContext& context, std::string source, std::string destination) {
    // cp refuses to copy a file onto itself, so identical paths count as already done and no
    // process is started.
    if (source == destination) co_return;
    // "--" keeps a path that starts with "-" from being read as an option.
    std::string command = "cp -- " + platform::shell_quote(source) + " " + platform::shell_quote(destination);
    co_await run_local_command(context, std::move(command), COPY_TIMEOUT);
}

}  // namespace

SessionPlaces session_places(const AgentContext& context, std::string_view repo_name) {
    clone_directory(context, repo_name);  // refuses a name that would leave the directory
    const std::string base = agent_git_directory(context);
    const std::string name(repo_name);
    // The name has passed the check above, so each place stays directly below its own folder: for
    // "web" the mirror is base/repos/web.git and the transfer directory base/transfer/web.
    return {.mirror = base + "/repos/" + name + ".git",
            .transfer = base + "/transfer/" + name,
            .tool_input = base + "/tool-input/" + name,
            .brief_directory = base + "/briefs/" + name};
}

// Builds the sandbox policy in one of two shapes. Without a repository name the command gets the
// workspace root and the caller's extra binds; with one it gets an empty view of the root plus
// that session's own places, and `extra` is not used. Both start from the configured binds and
// share the hidden paths, network and limits. An invalid repository name throws
// std::invalid_argument.
platform::sandbox::Policy command_policy(const AgentContext& context, const CommandScope& scope,
                                         const std::vector<platform::sandbox::Bind>& extra) {
    const std::string& root = context.workspace_root;
    platform::sandbox::Policy policy;
    policy.binds = context.sandbox.binds;
    if (scope.repo_name.empty()) {
        policy.binds.push_back({root, true});
        policy.binds.insert(policy.binds.end(), extra.begin(), extra.end());
    } else {
        // Every command of a session gets the same places, so that one kept sandbox serves them all.
        const SessionPlaces places = session_places(context, scope.repo_name);
        // The root is shown empty so that clones of other repositories in the same workspace do
        // not appear; the clone and the brief are then bound individually below it.
        policy.binds.push_back({.path = root, .empty_view = true});
        policy.binds.push_back({.path = clone_directory(context, scope.repo_name), .writable = true});
        policy.binds.push_back({.path = root + "/" + std::string(BRIEF_NAME),
                                .source = places.brief_directory + "/" + std::string(BRIEF_NAME)});
        // Unlike the clone and the transfer directory, the mirror and the tool input are bound
        // without the writable flag. Their sources lie under the agent's git directory, which is
        // itself on the hidden list, so a command reaches them by the INSIDE_ names.
        policy.binds.push_back({.path = std::string(INSIDE_ORIGIN), .source = places.mirror});
        policy.binds.push_back({.path = std::string(INSIDE_TRANSFER), .writable = true, .source = places.transfer});
        policy.binds.push_back({.path = std::string(INSIDE_INPUT), .source = places.tool_input});
        // The scope ties this policy to the session's kept sandbox; drop_session_sandbox later
        // names it by the same string.
        policy.scope = std::string(SESSION_SCOPE_PREFIX) + scope.repo_name;
    }
    policy.hidden = hidden_paths(context);
    policy.working_directory = root;
    policy.network = context.sandbox.network;
    policy.network_allow = context.sandbox.network_allow;
    policy.limits = context.sandbox.limits;
    return policy;
}

asio::awaitable<void> drop_session_sandbox(std::string repo_name) {
    co_await platform::sandbox::drop_scope(std::string(SESSION_SCOPE_PREFIX) + repo_name);
}

// Runs "exit 0" in a sandbox with the configured network and limits and throws std::runtime_error
// with advice if that fails. It blocks the calling thread until the trial ends, so it belongs
// before the agent's own event loop is serving work. With Kind::none it only warns.
void prepare_command_sandbox(const CommandSandbox& sandbox) {
    const auto kind = sandbox.kind;
    if (kind == platform::sandbox::Kind::none) {
        logger().warning(
            "Commands run without a sandbox (COMMAND_SANDBOX=none): the model's commands can read "
            "the agent's secrets and files");
        return;
    }
    // Asked before the trial run, so a known obstacle to an isolated network is reported by its
    // own reason and not by whatever the sandbox prints.
    if (sandbox.network == platform::sandbox::Network::isolated)
        if (auto missing = platform::sandbox::isolated_network_unavailable()) throw isolated_network_failure(*missing);
    // Through the same path as every command, so a missing executor fails here too.
    std::string failure;
    // A private io_context lets this ordinary function drive a coroutine. run() returns once the
    // completion handler has finished, so the handler may write to the local `failure` by
    // reference.
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [sandbox] {
            platform::process::Options options;
            options.environment = child_environment();
            options.working_directory = "/";
            std::vector<std::string> argv{"/bin/sh", "-c", "exit 0"};
            // The trial binds no workspace and sets no scope: it tests whether a sandbox can start
            // at all, not whether particular places exist.
            platform::sandbox::Policy policy;
            policy.network = sandbox.network;
            policy.network_allow = sandbox.network_allow;
            policy.limits = sandbox.limits;
            return platform::sandbox::run(std::move(policy), std::move(argv), SANDBOX_CHECK_TIMEOUT,
                                          std::move(options));
        },
        [&failure](std::exception_ptr error, const platform::process::Outcome& outcome) {
            // The exception is tested first because the outcome carries no result when one was
            // thrown. An empty `failure` afterwards means success, so each failing branch has to
            // set a text; a silent exit with status 1 becomes "exit status 1".
            if (error)
                failure = platform::log::error_message(error);
            else if (outcome.timed_out)
                failure = "it did not finish within " + std::to_string(SANDBOX_CHECK_TIMEOUT.count()) + " s";
            else if (!outcome.success())
                failure = platform::cut(
                    outcome.err.empty() ? "exit status " + std::to_string(outcome.exit_code) : outcome.err,
                    SANDBOX_CHECK_ERROR_CUT);
        });
    io.run();
    if (failure.empty()) {
        logger().info(bounds_description(sandbox));
        return;
    }
    // The stack's own failures name "the command sandbox's network"; others are bubblewrap's.
    if (sandbox.network == platform::sandbox::Network::isolated && failure.find("network") != std::string::npos)
        throw isolated_network_failure(failure);
    throw std::runtime_error("The command sandbox (" + std::string(platform::sandbox::BWRAP) +
                             ") cannot run: " + failure +
                             ". Install the bubblewrap package and allow unprivileged user namespaces "
                             "(sysctl kernel.unprivileged_userns_clone=1 and user.max_user_namespaces above 0), "
                             "or set COMMAND_SANDBOX=none to run the model's commands without a sandbox.");
}

// The configured directory wins, then one below HOME, then the fixed system path. Mirrors,
// transfers, tool input and briefs all hang off this result, so it must stay the same for the life
// of the process or existing data is no longer found.
std::string agent_git_directory(const AgentContext& context) {
    if (!context.git_directory.empty()) return context.git_directory;
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.local/state/dev-agent/git";
    return "/var/lib/dev-agent/git";
}

// The name must be a single path segment, since it is appended to the workspace root and, in
// session_places, to the git directory. Empty, ".", "..", a slash or a NUL byte throws; a name
// such as "..x" is a plain segment and passes.
std::string clone_directory(const AgentContext& context, std::string_view repo_name) {
    if (repo_name.empty() || repo_name == "." || repo_name == ".." || repo_name.find('/') != std::string_view::npos ||
        repo_name.find('\0') != std::string_view::npos)
        throw std::invalid_argument("invalid repository name: " + platform::shell_quote(repo_name));
    return context.workspace_root + "/" + std::string(repo_name);
}

namespace {

// chmod -R gives a directory its permissions back before it reads it and walks below directory
// descriptors, in one process: a locked tree deeper than PATH_MAX stops it no more than a shallow one (a
// chmod per locked directory, named by its whole path, failed there and forked once per level). It follows
// no link below its argument, and `find -P` hands it that argument only when it is a directory, never a
// link to one.
std::string open_up_command(const std::string& quoted) {
    return "find -P " + quoted + " -maxdepth 0 -type d -exec chmod -R u+rwx -- {} + 2>/dev/null";
}

}  // namespace

// The steps are joined with ";" so that rm runs even when find fails, for instance because the
// path is missing; rm -f then still succeeds. The result is shell text for the caller to run.
std::string remove_tree_command(std::string_view path) {
    const std::string quoted = platform::shell_quote(path);
    return open_up_command(quoted) + "; rm -rf -- " + quoted;
}

// -mindepth 1 spares the directory itself, which matters where it must go on existing, and -delete
// makes find visit contents before their parent.
std::string empty_directory_command(std::string_view path) {
    const std::string quoted = platform::shell_quote(path);
    return open_up_command(quoted) + "; find -P " + quoted + " -mindepth 1 -delete";
}

// An existing directory is fine; a failure to create it throws std::filesystem::filesystem_error.
void ensure_workspace(const AgentContext& context) {
    std::filesystem::create_directories(context.workspace_root);
    logger().info("Workspace ready at " + context.workspace_root);
}

// Guesses from exit status, signal and standard error which configured bound stopped a command,
// and returns an empty string when none fits. A bound set to 0 is never named. The order decides
// when several match: file size, then processes, then memory.
std::string limit_reached_text(const platform::process::Outcome& outcome, const platform::sandbox::Limits& limits) {
    if (outcome.timed_out || outcome.exit_code == 0) return {};
    auto text = [&outcome](std::string_view bound, std::string_view setting, std::size_t value) {
        return "limit reached: " + std::string(bound) + " (" + std::string(setting) + " = " + std::to_string(value) +
               "); exit status " + std::to_string(outcome.exit_code);
    };
    // A shell reports a child it lost to a signal as 128 plus the signal's number.
    auto ended_by = [&outcome](int signal) { return outcome.signal == signal || outcome.exit_code == 128 + signal; };
    // On Linux SIGXFSZ is 25, so a shell whose child was stopped by it exits with 128 + 25 = 153.
    if (limits.max_file_mb && (ended_by(SIGXFSZ) || mentions_any(outcome.err, {"file too large"})))
        return text("file size", "command_max_file_mb", limits.max_file_mb);
    if (limits.max_processes &&
        mentions_any(outcome.err, {"cannot fork", "can't fork", "resource temporarily unavailable", "fork failed"}))
        return text("processes", "command_max_processes", limits.max_processes);
    // SIGKILL counts as a sign of memory because that is how the kernel's out-of-memory killer
    // ends a process; through a shell it shows as 128 + 9 = 137. Other senders of SIGKILL look the
    // same, so this is an inference.
    if (limits.max_memory_mb &&
        (ended_by(SIGKILL) || mentions_any(outcome.err, {"out of memory", "cannot allocate memory", "memory exhausted",
                                                         "memoryerror", "bad_alloc", "allocation failed"})))
        return text("memory", "command_max_memory_mb", limits.max_memory_mb);
    return {};
}

// Matches without regard to case, and is used both to filter inherited variables and to refuse
// extra ones.
bool is_secret_variable(std::string_view name) {
    if (shared::is_credential_key(name)) return true;
    std::string lower = platform::to_lower(name);
    for (auto secret : SECRET_VARIABLES)
        if (lower == secret) return true;
    return false;
}

// Works as an allow list: an inherited variable survives only if it is in CHILD_ENVIRONMENT_NAMES
// and is not a secret. The extras are added afterwards without a secret check here;
// run_workspace_command makes that check before calling.
std::vector<std::pair<std::string, std::string>> child_environment(const ExtraEnvironment& extra) {
    auto env = platform::process::current_environment();
    std::erase_if(env, [](const auto& entry) {
        for (auto name : CHILD_ENVIRONMENT_NAMES)
            if (entry.first == name) return is_secret_variable(entry.first);
        return true;
    });
    // An extra replaces an inherited variable of the same name, so the child does not receive the
    // name twice with conflicting values.
    for (const auto& [name, value] : extra) {
        bool replaced = false;
        for (auto& entry : env) {
            if (entry.first == name) {
                entry.second = value;
                replaced = true;
            }
        }
        if (!replaced) env.emplace_back(name, value);
    }
    return env;
}

// Standard error is added only when the command failed, so warnings from a successful command do
// not reach the reader. With status 2, output "a" and error "b" the text is "a", a line break and
// "STDERR: b".
std::string command_result_text(int exit_code, std::string out, std::string_view err) {
    if (exit_code != 0 && !err.empty()) {
        out.append(STDERR_SEPARATOR);
        out.append(err);
    }
    return out;
}

std::string timeout_text(std::chrono::seconds timeout) {
    return "ERROR: Command timed out after " + std::to_string(timeout.count()) + "s";
}

std::string with_dropped_marker(std::string text, std::size_t head, std::size_t dropped) {
    head = std::min(head, text.size());
    std::size_t head_end = head;
    while (head_end > 0 && head_end < text.size() && is_continuation(text[head_end])) --head_end;
    // The tail may start inside a character, so its leading continuation bytes are skipped.
    std::size_t tail_start = head;
    while (tail_start < text.size() && is_continuation(text[tail_start])) ++tail_start;
    // Bytes trimmed at the cut are lost to the reader as well, so they join the count in the
    // marker: 100 dropped by the runner and 2 trimmed here give 102.
    dropped += tail_start - head_end;
    return text.substr(0, head_end) + dropped_marker(dropped) + text.substr(tail_start);
}

// Turns a finished process into the text and success flag handed to callers. A timeout is answered
// first, so partial output is discarded and not checked for UTF-8. Otherwise the markers go in
// first, then both streams are checked, and the joined text is redacted last.
CommandResult command_result(platform::process::Outcome outcome, std::chrono::seconds timeout) {
    if (outcome.timed_out) return {timeout_text(timeout), false};
    // The split point is where the kept front of a stream meets its kept end, so it has to agree
    // with how the process runner divides MAX_STREAM_BYTES.
    const std::size_t head = platform::process::MAX_STREAM_BYTES / 2;
    if (outcome.out_dropped) outcome.out = with_dropped_marker(std::move(outcome.out), head, outcome.out_dropped);
    if (outcome.err_dropped) outcome.err = with_dropped_marker(std::move(outcome.err), head, outcome.err_dropped);
    check_utf8(outcome.out, "standard output");
    check_utf8(outcome.err, "standard error");
    CommandResult result;
    result.succeeded = outcome.exit_code == 0;
    result.text =
        platform::redact(command_result_text(outcome.exit_code, std::move(outcome.out), std::move(outcome.err)));
    return result;
}

asio::awaitable<std::string> run_local_command(const AgentContext& context, std::string command,
                                               std::chrono::seconds timeout) {
    // Not a coroutine itself: it passes on the awaitable of the overload below, whose by-value
    // parameters take over the command.
    return run_local_command(context, std::move(command), timeout, ExtraEnvironment{});
}

asio::awaitable<std::string> run_local_command(const AgentContext& context, std::string command,
                                               std::chrono::seconds timeout, ExtraEnvironment extra_environment) {
    CommandExtras extras;
    extras.environment = std::move(extra_environment);
    auto result = co_await run_workspace_command(context, std::move(command), timeout, std::move(extras));
    co_return std::move(result.text);
}

asio::awaitable<std::string> run_scoped_command(const AgentContext& context, CommandScope scope, std::string command,
                                                std::chrono::seconds timeout) {
    CommandExtras extras;
    extras.scope = std::move(scope);
    auto result = co_await run_workspace_command(context, std::move(command), timeout, std::move(extras));
    co_return std::move(result.text);
}

// The one place where workspace commands are started. Being a coroutine, it reports a refused
// variable or a bad repository name when awaited, not when called. Without a sandbox the scope and
// the extra binds have no effect and no limit text is added.
asio::awaitable<CommandResult> run_workspace_command(const AgentContext& context, std::string command,
                                                     std::chrono::seconds timeout, CommandExtras extras) {
    // Refuses the whole command instead of quietly dropping the variable, so a caller that tries
    // to pass a secret learns of it.
    for (const auto& entry : extras.environment)
        if (is_secret_variable(entry.first))
            throw std::invalid_argument("a secret variable may not reach a workspace command: " + entry.first);
    platform::process::Options options;
    options.working_directory = context.workspace_root;
    options.environment = child_environment(extras.environment);
    std::vector<std::string> argv{"/bin/sh", "-c", std::move(command)};
    if (context.sandbox.kind == platform::sandbox::Kind::none) {
        auto outcome = co_await platform::process::run(std::move(argv), timeout, std::move(options));
        co_return command_result(std::move(outcome), timeout);
    }
    auto outcome = co_await platform::sandbox::run(command_policy(context, extras.scope, extras.binds), std::move(argv),
                                                   timeout, std::move(options));
    // Must be read before the next line, which moves the outcome away. It also needs the raw
    // standard error, which command_result would leave out or shorten.
    std::string limit = limit_reached_text(outcome, context.sandbox.limits);
    auto result = command_result(std::move(outcome), timeout);
    if (!limit.empty()) result.text += "\n" + limit;
    co_return result;
}

// The instance name is ignored and the command runs locally, unscoped, with no extra environment.
asio::awaitable<std::string> run_ssh_command(const AgentContext& context, std::string /*instance_name*/,
                                             std::string command, std::chrono::seconds timeout) {
    co_return co_await run_local_command(context, std::move(command), timeout);
}

asio::awaitable<void> upload_file(const AgentContext& context, std::string /*instance_name*/, std::string local_path,
                                  std::string remote_path) {
    co_await copy_file(context, std::move(local_path), std::move(remote_path));
}

asio::awaitable<void> download_file(const AgentContext& context, std::string /*instance_name*/, std::string remote_path,
                                    std::string local_path) {
    co_await copy_file(context, std::move(remote_path), std::move(local_path));
}

// Returns true at once and ignores the timeout, so callers written to wait for a machine go
// straight on.
asio::awaitable<bool> wait_for_vm_ready(std::string /*instance_name*/, std::chrono::seconds /*timeout*/) {
    logger().info("Local machine ready (no VM provisioning needed)");
    co_return true;
}

}  // namespace durivadu
