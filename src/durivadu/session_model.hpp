// The model client of one session run: Messages API calls whose conversation is already serialised.
//
// It speaks the same wire protocol as `platform::anthropic::MessagesClient` and reports failures the same
// way (`ApiError` for an error status, a connection failure or a time-out; `ResponseError` for a 2xx answer
// it cannot understand), but takes the conversation as a `Conversation`, whose text is assembled once per
// message. Rebuilding a 1.5 MB request body from a JSON tree on every call would dominate an iteration; here
// a call costs one copy of the text. The part of the body before the conversation (model, output-token
// limit, system text and tool definitions) is serialised once per system text and reused.
//
// Time-out: 600 s for connecting and for each read and write, as the Messages API client. No repeats: the
// coding loop repeats API errors itself. Lifetime: one per session run; it must outlive every call in
// flight. The API key goes only into its header and is removed from every error text.
#pragma once

#include "durivadu/conversation.hpp"
#include "platform/messages_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace durivadu {

class SessionModel {
public:
    SessionModel(boost::asio::any_io_executor executor, std::string api_key, std::string base_url,
                 std::chrono::milliseconds timeout = platform::anthropic::DEFAULT_TIMEOUT);
    ~SessionModel();
    SessionModel(const SessionModel&) = delete;
    SessionModel& operator=(const SessionModel&) = delete;

    // Made from the settings `anthropic_api_key` and `anthropic_base_url`.
    static std::unique_ptr<SessionModel> from_settings(boost::asio::any_io_executor executor);

    // One call with the session parameters: model MODEL, 8192 output tokens, `system` (always sent, even
    // when empty), tools TOOLS and the whole conversation. The request body is built before the first
    // suspension, so the arguments need only live until the call is made.
    boost::asio::awaitable<platform::anthropic::Message> create(const std::string& system,
                                                                const Conversation& messages);

    // The request body that `create` sends (for tests and the benchmark).
    std::string request_body(const std::string& system, const Conversation& messages);

private:
    boost::asio::awaitable<platform::anthropic::Message> send(std::string body);

    std::string api_key_;
    std::unique_ptr<platform::http::Client> http_;
    // The body up to the conversation's opening bracket, for the system text it was built with.
    std::optional<std::string> prefix_system_;
    std::string prefix_;
};

}  // namespace durivadu
