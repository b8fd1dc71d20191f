#include "durivadu/agent_git.hpp"

#include "durivadu/agent_git_detail.hpp"
#include "durivadu/vm_manager.hpp"
#include "platform/cancellation.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/redaction.hpp"
#include "platform/safe_file.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace durivadu {

namespace {

constexpr std::size_t RESULT_CUT = 200;
constexpr std::string_view CREDENTIAL_HELPER_KEY = "credential.https://github.com.helper";

// The "Clone result" and "Commit/push" lines keep the logger they were always written on.
platform::log::Logger& logger() { return platform::log::get_logger("durivadu.github_manager"); }

// The user name of the agent's commits; the e-mail address is the access's `commit_email`.
constexpr std::string_view GIT_USER_NAME = "Tindlewharf Dev Agent";

constexpr std::chrono::seconds CLONE_TIMEOUT{60};
constexpr std::chrono::seconds COMMIT_AND_PUSH_TIMEOUT{60};
constexpr std::chrono::seconds PULL_TIMEOUT{30};

// Git commands in a clone get only the prompt guard: they run in the sandbox and never see the token.
ExtraEnvironment local_git_environment() { return {{"GIT_TERMINAL_PROMPT", "0"}}; }

constexpr std::chrono::seconds AGENT_GIT_TIMEOUT{120};
constexpr std::chrono::seconds LOCAL_STEP_TIMEOUT{120};
constexpr std::chrono::seconds BUNDLE_COPY_TIMEOUT{120};
constexpr std::string_view BUNDLE_NAME = "main.bundle";
// Far above any project's history; a bundle past it is refused rather than copied.
constexpr off_t MAX_BUNDLE_BYTES = off_t{4} * 1024 * 1024 * 1024;

// Emptying the hand-over directory walks whatever a session's commands left there (a million files, or a
// tree thirty thousand directories deep, take tens of seconds), in a child, never on the loop. What one
// run leaves, the next commit's run goes on with.
constexpr std::chrono::seconds HANDOVER_CLEANUP_TIMEOUT{120};
constexpr std::string_view HANDOVER_PREFIX = "commit-";
constexpr int HANDOVER_NAME_ATTEMPTS = 16;

// util-linux, which Debian always installs: it sets the bound and then execs git itself, so the bound holds
// from git's first instruction and the time-out's kill still reaches git.
constexpr std::string_view PRLIMIT = "/usr/bin/prlimit";
constexpr std::size_t MIB = std::size_t{1024} * 1024;
// Git's settings for data a model made, so that what a real history needs stays well inside the address
// space bound: one thread (each reserves a stack and a malloc arena there), pack windows of 64 MiB and
// 256 MiB of them at most (git's 64-bit defaults map up to 1 GiB per window), and a delta search on push
// that holds at most 256 MiB of objects (unbounded by default).
constexpr std::string_view MODEL_DATA_GIT_SETTINGS[] = {"pack.threads=1", "core.packedGitWindowSize=64m",
                                                        "core.packedGitLimit=256m", "pack.windowMemory=256m"};
constexpr std::string_view GIT_SUFFIX = ".git";
constexpr std::size_t SHOWN_URL_CUT = 200;

bool is_scheme(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

// A refused URL as an error may show it. User information may hold a password, so it becomes "***": in
// the authority of "scheme://authority/..." and in the "user@host:path" form git also reads, before the
// first "/".
std::string shown_url(std::string_view url) {
    std::size_t start = 0;
    std::string_view authority_ends = "/";
    if (auto scheme = url.find("://"); scheme != std::string_view::npos && is_scheme(url.substr(0, scheme))) {
        start = scheme + 3;
        authority_ends = "/?#";
    }
    const std::size_t end = std::min(url.find_first_of(authority_ends, start), url.size());
    const std::size_t at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return platform::cut(url, SHOWN_URL_CUT);
    return platform::cut(std::string(url.substr(0, start)) + "***" + std::string(url.substr(start + at)),
                         SHOWN_URL_CUT);
}

// The one check of a URL the agent's git would fetch from or push to: why it is refused, or nullopt.
std::optional<std::string> repository_refusal(const GitHubAccess& access, std::string_view url,
                                              std::string_view repo_name, std::string_view action) {
    const std::string expected = access.clone_base + std::string(repo_name);
    const bool one_name =
        !repo_name.empty() && repo_name != "." && repo_name != ".." && repo_name.find('/') == std::string_view::npos;
    if (one_name && (url == expected || url == expected + std::string(GIT_SUFFIX))) return std::nullopt;
    return "Refusing to " + std::string(action) + " " + shown_url(url) + ": the repository must be " + expected;
}

std::string repos_directory(const AgentContext& context) { return agent_git_directory(context) + "/repos"; }
std::string incoming_directory(const AgentContext& context) { return agent_git_directory(context) + "/incoming"; }

// The directories of the agent's own that a session's sandbox shows (see vm_manager.hpp), made before
// its first command: a bind whose place is missing would be left out.
void prepare_session_places(const AgentContext& context, std::string_view repo_name) {
    const SessionPlaces places = session_places(context, repo_name);
    for (const auto& dir : {places.transfer, places.tool_input, places.brief_directory, repos_directory(context)})
        std::filesystem::create_directories(dir);
}

// `name` below `dir` opened as a directory, with its owner's permissions given back first (a command may
// have taken them away); a link at `name` is refused, never followed.
platform::UniqueFd open_directory_restored(int dir, const std::string& name, const std::string& what) {
    if (::fchmodat(dir, name.c_str(), S_IRWXU, AT_SYMLINK_NOFOLLOW) != 0)
        platform::throw_errno(errno, "cannot give back the permissions of " + what);
    return platform::safe_file::open_directory_beneath(dir, name);
}

// The hand-over directory of `repo_name`. It is bound writable into the session's sandbox, so any command
// may have locked it; it keeps its identity (the kept sandbox is keyed by it), and its parent is the
// agent's alone.
platform::UniqueFd open_transfer(const AgentContext& context, std::string_view repo_name) {
    const std::filesystem::path transfer = session_places(context, repo_name).transfer;
    auto parent = platform::safe_file::open_directory(transfer.parent_path().string());
    return open_directory_restored(parent.get(), transfer.filename().string(), "the hand-over directory");
}

}  // namespace

void require_session_repository(const GitHubAccess& access, std::string_view url, std::string_view repo_name,
                                std::string_view action) {
    if (auto refusal = repository_refusal(access, url, repo_name, action)) throw RefusedRepository(*refusal);
}

std::string make_commit_handover(const AgentContext& context, std::string_view repo_name) {
    auto transfer = open_transfer(context, repo_name);
    static std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < HANDOVER_NAME_ATTEMPTS; ++attempt) {
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
        std::string name = std::string(HANDOVER_PREFIX) + suffix;
        if (::mkdirat(transfer.get(), name.c_str(), S_IRWXU) == 0) return name;
        if (errno != EEXIST) platform::throw_errno(errno, "cannot make the hand-over directory of a commit");
    }
    throw std::runtime_error("cannot make the hand-over directory of a commit: every name tried was taken");
}

