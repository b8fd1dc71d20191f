// A client for the Anthropic Messages API: one call, `create_message`, that sends a conversation to a model
// and returns the model's answer.
//
// Request: `POST {base_url}/v1/messages` with the headers `x-api-key`, `anthropic-version: 2023-06-01` and
// `content-type: application/json`; the body holds `model`, `max_tokens`, then `system` and `tools` only when
// they are given, then `messages`. The conversation arrives already serialised (a `Conversation` keeps each
// message's text from when it was appended), and the part before it is kept from the previous call while
// the parameters stay the same, so building a request costs about one copy of its bytes. The body is built
// when `create_message` is called: the arguments need not outlive that call.
//
// Result: the content blocks (`text` with its text; `tool_use` with `id`, `name` and `input`; other block
// types kept with their type only), the stop reason, the usage counts, and `raw_content`, the `content`
// array exactly as received (member order kept), which a session appends to its conversation as the
// assistant's turn.
//
// Failures, told apart by type:
//  - `ApiError`: every failure of the API exchange itself. An answer with a status outside 200..299 (with
//    the status and, when the body is the API's error JSON, its error type and message, and the wait its
//    `retry-after` header asks for), a connection that cannot be made or is dropped, and a time-out
//    (status 0 for both).
//  - `ResponseError`: a 2xx answer whose body is not JSON or lacks a field this client relies on.
//  - A conversation that cannot be serialised (text that is not valid UTF-8) throws nlohmann's
//    `json::type_error` from `create_message` before anything is sent.
// The API key is sent only in its header; it never appears in an error text.
//
// Repeats: none. A failed request is reported at once; callers decide whether to try again (the coding
// loop does, with its own waits), so waits never multiply across two layers. The one repeat that does
// happen belongs to the HTTP layer: a pooled keep-alive connection found closed before the request goes out
// is replaced by a fresh one; a request already written is never sent twice (a model call costs money), so
// a connection that breaks after that is an `ApiError` here.
//
// Time-out: `timeout` (600 s by default, long generations take minutes) bounds connecting and each read and
// write of the exchange, including the wait for the answer's first byte.
//
// Lifetime: one client per session run or report pass; it must outlive every call in flight. Cancelling the
// awaiting coroutine closes the connection in use.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/conversation.hpp"

namespace platform::http {
class Client;
}

namespace platform::anthropic {

namespace asio = boost::asio;
using ordered_json = nlohmann::ordered_json;

inline constexpr std::string_view API_VERSION = "2023-06-01";
inline constexpr std::string_view MESSAGES_PATH = "/v1/messages";
inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT = std::chrono::seconds(600);

// Where and as whom a client calls the API: the key and the API's root ("https://api.anthropic.com"). Not an
// aggregate on purpose: g++ 12 passes a brace-initialised aggregate to a coroutine inside a co_await
// expression as a corrupt copy.
struct Endpoint {
    Endpoint(std::string key, std::string url) : api_key(std::move(key)), base_url(std::move(url)) {}
    std::string api_key;
    std::string base_url;
};

// Prompt caching: `on` marks three ephemeral cache breakpoints (the API allows four): the system text (sent
// as one text block), the last tool definition and the newest message's last content block (a text content
// becomes one text block). Nothing else in the request changes, so what the model sees is the same; `off`
// sends the request exactly as without caching.
enum class PromptCaching { off, on };

// Everything of a request except the conversation. `system` and `tools` are left out of the request when
// absent (an empty text or empty array that is present is sent as it is).
struct MessageParams {
    std::string model;
    std::int64_t max_tokens = 0;
    std::optional<std::string> system;
    std::optional<ordered_json> tools;  // a JSON array of tool definitions
    PromptCaching caching = PromptCaching::off;
};

struct ContentBlock {
    std::string type;    // "text", "tool_use", or another type as received
    std::string text;    // text blocks
    std::string id;      // tool_use blocks
    std::string name;    // tool_use blocks
    ordered_json input;  // tool_use blocks: an object, member order as received
};

// `input_tokens` counts only the input after the last cache breakpoint; with prompt caching the rest was
// written to the cache (`cache_creation_input_tokens`, billed at 1.25x) or read from it
// (`cache_read_input_tokens`, billed at 0.1x). Both are 0 when the answer leaves them out.
struct Usage {
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t cache_creation_input_tokens = 0;
    std::int64_t cache_read_input_tokens = 0;

