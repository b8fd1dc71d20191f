/*
 * Imitates a messages endpoint: each POST is checked, measured against the context window and then
 * answered from a script that the test queued beforehand. The checks run in a fixed order, from
 * headers and required fields through message content to token count, and the first failure
 * decides the error. A request that passes takes the next queued reply, or the default when none
 * is left, and that is turned into a raw, error or message response. The HTTP server underneath
 * records the requests and carries out delays and drops.
 */
#include "standins/stub_model_server.hpp"

#include <algorithm>
#include <stdexcept>

namespace test_support {

namespace {

using ordered_json = nlohmann::ordered_json;

constexpr const char* MESSAGES_PATH = "/v1/messages";

StubResponse api_error(int status, std::string_view type, std::string_view message) {
    ordered_json body = {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
    return StubResponse::json(body, status);
}

// The checks the real API makes before it looks at a request's content; nullopt when the request passes.
std::optional<StubResponse> reject(const RecordedRequest& request, const ordered_json& body) {
    // Headers are checked before the body, so a missing key gives 401 even when the body is
    // unreadable. A pass guarantees an object with a "messages" array and an integer "max_tokens",
    // which content_refusal() and answer() then access without testing.
    auto key = request.header("x-api-key");
    if (!key || key->empty()) return api_error(401, "authentication_error", "x-api-key header is required");
    if (!request.header("anthropic-version")) {
        return api_error(400, "invalid_request_error", "anthropic-version: header is required");
    }
    // The parse in answer() reports bad JSON as a discarded value instead of an exception, so that
    // case ends here.
    if (body.is_discarded() || !body.is_object()) {
        return api_error(400, "invalid_request_error", "The request body is not valid JSON.");
    }
    auto model = body.find("model");
    if (model == body.end() || !model->is_string())
        return api_error(400, "invalid_request_error", "model: Field required");
    auto max_tokens = body.find("max_tokens");
    if (max_tokens == body.end() || !max_tokens->is_number_integer()) {
        return api_error(400, "invalid_request_error", "max_tokens: Field required");
    }
    auto messages = body.find("messages");
    if (messages == body.end() || !messages->is_array()) {
        return api_error(400, "invalid_request_error", "messages: Field required");
    }
    return std::nullopt;
}

// at(3) gives "messages.3" and at(3, 1) gives "messages.3.content.1"; both indexes count from
// zero.
std::string at(std::size_t message) { return "messages." + std::to_string(message); }
std::string at(std::size_t message, std::size_t block) { return at(message) + ".content." + std::to_string(block); }

bool is_empty_content(const ordered_json& content) {
    if (content.is_string()) return content.get_ref<const std::string&>().empty();
    return content.is_array() && content.empty();
}

// Returns the index of the first bad block as text, ready for the caller's message path. A text
// block with no "text" member counts as empty; content that is not an array passes, since it holds
// no blocks.
std::optional<std::string> empty_text_block(const ordered_json& blocks) {
    if (!blocks.is_array()) return std::nullopt;
    for (std::size_t j = 0; j < blocks.size(); ++j) {
        const ordered_json& block = blocks[j];
        if (!block.is_object() || block.value("type", "") != "text") continue;
        auto text = block.find("text");
        if (text == block.end() || (text->is_string() && text->get_ref<const std::string&>().empty())) {
            return std::to_string(j);
        }
    }
    return std::nullopt;
}

// Keeps order and duplicates. A matching block without the member adds an empty id, so it still
// takes part in the pairing check.
std::vector<std::string> ids_of(const ordered_json& content, const char* type, const char* member) {
    std::vector<std::string> ids;
    if (!content.is_array()) return ids;
    for (const auto& block : content) {
        if (block.is_object() && block.value("type", "") == type) ids.push_back(block.value(member, ""));
    }
    return ids;
}

// Looks at the given blocks alone, not at content nested inside them; a plain string yields 0.
std::size_t breakpoints(const ordered_json& blocks) {
    std::size_t n = 0;
    if (!blocks.is_array()) return n;
    for (const auto& block : blocks) n += block.is_object() && block.contains("cache_control") ? 1 : 0;
    return n;
}

// What the real service refuses in a request's content, with its 400 message; nullopt when it passes.
std::optional<std::string> content_refusal(const ordered_json& body) {
    const ordered_json& messages = body["messages"];
    if (!messages.empty() && messages[0].value("role", "") != "user") {
        return std::string("messages: first message must use the \"user\" role");
    }
    if (auto system = body.find("system"); system != body.end()) {
        if (auto j = empty_text_block(*system)) return "system." + *j + ": text content blocks must be non-empty";
    }
    // The limit spans the whole request: one mark in tools, one in system and three in messages
    // make 5 and are refused. The sum is tested after the loop, so a faulty message is reported
    // first.
    std::size_t cache_breakpoints = 0;
    if (auto tools = body.find("tools"); tools != body.end()) cache_breakpoints += breakpoints(*tools);
    if (auto system = body.find("system"); system != body.end()) cache_breakpoints += breakpoints(*system);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const ordered_json& message = messages[i];
        const ordered_json content =
            message.is_object() && message.contains("content") ? message["content"] : ordered_json();
        // Only an assistant message in last place may be empty: of three messages that is index 2.
        // The exemption covers an empty string or array; a block with empty text is still refused
        // below.
        const bool final_assistant = i + 1 == messages.size() && message.value("role", "") == "assistant";
        if (is_empty_content(content) && !final_assistant) {
            return at(i) + ": all messages must have non-empty content except for the optional final assistant message";
        }
        if (auto j = empty_text_block(content))
            return at(i) + ".content." + *j + ": text content blocks must be non-empty";
        cache_breakpoints += breakpoints(content);

        // Every tool_use is answered in the very next message, and every tool_result answers one.
        if (message.value("role", "") == "assistant") {
            // For uses a and b with only a answered, the refusal lists b. A tool_use in the last
            // message has nothing after it, so its ids all count as missing.
            const std::vector<std::string> uses = ids_of(content, "tool_use", "id");
            if (uses.empty()) continue;
            std::vector<std::string> answered;
            if (i + 1 < messages.size() && messages[i + 1].value("role", "") == "user" &&
                messages[i + 1].contains("content")) {
                answered = ids_of(messages[i + 1]["content"], "tool_result", "tool_use_id");
            }
            std::string missing;
            for (const auto& id : uses) {
                if (std::find(answered.begin(), answered.end(), id) != answered.end()) continue;
                missing += (missing.empty() ? "" : ", ") + id;
            }
            if (!missing.empty()) {
                return at(i) +
                       ": `tool_use` ids were found without `tool_result` blocks immediately after: " + missing +
                       ". Each `tool_use` block must have a corresponding `tool_result` block in the next message.";
            }
        } else if (content.is_array()) {
            // The reverse check. The list stays empty unless the previous message is the
            // assistant's, so a tool_result in the first message, or one that answers an older
            // turn, is refused.
            std::vector<std::string> uses;
            if (i > 0 && messages[i - 1].value("role", "") == "assistant" && messages[i - 1].contains("content")) {
                uses = ids_of(messages[i - 1]["content"], "tool_use", "id");
            }
            for (std::size_t j = 0; j < content.size(); ++j) {
                const ordered_json& block = content[j];
                if (!block.is_object() || block.value("type", "") != "tool_result") continue;
                const std::string id = block.value("tool_use_id", "");
                if (std::find(uses.begin(), uses.end(), id) != uses.end()) continue;
                return at(i, j) + ": unexpected `tool_use_id` found in `tool_result` blocks: " + id +
                       ". Each `tool_result` block must have a corresponding `tool_use` block in the previous message.";
            }
        }
    }
    if (cache_breakpoints > 4) {
        return "A maximum of 4 blocks with cache_control may be provided. Found " + std::to_string(cache_breakpoints) +
               ".";
    }
    return std::nullopt;
}

}  // namespace

ModelReply ModelReply::text(std::string text, std::string stop_reason) {
    return blocks(ordered_json::array({text_block(std::move(text))}), std::move(stop_reason));
}

ModelReply ModelReply::tool_use(std::string id, std::string name, nlohmann::ordered_json input,
                                std::string stop_reason) {
    return blocks(ordered_json::array({tool_use_block(std::move(id), std::move(name), std::move(input))}),
                  std::move(stop_reason));
}

ModelReply ModelReply::blocks(nlohmann::ordered_json content, std::string stop_reason) {
    // Fails while the script is being written, rather than when a client receives a message whose
    // content is no array.
    if (!content.is_array()) throw std::invalid_argument("ModelReply::blocks needs a JSON array");
    ModelReply reply;
    reply.content = std::move(content);
    reply.stop_reason = std::move(stop_reason);
    return reply;
}

ModelReply ModelReply::error(int status, std::string type, std::string message) {
    ModelReply reply;
    // answer() picks the error form by the status alone, so this must differ from 200 for the type
    // and message to be used.
    reply.status = status;
    reply.error_type = std::move(type);
    reply.error_message = std::move(message);
    return reply;
}

ModelReply ModelReply::raw(int status, std::string body, std::string content_type) {
    ModelReply reply;
    reply.status = status;
    // A raw body wins over the other forms in answer(), so even with status 200 this text is sent
    // unchanged.
    reply.raw_body = std::move(body);
    reply.content_type = std::move(content_type);
    return reply;
}

ModelReply ModelReply::dropped() {
    ModelReply reply;
    // Takes effect after the request was read, recorded and checked; a request that fails the
    // checks gets its error and leaves this reply queued.
    reply.drop_connection = true;
    return reply;
}

ModelReply& ModelReply::with_usage(std::int64_t input, std::int64_t output) {
    // The input figure replaces the counted one, but billing, once switched on, overrides it; the
    // output figure is sent in both cases.
    input_tokens = input;
    output_tokens = output;
    return *this;
}

ModelReply& ModelReply::with_delay(std::chrono::milliseconds d) {
    delay = d;
    return *this;
}

ModelReply& ModelReply::with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

nlohmann::ordered_json ModelReply::text_block(std::string text) {
    return {{"type", "text"}, {"text", std::move(text)}};
}

nlohmann::ordered_json ModelReply::tool_use_block(std::string id, std::string name, nlohmann::ordered_json input) {
    return {{"type", "tool_use"}, {"id", std::move(id)}, {"name", std::move(name)}, {"input", std::move(input)}};
}

StubModelServer::StubModelServer(boost::asio::any_io_executor executor)
    : default_reply_(ModelReply::text("Done.")), server_(std::move(executor)) {
    // Matches the path without its query, so "/v1/messages?x=1" arrives here too. The handler
    // holds `this`, so the object must keep its address while the server runs.
    server_.on("POST", MESSAGES_PATH, [this](const RecordedRequest& request) { return answer(request); });
}

StubModelServer::~StubModelServer() = default;

std::string StubModelServer::base_url() const { return server_.base_url(); }

void StubModelServer::push(ModelReply reply) { queue_.push_back(std::move(reply)); }

void StubModelServer::push_text(std::string text, std::string stop_reason) {
    push(ModelReply::text(std::move(text), std::move(stop_reason)));
}

void StubModelServer::push_tool_use(std::string id, std::string name, nlohmann::ordered_json input,
                                    std::string stop_reason) {
    push(ModelReply::tool_use(std::move(id), std::move(name), std::move(input), std::move(stop_reason)));
}

void StubModelServer::push_error(int status, std::string type, std::string message) {
    push(ModelReply::error(status, std::move(type), std::move(message)));
}

void StubModelServer::push_dropped() { push(ModelReply::dropped()); }

void StubModelServer::set_default(ModelReply reply) { default_reply_ = std::move(reply); }

std::size_t StubModelServer::pending() const { return queue_.size(); }

// Includes refused requests, since the server records before it calls answer().
std::vector<RecordedRequest> StubModelServer::requests() const { return server_.requests_to("POST", MESSAGES_PATH); }

nlohmann::ordered_json StubModelServer::request_json(std::size_t n) const {
    std::size_t seen = 0;
    for (const auto& request : server_.requests()) {
        if (request.method != "POST" || request.path != MESSAGES_PATH) continue;
        // n counts from zero and over message requests alone: after a GET, a POST and another POST
        // to the path, n = 1 is the second POST. A body that is not JSON makes json() throw.
        if (seen++ == n) return request.json();
    }
    throw std::out_of_range("StubModelServer has no request " + std::to_string(n));
}

StubHttpServer& StubModelServer::http() { return server_; }

void StubModelServer::bill_like_the_api() {
    // A repeat call keeps the present billing object; emplacing again would replace it.
    if (!billing_) billing_.emplace();
}

StubResponse StubModelServer::answer(const RecordedRequest& request) {
    ordered_json request_body = ordered_json::parse(request.body, nullptr, false);
    if (auto rejection = reject(request, request_body)) return *rejection;
    if (auto refusal = content_refusal(request_body)) {
        // Content and window refusals are kept in this list; those from reject() are not.
        refusals_.push_back(*refusal);
        return api_error(400, "invalid_request_error", *refusal);
    }
    const std::int64_t counted = prompt_tokens(request_body);
    const std::int64_t max_tokens = request_body["max_tokens"].get<std::int64_t>();
    // With a window of 1000, a prompt of 1000 tokens is too long by itself ("1000 tokens > 999
    // maximum"); 900 with max_tokens 200 makes 1100 and gets the second message; 900 with 100
    // fills the window exactly and passes.
    if (counted >= context_window_ || counted + max_tokens > context_window_) {
        ++refused_over_window_;
        const std::string message =
            counted >= context_window_
                ? "prompt is too long: " + std::to_string(counted) + " tokens > " +
                      std::to_string(context_window_ - 1) + " maximum"
                : "input length and `max_tokens` exceed context limit: " + std::to_string(counted) + " + " +
                      std::to_string(max_tokens) + " > " + std::to_string(context_window_) +
                      ", decrease input length or `max_tokens` and try again";
        refusals_.push_back(message);
        return api_error(400, "invalid_request_error", message);
    }
    peak_prompt_tokens_ = std::max(peak_prompt_tokens_, counted);

    // A queued reply is taken only after the checks above, so a refused request uses up none.
    // Replies go out once each, in the order pushed; the default is copied and can serve again.
    ModelReply reply = default_reply_;
    if (!queue_.empty()) {
        reply = std::move(queue_.front());
        queue_.pop_front();
    }

    StubResponse response;
    if (reply.raw_body) {
        response = StubResponse::text(*reply.raw_body, reply.status, reply.content_type);
    } else if (reply.status != 200) {
        response = api_error(reply.status, reply.error_type, reply.error_message);
    } else {
        ordered_json body;
        // The counter moves for message replies alone; raw and error replies leave it as it is, so
        // the ids stay consecutive.
        body["id"] = "msg_stub_" + std::to_string(++answered_);
        body["type"] = "message";
        body["role"] = "assistant";
        body["model"] = request_body["model"];
        body["content"] = reply.content;
        body["stop_reason"] = reply.stop_reason ? ordered_json(*reply.stop_reason) : ordered_json(nullptr);
        body["stop_sequence"] = nullptr;
        body["usage"] = {{"input_tokens", reply.input_tokens.value_or(counted)},
                         {"output_tokens", reply.output_tokens}};
        // Comes after the plain usage is filled in, because it overwrites input_tokens and adds
        // the two cache fields. Raw and error replies do not reach it and are not billed.
        if (billing_) {
            const BilledInput billed = billing_->bill(request_body);
            billed_equivalent_ += billed.billed_equivalent();
            body["usage"]["input_tokens"] = billed.input_tokens;
            body["usage"]["cache_creation_input_tokens"] = billed.cache_creation_input_tokens;
            body["usage"]["cache_read_input_tokens"] = billed.cache_read_input_tokens;
        }
        response = StubResponse::json(body, reply.status);
    }
    // Applied to raw, error and message replies alike. The server waits out the delay before it
    // looks at the drop flag, so a reply may use both.
    response.headers.insert(response.headers.end(), reply.headers.begin(), reply.headers.end());
    response.delay = reply.delay;
    response.drop_connection = reply.drop_connection;
    return response;
}

}  // namespace test_support
