/*
 * Builds what the agent runs with from the settings and a few environment variables: the backend
 * address, the session runners, the sandbox and updater options, and the adapters that put the
 * poll loop's status channel and monitoring on the shared WebSocket and Sentry clients. Malformed
 * numbers, paths and ranges throw std::invalid_argument while run_agent is still starting, so it
 * exits with status 1 before any session runs. The runners refer to the AgentContext, which may be
 * filled after they are built but must be complete before the first session.
 */
#include "agent/wiring.hpp"

#include "durivadu/sessions/coding_session.hpp"
#include "durivadu/sessions/planning_session.hpp"
#include "durivadu/sessions/refactoring_session.hpp"
#include "durivadu/reporter.hpp"
#include "durivadu/sessions/session_common.hpp"
#include "platform/log.hpp"
#include "platform/sandbox_network.hpp"
#include "platform/text.hpp"
#include "shared/agent_prompts.hpp"
#include "shared/sentry.hpp"
#include "shared/version.hpp"
#include "shared/ws_client.hpp"
#include "shared/ws_log_handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace agent {

namespace {

// Where the projects backend lives when PROJECTS_API_URL is not set.
constexpr const char* DEFAULT_PROJECTS_API_URL = "https://projects.tindlewharf.systems";

}  // namespace

// An environment variable wins over its fallback, which is the built-in address for the URL and
// the agent_api_key setting for the key.
BackendEndpoint backend_endpoint(const shared::Settings& settings) {
    return {.url = shared::environment_variable("PROJECTS_API_URL").value_or(DEFAULT_PROJECTS_API_URL),
            .api_key = shared::environment_variable("AGENT_API_KEY").value_or(settings.agent_api_key)};
}

// Closing slashes go before the check: "/srv/work/" becomes "/srv/work", while "//" shrinks to "/"
// and is refused, as are an empty value and a relative path. An unset variable gives nullopt, and
// the caller keeps its default root.
std::optional<std::string> workspace_root_from_environment() {
    auto root = shared::environment_variable("WORKSPACE_ROOT");
    if (!root) return std::nullopt;
    while (root->size() > 1 && root->back() == '/') root->pop_back();
    // The whole tree would become the sandbox's writable place.
    if (root->size() < 2 || root->front() != '/')
        throw std::invalid_argument("WORKSPACE_ROOT must be an absolute path other than /");
    return root;
}

durivadu::SessionLimits session_limits_of(const shared::Settings& settings) {
    // A window must leave room for a request's input beside its output limit.
    constexpr std::int64_t MIN_CONTEXT_WINDOW = 2 * durivadu::SESSION_MAX_TOKENS;
    durivadu::SessionLimits limits;
    const std::string window(platform::trim(settings.context_window_tokens));
    char* end = nullptr;
    errno = 0;
    // strtoll reports overflow only through errno, which it never resets, hence the clearing
    // above. For an empty window `end` stays null, so the emptiness test must come first in the
    // condition below. "200k" stops at the "k" and is refused; a negative number falls to the
    // minimum.
    const long long tokens = window.empty() ? 0 : std::strtoll(window.c_str(), &end, 10);
    if (window.empty() || *end != '\0' || errno != 0 || tokens <= MIN_CONTEXT_WINDOW) {
        throw std::invalid_argument("context_window_tokens must be a whole number of tokens above " +
                                    std::to_string(MIN_CONTEXT_WINDOW) + ", not \"" + settings.context_window_tokens +
                                    "\"");
    }
    limits.context_window_tokens = tokens;
    // Unlike the window, the budget is optional: blank text leaves budget_usd at its default.
    const std::string budget(platform::trim(settings.session_budget_usd));
    if (!budget.empty()) {
        // "2.50" is read to its end, while "2.50 USD" stops at the space and "abc" at its first
        // letter, so both are refused. "inf", "nan" and an overflowing amount do parse, which is
        // why isfinite is asked as well.
        const double dollars = std::strtod(budget.c_str(), &end);
        if (*end != '\0' || !std::isfinite(dollars) || dollars <= 0) {
            throw std::invalid_argument(
                "session_budget_usd must be an amount of US dollars above 0 (such as 2.50), not \"" +
                settings.session_budget_usd + "\"");
        }
        limits.budget_usd = dollars;
    }
    return limits;
}