    // Every input token the model processed: plain, written to and read from the cache.
    std::int64_t all_input_tokens() const {
        return input_tokens + cache_creation_input_tokens + cache_read_input_tokens;
    }
};

struct Message {
    std::vector<ContentBlock> content;
    std::string stop_reason;  // "end_turn", "tool_use", "max_tokens", ...; empty when the API sent null
    Usage usage;
    ordered_json raw_content;  // the `content` array as received
};

// A failure of the API exchange: an error status, a connection failure or a time-out.
class ApiError : public std::runtime_error {
public:
    // `what()` reads "Messages API error {status} {type}: {message}" for an error status and
    // "Messages API request failed: {message}" without one.
    ApiError(int status, std::string error_type, std::string message,
             std::optional<std::chrono::seconds> retry_after = std::nullopt);
    int status() const { return status_; }                         // 0 when no status was received
    const std::string& error_type() const { return error_type_; }  // the API's `error.type`; empty when none
    const std::string& message() const {
        return message_;
    }  // the API's `error.message`, a bounded
       // excerpt of a body that is not the error
       // JSON, or the transport failure's text
    // How long the answer's `retry-after` header asked the caller to wait (never negative); nullopt when
    // the header is missing or unreadable.
    const std::optional<std::chrono::seconds>& retry_after() const { return retry_after_; }
    // True for a 400 whose message says the request does not fit the model's context window ("prompt is
    // too long: ...", "input length and `max_tokens` exceed context limit: ...").
    bool is_context_overflow() const;
    // The request's size in tokens as the API counted it in such a 400 (the first number of the message);
    // nullopt when the message names none.
    std::optional<std::int64_t> counted_prompt_tokens() const;

private:
    int status_;
    std::string error_type_;
    std::string message_;
    std::optional<std::chrono::seconds> retry_after_;
};

// A 2xx answer that cannot be understood (not JSON, or a field missing or of the wrong type).
class ResponseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// --- pure pieces, used by the client and testable without a socket ---

bool operator==(const MessageParams& a, const MessageParams& b);

// The request body as sent (compact JSON, non-ASCII kept as UTF-8). Throws `json::type_error` on text that
// is not valid UTF-8.
std::string build_request_body(const MessageParams& params, const Conversation& messages);
// The same from a JSON array of messages (each serialised here).
std::string build_request_body(const MessageParams& params, const ordered_json& messages);

// Builds request bodies for a run of calls with mostly the same parameters: the text before the
// conversation is serialised again only when the parameters change.
class RequestBuilder {
public:
    std::string build(const MessageParams& params, const Conversation& messages);

private:
    std::optional<MessageParams> params_;
    std::string prefix_;  // everything up to and including the conversation's "["
};

// Parses a 2xx body; throws ResponseError.
Message parse_message(std::string_view body);

// The ApiError for an answer with a status outside 200..299; `retry_after` is the answer's header, if any,
// read against `now`.
ApiError error_from_status(int status, std::string_view body,
                           const std::optional<std::string>& retry_after = std::nullopt,
                           std::chrono::system_clock::time_point now = {});

// A `retry-after` value: delay-seconds ("20") or an HTTP date ("Wed, 21 Oct 2026 07:28:00 GMT"), as the
// wait from `now`; a date in the past gives 0. nullopt for anything else.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

class MessagesClient {
public:
    // `base_url` is the API's root ("https://api.anthropic.com"); the key is kept only for the header.
    MessagesClient(asio::any_io_executor executor, std::string api_key, std::string base_url,
                   std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
    MessagesClient(asio::any_io_executor executor, Endpoint endpoint,
                   std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
    ~MessagesClient();
    MessagesClient(const MessagesClient&) = delete;
    MessagesClient& operator=(const MessagesClient&) = delete;

    // Serialises the request at once, then sends it when awaited. See the file comment for what it returns
    // and throws.
    asio::awaitable<Message> create_message(const MessageParams& params, const Conversation& messages);
    asio::awaitable<Message> create_message(const MessageParams& params, const ordered_json& messages);

    const std::string& base_url() const;

private:
    asio::awaitable<Message> send(std::string body);

    std::string api_key_;
    RequestBuilder builder_;
    std::unique_ptr<http::Client> http_;
};

}  // namespace platform::anthropic
