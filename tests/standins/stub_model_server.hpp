// A stand-in for the Anthropic Messages API on 127.0.0.1, for tests and the demo. It answers
// `POST /v1/messages` from a queue of scripted replies, in order, and records every request it receives.
//
// Each request is checked first the way the real API checks it: without a non-empty `x-api-key` header it
// gets 401 `authentication_error`; without `anthropic-version`, or with a body that is not a JSON object
// holding `model` (text), `max_tokens` (integer) and `messages` (array), it gets 400
// `invalid_request_error`. Such a request is recorded but takes no reply from the queue.
//
// When the queue is empty, a valid request gets the default reply: one text block "Done." with stop reason
// "end_turn" (replace it with `set_default`). Successful replies carry an `id` "msg_stub_{n}" (n counts
// successful answers from 1), `type` "message", `role` "assistant", the request's `model`, the scripted
// content, stop reason and usage.
//
// Runs on the executor it is given; answers are built synchronously, delays are real time.
#pragma once

#include "standins/prompt_cache_billing.hpp"
#include "standins/stub_http_server.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support {

// One scripted answer. Build it with the named constructors; the fields may be adjusted afterwards.
struct ModelReply {
    int status = 200;
    // Successful answers (status 200 and no raw body).
    nlohmann::ordered_json content = nlohmann::ordered_json::array();
    std::optional<std::string> stop_reason = "end_turn";  // nullopt sends null
    std::int64_t input_tokens = 100;
    std::int64_t output_tokens = 50;
    // Error answers (status other than 200): sent as {"type":"error","error":{"type":..,"message":..}}.
    std::string error_type;
    std::string error_message;
    // When set, sent verbatim as the body with `content_type` (a body that is not JSON, or any other shape).
    std::optional<std::string> raw_body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"retry-after", "3"}
    std::chrono::milliseconds delay{0};  // real time before answering (or before dropping)
    bool drop_connection = false;        // closes the connection without an answer

    // One text block.
    static ModelReply text(std::string text, std::string stop_reason = "end_turn");
    // One tool_use block.
    static ModelReply tool_use(std::string id, std::string name, nlohmann::ordered_json input,
                               std::string stop_reason = "tool_use");
    // Any content array (see text_block and tool_use_block).
    static ModelReply blocks(nlohmann::ordered_json content, std::string stop_reason);
    // An error status with the API's error JSON.
    static ModelReply error(int status, std::string type, std::string message);
    // A body sent as it is, with any status.
    static ModelReply raw(int status, std::string body, std::string content_type = "application/json");
    // A connection closed without an answer.
    static ModelReply dropped();

    ModelReply& with_usage(std::int64_t input, std::int64_t output);
    ModelReply& with_delay(std::chrono::milliseconds d);
    ModelReply& with_header(std::string name, std::string value);

    static nlohmann::ordered_json text_block(std::string text);
    static nlohmann::ordered_json tool_use_block(std::string id, std::string name, nlohmann::ordered_json input);
};

class StubModelServer {
public:
    // Binds 127.0.0.1 on a free port and starts accepting at once.
    explicit StubModelServer(boost::asio::any_io_executor executor);
    ~StubModelServer();
    StubModelServer(const StubModelServer&) = delete;
    StubModelServer& operator=(const StubModelServer&) = delete;

    // "http://127.0.0.1:{port}": the base URL a Messages API client is given.
    std::string base_url() const;

    void push(ModelReply reply);
    void push_text(std::string text, std::string stop_reason = "end_turn");
    void push_tool_use(std::string id, std::string name, nlohmann::ordered_json input,
                       std::string stop_reason = "tool_use");
    void push_error(int status, std::string type, std::string message);
    void push_dropped();
    void set_default(ModelReply reply);
    // From now on the input usage of every successful answer is billed from the request as the API bills
    // it with prompt caching (see PromptCacheBilling) instead of the reply's scripted `input_tokens`, and the
    // answer carries the two cache counts.
    void bill_like_the_api();
    // The sum of what the billed answers so far cost, in plain-token equivalents.
    double billed_input_equivalent() const { return billed_equivalent_; }

    // Scripted replies not yet used.
    std::size_t pending() const;
    // Every request to POST /v1/messages, in arrival order (rejected ones included).
    std::vector<RecordedRequest> requests() const;
    // The body of the n-th (0-based) recorded request, parsed with member order kept.
    nlohmann::ordered_json request_json(std::size_t n) const;

    // The underlying server, e.g. to stop it or to answer other paths.
    StubHttpServer& http();

private:
    StubResponse answer(const RecordedRequest& request);

    std::optional<PromptCacheBilling> billing_;
    double billed_equivalent_ = 0;
    std::deque<ModelReply> queue_;
    ModelReply default_reply_;
    std::size_t answered_ = 0;
    // Last, so it is destroyed first: its handler refers to the members above.
    StubHttpServer server_;
};

}  // namespace test_support
