// A stand-in for the Anthropic Messages API on 127.0.0.1, for tests and the demo. It answers
// `POST /v1/messages` from a queue of scripted replies, in order, and records every request it receives.
//
// Each request is checked first the way the real API checks it: without a non-empty `x-api-key` header it
// gets 401 `authentication_error`; without `anthropic-version`, or with a body that is not a JSON object
// holding `model` (text), `max_tokens` (integer) and `messages` (array), it gets 400
// `invalid_request_error`. Then, with the real service's 400 texts, what the real service refuses:
//  - a first message that is not the user's; a message with empty content (except a final assistant one);
//    an empty text block (in the messages or the system);
//  - a `tool_use` without a `tool_result` of its id in the next message, and a `tool_result` that answers
//    no `tool_use` of the message before it;
//  - more than four `cache_control` breakpoints;
//  - a prompt that does not fit the context window with its `max_tokens` ("prompt is too long: {n} tokens >
//    {window - 1} maximum" when the prompt alone does not fit, else "input length and `max_tokens` exceed
//    context limit: ..."). Tokens are counted from bytes as the prompt-cache biller counts them (three bytes
//    a token); the window is DEFAULT_CONTEXT_WINDOW unless a test sets a smaller one.
// Such a request is recorded but takes no reply from the queue.
//
// When the queue is empty, a valid request gets the default reply: one text block "Done." with stop reason
// "end_turn" (replace it with `set_default`). Successful replies carry an `id` "msg_stub_{n}" (n counts
// successful answers from 1), `type` "message", `role` "assistant", the request's `model`, the scripted
// content, stop reason and usage. The usage's `input_tokens` is what the stand-in counted in the request,
// unless the reply scripts its own count.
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
    std::optional<std::int64_t> input_tokens;             // nullopt: the tokens the stand-in counted in the request
    std::int64_t output_tokens = 50;
    // Error answers (status other than 200): sent as {"type":"error","error":{"type":..,"message":..}}.
    std::string error_type;
    std::string error_message;
    // When set, sent verbatim as the body with `content_type` (a body that is not JSON, or any other shape).
    std::optional<std::string> raw_body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"retry-after", "3"}
    std::chrono::milliseconds delay{0};                        // real time before answering (or before dropping)
    bool drop_connection = false;                              // closes the connection without an answer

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
    static constexpr std::int64_t DEFAULT_CONTEXT_WINDOW = 200000;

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

    // The context window requests are held to (input + max_tokens), in tokens.
    void set_context_window(std::int64_t tokens) { context_window_ = tokens; }
    std::int64_t context_window() const { return context_window_; }
    // Requests refused because they did not fit the window, and the largest prompt (in tokens) of a request
    // that passed every check.
    std::size_t refused_over_window() const { return refused_over_window_; }
    std::int64_t peak_prompt_tokens() const { return peak_prompt_tokens_; }
    // Every request refused with 400 `invalid_request_error` by the checks above, with its message.
    const std::vector<std::string>& refusals() const { return refusals_; }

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
    std::int64_t context_window_ = DEFAULT_CONTEXT_WINDOW;
    std::size_t refused_over_window_ = 0;
    std::int64_t peak_prompt_tokens_ = 0;
    std::vector<std::string> refusals_;
    // Last, so it is destroyed first: its handler refers to the members above.
    StubHttpServer server_;
};

}  // namespace test_support
