#include "agent/wiring.hpp"

#include "durivadu/coding_session.hpp"
#include "durivadu/planning_session.hpp"
#include "durivadu/refactoring_session.hpp"

namespace agent {

WorkRunners production_runners() {
    WorkRunners runners;
    runners.planning = [](TindlewharfAPI& api, durivadu::QueuedSession nq) {
        return durivadu::run_planning_session(api, std::move(nq));
    };
    runners.coding = [](TindlewharfAPI& api, durivadu::QueuedSession nq) {
        return durivadu::run_coding_session(api, std::move(nq));
    };
    runners.refactoring = [](TindlewharfAPI& api, durivadu::RefactoringRequest rf) {
        return durivadu::run_refactoring_session(api, std::move(rf));
    };
    // The daily report pass is not part of this build: the loop skips that step.
    return runners;
}

std::unique_ptr<StatusChannel> make_status_channel(const shared::Settings&, const std::string&) {
    return std::make_unique<NoStatusChannel>();
}

std::unique_ptr<Monitoring> make_monitoring(const shared::Settings&) { return std::make_unique<NoMonitoring>(); }

}  // namespace agent
