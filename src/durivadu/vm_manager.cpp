#include "durivadu/vm_manager.hpp"

#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "shared/config.hpp"

#include <array>
#include <chrono>
#include <filesystem>

namespace durivadu {

namespace {

constexpr int COPY_TIMEOUT = 10;
constexpr std::string_view STDERR_SEPARATOR = "\nSTDERR: ";

platform::log::Logger& logger() { return platform::log::get_logger("durivadu.vm_manager"); }

std::string& root_storage() {
    static std::string root(WORKSPACE);
    return root;
}

// Variables that carry secrets without being settings keys of their own name.
constexpr std::array<std::string_view, 4> SECRET_VARIABLES{"github_token", "agent_api_key", "sentry_dsn",
                                                          "dev_agent_git_token"};
static_assert(GIT_TOKEN_VARIABLE == "DEV_AGENT_GIT_TOKEN", "keep SECRET_VARIABLES in step");

void check_utf8(const std::string& stream, const char* which) {
    if (!platform::is_valid_utf8(stream))
        throw OutputDecodingError(std::string("'utf-8' codec can't decode the command's ") + which +
                                  ": it is not valid UTF-8");
}

asio::awaitable<void> copy_file(std::string source, std::string destination) {
    if (source == destination) co_return;
    // "--" keeps a path that starts with "-" from being read as an option.
    std::string command = "cp -- " + platform::shell_quote(source) + " " + platform::shell_quote(destination);
    co_await run_local_command(std::move(command), COPY_TIMEOUT);
}

}  // namespace

const std::string& workspace_root() { return root_storage(); }

void set_workspace_root(std::string path) { root_storage() = std::move(path); }

void ensure_workspace() {
    std::filesystem::create_directories(workspace_root());
    logger().info("Workspace ready at " + workspace_root());
}

bool is_secret_variable(std::string_view name) {
    if (shared::is_credential_key(name)) return true;
    std::string lower = platform::to_lower(name);
    for (auto secret : SECRET_VARIABLES)
        if (lower == secret) return true;
    return false;
}

std::vector<std::pair<std::string, std::string>> child_environment(const ExtraEnvironment& extra) {
    auto env = platform::process::current_environment();
    std::erase_if(env, [](const auto& entry) { return is_secret_variable(entry.first); });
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

std::string command_result_text(int exit_code, std::string out, std::string err) {
    if (exit_code != 0 && !err.empty()) {
        out.append(STDERR_SEPARATOR);
        out.append(err);
    }
    return out;
}

std::string timeout_text(int timeout) { return "ERROR: Command timed out after " + std::to_string(timeout) + "s"; }

asio::awaitable<std::string> run_local_command(std::string command, int timeout) {
    return run_local_command(std::move(command), timeout, ExtraEnvironment{});
}

asio::awaitable<std::string> run_local_command(std::string command, int timeout, ExtraEnvironment extra_environment) {
    platform::process::Options options;
    options.working_directory = workspace_root();
    options.environment = child_environment(extra_environment);
    auto outcome =
        co_await platform::process::run_shell(std::move(command), std::chrono::seconds(timeout), std::move(options));
    if (outcome.timed_out) co_return timeout_text(timeout);
    check_utf8(outcome.out, "standard output");
    check_utf8(outcome.err, "standard error");
    co_return command_result_text(outcome.exit_code, std::move(outcome.out), std::move(outcome.err));
}

asio::awaitable<std::string> run_ssh_command(std::string /*instance_name*/, std::string command, int timeout) {
    co_return co_await run_local_command(std::move(command), timeout);
}

asio::awaitable<void> upload_file(std::string /*instance_name*/, std::string local_path, std::string remote_path) {
    co_await copy_file(std::move(local_path), std::move(remote_path));
}

asio::awaitable<void> download_file(std::string /*instance_name*/, std::string remote_path, std::string local_path) {
    co_await copy_file(std::move(remote_path), std::move(local_path));
}

asio::awaitable<bool> wait_for_vm_ready(std::string /*instance_name*/, int /*timeout*/) {
    logger().info("Local machine ready (no VM provisioning needed)");
    co_return true;
}

}  // namespace durivadu
