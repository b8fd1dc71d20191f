/*
 * Keeps the messages as one comma-joined text with the start offset of each, so a message is found
 * by offset arithmetic, without parsing its neighbours. append and replace keep the text, the
 * offsets and the tree of the newest message in step, and the readers rely on that.
 */
#include "platform/conversation.hpp"

#include <stdexcept>

namespace platform::anthropic {

void Conversation::append(const nlohmann::ordered_json& message) {
    // Serialise first so that a message that cannot be serialised leaves the conversation unchanged.
    std::string text = message.dump();
    if (count_ > 0) joined_.push_back(',');
    // Taken after the comma, so the offset points at the message itself.
    newest_offset_ = joined_.size();
    starts_.push_back(newest_offset_);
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

std::size_t Conversation::message_bytes(std::size_t index) const {
    if (index >= count_) throw std::out_of_range("Conversation has no message " + std::to_string(index));
    // The - 1 leaves out the comma: messages of 10 and 20 bytes start at 0 and 11, giving 11 - 1 -
    // 0 = 10 and 31 - 11 = 20.
    const std::size_t end = index + 1 < count_ ? starts_[index + 1] - 1 : joined_.size();
    return end - starts_[index];
}

nlohmann::ordered_json Conversation::message(std::size_t index) const {
    const std::size_t length = message_bytes(index);
    return nlohmann::ordered_json::parse(std::string_view(joined_).substr(starts_[index], length));
}

void Conversation::replace(std::size_t index, const nlohmann::ordered_json& message) {
    // Throws for a bad index before anything changes, so count_ is at least 1 below.
    const std::size_t old_length = message_bytes(index);
    std::string text = message.dump();
    joined_.replace(starts_[index], old_length, text);
    // Signed, as the new text may be shorter: 10 bytes replaced by 4 move a following start from
    // 11 to 5.
    const std::ptrdiff_t shift = static_cast<std::ptrdiff_t>(text.size()) - static_cast<std::ptrdiff_t>(old_length);
    for (std::size_t i = index + 1; i < count_; ++i)
        starts_[i] = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(starts_[i]) + shift);
    newest_offset_ = starts_[count_ - 1];
    if (index + 1 == count_) newest_ = message;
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
