#include "agent/wiring.hpp"

#include "durivadu/coding_session.hpp"
#include "durivadu/planning_session.hpp"
#include "durivadu/refactoring_session.hpp"
#include "platform/log.hpp"
#include "shared/ws_client.hpp"
#include "shared/ws_log_handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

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
    ~WebSocketStatusChannel() override { platform::log::get_logger("durivadu").remove_handler(forwarding_); }

    void start() override { client_.start(); }
    void stop() override { boost::asio::co_spawn(client_.executor(), client_.stop(), boost::asio::detached); }
    void send_status(std::string status, std::optional<std::string> task,
                     std::optional<nlohmann::ordered_json> detail) override {
        boost::asio::co_spawn(client_.executor(),
                              client_.send_status(std::move(status), std::move(task), std::move(detail)),
                              boost::asio::detached);
    }

private:
    shared::AgentWSClient client_;
    std::shared_ptr<shared::WebSocketLogHandler> forwarding_;
};

}  // namespace

std::unique_ptr<StatusChannel> make_status_channel(boost::asio::any_io_executor executor,
                                                   const shared::Settings& settings, const std::string& instance_id) {
    return std::make_unique<WebSocketStatusChannel>(std::move(executor), settings, instance_id);
}

std::unique_ptr<Monitoring> make_monitoring(const shared::Settings&) { return std::make_unique<NoMonitoring>(); }

}  // namespace agent
