/*
 * Calls the Freelancer marketplace's HTTP API from coroutines and slows itself down to respect the
 * rate limit. Most public methods fill a Call and hand it to with_retry, which repeats request()
 * after server errors. request() waits in pace(), sends, notes the remaining allowance and unwraps
 * the JSON result. remaining_ and last_request_time_ carry over between calls, so one call delays
 * the next. A refusal, used-up attempts and an unreadable answer are thrown as different types,
 * and callers rely on telling them apart.
 */
#include "shared/freelancer/freelancer_api.hpp"

#include "platform/log.hpp"
#include "platform/text.hpp"
#include "shared/config.hpp"
#include "shared/sentry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

namespace shared::freelancer {

namespace {

namespace http = platform::http;
using std::chrono::milliseconds;

platform::log::Logger& logger() { return platform::log::get_logger("shared.freelancer_api"); }

// A decimal keeps its decimal form even when it is whole (50.0, not 50): the marketplace is sent the number
// as the caller wrote it, exactly as the JSON bodies carry it.
std::string to_text(const Number& n) {
    if (const auto* i = std::get_if<std::int64_t>(&n)) return std::to_string(*i);
    char buffer[64];
    // Without a format argument to_chars writes the shortest text that reads back as the same
    // double. That is far below 64 characters, so the fallback below is not expected to run.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, std::get<double>(n));
    if (ec != std::errc()) return "0";
    std::string text(buffer, end);
    // Only a sign and digits means the point was dropped: -3.0 is written as "-3" and becomes
    // "-3.0", while 12.5 passes unchanged.
    if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return text;
}

std::string to_text(const UserId& id) {
    if (const auto* i = std::get_if<std::int64_t>(&id)) return std::to_string(*i);
    return std::get<std::string>(id);
}

ordered_json to_json(const Number& n) {
    if (const auto* i = std::get_if<std::int64_t>(&n)) return *i;
    return std::get<double>(n);
}

ordered_json to_json(const UserId& id) {
    if (const auto* i = std::get_if<std::int64_t>(&id)) return *i;
    return std::get<std::string>(id);
}

// Compact output. The replace handler puts U+FFFD in place of invalid UTF-8, where the default
// handler would throw and lose the whole request.
std::string dump(const ordered_json& body) { return body.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// An id that is missing, null, 0 or "" names nothing; any other id must be a whole number.
std::optional<std::int64_t> id_member(const ordered_json& object, std::string_view what) {
    if (!object.is_object())
        throw FreelancerAnswerError("Freelancer API answer: " + std::string(what) + " is not an object");
    auto it = object.find("id");
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (it->is_number_integer()) {
        auto id = it->get<std::int64_t>();
        if (id == 0) return std::nullopt;
        return id;
    }
    if (it->is_string()) {
        const auto& text = it->get_ref<const std::string&>();
        if (text.empty()) return std::nullopt;
        std::int64_t id = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
        // The whole text must be consumed: "42" gives 42, while "42abc", "0" and a number too
        // large for 64 bits fall through to the throw. So does a JSON fraction such as 42.0, which
        // is neither integer nor string.
        if (ec == std::errc() && end == text.data() + text.size() && id != 0) return id;
    }
    throw FreelancerAnswerError("Freelancer API answer: " + std::string(what) +
                                " has an id that is not a whole number");
}

// The result's list `member`, or an empty list when it is missing.
ordered_json list_member(const ordered_json& result, std::string_view member) {
    if (!result.is_object())
        throw FreelancerAnswerError("Freelancer API answer: the result is not an object (looking for '" +
                                    std::string(member) + "')");
    auto it = result.find(member);
    if (it == result.end() || it->is_null()) return ordered_json::array();
    if (!it->is_array())
        throw FreelancerAnswerError("Freelancer API answer: '" + std::string(member) + "' is not a list");
    return *it;
}

// Server errors only. A 429 is not repeated here, although request() has already waited out the
// back-off when it throws one.
bool is_retryable(const FreelancerAPIError& error) { return error.status_code() >= 500; }

class MonitoringSpan final : public TraceSpan {
public:
    explicit MonitoringSpan(shared::sentry::Span span) : span_(std::move(span)) {}
    void set_data(std::string key, ordered_json value) override { span_.set_data(std::move(key), std::move(value)); }
    void set_status(std::string status) override { span_.set_status(std::move(status)); }

private:
    shared::sentry::Span span_;
};

class MonitoringTracer final : public Tracer {
public:
    std::unique_ptr<TraceSpan> start_span(std::string op, std::string description) override {
        return std::make_unique<MonitoringSpan>(shared::sentry::start_span(std::move(op), std::move(description)));
    }
};

}  // namespace

// The base class is initialised before the members, so message is read for the what() text before
// it is moved into message_. FreelancerRetryError relies on the same order for last_error.
FreelancerAPIError::FreelancerAPIError(int status_code, std::string message)
    : std::runtime_error("Freelancer API error " + std::to_string(status_code) + ": " + message),
      status_code_(status_code),
      message_(std::move(message)) {}

FreelancerRetryError::FreelancerRetryError(int attempts, FreelancerAPIError last_error)
    : std::runtime_error("Freelancer API call failed after " + std::to_string(attempts) +
                         " attempts: " + last_error.what()),
      attempts_(attempts),
      last_error_(std::move(last_error)) {}

std::unique_ptr<Tracer> monitoring_tracer() { return std::make_unique<MonitoringTracer>(); }

FreelancerConfig FreelancerConfig::from_settings(const Settings& settings) {
    FreelancerConfig config;
    config.base_url = settings.freelancer_api_url;
    config.token = settings.freelancer_api_token;
    // The visit carries over whichever alternative the setting holds, so a numeric id stays a
    // number and a textual one stays text in the JSON bodies.
    config.user_id = std::visit([](const auto& v) { return UserId(v); }, settings.freelancer_user_id);
    return config;
}

// Spreads the requests that are left over the window, and returns nothing while more than
// RATE_LIMIT_BUFFER remain. With 4 left the wait is a quarter of the window; with 0 or a negative
// count the divisor is held at 1 and the wait is the whole window. It is at least one second.
std::optional<std::chrono::duration<double>> throttle_wait(int remaining) {
    if (remaining > RATE_LIMIT_BUFFER) return std::nullopt;
    const double window = std::chrono::duration<double>(RATE_LIMIT_WINDOW).count();
    return std::chrono::duration<double>(std::max(window / std::max(remaining, 1), 1.0));
}

// Accepts a whole number with blanks around it: " 42 " and "+42" give 42, "-3" gives -3. "+-4",
// "12a", an empty value and one that overflows int give nothing, and the caller then keeps its old
// count.
std::optional<int> parse_rate_remaining(std::string_view value) {
    value = platform::trim(value);
    // from_chars takes a leading '-' but not '+'; one sign at most.
    if (value.starts_with('+')) {
        value.remove_prefix(1);
        if (value.starts_with('-')) return std::nullopt;
    }
    int n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return n;
}

// Doubles with each failure: 1, 2, 4, 8 and 16 seconds for failures 1 to 5, then RETRY_MAX_WAIT,
// all held between the two limits. A count below 1 is treated as 1, since a negative shift is
// undefined.
std::chrono::seconds retry_wait(int failed_attempts) {
    // 2^(n-1) capped before it can overflow.
    const std::int64_t exponential =
        failed_attempts >= 6 ? RETRY_MAX_WAIT.count() : std::int64_t{1} << std::max(failed_attempts - 1, 0);
    return std::max(RETRY_MIN_WAIT, std::min(std::chrono::seconds(exponential), RETRY_MAX_WAIT));
}

// The methods fill this by position, so the order of the fields is part of its contract. Without a
// body the parameters travel in the query, even for a POST.
struct FreelancerClient::Call {
    std::string method;
    std::string path;
    http::Query query;
    std::optional<std::string> body;
};

// base_url_ is read back from http_, so http_ has to be declared before it in the class. A null
// tracer is replaced by the monitoring one, so request() can use tracer_ without a check.
FreelancerClient::FreelancerClient(asio::any_io_executor executor, FreelancerConfig config,
                                   std::unique_ptr<Tracer> tracer)
    : http_(std::move(executor), http::Options{.base_url = config.base_url,
                                               .default_headers = {{"Freelancer-OAuth-V1", config.token},
                                                                   {"Content-Type", "application/json"}},
                                               .timeout = config.timeout}),
      base_url_(http_.base_url()),
      user_id_(std::move(config.user_id)),
      tracer_(tracer ? std::move(tracer) : monitoring_tracer()) {}

FreelancerClient::~FreelancerClient() = default;

void FreelancerClient::close() { http_.close(); }

// Waits for the allowance first and for the spacing second. Elapsed time is measured after the
// first wait, so a long throttle also counts towards the spacing. The very first request has no
// earlier time and skips that part.
asio::awaitable<void> FreelancerClient::pace() {
    if (auto wait = throttle_wait(remaining_)) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", wait->count());
        logger().info("Rate limit throttle: " + std::to_string(remaining_) + " remaining, waiting " + seconds + "s");
        co_await platform::sleep_for(std::chrono::round<milliseconds>(*wait));
    }
    if (last_request_time_) {
        auto elapsed = platform::monotonic_now() - *last_request_time_;
        // Rounded up, because rounding to nearest could end the sleep just short of
        // REQUEST_SPACING.
        if (elapsed < REQUEST_SPACING)
            co_await platform::sleep_for(std::chrono::ceil<milliseconds>(REQUEST_SPACING - elapsed));
    }
}

asio::awaitable<ordered_json> FreelancerClient::request(Call call) {
    co_await pace();
    // Stamped before sending, so the spacing runs from start to start and a slow answer does not
    // add to it.
    last_request_time_ = platform::monotonic_now();

    auto span = tracer_->start_span("http.client", "freelancer " + call.method + " " + call.path);
    span->set_data("http.method", call.method);
    span->set_data("http.url", base_url_ + call.path);
    span->set_data("freelancer.rate_remaining", remaining_);

    // method and path are copied because later messages still need them; query and body are moved
    // out, which leaves this Call unfit for a second send.
    http::Request request{
        .method = call.method, .target = call.path, .query = std::move(call.query), .body = std::move(call.body)};
    http::Response response = co_await http_.send(std::move(request));

    // Read before the status is checked, so refused requests update the count too. A missing or
    // unreadable header leaves the old count.
    if (auto header = response.header("ratelimit-remaining"))
        if (auto remaining = parse_rate_remaining(*header)) remaining_ = *remaining;
    span->set_data("http.status_code", response.status);
    span->set_data("freelancer.rate_remaining_after", remaining_);

    if (response.status == 429) {
        span->set_status("resource_exhausted");
        logger().warning("429 rate limited on " + call.method + " " + call.path + ", backing off 60s");
        // The caller gets the error only after this sleep. The count is reset afterwards and
        // replaces what the header said; otherwise a low value would make the next pace() throttle
        // again.
        co_await platform::sleep_for(RATE_LIMIT_BACKOFF);
        remaining_ = RATE_REMAINING_AFTER_BACKOFF;
        throw FreelancerAPIError(429, "Rate limited");
    }
    if (response.status >= 400) {
        span->set_status("internal_error");
        throw FreelancerAPIError(response.status, std::move(response.body));
    }

    // With exceptions switched off, a parse failure comes back as a discarded value. The object
    // check must follow before find() is used.
    auto body = ordered_json::parse(response.body, nullptr, false);
    if (body.is_discarded())
        throw FreelancerAnswerError("Freelancer API answered " + call.method + " " + call.path +
                                    " with a body that is not JSON");
    if (!body.is_object())
        throw FreelancerAnswerError("Freelancer API answered " + call.method + " " + call.path +
                                    " with JSON that is not an object");
    // A failure can arrive under a successful HTTP status. It is reported as 400, which
    // is_retryable rejects, so it is not repeated. A message that is not a string is passed on as
    // its JSON text.
    if (auto status = body.find("status"); status != body.end() && *status == "error") {
        span->set_status("internal_error");
        auto message = body.find("message");
        if (message == body.end() || message->is_null()) throw FreelancerAPIError(400, "Unknown error");
        throw FreelancerAPIError(400, message->is_string() ? message->get<std::string>() : dump(*message));
    }

    span->set_status("ok");
    // Returns the inner result when there is one, even if it is null, and otherwise the whole
    // body.
    if (auto result = body.find("result"); result != body.end()) co_return std::move(*result);
    co_return body;
}

// Repeats only a FreelancerAPIError of 500 or above. Other refusals, network failures and
// unreadable answers go to the caller at once. The last failed attempt throws without sleeping, so
// there are at most MAX_ATTEMPTS - 1 waits.
asio::awaitable<ordered_json> FreelancerClient::with_retry(Call call, std::optional<std::string> list) {
    for (int attempt = 1;; ++attempt) {
        try {
            // Passes a copy, since request() moves parts out of its Call and the next attempt
            // needs them intact.
            ordered_json result = co_await request(call);
            co_return list ? list_member(result, *list) : result;
        } catch (const FreelancerAPIError& e) {
            if (!is_retryable(e)) throw;
            if (attempt == MAX_ATTEMPTS) throw FreelancerRetryError(attempt, e);
        }
        // Outside the handler: a handler cannot suspend.
        co_await platform::sleep_for(retry_wait(attempt));
    }
}

asio::awaitable<ordered_json> FreelancerClient::search_projects(std::string query, std::int64_t limit,
                                                                Number min_budget, std::string project_type) {
    Call call{"GET",
              "/projects/0.1/projects/active/",
              {{"query", std::move(query)},
               {"limit", std::to_string(limit)},
               {"full_description", "true"},
               {"job_details", "true"},
               {"min_budget", to_text(min_budget)},
               {"project_types[]", std::move(project_type)},
               {"sort_field", "time_submitted"}}};
    co_return co_await with_retry(std::move(call), "projects");
}

asio::awaitable<ordered_json> FreelancerClient::get_project(std::int64_t project_id) {
    Call call{"GET",
              "/projects/0.1/projects/" + std::to_string(project_id) + "/",
              {{"full_description", "true"}, {"attachment_details", "true"}, {"job_details", "true"}}};
    co_return co_await with_retry(std::move(call));
}

asio::awaitable<ordered_json> FreelancerClient::create_thread(std::int64_t project_id, std::int64_t owner_id) {
    // Both members go under the same key, so the query has to keep repeated keys and not overwrite
    // the first.
    Call call{"POST",
              "/messages/0.1/threads/",
              {{"members[]", to_text(user_id_)},
               {"members[]", std::to_string(owner_id)},
               {"context_type", "project"},
               {"context", std::to_string(project_id)}}};
    co_return co_await with_retry(std::move(call));
}

// No retry loop of its own: a look-up failure never leaves this function, and creation retries inside
// create_thread, whose used-up retries end in a failure that is not a FreelancerAPIError. An outer retry could
// never fire, so one call makes at most one look-up and MAX_ATTEMPTS creation attempts.
asio::awaitable<std::optional<std::int64_t>> FreelancerClient::get_or_create_thread(std::int64_t project_id,
                                                                                    std::int64_t owner_id) {
    Call lookup{"GET",
                "/messages/0.1/threads/",
                {{"context_type", "project"}, {"context", std::to_string(project_id)}, {"limit", "1"}}};
    std::optional<ordered_json> found;
    // Any refusal of the look-up, a 429 included, is answered by opening a thread; a network failure or an
    // unreadable answer is not a refusal and goes to the caller.
    try {
        found = co_await request(std::move(lookup));
    } catch (const FreelancerAPIError&) {}
    if (found) {
        ordered_json threads = list_member(*found, "threads");
        if (!threads.empty()) {
            const ordered_json& first = threads.front();
            if (!first.is_object()) throw FreelancerAnswerError("Freelancer API answer: a thread is not an object");
            // The id may sit in a nested "thread" object or on the entry itself. The nested one
            // wins; if it names nothing, the entry's own id is used, and without either the result
            // is empty.
            if (auto thread = first.find("thread"); thread != first.end() && thread->is_object())
                if (auto id = id_member(*thread, "thread")) co_return id;
            co_return id_member(first, "thread");
        }
    }
    // Reached when the look-up was refused or found no threads. The new thread's answer may be
    // nested in the same way.
    ordered_json created = co_await create_thread(project_id, owner_id);
    if (created.is_object())
        if (auto thread = created.find("thread"); thread != created.end() && !thread->is_null())
            co_return id_member(*thread, "new thread");
    co_return id_member(created, "new thread");
}

asio::awaitable<ordered_json> FreelancerClient::post_message(std::int64_t thread_id, std::string message) {
    Call call{
        "POST", "/messages/0.1/threads/" + std::to_string(thread_id) + "/messages/", {{"message", std::move(message)}}};
    co_return co_await with_retry(std::move(call));
}

asio::awaitable<ordered_json> FreelancerClient::place_bid(std::int64_t project_id, Number amount,
                                                          std::optional<std::string> description,
                                                          std::int64_t milestone_percentage) {
    ordered_json body;
    body["project_id"] = project_id;
    body["bidder_id"] = to_json(user_id_);
    body["amount"] = to_json(amount);
    body["period"] = BID_PERIOD_DAYS;
    body["milestone_percentage"] = milestone_percentage;
    // A missing and an empty description are treated alike: both send BID_INTRO.
    body["description"] = description && !description->empty() ? *description : std::string(BID_INTRO);
    Call call{"POST", "/projects/0.1/bids/", {}, dump(body)};
    co_return co_await with_retry(std::move(call));
}

// Sends the period and BID_INTRO along with the new amount; there is no parameter for a
// description of the caller's own.
asio::awaitable<ordered_json> FreelancerClient::update_bid(std::int64_t bid_id, Number amount) {
    ordered_json body;
    body["amount"] = to_json(amount);
    body["period"] = BID_PERIOD_DAYS;
    body["description"] = std::string(BID_INTRO);
    Call call{"PUT", "/projects/0.1/bids/" + std::to_string(bid_id) + "/", {}, dump(body)};
    co_return co_await with_retry(std::move(call));
}

asio::awaitable<ordered_json> FreelancerClient::get_bids(std::int64_t project_id) {
    // One page of at most 100 bids; no further page is requested. A missing or null list comes
    // back as an empty array.
    Call call{"GET", "/projects/0.1/bids/", {{"projects[]", std::to_string(project_id)}, {"limit", "100"}}};
    co_return co_await with_retry(std::move(call), "bids");
}

asio::awaitable<ordered_json> FreelancerClient::get_my_bids() {
    // to_text lets the same query serve a numeric and a textual user id.
    Call call{"GET", "/projects/0.1/bids/", {{"bidders[]", to_text(user_id_)}, {"limit", "100"}}};
    co_return co_await with_retry(std::move(call), "bids");
}

asio::awaitable<ordered_json> FreelancerClient::get_messages(std::int64_t thread_id) {
    Call call{"GET", "/messages/0.1/messages/", {{"threads[]", std::to_string(thread_id)}, {"limit", "100"}}};
    co_return co_await with_retry(std::move(call), "messages");
}

asio::awaitable<ordered_json> FreelancerClient::get_awarded_projects() {
    Call call{"GET",
              "/projects/0.1/projects/",
              {{"owners[]", to_text(user_id_)}, {"project_statuses[]", "active"}, {"limit", "50"}}};
    // Naming the list makes with_retry return the bare array, so callers do not see the
    // surrounding result object.
    co_return co_await with_retry(std::move(call), "projects");
}

}  // namespace shared::freelancer
