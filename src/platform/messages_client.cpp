/*
 * Builds the JSON body of a Messages API request, sends it, and turns the answer into a Message or
 * an exception. The body is a prefix made from the parameters followed by the conversation's
 * messages; the builder keeps the prefix from call to call while the parameters stay equal. An
 * answer with a 2xx status is checked for nesting depth, parsed, and then checked field by field.
 * A transport failure ends as an ApiError with status 0, another status as an ApiError carrying
 * it, and a malformed answer as a ResponseError; the API key is masked in the texts of all three.
 */
#include "platform/messages_client.hpp"

#include "platform/json_depth.hpp"

#include "platform/clock.hpp"

#include "platform/http_client.hpp"
#include "platform/text.hpp"

#include <boost/asio/this_coro.hpp>

#include <ctime>
#include <utility>

namespace platform::anthropic {

namespace {

// How much of an answer body that is not the API's error JSON goes into an error text.
constexpr std::size_t BODY_EXCERPT_CHARS = 500;
constexpr std::string_view REDACTED = "[redacted]";

// A bounded excerpt that is safe to put into a log entry: a body that is not valid UTF-8 (an error page in
// another encoding) would make every JSON text built from it fail to serialise.
std::string excerpt(std::string_view body) {
    // Trimmed before it is cut, so blank space at the start does not use up the limit.
    std::string out = cut(trim(body), BODY_EXCERPT_CHARS);
    if (!is_valid_utf8(out)) {
        // All bytes from 0x80 up are replaced, not just the broken ones, which leaves plain ASCII
        // and therefore valid UTF-8.
        for (char& c : out) {
            if (static_cast<unsigned char>(c) >= 0x80) c = '?';
        }
    }
    return out;
}

std::string api_error_text(int status, const std::string& error_type, const std::string& message) {
    // Status 0 stands for a transport failure, so no number is shown. Otherwise 429,
    // "rate_limit_error" and "slow down" give "Messages API error 429 rate_limit_error: slow
    // down".
    if (status == 0) return "Messages API request failed: " + message;
    std::string text = "Messages API error " + std::to_string(status);
    if (!error_type.empty()) text += " " + error_type;
    return text + ": " + message;
}

// The result refers into `object`, which must outlive it. `where` is put directly before the name
// in the error text, so it brings its own separator: "usage." and "input_tokens" give "lacks
// usage.input_tokens".
const ordered_json& member(const ordered_json& object, const char* name, const char* where) {
    auto it = object.find(name);
    if (it == object.end()) throw ResponseError(std::string("Messages API answer lacks ") + where + name);
    return *it;
}

std::string text_member(const ordered_json& object, const char* name, const char* where) {
    const ordered_json& value = member(object, name, where);
    if (!value.is_string()) throw ResponseError(std::string("Messages API answer: ") + where + name + " is not text");
    return value.get<std::string>();
}

std::int64_t count_member(const ordered_json& usage, const char* name) {
    const ordered_json& value = member(usage, name, "usage.");
    // True for signed and unsigned integers but not for a number written as 3.0, which is refused
    // rather than rounded.
    if (!value.is_number_integer())
        throw ResponseError(std::string("Messages API answer: usage.") + name + " is not an integer");
    return value.get<std::int64_t>();
}

// A count the API may leave out or send as null (the cache counts): 0 then.
std::int64_t optional_count(const ordered_json& usage, const char* name) {
    auto it = usage.find(name);
    if (it == usage.end() || it->is_null()) return 0;
    if (!it->is_number_integer())
        throw ResponseError(std::string("Messages API answer: usage.") + name + " is not an integer");
    return it->get<std::int64_t>();
}

// A block of a type other than these two is accepted with just its `type` filled in, so a new kind
// of block does not fail the whole answer; its full JSON is still found in the message's
// raw_content.
ContentBlock parse_block(const ordered_json& block) {
    if (!block.is_object()) throw ResponseError("Messages API answer: a content block is not an object");
    ContentBlock out;
    out.type = text_member(block, "type", "content block ");
    if (out.type == "text") {
        out.text = text_member(block, "text", "text block ");
    } else if (out.type == "tool_use") {
        out.id = text_member(block, "id", "tool_use block ");
        out.name = text_member(block, "name", "tool_use block ");
        out.input = member(block, "input", "tool_use block ");
    }
    return out;
}

}  // namespace

// The base class is initialised before the members, so api_error_text reads the type and the
// message before they are moved away.
ApiError::ApiError(int status, std::string error_type, std::string message,
                   std::optional<std::chrono::seconds> retry_after)
    : std::runtime_error(api_error_text(status, error_type, message)),
      status_(status),
      error_type_(std::move(error_type)),
      message_(std::move(message)),
      retry_after_(retry_after) {}

// The message wording is all that tells this case from other 400 answers, so these phrases must
// match what the API sends; any other wording yields false.
bool ApiError::is_context_overflow() const {
    if (status_ != 400) return false;
    return message_.find("prompt is too long") != std::string::npos ||
           message_.find("exceed context limit") != std::string::npos ||
           message_.find("exceeds the context") != std::string::npos;
}

std::optional<std::int64_t> ApiError::counted_prompt_tokens() const {
    // "prompt is too long: 201663 tokens > 199999 maximum" and
    // "input length and `max_tokens` exceed context limit: 188240 + 21333 > 200000, ...": the first number
    // after the colon is what the request itself came to.
    const auto colon = message_.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const auto digit = message_.find_first_of("0123456789", colon);
    if (digit == std::string::npos) return std::nullopt;
    std::int64_t value = 0;
    std::size_t i = digit;
    // Taking at most 12 digits keeps the value far inside 64 bits. For ": 201663 tokens" it grows
    // 2, 20, 201 and so on, and stops at the blank with 201663.
    for (; i < message_.size() && message_[i] >= '0' && message_[i] <= '9' && i - digit < 12; ++i) {
        value = value * 10 + (message_[i] - '0');
    }
    return value;
}

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
    value = trim(value);
    if (value.empty()) return std::nullopt;
    if (value.find_first_not_of("0123456789") == std::string_view::npos) {
        // Anything longer than nine digits is capped, which also keeps stoll from throwing on a
        // number out of its range.
        if (value.size() > 9) return std::chrono::seconds(999999999);
        return std::chrono::seconds(std::stoll(std::string(value)));
    }
    // IMF-fixdate, the one date form a server must send: "Sun, 06 Nov 1994 08:49:37 GMT".
    std::tm tm{};
    const std::string text(value);
    const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // strptime returns null when the text does not match, else the first character it did not
    // read, so a date with something after "GMT" is refused too.
    if (end == nullptr || *end != '\0') return std::nullopt;
    // timegm takes the fields as UTC, where mktime would apply the local time zone and shift the
    // wait by its offset.
    const auto at = std::chrono::system_clock::from_time_t(::timegm(&tm));
    if (at <= now) return std::chrono::seconds(0);
    // Rounded up so that the wait does not end before the given moment: 1.2 seconds become 2. A
    // moment already past gave 0 above.
    return std::chrono::ceil<std::chrono::seconds>(at - now);
}