// The endpoint, caching choice and limits are copied into the runners, so later changes to the
// settings do not reach them. The context is captured by reference: it must outlive the runners,
// and fields set after this call are seen by the sessions.
WorkRunners production_runners(const shared::Settings& settings, const durivadu::AgentContext& context) {
    const platform::anthropic::Endpoint model{settings.anthropic_api_key, settings.anthropic_base_url};
    const auto caching = shared::setting_enabled(settings.prompt_caching) ? platform::anthropic::PromptCaching::on
                                                                          : platform::anthropic::PromptCaching::off;
    const durivadu::SessionLimits limits = session_limits_of(settings);
    WorkRunners runners;
    runners.planning = [model, &context](TindlewharfAPI& api, durivadu::QueuedSession nq) {
        return durivadu::run_planning_session(api, context, std::move(nq), model);
    };
    runners.coding = [model, caching, limits, &context](TindlewharfAPI& api, durivadu::QueuedSession nq) {
        return durivadu::run_coding_session(api, context, std::move(nq), model, caching, limits);
    };
    runners.refactoring = [model, caching, limits, &context](TindlewharfAPI& api, durivadu::RefactoringRequest rf) {
        return durivadu::run_refactoring_session(api, context, std::move(rf), model, caching, limits);
    };
    runners.daily_reports = [model, &context](TindlewharfAPI& api) {
        return durivadu::generate_daily_reports(api, context, model);
    };
    return runners;
}

std::filesystem::path locate_agents_dir(const std::string& installed_data_dir) {
    std::error_code ec;
    // The link names the running binary whatever the working directory is. If it cannot be read,
    // nothing is thrown and the lookup gets an empty path beside the installed data directory.
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    return shared::resolve_agents_dir(ec ? std::filesystem::path() : executable.parent_path(), installed_data_dir);
}

namespace {

// The poll loop's status channel on the real client. Sends and the stop run as tasks of their own on the
// client's executor, so the loop never waits for them and a cancelled caller still gets its handshake.
class WebSocketStatusChannel final : public StatusChannel {
public:
    WebSocketStatusChannel(boost::asio::any_io_executor executor, const shared::Settings& settings,
                           const std::string& instance_id)
        : client_(executor, COMPONENT, instance_id, "", "", settings),
          forwarding_(std::make_shared<shared::WebSocketLogHandler>(client_)) {
        platform::log::get_logger("durivadu").add_handler(forwarding_);
    }
    // The logger outlives this object, so the handler is taken off before client_ is destroyed;
    // otherwise a later log line could reach a client that is gone.
    ~WebSocketStatusChannel() override { platform::log::get_logger("durivadu").remove_handler(forwarding_); }

    void start() override { client_.start(); }
    // The spawned task works on client_, so this object must stay alive until the executor has run
    // it.
    void stop() override { boost::asio::co_spawn(client_.executor(), client_.stop(), boost::asio::detached); }
    void send_status(std::string status, std::optional<std::string> task,
                     std::optional<nlohmann::ordered_json> detail) override {
        boost::asio::co_spawn(client_.executor(),
                              client_.send_status(std::move(status), std::move(task), std::move(detail)),
                              boost::asio::detached);
    }

private:
    // Must be declared before forwarding_, which is built from it; members are initialized in
    // declaration order.
    shared::AgentWSClient client_;
    std::shared_ptr<shared::WebSocketLogHandler> forwarding_;
};

}  // namespace

std::unique_ptr<StatusChannel> make_status_channel(boost::asio::any_io_executor executor,
                                                   const shared::Settings& settings, const std::string& instance_id) {
    return std::make_unique<WebSocketStatusChannel>(std::move(executor), settings, instance_id);
}

