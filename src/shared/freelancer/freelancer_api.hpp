// The shared library's client for the Freelancer marketplace's REST API, used by the platform's sibling
// services (the dev agent never calls it). It keeps the platform's account inside the marketplace's rate
// limits by itself, so callers never pace their calls.
//
// Pacing, per request (every attempt of every operation):
//   - throttle: when the marketplace's last `ratelimit-remaining` was RATE_LIMIT_BUFFER or less, wait
//     60 s / remaining (remaining taken as 1 below 1), logged on `shared.freelancer_api`;
//   - spacing: at least REQUEST_SPACING between the starts of two requests, on the time source's monotonic
//     reading (the first request after construction does not wait).
//   The estimate of what remains changes only through that header and a 429 answer (which sets it to
//   RATE_REMAINING_AFTER_BACKOFF), so a marketplace that sends no header is never throttled. The client
//   holds no lock: pacing holds for calls made one after another, not for calls made at the same time.
//
// Failures:
//   - FreelancerAPIError: a status of 400 or more (with the answer's body text as the message), 429 after
//     a RATE_LIMIT_BACKOFF wait ("Rate limited"), or a 2xx body whose `status` is "error" (status 400 and
//     the marketplace's `message`, or "Unknown error").
//   - FreelancerRetryError: a status of 500 or more on all MAX_ATTEMPTS attempts (RETRY_WAIT between
//     them); it carries the last FreelancerAPIError and is deliberately not one itself.
//   - FreelancerAnswerError: a body that is not JSON or not a JSON object, or a member of the wrong kind.
//   - platform::http::Error: connection failures and the HTTP client's time-out (30 s by default).
//   Only statuses of 500 or more are retried; everything else reaches the caller at once and unchanged.
//
// Secrets: the token travels only in the `Freelancer-OAuth-V1` header; it never appears in a log line, span
// data, a URL or an error text.
//
// Monitoring: every request is a span with the op "http.client" and the description
// "freelancer {METHOD} {path}", opened through a Tracer (the platform's monitoring client by default).
//
// Lifetime: construct once and keep for many calls; keep-alive connections are reused between calls. The
// client must outlive every call in flight. `close` drops the pooled connections; the client is not used
// after it. Cancelling a call cancels whichever wait or request it is in.
#pragma once

#include "platform/clock.hpp"
#include "platform/http_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace shared {
struct Settings;
}

namespace shared::freelancer {

namespace asio = boost::asio;
using nlohmann::ordered_json;

// The marketplace's public REST API base; the `freelancer_api_url` setting defaults to it.
inline constexpr std::string_view BASE_URL = "https://www.freelancer.com/api";
// At or below this estimate of remaining requests, every request is slowed down.
inline constexpr int RATE_LIMIT_BUFFER = 10;
// The estimate before the marketplace has said anything.
inline constexpr int INITIAL_RATE_REMAINING = 200;
inline constexpr std::chrono::milliseconds REQUEST_SPACING{300};
// The longest throttle wait: a whole rate-limit window.
inline constexpr std::chrono::seconds RATE_LIMIT_WINDOW{60};
inline constexpr std::chrono::seconds RATE_LIMIT_BACKOFF{60};
inline constexpr int RATE_REMAINING_AFTER_BACKOFF = 50;
inline constexpr int MAX_ATTEMPTS = 3;
inline constexpr std::chrono::seconds RETRY_MIN_WAIT{2};
inline constexpr std::chrono::seconds RETRY_MAX_WAIT{30};
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{30};

// A marketplace user id: the number 0 by default, the text of the setting when one is configured.
using UserId = std::variant<std::int64_t, std::string>;
// An amount or budget, sent as an integer or a decimal as the caller gave it.
using Number = std::variant<std::int64_t, double>;

// "Freelancer API error {status_code}: {message}".
class FreelancerAPIError : public std::runtime_error {
public:
    FreelancerAPIError(int status_code, std::string message);
    int status_code() const { return status_code_; }
    const std::string& message() const { return message_; }

private:
    int status_code_;
    std::string message_;
};

// Every attempt failed with a server error; `last_error` is the final attempt's failure.
class FreelancerRetryError : public std::runtime_error {
public:
    FreelancerRetryError(int attempts, FreelancerAPIError last_error);
    int attempts() const { return attempts_; }
    const FreelancerAPIError& last_error() const { return last_error_; }

private:
    int attempts_;
    FreelancerAPIError last_error_;
};

// The answer could not be read: not JSON, not a JSON object, or a member of an unexpected kind.
class FreelancerAnswerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One request's span as the client sees it; destroying it closes the span.
class TraceSpan {
public:
    virtual ~TraceSpan() = default;
    virtual void set_data(std::string key, ordered_json value) = 0;
    virtual void set_status(std::string status) = 0;
};

// Where request spans go: the platform's monitoring client in production, a recorder in tests.
class Tracer {
public:
    virtual ~Tracer() = default;
    virtual std::unique_ptr<TraceSpan> start_span(std::string op, std::string description) = 0;
};

// Spans of the platform's monitoring client (children of the current transaction; inert without one).
std::unique_ptr<Tracer> monitoring_tracer();

struct FreelancerConfig {
    std::string base_url = std::string(BASE_URL);
    std::string token;
    UserId user_id = std::int64_t{0};
    std::chrono::milliseconds timeout = REQUEST_TIMEOUT;