// RequestBuilder reuses its prefix as long as this holds, so each field that body_prefix reads
// must be compared here. One added there but not here would let a request go out with the old
// value.
bool operator==(const MessageParams& a, const MessageParams& b) {
    return a.model == b.model && a.max_tokens == b.max_tokens && a.system == b.system && a.tools == b.tools &&
           a.caching == b.caching;
}

namespace {

const ordered_json& ephemeral() {
    static const ordered_json value = {{"type", "ephemeral"}};
    return value;
}

// A block list whose last block carries the cache breakpoint; a plain text becomes one text block. Empty
// content is left as it is (the API refuses an empty text block).
ordered_json with_breakpoint(ordered_json content) {
    if (content.is_string()) {
        if (content.get_ref<const std::string&>().empty()) return content;
        // The text "hi" becomes [{"type":"text","text":"hi"}], because a bare string has no place
        // for the marker.
        content = ordered_json::array({{{"type", "text"}, {"text", std::move(content)}}});
    }
    if (content.is_array() && !content.empty() && content.back().is_object()) {
        content.back()["cache_control"] = ephemeral();
    }
    return content;
}

// Writes the members by hand in a fixed order, so equal parameters give the same bytes. The text
// ends inside the open "messages" array; assemble adds the messages and closes both the array and
// the object.
std::string body_prefix(const MessageParams& params) {
    const bool caching = params.caching == PromptCaching::on;
    std::string prefix = "{\"model\":" + ordered_json(params.model).dump();
    prefix += ",\"max_tokens\":" + std::to_string(params.max_tokens);
    if (params.system) {
        // Copied because with_breakpoint changes the value it is given, while the caller's
        // parameters must stay without the marker.
        ordered_json system = *params.system;
        prefix += ",\"system\":" + (caching ? with_breakpoint(std::move(system)) : system).dump();
    }
    if (params.tools) prefix += ",\"tools\":" + (caching ? with_breakpoint(*params.tools) : *params.tools).dump();
    prefix += ",\"messages\":[";
    return prefix;
}

std::string assemble(std::string_view prefix, const Conversation& messages, PromptCaching caching) {
    constexpr std::string_view SUFFIX = "]}";
    // With caching off, or with no newest message to mark, the joined text goes in exactly as the
    // conversation holds it.
    if (caching == PromptCaching::off || messages.empty()) {
        std::string body;
        body.reserve(prefix.size() + messages.joined().size() + SUFFIX.size());
        body += prefix;
        body += messages.joined();
        body += SUFFIX;
        return body;
    }
    // The marker is set on a copy. The conversation itself stays unmarked, so the next request
    // marks its own newest message and markers do not pile up on older ones.
    ordered_json newest = messages.newest();
    if (newest.is_object() && newest.contains("content")) newest["content"] = with_breakpoint(newest["content"]);
    const std::string marked = newest.dump();
    // Ends where the newest message starts in the joined text, so the marked copy takes exactly
    // that place. The earlier messages keep the bytes they already have and are not serialised
    // again.
    const std::string_view before = std::string_view(messages.joined()).substr(0, messages.newest_offset());
    std::string body;
    body.reserve(prefix.size() + before.size() + marked.size() + SUFFIX.size());
    body += prefix;
    body += before;
    body += marked;
    body += SUFFIX;
    return body;
}

}  // namespace

