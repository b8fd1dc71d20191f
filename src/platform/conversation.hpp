// A session's conversation with the model, kept as the JSON text the Messages API receives.
//
// The conversation grows by appending, and every model call sends all of it. Each message is therefore
// serialised once, when it is appended, and the request body is assembled from that text: a 1.5 MB conversation costs a
// copy per call, not a fresh serialisation (which runs at about 100 MB/s for text full of line breaks, so ~15 ms per
// call). The JSON tree is not kept at all; `to_json` parses the text back for the few readers that want structure
// (tests, diagnostics).
//
// The one change besides appending is `replace`, which the session's context management uses to elide old
// tool output when the conversation nears the model's context window: it rewrites one message in place and
// copies the text after it once, so it is meant for rare use, not for every turn.
//
// Messages are in the Messages API form: `{"role": ..., "content": ...}` with content either one text or a
// list of blocks. `append` throws nlohmann's `json::type_error` for text that is not valid UTF-8, before
// anything is appended.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::anthropic {

class Conversation {
public:
    // Appends one message object (member order kept).
    void append(const nlohmann::ordered_json& message);
    // Appends `{"role": role, "content": text}`.
    void append_text(std::string_view role, std::string_view text);

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    // Message `index` (0-based) parsed back into a tree; its serialised length in bytes.
    nlohmann::ordered_json message(std::size_t index) const;
    std::size_t message_bytes(std::size_t index) const;
    // Replaces message `index` by `message`, keeping every other message's text as it was. Throws
    // std::out_of_range for an index past the end, and nlohmann's `json::type_error` (changing nothing) for
    // text that is not valid UTF-8.
    void replace(std::size_t index, const nlohmann::ordered_json& message);

    // The messages as a JSON array text: "[m1,m2,...]".
    std::string json_text() const;
    // The messages joined by commas, without the enclosing brackets: what goes between "[" and "]".
    const std::string& joined() const { return joined_; }
    // The conversation parsed back into a tree.
    nlohmann::ordered_json to_json() const;

    // Where the newest message's text starts in `joined()`, and that message as a tree: a request that
    // marks the newest message for prompt caching serialises it again, and only it.
    std::size_t newest_offset() const { return newest_offset_; }
    const nlohmann::ordered_json& newest() const { return newest_; }

private:
    std::string joined_;
    std::vector<std::size_t> starts_;  // where each message's text starts in joined_
    std::size_t count_ = 0;
    std::size_t newest_offset_ = 0;
    nlohmann::ordered_json newest_;
};

}  // namespace platform::anthropic