asio::awaitable<std::string> take_commit_bundle(const AgentContext& context, std::string repo_name,
                                                std::string handover) {
    auto transfer = open_transfer(context, repo_name);
    auto own = open_directory_restored(transfer.get(), handover, "the commit's hand-over directory");
    auto bundle = platform::safe_file::open_regular_beneath(own.get(), BUNDLE_NAME);
    struct stat info {};
    if (::fstat(bundle.get(), &info) != 0) platform::throw_errno(errno, "cannot examine the commit bundle");
    if (info.st_nlink != 1 || info.st_uid != ::geteuid() || info.st_size > MAX_BUNDLE_BYTES)
        throw std::runtime_error("the commit bundle is not a file of this commit");
    std::filesystem::create_directories(incoming_directory(context));
    const std::string copy = incoming_directory(context) + "/" + std::string(repo_name) + ".bundle";
    std::filesystem::remove(copy);
    // The copy reads the descriptor opened above, never the name, and runs beside the loop.
    platform::process::Options options;
    options.working_directory = incoming_directory(context);
    options.environment = child_environment();
    options.pass_fd = bundle.get();
    std::vector<std::string> argv{"/bin/cp", "--", "/dev/fd/3", copy};
    auto outcome = co_await platform::process::run(std::move(argv), BUNDLE_COPY_TIMEOUT, std::move(options));
    if (!outcome.success())
        throw std::runtime_error("cannot copy the commit bundle: " + platform::redact_and_cut(outcome.err, RESULT_CUT));
    co_return copy;
}

