/*
 * Keeps one WebSocket link to a server open in a background task, reconnecting with growing list
 * positions in a delay schedule. `start` spawns `run_loop`, which calls `connect_and_listen` for
 * each link; that publishes the connection in `ws_`, reports "online" and hands each received text
 * to `handle_message`, which runs the registered callbacks. The sending methods build an envelope
 * and pass it through `send`, which uses the same `ws_` and drops the message while there is no
 * open link. `stop` closes the link, cancels the task and waits for it to end.
 */
#include "shared/ws_client.hpp"

#include "platform/cancellation.hpp"
#include "platform/clock.hpp"
#include "platform/json_depth.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/redaction.hpp"
#include "platform/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace shared {

// Wakes `stop` when the background task has ended.
struct TaskEnd {
    // An expiry at the clock's maximum means that in practice only `cancel` completes a wait on
    // this timer, which makes it a signal, not a timeout.
    explicit TaskEnd(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
};

namespace {

platform::log::Logger& logger() { return platform::log::get_logger("shared.ws_client"); }

// A string type is shown without quotes and any other value as JSON text, so 5 reads "5". The
// `replace` handler keeps invalid UTF-8 inside such a value from throwing while a log line is
// built.
std::string type_text(const nlohmann::json& type) {
    if (type.is_string()) return type.get<std::string>();
    return type.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Strips every trailing slash first, so exactly one separates base and id: `base//`, `a1` and `k`
// give `base/a1?key=k`.
std::string connection_url(std::string_view base, std::string_view instance_id, std::string_view api_key) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string url(base);
    url += '/';
    url += instance_id;
    url += "?key=";
    url += api_key;
    return url;
}

std::string outgoing_frame_text(const nlohmann::ordered_json& envelope) {
    // Redaction works on the finished JSON text, so it covers all fields of the envelope. `dump`
    // escapes non-ASCII characters and throws on invalid UTF-8, which `send` catches.
    return platform::redact(envelope.dump(-1, ' ', true));
}

// The ordered JSON type keeps insertion order, so the keys go out in the order they are assigned
// here.
nlohmann::ordered_json make_envelope(std::string_view type, std::string_view component, std::string_view instance_id,
                                     nlohmann::ordered_json data) {
    nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
    envelope["type"] = type;
    envelope["component"] = component;
    envelope["instance_id"] = instance_id;
    envelope["data"] = std::move(data);
    envelope["timestamp"] = platform::timestamp_utc_offset(platform::now());
    return envelope;
}

AgentWSClient::AgentWSClient(asio::any_io_executor executor, std::string component, std::string instance_id,
                             const std::string& ws_url, const std::string& api_key, const Settings& settings,
                             WSTimings timings)
    : executor_(std::move(executor)), component_(std::move(component)), instance_id_(std::move(instance_id)) {
    // Must come before the URL is built, since the id is part of its path. Component `worker` on
    // host `h1` becomes `worker-h1`.
    if (instance_id_.empty()) instance_id_ = component_ + "-" + platform::process::host_name();
    const std::string& base = ws_url.empty() ? settings.ws_url : ws_url;
    const std::string& key = api_key.empty() ? settings.agent_api_key : api_key;
    ws_url_ = connection_url(base, instance_id_, key);
    transport_.open_timeout = timings.open_timeout;
    transport_.ping_interval = timings.ping_interval;
    transport_.pong_timeout = timings.pong_timeout;
    transport_.close_timeout = timings.close_timeout;
}

AgentWSClient::~AgentWSClient() {
    if (task_running_) cancel_task_.emit(asio::cancellation_type::terminal);
}

bool AgentWSClient::connected() const { return ws_ && ws_->is_open(); }

// A second call while `running_` is set does nothing. `task_running_` and `task_end_` are set
// before the spawn so that a `stop` right afterwards finds a task to cancel and a timer to wait
// on.
void AgentWSClient::start() {
    if (running_) return;
    running_ = true;
    task_running_ = true;
    task_end_ = std::make_unique<TaskEnd>(executor_);
    logger().info("WS client starting for " + component_);
    asio::co_spawn(executor_, run_loop(), asio::bind_cancellation_slot(cancel_task_.slot(), [this](std::exception_ptr) {
                       // Cancellation or failure of the task is of no interest to anyone: the loop logs its own.
                       task_running_ = false;
                       // `stop` may have given up waiting and released the timer already, hence
                       // the check.
                       if (task_end_) task_end_->timer.cancel();
                   }));
}

asio::awaitable<void> AgentWSClient::stop() {
    // Cleared before the link is closed; otherwise the loop would take the close for a lost link
    // and schedule a reconnect.
    running_ = false;
    try {
        // The local copy keeps the connection alive during the close, because the background task
        // resets `ws_` as soon as reception ends.
        if (auto held = ws_) co_await held->close();
    } catch (...) {}
    if (task_running_) {
        // Closing only helps a task that has a link. The signal also reaches one that is still
        // connecting or sleeping between attempts.
        cancel_task_.emit(asio::cancellation_type::terminal);
        while (task_running_) {
            auto [ec] = co_await task_end_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
            (void)ec;
            // The wait ends either because the task finished or because the caller of `stop` was
            // cancelled; in the second case the loop must be left, even with the task still
            // running.
            if (co_await platform::was_cancelled()) break;
        }
    }
    task_end_.reset();
    logger().info("WS client stopped for " + component_);
}

// Messages are not kept for later: what is sent between two links is lost, and the caller gets no
// error.
void AgentWSClient::send(const nlohmann::ordered_json& envelope) {
    if (!connected()) return;
    try {
        ws_->send(outgoing_frame_text(envelope));
    } catch (...) {
        // A payload that cannot be serialised is lost like any other failed send.
    }
}

asio::awaitable<void> AgentWSClient::send_log(std::string level, std::string message,
                                              std::optional<nlohmann::ordered_json> extra) {
    if (!connected()) co_return;
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["level"] = std::move(level);
    data["message"] = std::move(message);
    // An absent or empty `extra` leaves the key out altogether; `send_status` treats `task` and
    // `detail` the same way.
    if (extra && !extra->empty()) data["extra"] = std::move(*extra);
    send(make_envelope("log", component_, instance_id_, std::move(data)));
}

asio::awaitable<void> AgentWSClient::send_status(std::string status, std::optional<std::string> task,
                                                 std::optional<nlohmann::ordered_json> detail) {
    if (!connected()) co_return;
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["status"] = std::move(status);
    if (task && !task->empty()) data["task"] = std::move(*task);
    if (detail && !detail->empty()) data["detail"] = std::move(*detail);
    send(make_envelope("status", component_, instance_id_, std::move(data)));
}

asio::awaitable<void> AgentWSClient::send_heartbeat() {
    if (!connected()) co_return;
    send(make_envelope("heartbeat", component_, instance_id_, nlohmann::ordered_json::object()));
}

// Callbacks accumulate and run in order of registration. The callback is handed back so the caller
// can keep using it.
AgentWSClient::Callback AgentWSClient::on_task(Callback callback) {
    task_callbacks_.push_back(callback);
    return callback;
}

AgentWSClient::Callback AgentWSClient::on_instruction(Callback callback) {
    instruction_callbacks_.push_back(callback);
    return callback;
}

asio::awaitable<void> AgentWSClient::run_loop() {
    while (running_) {
        // The exception is carried out of the handler because `co_await` is not allowed inside a
        // catch block, and the cancellation check below needs it.
        std::exception_ptr failure;
        try {
            co_await connect_and_listen();
        } catch (...) {
            failure = std::current_exception();
        }
        // A cancelled task leaves at once; anything else was a failed attempt or a lost link.
        if (co_await platform::was_cancelled()) co_return;
        if (failure)
            logger().debug("WS connection error for " + component_ + ": " + platform::log::error_message(failure));
        if (!running_) break;
        const std::size_t index = backoff_index_;
        // Past the end of the schedule the last delay repeats. The index starts at 0, so the first
        // wait uses the first entry and is logged as attempt 1.
        const auto delay = BACKOFF_SCHEDULE[std::min<std::size_t>(index, BACKOFF_SCHEDULE.size() - 1)];
        logger().info("WS reconnecting " + component_ + " in " + std::to_string(delay.count()) + "s (attempt " +
                      std::to_string(index + 1) + ")");
        co_await platform::sleep_for(delay);
        ++backoff_index_;
    }
}

asio::awaitable<void> AgentWSClient::connect_and_listen() {
    // The query part holds the API key, so it is cut off before the URL is logged.
    logger().info("WS connecting to " + platform::ws::without_query(ws_url_));
    std::shared_ptr<platform::ws::Connection> conn;
    try {
        conn = co_await platform::ws::Connection::open(executor_, ws_url_, transport_);
    } catch (const platform::ws::OpenError& e) {
        if (e.kind() != platform::ws::OpenError::Kind::other)
            logger().warning("WS connect failed for " + component_ + ": " + e.what());
        // Rethrown so that `run_loop` counts this as a failed attempt and waits before the next
        // one.
        throw;
    }
    // Set before the "online" status is sent, since `send` goes through `ws_`. Resetting the index
    // here makes the delays start over after each successful connection.
    ws_ = conn;
    backoff_index_ = 0;
    // However reception ends, the connection is gone from then on.
    struct Forget {
        AgentWSClient& client;
        ~Forget() { client.ws_.reset(); }
    } forget{*this};
    logger().info("WS connected: " + component_);
    co_await send_status("online");
    try {
        while (auto message = co_await conn->read()) co_await handle_message(*message);
    } catch (const platform::ws::ConnectionLost&) {
        logger().info("WS connection closed for " + component_);
    }
}

// Text that is nested too deeply or is not valid JSON yields nothing and is skipped. Valid JSON
// that is not an object throws instead; `handle_message` lets that through, so the current link is
// dropped and `run_loop` reconnects.
std::optional<IncomingMessage> parse_incoming(std::string_view text) {
    if (platform::json_nesting_exceeds(text)) return std::nullopt;
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    if (!parsed.is_object())
        throw std::runtime_error(std::string("incoming WS message is not a JSON object but ") + parsed.type_name());
    IncomingMessage message;
    auto type = parsed.find("type");
    if (type != parsed.end()) message.type = std::move(*type);
    auto data = parsed.find("data");
    // Missing `data` becomes an empty object, while an explicit null is passed on as null.
    message.data = data != parsed.end() ? std::move(*data) : nlohmann::json::object();
    return message;
}

// Awaited before the next read, so messages are handled strictly one after another and a slow
// callback delays those behind it.
asio::awaitable<void> AgentWSClient::handle_message(const std::string& text) {
    auto incoming = parse_incoming(text);
    if (!incoming) co_return;
    const nlohmann::json type = std::move(incoming->type);
    const nlohmann::json data = std::move(incoming->data);
    std::vector<Callback>* callbacks = nullptr;
    if (type == "task")
        callbacks = &task_callbacks_;
    else if (type == "instruction")
        callbacks = &instruction_callbacks_;
    else if (type == "pong")
        co_return;
    else {
        logger().debug("Unknown WS message type: " + type_text(type));
        co_return;
    }
    // A copy: a callback may register another one while it runs.
    const std::vector<Callback> chosen = *callbacks;
    for (const auto& callback : chosen) {
        std::exception_ptr failure;
        try {
            co_await callback(data);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) continue;
        // Cancellation must travel up to end the background task; treating it as a callback error
        // would keep the client listening.
        if (co_await platform::was_cancelled()) std::rethrow_exception(failure);
        logger().error("Error in WS message handler (" + component_ + ", type=" + type_text(type) +
                       "): " + platform::log::error_message(failure));
        // A failure ends the handling of this message only: if the second of three callbacks
        // throws, the third is skipped, and the link stays up for the next message.
        break;
    }
}

}  // namespace shared
