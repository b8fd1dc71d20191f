/*
 * Sends a session's conversation to the Messages API and returns the parsed answer. create builds
 * the body at once and hands it to send, the coroutine that owns it and awaits the one HTTP client
 * made in the constructor. The start of the body (model, limit, system text, tools) is cached
 * between calls without a lock, so calls to create on one object must not overlap across threads.
 */
#include "durivadu/session_model.hpp"

#include "durivadu/session_common.hpp"
#include "durivadu/tools.hpp"
#include "platform/http_client.hpp"
#include "platform/text.hpp"
#include "shared/config.hpp"

#include <utility>

namespace durivadu {

namespace anthropic = platform::anthropic;

namespace {

constexpr std::string_view REDACTED = "[redacted]";

}  // namespace

// The key is kept besides going into the headers, because send needs it to blank it out of error
// texts.
SessionModel::SessionModel(boost::asio::any_io_executor executor, std::string api_key, std::string base_url,
                           std::chrono::milliseconds timeout)
    : api_key_(std::move(api_key)) {
    platform::http::Options options;
    options.base_url = std::move(base_url);
    options.timeout = timeout;
    options.default_headers = {
        {"x-api-key", api_key_},
        {"anthropic-version", std::string(anthropic::API_VERSION)},
        {"accept", "application/json"},
    };
    http_ = std::make_unique<platform::http::Client>(std::move(executor), std::move(options));
}

SessionModel::~SessionModel() = default;

std::unique_ptr<SessionModel> SessionModel::from_settings(boost::asio::any_io_executor executor) {
    const shared::Settings& settings = shared::get_settings();
    return std::make_unique<SessionModel>(std::move(executor), settings.anthropic_api_key,
                                          settings.anthropic_base_url);
}

std::string SessionModel::request_body(const std::string& system, const Conversation& messages) {
    // Rebuilt on the first call and whenever the system text differs from the cached one.
    if (!prefix_system_ || *prefix_system_ != system) {
        // The shared body builder with an empty conversation gives everything up to "[" and the closing "]}".
        anthropic::MessageParams params;
        params.model = std::string(MODEL);
        params.max_tokens = SESSION_MAX_TOKENS;
        params.system = system;
        params.tools = TOOLS();
        // The text ends in "[]}", so dropping two characters leaves an open list for the messages.
        // This holds only while the builder writes the messages last.
        std::string empty = anthropic::build_request_body(params, nlohmann::ordered_json::array());
        prefix_ = empty.substr(0, empty.size() - 2);  // drop "]}"
        // Set after the prefix, so a throw above cannot mark a stale prefix as current.
        prefix_system_ = system;
    }
    std::string body;
    body.reserve(prefix_.size() + messages.joined().size() + 2);
    body += prefix_;
    body += messages.joined();
    body += "]}";
    return body;
}

boost::asio::awaitable<anthropic::Message> SessionModel::create(const std::string& system,
                                                                const Conversation& messages) {
    // Not a coroutine: the body is built now, while the caller's arguments are certainly alive.
    return send(request_body(system, messages));
}

boost::asio::awaitable<anthropic::Message> SessionModel::send(std::string body) {
    // Captures this, so the model must outlive the awaited call.
    auto redact = [this](std::string text) {
        return api_key_.empty() ? text : platform::replace_all(text, api_key_, REDACTED);
    };
    platform::http::Request request;
    request.method = "POST";
    request.target = std::string(anthropic::MESSAGES_PATH);
    request.body = std::move(body);
    request.content_type = "application/json";
    platform::http::Response response;
    try {
        response = co_await http_->send(std::move(request));
    } catch (const platform::http::Error& e) {
        // Status 0 tells the caller that no HTTP answer arrived.
        throw anthropic::ApiError(0, "", redact(e.what()));
    }
    if (!response.ok()) {
        // The server's texts might repeat the key, so the error is rebuilt with them redacted and
        // its status unchanged.
        anthropic::ApiError error = anthropic::error_from_status(response.status, response.body);
        throw anthropic::ApiError(error.status(), redact(error.error_type()), redact(error.message()));
    }
    try {
        co_return anthropic::parse_message(response.body);
    } catch (const anthropic::ResponseError& e) {
        throw anthropic::ResponseError(redact(e.what()));
    }
}

}  // namespace durivadu