asio::awaitable<void> clear_commit_handovers(const AgentContext& context, std::string repo_name) {
    platform::process::Options options;
    options.working_directory = agent_git_directory(context);
    options.environment = child_environment();
    auto outcome =
        co_await platform::process::run_shell(empty_directory_command(session_places(context, repo_name).transfer),
                                              HANDOVER_CLEANUP_TIMEOUT, std::move(options));
    if (outcome.timed_out)
        throw std::runtime_error("emptying the hand-over directory took longer than " +
                                 std::to_string(HANDOVER_CLEANUP_TIMEOUT.count()) + " s");
    if (!outcome.success())
        throw std::runtime_error("cannot empty the hand-over directory: " +
                                 platform::redact_and_cut(outcome.err, RESULT_CUT));
}

namespace {

// The first program named `name` on the agent's search path (git's stand-ins in tests come first there).
std::string find_program(const std::string& name) {
    return platform::process::find_program(name).value_or("/usr/bin/" + name);
}

// Runs git with `args` in the agent's git directory, outside the sandbox, with git_environment(), hooks and
// fsmonitor off. For the agent's own repositories only. With `memory_mb`, git (and every git it starts)
// gets that much address space and MODEL_DATA_GIT_SETTINGS: for git that reads what a model made.
asio::awaitable<CommandResult> run_agent_git(const AgentContext& context, std::vector<std::string> args,
                                             std::chrono::seconds timeout, std::size_t memory_mb = 0) {
    std::filesystem::create_directories(agent_git_directory(context));
    std::vector<std::string> argv;
    if (memory_mb != 0) argv = {std::string(PRLIMIT), "--as=" + std::to_string(memory_mb * MIB), "--"};
    // Nothing of a repository's own configuration may run a program here: the token is in the environment.
    const std::vector<std::string> git{find_program("git"), "-c", "core.hooksPath=/dev/null", "-c",
                                       "core.fsmonitor=false"};
    argv.insert(argv.end(), git.begin(), git.end());
    if (memory_mb != 0) {
        for (auto setting : MODEL_DATA_GIT_SETTINGS) {
            argv.emplace_back("-c");
            argv.emplace_back(setting);
        }
    }
    argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    platform::process::Options options;
    options.working_directory = agent_git_directory(context);
    options.environment = child_environment(git_environment(context));
    auto outcome = co_await platform::process::run(std::move(argv), timeout, std::move(options));
    co_return command_result(std::move(outcome), timeout);
}

// Why git must not reach the `origin` of the agent's copy of `repo_name` (its push URL when `action` is
// "push to"), or nullopt when that is the session's repository. The copy is the agent's own, but it may
// outlive the session that cloned it.
asio::awaitable<std::optional<std::string>> origin_refusal(const AgentContext& context, std::string repo_name,
                                                           std::string action) {
    std::vector<std::string> args{"-C", mirror_directory(context, repo_name), "remote", "get-url"};
    if (action == "push to") args.emplace_back("--push");
    args.emplace_back("origin");
    auto origin = co_await run_agent_git(context, std::move(args), AGENT_GIT_TIMEOUT);
    if (!origin.succeeded)
        co_return "cannot read the origin of the agent's copy: " + platform::redact_and_cut(origin.text, RESULT_CUT);
    // Git ends the URL with one line break; nothing else is taken off, so the URL is compared as it is.
    std::string_view url = origin.text;
    if (url.ends_with('\n')) url.remove_suffix(1);
    co_return repository_refusal(context.github, url, repo_name, action);
}

// The clone step of clone_repo alone (the clone directory must exist, empty): `repo_url` into the agent's
// copy, then from there into the clone directory in the session's sandbox. Returns the result of the step
// that ended it.
asio::awaitable<CommandResult> fetch_clone_checked(const AgentContext& context, std::string repo_url,
                                                   std::string repo_name) {
    const std::string mirror = mirror_directory(context, repo_name);
    std::filesystem::remove_all(mirror);
    prepare_session_places(context, repo_name);
    std::vector<std::string> clone_args{"clone", "--bare", "--", repo_url, mirror};
    auto fetched = co_await run_agent_git(context, std::move(clone_args), CLONE_TIMEOUT);
    if (!fetched.succeeded) co_return fetched;
    CommandExtras extras;
    extras.environment = local_git_environment();
    extras.scope.repo_name = repo_name;
    co_return co_await run_workspace_command(context, clone_command(context, repo_url, repo_name), CLONE_TIMEOUT,
                                             std::move(extras));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> git_environment(const AgentContext& context) {
    auto env = local_git_environment();
    env.emplace_back("GIT_CONFIG_GLOBAL", agent_git_config(context));
    env.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
    env.emplace_back(std::string(GIT_TOKEN_VARIABLE), context.github.token);
    return env;
}

std::string agent_git_config(const AgentContext& context) { return agent_git_directory(context) + "/gitconfig"; }

std::string mirror_directory(const AgentContext& context, std::string_view repo_name) {
    return session_places(context, repo_name).mirror;
}

std::string credential_helper() {
    // Git runs this through the shell with the operation appended; only `get` is answered, and the token
    // is read from the environment at that moment, so it is never stored anywhere.
    return "!f() { if test \"$1\" = get; then printf '%s\\n' username=x-access-token \"password=${" +
           std::string(GIT_TOKEN_VARIABLE) + "}\"; fi; }; f";
}

std::string clone_command(const AgentContext& context, std::string_view repo_url, std::string_view repo_name) {
    clone_directory(context, repo_name);
    // "--" keeps a name that starts with "-" from being read as an option of git clone; --no-local copies
    // the objects instead of linking them, so nothing written in the clone can change the agent's copy.
    // The copy is cloned under its neutral name, so the clone's reflog names no place of the agent's.
    return "cd " + platform::shell_quote(context.workspace_root) + " && git clone -q --no-local -- " +
           platform::shell_quote(INSIDE_ORIGIN) + " " + platform::shell_quote(repo_name) + " && git -C " +
           platform::shell_quote(repo_name) + " remote set-url origin " + platform::shell_quote(repo_url);
}

std::string commit_and_push_command(const AgentContext& context, std::string_view repo_name, std::string_view handover,
                                    std::string_view message) {
    // Nothing staged skips the commit but not the hand-over, so earlier unpushed commits still go out; a
    // failed commit stops the line before anything is pushed.
    return "cd " + platform::shell_quote(clone_directory(context, repo_name)) +
           " && git add -A && { git diff --cached --quiet || git commit -m " + platform::shell_quote(message) +
           "; } && git bundle create -q " +
           platform::shell_quote(std::string(INSIDE_TRANSFER) + "/" + std::string(handover) + "/" +
                                 std::string(BUNDLE_NAME)) +
           " main";
}

asio::awaitable<void> configure_git_credentials(const AgentContext& context) {
    // The empty value first clears helpers that other configuration added for GitHub, then our helper
    // alone answers.
    const std::string key(CREDENTIAL_HELPER_KEY);
    std::vector<std::string> reset_args{"config", "--global", "--replace-all", key, ""};
    auto reset = co_await run_agent_git(context, std::move(reset_args), AGENT_GIT_TIMEOUT);
    std::vector<std::string> add_args{"config", "--global", "--add", key, credential_helper()};
    if (reset.succeeded) co_await run_agent_git(context, std::move(add_args), AGENT_GIT_TIMEOUT);
}

asio::awaitable<void> clone_repo(const AgentContext& context, std::string repo_url, std::string repo_name) {
    std::string result;
    try {
        result = co_await replace_clone(context, std::move(repo_url), std::move(repo_name));
    } catch (const CloneError& e) {
        logger().info("Clone result: " + platform::redact_and_cut(e.what(), RESULT_CUT));
        throw;
    }
    logger().info("Clone result: " + platform::redact_and_cut(result, RESULT_CUT));
}

asio::awaitable<std::string> replace_clone(const AgentContext& context, std::string repo_url, std::string repo_name) {
    require_session_repository(context.github, repo_url, repo_name);
    const std::string directory = clone_directory(context, repo_name);
    {
        // A link or a file at the clone's name goes without anything following it.
        auto root = platform::safe_file::open_directory(context.workspace_root);
        struct stat found {};
        if (::fstatat(root.get(), repo_name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(found.st_mode) &&
            ::unlinkat(root.get(), repo_name.c_str(), 0) != 0)
            throw CloneError("cannot remove " + directory + ": " + std::strerror(errno));
    }
    co_await run_local_command(context, remove_tree_command(directory), LOCAL_STEP_TIMEOUT, local_git_environment());
    {
        auto root = platform::safe_file::open_directory(context.workspace_root);
        struct stat left {};
        if (::fstatat(root.get(), repo_name.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0)
            throw CloneError("cannot remove the old clone directory " + directory);
        // Made by the agent, so the session's sandbox can show it before anything is cloned into it.
        if (::mkdirat(root.get(), repo_name.c_str(), 0755) != 0)
            throw CloneError("cannot create the clone directory " + directory + ": " + std::strerror(errno));
    }

    auto cloned = co_await fetch_clone_checked(context, repo_url, repo_name);
    if (!cloned.succeeded)
        throw CloneError("Clone of " + repo_url + " failed: " + platform::redact_and_cut(cloned.text, RESULT_CUT));

    CommandExtras extras;
    extras.environment = local_git_environment();
    extras.scope.repo_name = repo_name;
    std::string identity = "cd " + platform::shell_quote(directory) + " && git config user.name " +
                           platform::shell_quote(GIT_USER_NAME) + " && git config user.email " +
                           platform::shell_quote(context.github.commit_email);
    auto configured =
        co_await run_workspace_command(context, std::move(identity), LOCAL_STEP_TIMEOUT, std::move(extras));
    if (!configured.succeeded)
        throw CloneError("cannot set the commit identity in " + directory + ": " +
                         platform::redact_and_cut(configured.text, RESULT_CUT));
    co_return cloned.text;
}

asio::awaitable<void> pull_repo(const AgentContext& context, std::string repo_name) {
    const std::string clone = clone_directory(context, repo_name);
    const std::string mirror = mirror_directory(context, repo_name);
    // Awaited into a named value: g++ 12 miscompiles a co_await inside the condition of an if.
    const std::optional<std::string> refused = co_await origin_refusal(context, repo_name, "fetch from");
    if (refused) co_return;
    std::vector<std::string> fetch_args{"-C",        mirror,   "fetch",
                                        "--no-tags", "origin", "+refs/heads/main:refs/heads/main"};
    auto fetched = co_await run_agent_git(context, std::move(fetch_args), PULL_TIMEOUT);
    if (!fetched.succeeded) co_return;
    CommandExtras extras;
    extras.environment = local_git_environment();
    extras.scope.repo_name = repo_name;
    co_await run_workspace_command(context,
                                   "cd " + platform::shell_quote(clone) + " && git pull --rebase " +
                                       platform::shell_quote(INSIDE_ORIGIN) + " main",
                                   PULL_TIMEOUT, std::move(extras));
}

namespace {

// A failed bound of the agent's git shows as git's own words for a refused allocation or mapping.
bool out_of_memory(std::string_view text) {
    const std::string lower = platform::to_lower(text);
    return lower.find("out of memory") != std::string::npos ||
           lower.find("cannot allocate memory") != std::string::npos;
}

// Why the agent's copy did not take the commit's bundle, as the log says it: git's error output, which
// follows the runner's separator (a fetch writes nothing else).
std::string refusal(const AgentContext& context, std::string_view repo_name, const CommandResult& fetched) {
    constexpr std::string_view SEPARATOR = "\nSTDERR: ";
    std::string_view said = fetched.text;
    if (said.starts_with(SEPARATOR)) said.remove_prefix(SEPARATOR.size());
    while (!said.empty() && said.back() == '\n') said.remove_suffix(1);
    const std::string git_said = platform::redact_and_cut(said, RESULT_CUT);
    std::string why = out_of_memory(said)
                          ? "its data needs more than " + std::to_string(context.model_data_git_memory_mb) +
                                " MiB of memory in the agent's git (" + git_said + ")"
                          : git_said;
    return "Commit of " + std::string(repo_name) + " refused: " + why;
}

struct Pushed {
    bool reached_github = false;
    std::string result;  // what the "Commit/push" line shows
};

// commit_and_push from the commit to the push, in a hand-over directory made for this commit.
asio::awaitable<Pushed> commit_through_handover(const AgentContext& context, std::string repo_name,
                                                std::string message) {
    Pushed pushed;
    std::string& result = pushed.result;
    std::string handover;
    try {
        handover = make_commit_handover(context, repo_name);
    } catch (const std::exception& e) {
        logger().warning("Hand-over of the commit of " + repo_name + " failed: " + e.what());
        result = e.what();
        co_return pushed;
    }
    CommandExtras extras;
    extras.environment = local_git_environment();
    extras.scope.repo_name = repo_name;
    auto committed =
        co_await run_workspace_command(context, commit_and_push_command(context, repo_name, handover, message),
                                       COMMIT_AND_PUSH_TIMEOUT, std::move(extras));
    result = committed.text;
    if (!committed.succeeded) co_return pushed;
    // The commit reaches the agent's own copy as data (a bundle copied out of the hand-over directory),
    // never through the clone's configuration.
    std::string bundle;
    try {
        bundle = co_await take_commit_bundle(context, repo_name, handover);
    } catch (const std::exception& e) {
        logger().warning("Hand-over of the commit of " + repo_name + " failed: " + e.what());
        result += e.what();
        co_return pushed;
    }
    const std::string mirror = mirror_directory(context, repo_name);
    const std::size_t bound = context.model_data_git_memory_mb;
    std::vector<std::string> fetch_args{
        "-C", mirror, "fetch", "--no-tags", "--", bundle, "+refs/heads/main:refs/heads/main"};
    auto fetched = co_await run_agent_git(context, std::move(fetch_args), COMMIT_AND_PUSH_TIMEOUT, bound);
    std::filesystem::remove(bundle);
    if (!fetched.succeeded) {
        const std::string refused = refusal(context, repo_name, fetched);
        logger().warning(refused);
        result += "\n" + refused;
        co_return pushed;
    }
    if (const std::optional<std::string> refused = co_await origin_refusal(context, repo_name, "push to")) {
        result += "\n" + *refused;
        co_return pushed;
    }
    // The push packs what the bundle brought, so it is bounded as the fetch is.
    std::vector<std::string> push_args{"-C", mirror, "push", "origin", "main"};
    auto push = co_await run_agent_git(context, std::move(push_args), COMMIT_AND_PUSH_TIMEOUT, bound);
    result += push.text;
    pushed.reached_github = push.succeeded;
    co_return pushed;
}

}  // namespace

asio::awaitable<bool> commit_and_push(const AgentContext& context, std::string repo_name, std::string message) {
    prepare_session_places(context, repo_name);
    Pushed pushed;
    std::exception_ptr failure;
    try {
        pushed = co_await commit_through_handover(context, repo_name, std::move(message));
    } catch (...) {
        failure = std::current_exception();
    }
    // A stopped task leaves the clean-up to the project's next commit.
    if (platform::is_cancellation(failure)) std::rethrow_exception(failure);
    // Whatever a command left in the hand-over directory goes with each commit, so nothing of it outlives
    // the next commit; a failure here costs no commit, since each one hands over in a directory of its own.
    try {
        co_await clear_commit_handovers(context, repo_name);
    } catch (const std::exception& e) {
        if (platform::is_cancellation(e)) throw;
        logger().warning("Hand-over clean-up of " + repo_name + " failed: " + e.what());
    }
    if (failure) std::rethrow_exception(failure);
    logger().info("Commit/push: " + platform::redact_and_cut(pushed.result, RESULT_CUT));
    co_return pushed.reached_github;
}

}  // namespace durivadu
