// Delivery of Sentry envelopes: DSN parsing, the envelope wire form, rate limits, and a bounded background
// queue that posts envelopes to the server's envelope endpoint over the project's HTTP client.
//
// The pure parts (parse_dsn, make_envelope, RateLimits) touch no socket and no clock of their own.
//
// Transport: `submit` never blocks and never throws; it queues the envelope (dropping it when the queue is
// full or its category is rate-limited) and, once an executor is attached, one worker coroutine on that
// executor drains the queue one POST at a time and ends when the queue is empty. Delivery failures
// (refused connection, time-out, any status) drop the envelope and are counted, never raised. A 429 or an
// `X-Sentry-Rate-Limits` header stops sending of the named categories until the limit runs out on the
// process time source. The worker makes its own HTTP client for each drain, so no socket outlives it.
// The Transport may be destroyed while a worker runs: the worker keeps the shared queue state alive and
// ends after its current request.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/clock.hpp"

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::sentry {

namespace asio = boost::asio;

// The parts of `{scheme}://{public_key}[:{secret}]@{host}[:{port}][/{path}]/{project_id}`.
struct Dsn {
    std::string scheme;  // "http" or "https"
    std::string public_key;
    std::string host;  // with ":port" when one was given
    std::string path;  // "" or "/prefix" without a trailing "/"
    std::string project_id;

    // "{scheme}://{host}{path}/api/{project_id}/envelope/": the key is never part of it.
    std::string envelope_url() const;
    // "Sentry sentry_version=7, sentry_client={client}, sentry_key={public_key}"
    std::string auth_header(std::string_view client) const;
};

// nullopt for anything but the form above (another scheme, no key, no host, no project id, a query or
// fragment). Never throws.
std::optional<Dsn> parse_dsn(std::string_view text);

struct EnvelopeItem {
    std::string type;     // "event", "transaction", ...
    std::string payload;  // serialised JSON
};

// Header line, then for each item its header line {"type","length"} (length in UTF-8 bytes) and payload,
// each followed by "\n".
std::string make_envelope(const nlohmann::ordered_json& header, const std::vector<EnvelopeItem>& items);

// The rate-limit category of an item type: "error" for events, "transaction" for transactions.
std::string rate_limit_category(std::string_view item_type);

// Which categories the server asked us to hold back, and until when.
class RateLimits {
public:
    // Reads `X-Sentry-Rate-Limits` ("{seconds}:{cat;cat}:{scope}[:...], ..."; no category = all) when
    // present, else for a 429 `Retry-After` in seconds (60 when missing or unreadable) for all categories.
    void update(int status, const std::optional<std::string>& rate_limits_header,
                const std::optional<std::string>& retry_after_header, SystemTime now);
    bool limited(const std::string& category, SystemTime now) const;

private:
    std::map<std::string, SystemTime> until_;  // "" = every category
};

struct TransportOptions {
    std::string client_name;  // sentry_client in the auth header, "name/version"
    std::size_t queue_capacity = 100;
    std::chrono::milliseconds request_timeout{std::chrono::seconds(5)};
};

struct TransportStats {
    std::size_t sent = 0;     // answered 2xx
    std::size_t failed = 0;   // delivery failure or non-2xx answer
    std::size_t dropped = 0;  // queue full or rate-limited
};

class Transport {
public:
    Transport(Dsn dsn, TransportOptions options);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Envelopes submitted before are delivered from now on, on this executor.
    void attach(asio::any_io_executor executor);

    // `category` as rate_limit_category gives it. Returns false when the envelope was dropped.
    bool submit(std::string category, std::string envelope);

    // Waits (on a steady timer; this is a delivery deadline, not an application pause) until nothing is
    // queued or in flight, or `timeout` has passed; true when everything went out (or was dropped).
    asio::awaitable<bool> flush(std::chrono::milliseconds timeout);
    bool idle() const;

    TransportStats stats() const;

    struct State;

private:
    void start_worker();
    std::shared_ptr<State> state_;
};

}  // namespace platform::sentry
