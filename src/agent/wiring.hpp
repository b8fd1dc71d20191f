// What the production binary plugs into the poll loop: the session runners this build has, the status
// channel and monitoring.
#pragma once

#include "agent/poll_loop.hpp"
#include "durivadu/updater.hpp"
#include "shared/config.hpp"

#include <functional>
#include <memory>
#include <string>

namespace agent {

WorkRunners production_runners();
std::unique_ptr<StatusChannel> make_status_channel(const shared::Settings& settings, const std::string& instance_id);
std::unique_ptr<Monitoring> make_monitoring(const shared::Settings& settings);
// The update task's options from the settings; `end_process` ends the agent with exit status 0.
durivadu::UpdaterOptions updater_options(const shared::Settings& settings, std::function<void()> end_process);

}  // namespace agent
