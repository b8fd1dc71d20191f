#include "platform/conversation.hpp"

namespace platform::anthropic {

void Conversation::append(const nlohmann::ordered_json& message) {
    // Serialise first so that a message that cannot be serialised leaves the conversation unchanged.
    std::string text = message.dump();
    if (count_ > 0) joined_.push_back(',');
    newest_offset_ = joined_.size();
    joined_ += text;
    newest_ = message;
    ++count_;
}

void Conversation::append_text(std::string_view role, std::string_view text) {
    nlohmann::ordered_json message = nlohmann::ordered_json::object();
    message["role"] = std::string(role);
    message["content"] = std::string(text);
    append(message);
}

std::string Conversation::json_text() const {
    std::string text;
    text.reserve(joined_.size() + 2);
    text.push_back('[');
    text += joined_;
    text.push_back(']');
    return text;
}

nlohmann::ordered_json Conversation::to_json() const { return nlohmann::ordered_json::parse(json_text()); }

}  // namespace platform::anthropic
