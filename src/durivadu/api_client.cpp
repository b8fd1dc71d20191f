/*
 * Turns typed calls on the backend into HTTP requests and their answers into JSON. A public method
 * builds its request with make(), then hands it to raising(), raising_json() or swallowing(),
 * which decide what happens to a failure; get_config() and get_project_features() add handling of
 * their own. The requests share client_, which supplies the base URL, key header and time-out, so
 * make() sets none of these. Nothing here starts work in the background: an awaitable runs only
 * once it is awaited, so even a swallowing call holds up its caller until the send ends.
 */
#include "durivadu/api_client.hpp"

#include "platform/cancellation.hpp"
#include "platform/json_depth.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/redaction.hpp"
#include "platform/text.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace durivadu {

namespace http = platform::http;

namespace {

// Prefix of the paths built with durivadu_path(). Heartbeats, time entries and token usage lie
// outside it and spell out their whole path.
constexpr std::string_view API = "/api/v1/durivadu";

platform::log::Logger& logger() { return platform::log::get_logger("durivadu.api_client"); }

// Identifiers come from the backend and go back into its paths. Anything outside a path segment's safe
// characters is percent-encoded so an odd identifier can never reshape the request (a "/" or "?" in it
// would otherwise address another resource); a UUID passes unchanged.
std::string segment(std::string_view id) { return platform::percent_encode(id); }

// `rest` must begin with a slash, and any identifier in it must already have gone through
// segment(), as nothing is encoded here: "/poll" becomes "/api/v1/durivadu/poll".
std::string durivadu_path(std::string_view rest) { return std::string(API) + std::string(rest); }

// Without a body argument r.body stays unset, which differs from sending a JSON null. Query values
// are passed on separately and not joined to the target, so callers hand them over unencoded.
http::Request make(std::string method, std::string target, std::optional<ordered_json> body = std::nullopt,
                   http::Query query = {}) {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.query = std::move(query);
    if (body) r.body = body->dump();
    return r;
}

// An absent text is sent as an explicit JSON null, so the key is always in the body; an empty
// string stays an empty string.
ordered_json null_or(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

}  // namespace

// The nesting is measured on the raw text before parsing, because a deeply nested value is already
// a danger once it is built. An empty body is not JSON and gives nullopt, while the body `null`
// gives a present value holding JSON null.
std::optional<json> parse_answer_body(std::string_view body) {
    if (platform::json_nesting_exceeds(body)) return std::nullopt;
    // The `false` turns off the parser's exceptions; a syntax error then shows as a discarded
    // value, which the next line looks for.
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

// The key becomes a default header of the client, so it goes out with each request without make()
// knowing it. instance_id_ is kept apart because only poll() and heartbeat() send it.
TindlewharfAPI::TindlewharfAPI(asio::any_io_executor executor, std::string base_url, std::string agent_key,
                               std::optional<std::string> instance_id)
    : instance_id_(std::move(instance_id)),
      client_(std::move(executor), http::Options{.base_url = std::move(base_url),
                                                 .default_headers = {{"X-Agent-Key", std::move(agent_key)}},
                                                 .timeout = DEFAULT_TIMEOUT}) {}

TindlewharfAPI::~TindlewharfAPI() = default;

// Read back from the client, as this class keeps no copy of its own.
const std::string& TindlewharfAPI::base_url() const { return client_.base_url(); }

void TindlewharfAPI::close() { client_.close(); }

// Checks the status but leaves the body unread. Operations that need no answer (log,
// acknowledge_instruction, complete_instruction) use it directly, so an empty 2xx body is a
// success for them.
asio::awaitable<http::Response> TindlewharfAPI::raising(http::Request request) {
    http::Response response = co_await client_.send(std::move(request));
    http::raise_for_status(response);
    co_return response;
}

// raising() plus parsing: a 2xx answer with an empty or malformed body fails here too, so an
// endpoint that answers with no content must go through raising() instead.
asio::awaitable<json> TindlewharfAPI::raising_json(http::Request request) {
    http::Response response = co_await raising(std::move(request));
    std::optional<json> parsed = parse_answer_body(response.body);
    if (!parsed) throw http::Error("answer to " + response.method + " " + response.url + " is not valid JSON");
    co_return std::move(*parsed);
}

// The response is dropped unread, so a 500 ends the same way as a 200.
Swallowing TindlewharfAPI::swallowing(http::Request request) {
    try {
        co_await client_.send(std::move(request));
    } catch (const std::exception& e) {
        // Cancellation arrives as an exception as well; swallowing it would let a cancelled task
        // carry on as if the send had merely failed.
        if (platform::is_cancellation(e)) throw;
    }
}

// --- raising ---

asio::awaitable<json> TindlewharfAPI::poll() {
    http::Query query;
    // An empty instance id counts as none, so the parameter is left out rather than sent blank.
    if (instance_id_ && !instance_id_->empty()) query.emplace_back("instance_id", *instance_id_);
    co_return co_await raising_json(make("GET", durivadu_path("/poll"), std::nullopt, std::move(query)));
}

asio::awaitable<json> TindlewharfAPI::create_session(std::string project_id) {
    // The double braces make an object from one key and value: for the id "42" the body is
    // {"project_id":"42"}.
    ordered_json body{{"project_id", project_id}};
    co_return co_await raising_json(make("POST", durivadu_path("/sessions"), std::move(body)));
}

asio::awaitable<json> TindlewharfAPI::update_session(std::string session_id, ordered_json fields) {
    co_return co_await raising_json(
        make("PATCH", durivadu_path("/sessions/" + segment(session_id)), std::move(fields)));
}

asio::awaitable<json> TindlewharfAPI::get_session(std::string session_id) {
    co_return co_await raising_json(make("GET", durivadu_path("/sessions/" + segment(session_id))));
}

asio::awaitable<json> TindlewharfAPI::get_project(std::string project_id) {
    co_return co_await raising_json(make("GET", durivadu_path("/projects/" + segment(project_id))));
}

asio::awaitable<json> TindlewharfAPI::update_project(std::string project_id, ordered_json fields) {
    co_return co_await raising_json(
        make("PATCH", durivadu_path("/projects/" + segment(project_id)), std::move(fields)));
}

asio::awaitable<void> TindlewharfAPI::log(std::string session_id, std::string log_type, std::string content) {
    // The whole text is redacted before any cut, so a secret lying across a limit is not halved
    // into something redaction no longer recognises. Overwriting `content` keeps the raw text from
    // both uses below.
    content = platform::redact(content);
    ordered_json body;
    body["session_id"] = session_id;
    body["log_type"] = log_type;
    body["content"] = platform::redact_and_cut(content, LOG_CONTENT_LIMIT);
    co_await raising(make("POST", durivadu_path("/logs"), std::move(body)));
    // Reached only when the POST succeeded, since raising() throws otherwise; an entry the backend
    // did not accept leaves no line here.
    logger().info("[" + log_type + "] " + platform::redact_and_cut(content, LOCAL_LOG_LINE_LIMIT));
}

asio::awaitable<json> TindlewharfAPI::create_decision(std::string project_id, std::string session_id,
                                                      std::string question, std::chrono::minutes timeout) {
    ordered_json body;
    body["project_id"] = project_id;
    body["session_id"] = session_id;
    body["question"] = question;
    // Sent as a plain number of minutes: the default gives 5, and a caller passing
    // std::chrono::hours(1) gives 60.
    body["timeout_minutes"] = timeout.count();
    co_return co_await raising_json(make("POST", durivadu_path("/decisions"), std::move(body)));
}

asio::awaitable<json> TindlewharfAPI::get_decision(std::string decision_id) {
    co_return co_await raising_json(make("GET", durivadu_path("/decisions/" + segment(decision_id))));
}

asio::awaitable<json> TindlewharfAPI::update_decision(std::string decision_id, ordered_json fields) {
    co_return co_await raising_json(
        make("PATCH", durivadu_path("/decisions/" + segment(decision_id)), std::move(fields)));
}

// Calls the client directly because raising() would turn the 404 into an exception before it could
// be told apart. Callers get two kinds of nothing: nullopt when the backend answers 404, and a
// present JSON null when the answer has no `value` or a null one.
asio::awaitable<std::optional<json>> TindlewharfAPI::get_config(std::string key) {
    http::Response response = co_await client_.send(make("GET", durivadu_path("/config/" + segment(key))));
    if (response.status == 404) co_return std::nullopt;
    http::raise_for_status(response);
    std::optional<json> parsed = parse_answer_body(response.body);
    // The object check matters because find() on an array or a number just returns end(), which
    // would pass for a missing `value`.
    if (!parsed || !parsed->is_object()) throw http::Error("answer to GET " + response.url + " is not a JSON object");
    auto it = parsed->find("value");
    co_return it == parsed->end() ? json(nullptr) : *it;
}

asio::awaitable<json> TindlewharfAPI::get_projects_with_repos() {
    co_return co_await raising_json(make("GET", durivadu_path("/projects-with-repos")));
}

asio::awaitable<bool> TindlewharfAPI::report_exists(std::string project_id, std::string report_date) {
    http::Query query{{"project_id", std::move(project_id)}, {"date", std::move(report_date)}};
    json answer = co_await raising_json(make("GET", durivadu_path("/reports/check"), std::nullopt, std::move(query)));
    // The order counts: operator[] on a mutable object inserts a missing key and throws a
    // different exception type on an array, so both are ruled out first. The type is strict:
    // {"exists": 1} and {"exists": "true"} raise instead of being read as true.
    if (!answer.is_object() || !answer.contains("exists") || !answer["exists"].is_boolean())
        throw http::Error("answer to GET " + client_.url_for(durivadu_path("/reports/check")) +
                          " has no boolean 'exists'");
    co_return answer["exists"].get<bool>();
}

asio::awaitable<json> TindlewharfAPI::get_pending_instructions(std::string project_id) {
    // Fixed filters: only pending instructions addressed to "dev-agent", which is also
    // heartbeat()'s default component name.
    http::Query query{{"pending_only", "true"}, {"target_agent", "dev-agent"}};
    co_return co_await raising_json(
        make("GET", durivadu_path("/instructions/" + segment(project_id)), std::nullopt, std::move(query)));
}

asio::awaitable<void> TindlewharfAPI::acknowledge_instruction(std::string instruction_id) {
    co_await raising(make("PATCH", durivadu_path("/instructions/" + segment(instruction_id) + "/acknowledge")));
}

asio::awaitable<void> TindlewharfAPI::complete_instruction(std::string instruction_id) {
    co_await raising(make("PATCH", durivadu_path("/instructions/" + segment(instruction_id) + "/complete")));
}

asio::awaitable<json> TindlewharfAPI::create_report(std::string project_id, std::string report_date,
                                                    std::optional<std::string> commit_diff_summary,
                                                    std::optional<std::string> claude_md_diff,
                                                    std::vector<std::string> artifact_links) {
    ordered_json body;
    body["project_id"] = project_id;
    body["report_date"] = report_date;
    body["commit_diff_summary"] = null_or(commit_diff_summary);
    body["claude_md_diff"] = null_or(claude_md_diff);
    // Starts as an empty array, so a report without links sends [] and not null, unlike the two
    // optional texts above.
    body["artifact_links"] = ordered_json::array();
    for (auto& link : artifact_links) body["artifact_links"].push_back(std::move(link));
    co_return co_await raising_json(make("POST", durivadu_path("/reports"), std::move(body)));
}

// --- swallowing ---

Swallowing TindlewharfAPI::heartbeat(std::string component) {
    ordered_json body{{"component", component}};
    // The host name travels only together with an instance id; without one the body holds just the
    // component.
    if (instance_id_ && !instance_id_->empty()) {
        body["instance_id"] = *instance_id_;
        body["hostname"] = platform::process::host_name();
    }
    co_await swallowing(make("POST", "/api/v1/heartbeat", std::move(body)));
}

Swallowing TindlewharfAPI::record_time_entry(std::string project_id, std::string milestone,
                                             std::optional<std::string> notes, std::string triggered_by) {
    ordered_json body;
    body["project_id"] = project_id;
    body["milestone"] = milestone;
    body["notes"] = null_or(notes);
    body["triggered_by"] = triggered_by;
    co_await swallowing(make("POST", "/api/v1/time-entries", std::move(body)));
}

Swallowing TindlewharfAPI::store_plan(std::string session_id, std::string plan) {
    ordered_json body{{"plan", plan}};
    co_await swallowing(make("POST", durivadu_path("/sessions/" + segment(session_id) + "/plan"), std::move(body)));
}

Swallowing TindlewharfAPI::stream_output(std::string session_id, std::string content, std::string stream_type) {
    // Redacted whole before the cut, for the same reason as in log(). Unlike there, nothing is
    // written to the local log.
    content = platform::redact(content);
    ordered_json body;
    body["session_id"] = session_id;
    body["type"] = stream_type;
    body["content"] = platform::redact_and_cut(content, STREAM_CONTENT_LIMIT);
    co_await swallowing(make("POST", durivadu_path("/stream"), std::move(body)));
}

Swallowing TindlewharfAPI::update_completion(std::string project_id, std::int64_t pct) {
    ordered_json body{{"completion_pct", pct}};
    co_await swallowing(
        make("PATCH", durivadu_path("/projects/" + segment(project_id) + "/completion"), std::move(body)));
}

Swallowing TindlewharfAPI::confirm_feature(std::string feature_id, std::string stage) {
    ordered_json body{{"stage", stage}};
    co_await swallowing(make("PATCH", durivadu_path("/features/" + segment(feature_id) + "/confirm"), std::move(body)));
}

Swallowing TindlewharfAPI::report_token_usage(std::string project_id, std::string agent_name, std::int64_t input_tokens,
                                              std::int64_t output_tokens, std::string model,
                                              std::optional<std::string> operation,
                                              std::optional<std::string> session_id) {
    ordered_json body;
    body["project_id"] = project_id;
    body["agent_name"] = agent_name;
    // Both optional fields are sent as null when absent, so usage outside a session still carries
    // the `session_id` key.
    body["session_id"] = null_or(session_id);
    body["input_tokens"] = input_tokens;
    body["output_tokens"] = output_tokens;
    body["model"] = model;
    body["operation"] = null_or(operation);
    co_await swallowing(make("POST", "/api/v1/token-usage", std::move(body)));
}

// --- defaulting ---

Defaulting TindlewharfAPI::get_project_features(std::string project_id) {
    try {
        json features =
            co_await raising_json(make("GET", durivadu_path("/projects/" + segment(project_id) + "/features")));
        // Valid JSON of another type, such as an object, falls through to the empty array below,
        // so callers can iterate over the result without checking it.
        if (features.is_array()) co_return features;
    } catch (const std::exception& e) {
        if (platform::is_cancellation(e)) throw;
    }
    co_return json::array();
}

}  // namespace durivadu
