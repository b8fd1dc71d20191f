/*
 * Estimates the input tokens of a request from its size in bytes and shrinks the conversation when
 * the estimate leaves too little room in the window. calibrate stores the last real count with its
 * byte size, estimate extrapolates from that pair, and both needs_compaction and compact judge by
 * estimate. compact edits the caller's conversation but leaves the calibration alone, so later
 * estimates still start from the last counted request, even when the new request is smaller.
 */
#include "durivadu/sessions/context_window.hpp"

#include "platform/text.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace durivadu {

namespace {

using nlohmann::ordered_json;

// Shared by both marker builders and is_marker, so a marker written by one compaction is
// recognised by the next.
constexpr std::string_view ELIDED_MARK = " elided to save context: ";

bool is_marker(const std::string& text) { return text.starts_with('[') && text.find(ELIDED_MARK) != std::string::npos; }

// Where the kept turns begin: the third-newest assistant message (the brief's index when there are fewer).
std::size_t first_kept(const std::vector<ordered_json>& parsed) {
    // Walks back from the newest message and never looks at index 0, the brief. With assistant
    // messages at 1, 3, 5 and 7 it returns 3, so only messages 1 and 2 may be elided.
    int assistants = 0;
    for (std::size_t i = parsed.size(); i-- > 1;) {
        if (parsed[i].value("role", "") == "assistant" && ++assistants == ContextWindow::KEPT_TURNS) return i;
    }
    // compact starts its loop at 1 and stops before this index, so 1 means nothing is elided.
    return 1;
}

// The tool name of each tool_use id in an assistant message.
std::string tool_name_for(const ordered_json& assistant, const std::string& id) {
    if (!assistant.is_object() || !assistant.contains("content") || !assistant["content"].is_array()) return "a tool";
    for (const auto& block : assistant["content"]) {
        if (block.is_object() && block.value("type", "") == "tool_use" && block.value("id", "") == id) {
            return block.value("name", "a tool");
        }
    }
    return "a tool";
}

}  // namespace

std::string elided_output_marker(std::string_view tool_name, std::size_t characters) {
    return "[output of " + std::string(tool_name) + std::string(ELIDED_MARK) + std::to_string(characters) +
           " characters; call the tool again if you need it]";
}

std::string elided_content_marker(std::size_t characters) {
    return "[content" + std::string(ELIDED_MARK) + std::to_string(characters) +
           " characters; read the file if you need it]";
}

void ContextWindow::calibrate(std::int64_t tokens, std::size_t request_bytes) {
    if (tokens <= 0) return;
    counted_tokens_ = tokens;
    counted_bytes_ = request_bytes;
    // The ratio is held between 1 and 4: 3500 bytes counted as 1000 tokens give 3.5, while 4000
    // bytes counted as 100 tokens would give 40 and become 4.
    bytes_per_token_ =
        std::clamp(static_cast<double>(request_bytes) / static_cast<double>(tokens), 1.0, MAX_BYTES_PER_TOKEN);
}

std::int64_t ContextWindow::estimate(std::size_t request_bytes) const {
    const double floor = static_cast<double>(request_bytes) / MAX_BYTES_PER_TOKEN;
    if (!counted_tokens_)
        return static_cast<std::int64_t>(std::ceil(static_cast<double>(request_bytes) / bytes_per_token_));
    // Both sizes become double before the subtraction, because after a compaction the request can
    // be smaller than the counted one and an unsigned difference would wrap.
    const double since = static_cast<double>(request_bytes) - static_cast<double>(counted_bytes_);
    const double calibrated = static_cast<double>(*counted_tokens_) + since / bytes_per_token_;
    // With 1000 tokens counted for 3500 bytes, a 7000-byte request gives 1000 + 3500 / 3.5 = 2000,
    // above the floor of 7000 / 4 = 1750, so 2000 is returned.
    return static_cast<std::int64_t>(std::ceil(std::max(calibrated, floor)));
}

bool ContextWindow::needs_compaction(std::size_t request_bytes) const {
    return static_cast<double>(estimate(request_bytes) + max_tokens_) >
           COMPACT_AT * static_cast<double>(window_tokens_);
}

ContextWindow::Compaction ContextWindow::compact(platform::anthropic::Conversation& messages, std::size_t fixed_bytes,
                                                 double target) const {
    Compaction result;
    result.before = estimate(fixed_bytes + messages.joined().size());
    result.after = result.before;
    const double goal = target * static_cast<double>(window_tokens_);
    // The answer's max_tokens counts against the goal too: with a window of 200000, a target of
    // 0.5 and max_tokens of 8000, the estimate must fall below 92000.
    auto under_goal = [&](std::size_t bytes) { return static_cast<double>(estimate(bytes) + max_tokens_) < goal; };

    std::vector<ordered_json> parsed;
    parsed.reserve(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) parsed.push_back(messages.message(i));
    const std::size_t kept = first_kept(parsed);

    std::size_t bytes = fixed_bytes + messages.joined().size();
    // The goal is tested before each message and again before each block, so no more is elided
    // than needed. Starting at 1 also keeps parsed[i - 1] valid below.
    for (std::size_t i = 1; i < kept && !under_goal(bytes); ++i) {
        ordered_json& message = parsed[i];
        if (!message.is_object() || !message.contains("content") || !message["content"].is_array()) continue;
        const bool assistant = message.value("role", "") == "assistant";
        bool changed = false;
        for (auto& block : message["content"]) {
            if (under_goal(bytes)) break;
            if (!block.is_object()) continue;
            const std::string type = block.value("type", "");
            ordered_json* elidable = nullptr;
            std::string marker;
            if (assistant && type == "tool_use" && block.value("name", "") == "write_file" && block.contains("input") &&
                block["input"].is_object() && block["input"].contains("content") &&
                block["input"]["content"].is_string()) {
                elidable = &block["input"]["content"];
            } else if (!assistant && type == "tool_result" && block.contains("content") &&
                       block["content"].is_string()) {
                elidable = &block["content"];
            }
            // Blocks of other kinds, and tool results whose content is not a string, stay as they
            // are.
            if (elidable == nullptr) continue;
            const std::string& text = elidable->get_ref<const std::string&>();
            if (text.size() < MIN_ELIDED_BYTES || is_marker(text)) continue;
            // Counted before the assignment below, since text refers to the very string that the
            // marker overwrites.
            const std::size_t characters = platform::code_point_count(text);
            marker = assistant ? elided_content_marker(characters)
                               : elided_output_marker(tool_name_for(parsed[i - 1], block.value("tool_use_id", "")),
                                                      characters);
            // Sizes are taken from the escaped JSON form, where a line break takes two bytes. The
            // min keeps the unsigned subtraction from wrapping if a marker is longer than what it
            // replaces; the saving is then 0.
            const std::size_t old_bytes = elidable->dump().size();
            *elidable = marker;
            bytes -= old_bytes - std::min(old_bytes, elidable->dump().size());
            ++result.elided;
            changed = true;
        }
        // The edits so far were made on the parsed copy; this writes the whole message back once,
        // after its last block.
        if (changed) messages.replace(i, message);
    }
    result.after = estimate(fixed_bytes + messages.joined().size());
    return result;
}

}  // namespace durivadu
