// Keeps a session's requests inside the model's context window without an extra model call.
//
// The session knows how big its next request is: the last answer's usage (plain, cache-write and cache-read
// input tokens) counts exactly what was sent, and what was appended since is estimated from its bytes at the
// ratio of bytes to tokens that the last count showed (before the first count, and for a count that would
// claim more than four bytes a token, the conservative ratios below). When the next request's input plus its
// `max_tokens` would pass COMPACT_AT of the window, the oldest tool results and the `content` inputs of old
// `write_file` calls are replaced by a marker that says what was elided and how to get it back, oldest first,
// until the estimate is under COMPACT_TO. So compaction is rare, and between two compactions the
// conversation only grows, which keeps the prompt cache's prefix.
//
// Never elided: the system text and the tool definitions (not part of the conversation), the first message
// (the brief), the last KEPT_TURNS turns (an assistant message and everything after it), and the model's
// text blocks. Pure logic on the conversation; no I/O, no clock.
#pragma once

#include "platform/conversation.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace durivadu {

class ContextWindow {
public:
    static constexpr double COMPACT_AT = 0.8;
    static constexpr double COMPACT_TO = 0.5;
    // After the API refused a request as too long: the estimate was wrong, so aim well below it.
    static constexpr double HARD_COMPACT_TO = 0.35;
    static constexpr int KEPT_TURNS = 3;
    // Before the first count: code and JSON run at about three bytes a token.
    static constexpr double INITIAL_BYTES_PER_TOKEN = 3.0;
    // No estimate assumes more bytes a token than this, whatever a count claimed (a stand-in or proxy that
    // reports a made-up count must not let the session grow past the window).
    static constexpr double MAX_BYTES_PER_TOKEN = 4.0;
    // Tool output shorter than this stays: its marker would save next to nothing.
    static constexpr std::size_t MIN_ELIDED_BYTES = 400;

    ContextWindow(std::int64_t window_tokens, std::int64_t max_tokens)
        : window_tokens_(window_tokens), max_tokens_(max_tokens) {}

    // A request of `request_bytes` bytes was counted as `tokens` input tokens (by an answer's usage or by the
    // API's refusal). A count of 0 or less teaches nothing and is ignored.
    void calibrate(std::int64_t tokens, std::size_t request_bytes);

    // The input tokens of a request of `request_bytes` bytes.
    std::int64_t estimate(std::size_t request_bytes) const;
    // True when such a request's input plus its `max_tokens` passes COMPACT_AT of the window.
    bool needs_compaction(std::size_t request_bytes) const;

    struct Compaction {
        int elided = 0;           // tool results and write_file contents replaced by markers
        std::int64_t before = 0;  // estimated input tokens of the next request, before and after
        std::int64_t after = 0;
    };
    // Elides, oldest first, until the next request's input plus `max_tokens` is under `target` of the window
    // or nothing elidable is left. `fixed_bytes` is what every request carries besides the conversation
    // (system text, tool definitions, the envelope).
    Compaction compact(platform::anthropic::Conversation& messages, std::size_t fixed_bytes, double target) const;

    std::int64_t window_tokens() const { return window_tokens_; }
    std::int64_t max_tokens() const { return max_tokens_; }

private:
    std::int64_t window_tokens_;
    std::int64_t max_tokens_;
    std::optional<std::int64_t> counted_tokens_;
    std::size_t counted_bytes_ = 0;
    double bytes_per_token_ = INITIAL_BYTES_PER_TOKEN;
};

// The marker that replaces an elided tool result, and the one that replaces an old write_file `content`;
// `characters` counts code points of what was elided.
std::string elided_output_marker(std::string_view tool_name, std::size_t characters);
std::string elided_content_marker(std::size_t characters);

}  // namespace durivadu
