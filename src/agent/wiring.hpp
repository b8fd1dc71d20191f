// What the production binary plugs into the poll loop: the session runners this build has, the status
// channel and monitoring.
#pragma once

#include "agent/poll_loop.hpp"
#include "durivadu/agent_context.hpp"
#include "durivadu/github_manager.hpp"
#include "durivadu/sessions/session_limits.hpp"
#include "durivadu/updater.hpp"
#include "durivadu/vm_manager.hpp"
#include "shared/config.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace agent {

// The session runners, with the model's key and base URL, prompt caching and the session limits from the
// settings, working in `context` (which must outlive the runners). Throws std::invalid_argument for limits
// that cannot be read (see session_limits_of).
WorkRunners production_runners(const shared::Settings& settings, const durivadu::AgentContext& context);
// `context_window_tokens` (a whole number above twice a request's output limit) and `session_budget_usd`
// (empty: no cap; else US dollars above 0). Throws std::invalid_argument naming the setting: a cap that
// cannot be read must stop the agent, not leave its sessions without one.
durivadu::SessionLimits session_limits_of(const shared::Settings& settings);
// The prompt directory: `agents` beside the program, or else in the installed data directory.
std::filesystem::path locate_agents_dir(const std::string& installed_data_dir);
// The status channel on `executor`, with a log forwarding handler on the `durivadu` logger for as long as it
// lives. Its `stop` starts the closing handshake on the executor; run the executor until it has finished.
std::unique_ptr<StatusChannel> make_status_channel(boost::asio::any_io_executor executor,
                                                   const shared::Settings& settings, const std::string& instance_id);
std::unique_ptr<Monitoring> make_monitoring(const shared::Settings& settings);
// The repository manager's access to GitHub from the settings. Throws std::invalid_argument naming the
// setting when `github_clone_base` does not end with "/".
durivadu::GitHubAccess github_access_of(const shared::Settings& settings);
// How the model's commands are sandboxed, from `command_sandbox`, `command_network` and the
// `command_max_*` bounds (whole numbers, 0 for unbounded). Throws std::invalid_argument naming the setting
// for a value it cannot take.
durivadu::CommandSandbox command_sandbox_of(const shared::Settings& settings);
// The backend the agent reports to: PROJECTS_API_URL and AGENT_API_KEY in the process environment win over
// the built-in address and the `agent_api_key` setting.
struct BackendEndpoint {
    std::string url;
    std::string api_key;
};
BackendEndpoint backend_endpoint(const shared::Settings& settings);
// The Workspace root that WORKSPACE_ROOT in the process environment names, without trailing slashes, or
// nullopt when it is not set. Throws std::invalid_argument when it is not an absolute path other than /.
std::optional<std::string> workspace_root_from_environment();
// The update task's options from the settings; `end_process` ends the agent with exit status 0.
durivadu::UpdaterOptions updater_options(const shared::Settings& settings, std::function<void()> end_process);

}  // namespace agent
