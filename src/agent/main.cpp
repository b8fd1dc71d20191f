// The dev agent's entry point: brings the process up in a fixed order and runs the poll loop beside the
// heartbeat loop and the update loop on one event loop until SIGINT or SIGTERM, or until an update has been
// installed, each of which ends it cleanly with exit status 0.
#include "agent/poll_loop.hpp"
#include "agent/wiring.hpp"
#include "durivadu/github_manager.hpp"
#include "durivadu/vm_manager.hpp"
#include "platform/cancellation.hpp"
#include "platform/log.hpp"
#include "platform/redaction.hpp"
#include "platform/sandbox.hpp"
#include "shared/config.hpp"
#include "shared/install_check.hpp"
#include "shared/sentry.hpp"
#include "shared/version.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <sys/prctl.h>
#include <sys/resource.h>

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Lets the last envelope's request finish after the flush deadline has passed.
constexpr std::chrono::milliseconds EXIT_FLUSH_GRACE{500};

struct StopOnExit {
    agent::StatusChannel& channel;
    ~StopOnExit() { channel.stop(); }
};

asio::awaitable<void> agent_main(agent::StatusChannel& ws_client, agent::Monitoring& monitoring,
                                 agent::WorkRunners& runners, durivadu::Updater& updater, std::string api_url,
                                 std::string api_key, std::string instance, std::optional<std::string> github_token) {
    ws_client.start();
    StopOnExit guard{ws_client};
    platform::log::get_logger("durivadu").info("Dev Agent started");
    durivadu::TindlewharfAPI api(co_await asio::this_coro::executor, std::move(api_url), std::move(api_key),
                                 std::move(instance));
    agent::PollLoop poll_loop(api, runners, ws_client, monitoring);
    // All three run until the process ends; the group also makes sure none outlives `api` on the way out.
    co_await (agent::heartbeat_loop(api) && poll_loop.run() && updater.update_loop(std::move(github_token)));
}

// Every secret value the process holds, so that redaction masks it wherever it would leave the process.
void register_secrets(const shared::Settings& settings, const std::string& api_key) {
    for (const std::string& value : shared::credential_values(settings)) platform::add_secret(value);
    platform::add_secret(settings.sentry_dsn);
    platform::add_secret(api_key);
    if (auto token = shared::environment_variable("GITHUB_TOKEN")) platform::add_secret(*token);
    if (auto dsn = shared::environment_variable("SENTRY_DSN")) platform::add_secret(*dsn);
}

}  // namespace

int run_agent() {
    std::signal(SIGPIPE, SIG_IGN);
    // Past a file-size limit the agent's own writes (a staged file, a log) fail with EFBIG and are reported as
    // such, instead of the signal ending the whole process. Children start with the default disposition.
    std::signal(SIGXFSZ, SIG_IGN);
    // No core file and no ptrace by the same user: either would hand over every secret in memory.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const struct rlimit no_core { 0, 0 };
    ::setrlimit(RLIMIT_CORE, &no_core);

    try {
        shared::run_install_check();
    } catch (const shared::InstallCheckError&) {
        return 1;  // the check has written its message to standard error
    }
    const shared::Settings& settings = shared::get_settings();
    auto [api_url, api_key] = agent::backend_endpoint(settings);
    register_secrets(settings, api_key);
    shared::sentry::init_sentry(agent::COMPONENT);
    platform::log::configure_console(platform::log::Level::info);
    const std::string INSTANCE_ID = agent::instance_id();

    asio::io_context io;
    auto ws_client = agent::make_status_channel(io.get_executor(), settings, INSTANCE_ID);
    auto monitoring = agent::make_monitoring(settings);
    // Everything below the agent works in this one context; the runners hold on to it for the process's life.
    durivadu::AgentContext context;
    context.agents_dir = agent::locate_agents_dir(std::string(shared::installed_data_dir()));
    agent::WorkRunners runners;
    try {
        runners = agent::production_runners(settings, context);
    } catch (const std::invalid_argument& e) {
        platform::log::get_logger("durivadu").critical(e.what());
        return 1;
    }
    try {
        context.github = agent::github_access_of(settings);
        // The clones live under /workspace unless the operator chose another place (a trial run, a machine
        // whose root file system is not the agent's to write).
        if (auto root = agent::workspace_root_from_environment()) context.workspace_root = std::move(*root);
    } catch (const std::invalid_argument& e) {
        platform::log::get_logger("durivadu").critical(e.what());
        return 1;
    }

    try {
        context.sandbox = agent::command_sandbox_of(settings);
        durivadu::prepare_command_sandbox(context.sandbox);
    } catch (const std::exception& e) {
        platform::log::get_logger("durivadu").critical(e.what());
        return 1;
    }

    shared::sentry::attach_executor(io.get_executor());
    asio::cancellation_signal stop_main;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    int exit_status = 0;

    // An installed update ends the agent the way a stop signal does: every task is cancelled where it waits,
    // the status channel is stopped, and the exit status is 0 so that the service manager starts the new
    // version. Posted, because the request comes from inside the task it cancels.
    durivadu::Updater updater(agent::updater_options(
        settings, [&] { asio::post(io, [&] { stop_main.emit(asio::cancellation_type::terminal); }); }));
    // The token is taken from the process environment only, never from the settings.
    std::optional<std::string> github_token = shared::environment_variable("GITHUB_TOKEN");

    asio::co_spawn(io,
                   agent_main(*ws_client, *monitoring, runners, updater, api_url, api_key, INSTANCE_ID, github_token),
                   asio::bind_cancellation_slot(stop_main.slot(), [&](std::exception_ptr error) {
                       signals.cancel();
                       if (error && !platform::is_cancellation(error)) {
                           platform::log::get_logger("durivadu").exception("Dev Agent stopped by an error", error);
                           exit_status = 1;
                       }
                   }));
    signals.async_wait([&](boost::system::error_code ec, int) {
        if (!ec) stop_main.emit(asio::cancellation_type::terminal);
    });
    io.run();

    // What monitoring still holds goes out now, bounded so that a dead Sentry server cannot hold the exit.
    io.restart();
    asio::co_spawn(io, shared::sentry::flush(shared::sentry::FLUSH_TIMEOUT), asio::detached);
    io.run_for(shared::sentry::FLUSH_TIMEOUT + EXIT_FLUSH_GRACE);
    return exit_status;
}

// An exception that nothing below caught ends the process with status 1 and one line on standard error,
// redacted like every log line, where std::terminate would print its text as it is and abort.
int main() {
    try {
        return run_agent();
    } catch (...) {
        try {
            std::fprintf(stderr, "Dev Agent stopped by an error: %s\n",
                         platform::redact(platform::log::describe_exception(std::current_exception())).c_str());
        } catch (...) {
            std::fputs("Dev Agent stopped by an error\n", stderr);
        }
        return 1;
    }
}
