#include "agent/wiring.hpp"

#include "durivadu/coding_session.hpp"
#include "durivadu/planning_session.hpp"
#include "durivadu/refactoring_session.hpp"
#include "shared/sentry.hpp"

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

namespace {

// Transactions through the shared Sentry client; with monitoring off it still runs the work and passes its
// failure on.
class SentryMonitoring final : public Monitoring {
public:
    asio::awaitable<void> transaction(std::string name, std::string op, Tags tags,
                                      std::function<asio::awaitable<void>()> work) override {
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

}  // namespace agent
