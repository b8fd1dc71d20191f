// TindlewharfAPI: the agent's only way to the platform's data, the projects backend's HTTP API.
//
// One client lives for the whole process and is shared by every task that talks to the backend; several
// requests may be in flight at once on its pooled keep-alive connections (30 s time-out for connecting,
// each read and write, and waiting for a pooled connection; redirects are never followed). Every request
// carries the `X-Agent-Key` header.
//
// Each operation has one of three failure styles, visible in its return type:
//  - raising (`asio::awaitable<T>`): a connection failure, a time-out, a status outside 2xx (a redirect
//    included) or an answer that must be parsed and is not JSON throws `platform::http::Error` (a
//    `StatusError` for a status), whose message names the status or the failure and the URL;
//  - swallowing (`Swallowing`): the request is sent, the status is never looked at and every failure is
//    ignored; it never throws (only cancellation of the caller passes through);
//  - defaulting (`Defaulting`): any failure, an error status included, yields the empty list.
//
// Identifiers go into paths as given. Texts are cut by code points: log entries to 5000, streamed output
// to 10000.
#pragma once

#include "platform/http_client.hpp"
#include "shared/token_costs.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace durivadu {

namespace asio = boost::asio;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// An answer body read as JSON without any socket: nullopt when it is not JSON, or nests deeper than any
// backend answer does (such a value could not even be copied safely).
std::optional<json> parse_answer_body(std::string_view body);

// Fire-and-forget: never throws.
using Swallowing = asio::awaitable<void>;
// Never throws: every failure yields the empty array.
using Defaulting = asio::awaitable<json>;

inline constexpr std::chrono::seconds DEFAULT_TIMEOUT{30};
inline constexpr std::size_t LOG_CONTENT_LIMIT = 5000;
inline constexpr std::size_t STREAM_CONTENT_LIMIT = 10000;
inline constexpr std::size_t LOCAL_LOG_LINE_LIMIT = 200;

class TindlewharfAPI {
public:
    TindlewharfAPI(asio::any_io_executor executor, std::string base_url, std::string agent_key,
                   std::optional<std::string> instance_id = std::nullopt);
    ~TindlewharfAPI();

    const std::string& base_url() const;
    const std::optional<std::string>& instance_id() const { return instance_id_; }

    // --- raising ---
    asio::awaitable<json> poll();
    asio::awaitable<json> create_session(std::string project_id);
    // `fields` is sent as the body exactly, in its member order.
    asio::awaitable<json> update_session(std::string session_id, ordered_json fields);
    asio::awaitable<json> get_session(std::string session_id);
    asio::awaitable<json> get_project(std::string project_id);
    asio::awaitable<json> update_project(std::string project_id, ordered_json fields);
    // After a 2xx answer, logs "[{log_type}] {content}" (content cut to 200) at INFO on durivadu.api_client.
    asio::awaitable<void> log(std::string session_id, std::string log_type, std::string content);
    asio::awaitable<json> create_decision(std::string project_id, std::string session_id, std::string question,
                                          std::chrono::minutes timeout = std::chrono::minutes(5));
    asio::awaitable<json> get_decision(std::string decision_id);
    asio::awaitable<json> update_decision(std::string decision_id, ordered_json fields);
    // The answer's `value`; absent on 404 (body not read); other failures raise.
    asio::awaitable<std::optional<json>> get_config(std::string key);
    asio::awaitable<json> get_projects_with_repos();
    asio::awaitable<bool> report_exists(std::string project_id, std::string report_date);
    asio::awaitable<json> get_pending_instructions(std::string project_id);
    asio::awaitable<void> acknowledge_instruction(std::string instruction_id);
    asio::awaitable<void> complete_instruction(std::string instruction_id);
    asio::awaitable<json> create_report(std::string project_id, std::string report_date,
                                        std::optional<std::string> commit_diff_summary = std::nullopt,
                                        std::optional<std::string> claude_md_diff = std::nullopt,
                                        std::vector<std::string> artifact_links = {});

    // --- swallowing ---
    Swallowing heartbeat(std::string component = "dev-agent");
    Swallowing record_time_entry(std::string project_id, std::string milestone,
                                 std::optional<std::string> notes = std::nullopt,
                                 std::string triggered_by = "dev_agent");
    Swallowing store_plan(std::string session_id, std::string plan);
    Swallowing stream_output(std::string session_id, std::string content, std::string stream_type = "stdout");
    Swallowing update_completion(std::string project_id, std::int64_t pct);
    Swallowing confirm_feature(std::string feature_id, std::string stage = "dev");
    Swallowing report_token_usage(std::string project_id, std::string agent_name, std::int64_t input_tokens,
                                  std::int64_t output_tokens, std::string model = std::string(shared::AGENT_MODEL),
                                  std::optional<std::string> operation = std::nullopt,
                                  std::optional<std::string> session_id = std::nullopt);

    // --- defaulting ---
    Defaulting get_project_features(std::string project_id);

    // Closes the HTTP client; the agent never calls it (its client lives as long as the process).
    void close();

private:
    asio::awaitable<platform::http::Response> raising(platform::http::Request request);
    asio::awaitable<json> raising_json(platform::http::Request request);
    Swallowing swallowing(platform::http::Request request);

    std::optional<std::string> instance_id_;
    platform::http::Client client_;
};

}  // namespace durivadu
