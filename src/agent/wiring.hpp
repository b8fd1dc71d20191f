// What the production binary plugs into the poll loop: the session runners this build has, the status
// channel and monitoring.
#pragma once

#include "agent/poll_loop.hpp"
#include "shared/config.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

namespace agent {

WorkRunners production_runners();
// The status channel on `executor`, with a log forwarding handler on the `durivadu` logger for as long as it
// lives. Its `stop` starts the closing handshake on the executor; run the executor until it has finished.
std::unique_ptr<StatusChannel> make_status_channel(boost::asio::any_io_executor executor,
                                                   const shared::Settings& settings, const std::string& instance_id);
std::unique_ptr<Monitoring> make_monitoring(const shared::Settings& settings);

}  // namespace agent