std::string build_request_body(const MessageParams& params, const Conversation& messages) {
    return assemble(body_prefix(params), messages, params.caching);
}

// Goes through a temporary Conversation, so a plain JSON array of messages yields its body by the
// same path as the other overload.
std::string build_request_body(const MessageParams& params, const ordered_json& messages) {
    Conversation conversation;
    for (const auto& message : messages) conversation.append(message);
    return build_request_body(params, conversation);
}

std::string RequestBuilder::build(const MessageParams& params, const Conversation& messages) {
    // True on the first call and after a parameter has changed. While model, limits, system text
    // and tools stay the same, their JSON is not built again and a call pays for the messages
    // alone.
    if (!params_ || !(*params_ == params)) {
        prefix_ = body_prefix(params);
        params_ = params;
    }
    return assemble(prefix_, messages, params.caching);
}

Message parse_message(std::string_view body) {
    // Has to come before the parse: from here on, the copies of tool input and the raw content are
    // known to nest no deeper than MAX_JSON_DEPTH.
    if (json_nesting_exceeds(body))
        throw ResponseError("Messages API answer nests deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
    // With `false` as the last argument a syntax error gives a discarded value instead of an
    // exception of the JSON library, so callers see a ResponseError.
    ordered_json root = ordered_json::parse(body, nullptr, false);
    if (root.is_discarded()) throw ResponseError("Messages API answer is not JSON: " + excerpt(body));
    if (!root.is_object()) throw ResponseError("Messages API answer is not a JSON object");

    Message message;
    auto content = root.find("content");
    if (content == root.end() || !content->is_array()) {
        throw ResponseError("Messages API answer lacks a content array");
    }
    message.content.reserve(content->size());
    for (const auto& block : *content) message.content.push_back(parse_block(block));

    // The member must be there but may be null, in which case message.stop_reason keeps its
    // initial value; any other type is refused.
    const ordered_json& stop_reason = member(root, "stop_reason", "");
    if (stop_reason.is_string()) {
        message.stop_reason = stop_reason.get<std::string>();
    } else if (!stop_reason.is_null()) {
        throw ResponseError("Messages API answer: stop_reason is not text");
    }

    const ordered_json& usage = member(root, "usage", "");
    if (!usage.is_object()) throw ResponseError("Messages API answer: usage is not an object");
    message.usage.input_tokens = count_member(usage, "input_tokens");
    message.usage.output_tokens = count_member(usage, "output_tokens");
    message.usage.cache_creation_input_tokens = optional_count(usage, "cache_creation_input_tokens");
    message.usage.cache_read_input_tokens = optional_count(usage, "cache_read_input_tokens");

    // Moved out last, because `content` points into `root` and parse_block has read the blocks
    // from it above.
    message.raw_content = std::move(*content);
    return message;
}

ApiError error_from_status(int status, std::string_view body, const std::optional<std::string>& retry_after,
                           std::chrono::system_clock::time_point now) {
    const std::optional<std::chrono::seconds> wait = retry_after ? parse_retry_after(*retry_after, now) : std::nullopt;
    // Too deep a body is read as one that is not JSON: the status alone then tells the failure.
    ordered_json root = json_nesting_exceeds(body) ? ordered_json() : ordered_json::parse(body, nullptr, false);
    // A body that is not JSON arrives here as a discarded value and one nested too deeply as null.
    // Neither is an object, so both fall through to the last return, which quotes an excerpt.
    if (root.is_object()) {
        auto error = root.find("error");
        if (error != root.end() && error->is_object()) {
            auto type = error->find("type");
            auto message = error->find("message");
            // A missing type, or one that is not text, leaves the error type empty; a missing
            // message is replaced by an excerpt of the whole body, so the error still says
            // something.
            std::string type_text = type != error->end() && type->is_string() ? type->get<std::string>() : "";
            std::string message_text =
                message != error->end() && message->is_string() ? message->get<std::string>() : excerpt(body);
            return ApiError(status, std::move(type_text), std::move(message_text), wait);
        }
    }
    return ApiError(status, "", excerpt(body), wait);
}

MessagesClient::MessagesClient(asio::any_io_executor executor, std::string api_key, std::string base_url,
                               std::chrono::milliseconds timeout)
    : api_key_(std::move(api_key)) {
    http::Options options;
    options.base_url = std::move(base_url);
    options.timeout = timeout;
    // Reads the member api_key_, since the parameter of that name has already been moved from. The
    // member is kept after this because send needs it for masking.
    options.default_headers = {
        {"x-api-key", api_key_},
        {"anthropic-version", std::string(API_VERSION)},
        {"accept", "application/json"},
    };
    http_ = std::make_unique<http::Client>(std::move(executor), std::move(options));
}

MessagesClient::MessagesClient(asio::any_io_executor executor, Endpoint endpoint, std::chrono::milliseconds timeout)
    : MessagesClient(std::move(executor), std::move(endpoint.api_key), std::move(endpoint.base_url), timeout) {}

// Deleting the client through its unique_ptr needs http::Client as a complete type, which it is
// here.
MessagesClient::~MessagesClient() = default;

const std::string& MessagesClient::base_url() const { return http_->base_url(); }

asio::awaitable<Message> MessagesClient::create_message(const MessageParams& params, const Conversation& messages) {
    // Not a coroutine: the body is built now, while the caller's arguments are certainly alive.
    return send(builder_.build(params, messages));
}

asio::awaitable<Message> MessagesClient::create_message(const MessageParams& params, const ordered_json& messages) {
    // The body is finished before the coroutine starts, so `messages` need not outlive this call.
    // The prefix kept in builder_ is neither used nor changed.
    return send(build_request_body(params, messages));
}

// Takes the body by value so that the coroutine owns it across the suspension. This object must
// outlive the awaitable, because the key is read again after the answer has arrived.
asio::awaitable<Message> MessagesClient::send(std::string body) {
    // Error texts name the URL and quote the answer; a server that echoed the key must not leak it.
    auto redact = [this](const std::string& text) {
        return api_key_.empty() ? text : replace_all(text, api_key_, REDACTED);
    };

    http::Request request;
    request.method = "POST";
    request.target = std::string(MESSAGES_PATH);
    request.body = std::move(body);
    request.content_type = "application/json";

    // Declared outside the try block because the status and the body are read after it.
    http::Response response;
    try {
        response = co_await http_->send(std::move(request));
    } catch (const http::Error& e) {
        throw ApiError(0, "", redact(e.what()));
    }

    if (!response.ok()) {
        ApiError error = error_from_status(response.status, response.body, response.header("retry-after"), now());
        // Built a second time because the what() text is composed in the constructor; the first
        // error's text would still hold the key if the server had echoed it.
        throw ApiError(error.status(), redact(error.error_type()), redact(error.message()), error.retry_after());
    }
    try {
        co_return parse_message(response.body);
    } catch (const ResponseError& e) {
        // The text can quote part of the body when the answer was not JSON, so it is masked like
        // the others.
        throw ResponseError(redact(e.what()));
    }
}

}  // namespace platform::anthropic
