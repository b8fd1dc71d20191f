// Forwards log records over the status channel as "log" messages, so the backend can show an agent's log
// live. It never replaces local output, and a record that cannot be forwarded is dropped without notice:
// records of the channel's own loggers (SUPPRESSED_LOGGERS, whole names only), records made off the event
// loop's thread or while the loop is not running, records made while the client is not connected, and
// records beyond MAX_SENDS_IN_FLIGHT sends still waiting for their turn (a flood cannot grow memory).
//
// `emit` never waits for the network: each forwarded record becomes one detached send on the client's
// executor, which sends nothing if the link has gone down meanwhile. The level goes out in lower case; the
// message is the formatter's text when one is set, else the bare message; a record with exception
// information carries it as `extra.traceback`.
//
// Lifetime: the client must outlive the handler and every send it started (detach the handler from its
// logger before the client goes).
#pragma once

#include "platform/log.hpp"
#include "shared/ws_client.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

namespace shared {

inline constexpr std::array<std::string_view, 2> SUPPRESSED_LOGGERS{"shared.ws_client", "platform.websocket"};
inline constexpr std::size_t MAX_SENDS_IN_FLIGHT = 1000;

class WebSocketLogHandler final : public platform::log::Handler {
public:
    explicit WebSocketLogHandler(AgentWSClient& client, platform::log::Level threshold = platform::log::Level::notset);

    std::size_t sends_in_flight() const { return *in_flight_; }

protected:
    void emit(const platform::log::Record& record) override;

private:
    AgentWSClient& client_;
    // Shared with the sends started, which may finish after the handler is gone.
    std::shared_ptr<std::size_t> in_flight_ = std::make_shared<std::size_t>(0);
};

}  // namespace shared
