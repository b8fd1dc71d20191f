// The status channel: one persistent WebSocket link from an agent of the platform to the projects backend.
//
// `AgentWSClient` can never disturb the agent that hosts it: none of its operations throws into the caller,
// a message sent while the link is down is dropped at no cost (nothing is queued, retried or replayed), and
// a background task keeps reconnecting for as long as the client runs, with the waits of BACKOFF_SCHEDULE on
// the process time source (the index is reset by every successful open, never by `start` or `stop`). After
// every connect the client itself sends the status "online" first.
//
// Connection URL: "{base}/{instance id}?key={key}" where the base is the `ws_url` argument, or the settings'
// `ws_url` when that is empty, with every trailing "/" removed; the key is the `api_key` argument, or the
// settings' `agent_api_key` when that is empty. Neither part is escaped. The key travels only in that query:
// no log line and no error text of the client carries it.
//
// Keep-alive and closing: a ping every 30 s, a link whose pong is 10 s late counts as dead; the closing
// handshake of `stop` is given at most 5 s. These are socket time-outs on real timers (`Timings` lets tests
// shorten them).
//
// Incoming messages are JSON objects `{"type", "data"}`: "task" and "instruction" go to the registered
// callbacks in registration order, each awaited before the next; "pong" is ignored; any other type is logged
// at DEBUG. A failing callback is logged at ERROR and skips the rest for that message. Text that is not JSON
// is ignored; JSON that is not an object ends the connection (and a reconnect follows).
//
// Lifetime: everything runs on the executor given at construction. `stop` must have completed before the
// client is destroyed whenever `start` was called.
#pragma once

#include "platform/websocket.hpp"
#include "shared/config.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace shared {

namespace asio = boost::asio;

inline constexpr std::array<std::chrono::seconds, 4> BACKOFF_SCHEDULE{
    std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(60)};

// The socket-level times of the link (not application waits: they stay on real timers).
struct WSTimings {
    std::chrono::milliseconds open_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds ping_interval{std::chrono::seconds(30)};
    std::chrono::milliseconds pong_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds close_timeout{std::chrono::seconds(5)};
};

// "{base without trailing slashes}/{instance_id}?key={api_key}", nothing escaped.
std::string connection_url(std::string_view base, std::string_view instance_id, std::string_view api_key);

// The text of every frame the client sends: the envelope as JSON with every non-ASCII character escaped.
// The single exit of outgoing data, so anything that must be scrubbed from the wire is scrubbed here.
// Throws nlohmann::json::exception on text that is not UTF-8.
std::string outgoing_frame_text(const nlohmann::ordered_json& envelope);

// {"type", "component", "instance_id", "data", "timestamp"} in that order; the timestamp is the process
// time in UTC with "+00:00".
nlohmann::ordered_json make_envelope(std::string_view type, std::string_view component, std::string_view instance_id,
                                     nlohmann::ordered_json data);

// A message from the server: its `type` (null when absent) and `data` (an empty object when absent).
struct IncomingMessage {
    nlohmann::json type;
    nlohmann::json data;
};

// Reads one text frame without any socket. nullopt for text that is not JSON or nests deeper than any
// server message does (ignored like other noise); throws std::runtime_error for JSON that is not an object.
std::optional<IncomingMessage> parse_incoming(std::string_view text);

class AgentWSClient {
public:
    using Callback = std::function<asio::awaitable<void>(nlohmann::json data)>;

    // Opens nothing. An empty `instance_id` becomes "{component}-{host name}".
    AgentWSClient(asio::any_io_executor executor, std::string component, std::string instance_id,
                  const std::string& ws_url, const std::string& api_key, const Settings& settings,
                  WSTimings timings = {});
    ~AgentWSClient();
    AgentWSClient(const AgentWSClient&) = delete;
    AgentWSClient& operator=(const AgentWSClient&) = delete;

    // Starts the background connect-and-listen task and returns at once; does nothing when already running.
    void start();
    // Closes the link (handshake bounded by the close time-out), ends the background task (a back-off wait
    // ends at once) and logs "WS client stopped for {component}", also when never started. Never throws.
    asio::awaitable<void> stop();

    // True only while a connection is held and open.
    bool connected() const;

    // Each builds its envelope and sends it if connected; otherwise the message is lost. Never throw.
    asio::awaitable<void> send_log(std::string level, std::string message,
                                   std::optional<nlohmann::ordered_json> extra = std::nullopt);
    asio::awaitable<void> send_status(std::string status, std::optional<std::string> task = std::nullopt,
                                      std::optional<nlohmann::ordered_json> detail = std::nullopt);
    asio::awaitable<void> send_heartbeat();

    // Appends the callback (never removed) and returns it.
    Callback on_task(Callback callback);
    Callback on_instruction(Callback callback);

    const std::string& component() const { return component_; }
    const std::string& instance_id() const { return instance_id_; }
    const std::string& ws_url() const { return ws_url_; }
    bool running() const { return running_; }
    std::size_t backoff_index() const { return backoff_index_; }
    const asio::any_io_executor& executor() const { return executor_; }
    // Bytes of sent messages still waiting for the link's writer (0 when not connected).
    std::size_t queued_bytes() const { return ws_ ? ws_->queued_bytes() : 0; }

private:
    // The single path of every outgoing message.
    void send(const nlohmann::ordered_json& envelope);
    asio::awaitable<void> run_loop();
    asio::awaitable<void> connect_and_listen();
    asio::awaitable<void> handle_message(const std::string& text);

    asio::any_io_executor executor_;
    std::string component_;
    std::string instance_id_;
    std::string ws_url_;
    platform::ws::Options transport_;

    std::shared_ptr<platform::ws::Connection> ws_;
    bool running_ = false;
    bool task_running_ = false;
    std::size_t backoff_index_ = 0;
    asio::cancellation_signal cancel_task_;
    std::unique_ptr<struct TaskEnd> task_end_;
    std::vector<Callback> task_callbacks_;
    std::vector<Callback> instruction_callbacks_;
};

}  // namespace shared
