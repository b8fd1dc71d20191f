// Error monitoring and tracing for the platform's components, sent to a Sentry server.
//
// `init_sentry` runs once at start-up, before any task. With an empty `sentry_dsn` monitoring stays off:
// every function here still works (wrappers run their work and pass its failures on, spans are inert) and
// nothing is sent. A malformed DSN also leaves monitoring off, with one WARNING on `shared.sentry` that does
// not repeat the DSN.
//
// Transactions and spans: the process has at most one current transaction (the poll loop runs one unit of
// work at a time); `start_span` and `sentry_span` open a child of the current span, or an inert span when
// there is none or monitoring is off. A Span finishes when it is destroyed or `finish`ed; its status stays
// unset unless set. A transaction is sent when it finishes, with the child spans that finished before it.
//
// Delivery: events and transactions are serialised at once and queued (bounded) for a background worker on
// the executor given to `attach_executor`; until then they wait in the queue. Nothing here throws into
// callers because of delivery, and nothing blocks the loop. `flush` waits, bounded, for the queue to drain.
//
// Every outgoing event and transaction passes through `redact_outgoing` after the hooks and before it is
// serialised, so no configured secret value leaves the process.
//
// Options without meaning for this client: profiling (`profiles_sample_rate`,
// `continuous_profiling_auto_start`) is accepted and has no effect; this client adds no personal data of its
// own whatever `send_default_pii` says.
//
// Single-threaded: everything runs on the one event loop thread.
//
// Process-wide on purpose: monitoring is a sink that every layer reports to, so `init_sentry` and
// `attach_executor` set it up for the whole process, like the time source and the loggers.
#pragma once

#include "platform/sentry_transport.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace shared {
struct Settings;
}

namespace shared::sentry {

namespace asio = boost::asio;

using Data = std::vector<std::pair<std::string, nlohmann::ordered_json>>;
using Tags = std::vector<std::pair<std::string, std::string>>;
using Event = nlohmann::ordered_json;

inline constexpr std::string_view DEFAULT_VERSION = "0.0.0";
// How long the process waits at exit for queued events to go out.
inline constexpr std::chrono::milliseconds FLUSH_TIMEOUT{2000};

class Span {
public:
    Span();  // inert
    ~Span();
    Span(Span&&) noexcept;
    Span& operator=(Span&&) noexcept;

    void set_data(std::string key, nlohmann::ordered_json value);
    void set_tag(std::string key, std::string value);
    void set_status(std::string status);  // "ok", "internal_error", "resource_exhausted", ...
    void finish();
    bool recording() const;

    struct Impl;
    explicit Span(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// A child span of the current span (inert without a current transaction, or with monitoring off).
Span start_span(std::string op, std::string description = {});

// The client's options. `init_sentry` fills them for a component; the install check sets only dsn and
// release.
struct ClientOptions {
    std::string dsn;
    std::string release;
    std::string environment = "production";
    std::string server_name;
    double traces_sample_rate = 1.0;
    double profiles_sample_rate = 0.0;             // accepted, no effect
    bool continuous_profiling_auto_start = false;  // accepted, no effect
    bool send_default_pii = false;                 // accepted; nothing personal is added either way
    bool capture_log_records = false;              // INFO and above become breadcrumbs, ERROR and above error events
    bool component_hooks = false;                  // run _before_send / _before_send_transaction
    Tags tags;                                     // on every event and transaction
    std::vector<std::string> secrets;              // values that must never leave the process
    std::size_t queue_capacity = 100;
};

// Stores `component` as the component of this process, then turns monitoring on when the settings' `sentry_dsn`
// is not empty: environment "production", release "{component}@{version}", server name and tag `host` = the
// host name, tag `component`, every transaction sampled, log records captured, both hooks. Logs
// "Sentry initialized: component={component} host={host} release={component}@{version}" on success.
void init_sentry(std::string component, const std::string& version = std::string(DEFAULT_VERSION));
void init_sentry(std::string component, const std::string& version, const Settings& settings);

// Turns the client on with exactly these options. False (monitoring stays off) for an empty DSN, and for a
// malformed one after one WARNING. Does nothing and returns true when the client is already on.
bool init_client(ClientOptions options);
bool is_initialized();
// The component given to init_sentry ("" before).
const std::string& component();

// Delivery runs on this executor from now on; events captured before wait in the queue.
void attach_executor(asio::any_io_executor executor);
// Waits until every queued event went out (or was given up), at most `timeout`; true when the queue drained.
// True at once with monitoring off.
asio::awaitable<bool> flush(std::chrono::milliseconds timeout = FLUSH_TIMEOUT);
// What delivery did so far (all zero with monitoring off).
platform::sentry::TransportStats delivery_stats();
// Switches monitoring off and forgets the client, its user, breadcrumbs and component (tests).
void shutdown();

// Runs `work` inside a transaction `name`/`op` carrying `tags` in order, as the current transaction. Status
// "ok" when the work completes, "internal_error" when it fails (the same failure is passed on unchanged),
// none on cancellation; the transaction is sent in every case. With monitoring off the work gets an inert
// span and runs exactly as without the wrapper.
asio::awaitable<void> sentry_transaction(std::string name, std::string op, Tags tags,
                                         std::function<asio::awaitable<void>(Span&)> work);
// The same for a child span of the current span, with `data` as span data.
asio::awaitable<void> sentry_span(std::string op, std::string description, Data data,
                                  std::function<asio::awaitable<void>(Span&)> work);

// Later events are attributed to {"id", "username"?, "email"?} (the optional members only when not empty).
void set_user_context(std::string user_id, std::string username = {}, std::string email = {});
// A breadcrumb; `data` becomes its data only when not empty (no empty map otherwise).
void add_breadcrumb(std::string message, std::string category = "app", std::string level = "info",
                    const Data& data = {});

// An error event for a failure (type and message of the exception).
void capture_exception(std::exception_ptr error);
// A message event at `level` ("error", "warning", "info", ...).
void capture_message(std::string message, std::string level = "info");

// What the client knows about an event besides the event itself.
struct Hint {
    std::exception_ptr error;  // the failure the event was made from, if any
};

// Runs on each error event before it is sent (when the hooks are on): tag `component` = component(),
// replacing any earlier one; tag `exception_type` = the failure's type name when the hint carries one.
// Never drops an event.
Event _before_send(Event event, const Hint& hint);
// Runs on each transaction before it is sent: tag `component` = component().
Event _before_send_transaction(Event event);

// The one place every outgoing event and transaction passes before it is serialised: replaces each
// configured secret value inside any string of the event by "[redacted]".
void redact_outgoing(Event& event, const std::vector<std::string>& secrets);

}  // namespace shared::sentry