namespace {

// Transactions through the shared Sentry client; with monitoring off it still runs the work and passes its
// failure on.
class SentryMonitoring final : public Monitoring {
public:
    asio::awaitable<void> transaction(std::string name, std::string op, Tags tags,
                                      std::function<asio::awaitable<void>()> work) override {
        // The Sentry client hands its callback a span, which the loop's work does not take, so
        // this adapter drops it.
        std::function<asio::awaitable<void>(shared::sentry::Span&)> wrapped = [work](shared::sentry::Span&) {
            return work();
        };
        co_await shared::sentry::sentry_transaction(std::move(name), std::move(op), std::move(tags),
                                                    std::move(wrapped));
    }
};

}  // namespace

// Monitoring itself was switched on (or left off) by init_sentry at start-up.
std::unique_ptr<Monitoring> make_monitoring(const shared::Settings&) { return std::make_unique<SentryMonitoring>(); }

durivadu::GitHubAccess github_access_of(const shared::Settings& settings) {
    // Without the closing "/" a base would accept names that merely start like a repository's.
    if (!settings.github_clone_base.ends_with('/'))
        throw std::invalid_argument("github_clone_base must end with \"/\", not " +
                                    platform::shell_quote(settings.github_clone_base));
    return {.api_url = settings.github_api_url,
            .token = settings.github_token,
            .commit_email = settings.git_commit_email,
            .clone_base = settings.github_clone_base};
}

namespace {

// from_chars takes no sign for an unsigned type and skips no white space, so "-1" and "+5" are
// refused. "64MB" fails because `end` stops before the "M", and a number too large for size_t
// comes back as an error and not as a wrapped value.
std::size_t bound_of(std::string_view setting, const std::string& value) {
    const std::string_view text = platform::trim(value);
    std::size_t bound = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bound);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        throw std::invalid_argument(std::string(setting) + " must be a whole number (0 for unbounded), not " +
                                    platform::shell_quote(value));
    return bound;
}

// The ranges of `command_network_allow`: CIDRs separated by commas or white space.
std::vector<std::string> ranges_of(const std::string& value) {
    std::vector<std::string> ranges;
    std::string current;
    for (char c : value + ",") {
        if (c == ',' || c == ' ' || c == '\t' || c == '\n') {
            if (!current.empty()) ranges.push_back(std::move(current));
            // A moved-from string has unspecified contents, so it is emptied before the next range
            // is collected.
            current.clear();
        } else {
            current += c;
        }
    }
    try {
        platform::sandbox::check_ranges(ranges);
    } catch (const std::invalid_argument& e) {
        // Rethrown to put the setting's name in front, since run_agent logs only the exception's
        // text.
        throw std::invalid_argument("command_network_allow must list address ranges such as 10.1.0.0/16 (" +
                                    std::string(e.what()) + ")");
    }
    return ranges;
}

}  // namespace

// Only reads the settings; run_agent passes the result to prepare_command_sandbox afterwards. The
// first bad value throws, so one start reports one mistake.
durivadu::CommandSandbox command_sandbox_of(const shared::Settings& settings) {
    durivadu::CommandSandbox sandbox;
    sandbox.kind = platform::sandbox::parse_kind(settings.command_sandbox);
    sandbox.network = platform::sandbox::parse_network(settings.command_network);
    sandbox.network_allow = ranges_of(settings.command_network_allow);
    sandbox.limits.max_processes = bound_of("command_max_processes", settings.command_max_processes);
    sandbox.limits.max_memory_mb = bound_of("command_max_memory_mb", settings.command_max_memory_mb);
    sandbox.limits.max_file_mb = bound_of("command_max_file_mb", settings.command_max_file_mb);
    return sandbox;
}

durivadu::UpdaterOptions updater_options(const shared::Settings& settings, std::function<void()> end_process) {
    durivadu::UpdaterOptions options;
    options.github_api_url = settings.github_api_url;
    options.update_base_url = settings.update_base_url;
    options.update_public_key = settings.update_public_key;
    options.version_dirs = durivadu::default_version_dirs(std::string(shared::installed_data_dir()));
    // Only stored here. The callback run_agent passes refers to its local variables, so the
    // updater must not outlive them.
    options.end_process = std::move(end_process);
    return options;
}

}  // namespace agent
