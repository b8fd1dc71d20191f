#include "agent/wiring.hpp"

namespace agent {

WorkRunners production_runners() {
    WorkRunners runners;
    return runners;
}

std::unique_ptr<StatusChannel> make_status_channel(const shared::Settings&, const std::string&) {
    return std::make_unique<NoStatusChannel>();
}

std::unique_ptr<Monitoring> make_monitoring(const shared::Settings&) { return std::make_unique<NoMonitoring>(); }

}  // namespace agent