    // `freelancer_api_url`, `freelancer_api_token` and `freelancer_user_id`.
    static FreelancerConfig from_settings(const Settings& settings);
};

// The throttle wait for an estimate, or nullopt when the estimate is above RATE_LIMIT_BUFFER.
std::optional<std::chrono::duration<double>> throttle_wait(int remaining);
// `ratelimit-remaining` read as an integer (surrounding blanks and a sign allowed), or nullopt.
std::optional<int> parse_rate_remaining(std::string_view value);
// The wait after the `failed_attempts`-th failed attempt: max(2, min(2^(n-1), 30)) seconds.
std::chrono::seconds retry_wait(int failed_attempts);

class FreelancerClient {
public:
    // `tracer` null: the platform's monitoring client.
    FreelancerClient(asio::any_io_executor executor, FreelancerConfig config, std::unique_ptr<Tracer> tracer = nullptr);
    ~FreelancerClient();
    FreelancerClient(const FreelancerClient&) = delete;
    FreelancerClient& operator=(const FreelancerClient&) = delete;

    // Active projects matching `query`, newest first: the result's `projects` (empty when missing).
    asio::awaitable<ordered_json> search_projects(std::string query, std::int64_t limit = 20,
                                                  Number min_budget = std::int64_t{50},
                                                  std::string project_type = "fixed");
    // The project with full description, attachments and job details.
    asio::awaitable<ordered_json> get_project(std::int64_t project_id);
    // Opens a thread between the platform's user and `owner_id` about the project.
    asio::awaitable<ordered_json> create_thread(std::int64_t project_id, std::int64_t owner_id);
    // The id of the project's existing thread, or of a new one; nullopt when the answer names no id. A failed
    // look-up (any FreelancerAPIError, 429 included after its wait) leads to creating a thread; other look-up
    // failures reach the caller. At most one look-up and MAX_ATTEMPTS creation attempts.
    asio::awaitable<std::optional<std::int64_t>> get_or_create_thread(std::int64_t project_id, std::int64_t owner_id);
    asio::awaitable<ordered_json> post_message(std::int64_t thread_id, std::string message);
    // An empty or absent description sends the platform's introduction paragraph.
    asio::awaitable<ordered_json> place_bid(std::int64_t project_id, Number amount,
                                            std::optional<std::string> description = std::nullopt,
                                            std::int64_t milestone_percentage = 20);
    // Replaces the bid's amount; its description always becomes the introduction paragraph.
    asio::awaitable<ordered_json> update_bid(std::int64_t bid_id, Number amount);
    // The lists below are the result's member of that name, or an empty list when it is missing.
    asio::awaitable<ordered_json> get_bids(std::int64_t project_id);
    asio::awaitable<ordered_json> get_my_bids();
    asio::awaitable<ordered_json> get_messages(std::int64_t thread_id);
    asio::awaitable<ordered_json> get_awarded_projects();

    void close();

    // The current estimate of requests the marketplace still allows.
    int rate_remaining() const { return remaining_; }

private:
    struct Call;
    asio::awaitable<ordered_json> request(Call call);
    // Up to MAX_ATTEMPTS passes through `request` while they fail with a server error; `list` names the
    // result's list member to return.
    asio::awaitable<ordered_json> with_retry(Call call, std::optional<std::string> list = std::nullopt);
    asio::awaitable<void> pace();

    platform::http::Client http_;
    std::string base_url_;
    UserId user_id_;
    std::unique_ptr<Tracer> tracer_;
    int remaining_ = INITIAL_RATE_REMAINING;
    std::optional<platform::MonotonicTime> last_request_time_;
};

}  // namespace shared::freelancer
