/*
 * Splits a request's input tokens into cache reads, cache writes and plain input, the way a prompt
 * cache would bill them. The JSON request is flattened into ordered blocks, and a running hash and
 * token total are kept at each block boundary. bill() looks those hashes up among the prefixes
 * stored by earlier calls, then stores its own, so the result depends on the order of calls and on
 * the clock. prompt_tokens() and without_cache_markers() keep no state; the first counts over the
 * same flattened blocks.
 */
#include "standins/prompt_cache_billing.hpp"

#include "platform/clock.hpp"

#include <string>
#include <vector>

namespace test_support {

namespace {

using ordered_json = nlohmann::ordered_json;

struct Block {
    std::string text;  // the block as the model sees it
    bool breakpoint = false;
};

ordered_json unmarked(const ordered_json& block) {
    // Anything that is not an object passes through unchanged, so callers need not check the type
    // first.
    if (!block.is_object() || !block.contains("cache_control")) return block;
    ordered_json copy = block;
    copy.erase("cache_control");
    return copy;
}

void add_block(std::vector<Block>& blocks, const ordered_json& block) {
    // The flag is read from the original block because the dumped text no longer shows the marker.
    // ordered_json keeps member order, so the same members in another order give different text
    // and miss the cache.
    blocks.push_back({unmarked(block).dump(), block.is_object() && block.contains("cache_control")});
}

// The prompt's blocks in cache order: tools, system, then each message's content blocks (a text content is
// one block; the role is part of the message's first block, so two equal texts of different roles differ).
std::vector<Block> prompt_blocks(const ordered_json& request) {
    std::vector<Block> blocks;
    if (auto tools = request.find("tools"); tools != request.end() && tools->is_array()) {
        for (const auto& tool : *tools) add_block(blocks, tool);
    }
    if (auto system = request.find("system"); system != request.end()) {
        if (system->is_array()) {
            for (const auto& block : *system) add_block(blocks, block);
        } else {
            // A plain system text takes the same shape as a one-block array, so both spellings
            // with equal text hash and count alike.
            add_block(blocks, ordered_json{{"type", "text"}, {"text", *system}});
        }
    }
    if (auto messages = request.find("messages"); messages != request.end() && messages->is_array()) {
        for (const auto& message : *messages) {
            // value() throws for a message that is not a JSON object.
            const std::string role = message.value("role", "");
            // Missing content becomes null and still yields one block below, whereas an empty
            // content array yields none.
            const ordered_json& content = message.contains("content") ? message["content"] : ordered_json();
            if (content.is_array()) {
                bool first = true;
                for (const auto& block : content) {
                    add_block(blocks, block);
                    // The role is added after dumping, so its bytes count as tokens too: "user:"
                    // adds five bytes to the first block.
                    if (first) blocks.back().text.insert(0, role + ":");
                    first = false;
                }
            } else {
                add_block(blocks, ordered_json{{"type", "text"}, {"text", content}});
                blocks.back().text.insert(0, role + ":");
            }
        }
    }
    return blocks;
}

// Feeding the result of one block in as the start of the next makes each value depend on every
// block so far, in order.
std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes) {
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash ^ 0xff;  // block separator, so "ab"+"c" and "a"+"bc" differ
}

}  // namespace

std::int64_t prompt_tokens(const ordered_json& request) {
    std::int64_t total = 0;
    // Rounding up happens per block: two blocks of 4 bytes count 2 + 2 = 4 tokens, not the 3 that
    // 8 joined bytes would give.
    for (const Block& block : prompt_blocks(request)) total += PromptCacheBilling::tokens(block.text.size());
    return total;
}

BilledInput PromptCacheBilling::bill(const ordered_json& request) {
    const std::vector<Block> blocks = prompt_blocks(request);
    const platform::SystemTime now = platform::now();

    std::vector<std::uint64_t> prefix_hash(blocks.size());
    std::vector<std::int64_t> prefix_tokens(blocks.size());
    // The start value must be the same in every call, or prefixes of different requests could not
    // match.
    std::uint64_t hash = 14695981039346656037ull;
    std::int64_t total = 0;
    std::ptrdiff_t last_breakpoint = -1;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        hash = fnv1a(hash, blocks[i].text);
        total += tokens(blocks[i].text.size());
        prefix_hash[i] = hash;
        prefix_tokens[i] = total;
        if (blocks[i].breakpoint) last_breakpoint = static_cast<std::ptrdiff_t>(i);
    }

    BilledInput billed;
    if (last_breakpoint < 0) {
        billed.input_tokens = total;
        return billed;
    }
    std::int64_t read = 0;
    // Searching backwards makes the first hit the longest one. If an earlier request stored blocks
    // 0 to 3 and this one has its last breakpoint at 5, then 5 and 4 miss and 3 hits.
    for (std::ptrdiff_t i = last_breakpoint; i >= 0; --i) {
        auto hit = expiry_.find(prefix_hash[i]);
        if (hit != expiry_.end() && hit->second > now) {
            read = prefix_tokens[i];
            // A read renews the entry even when this request has no breakpoint at that block; the
            // loop at the end renews marked blocks only.
            hit->second = now + CACHE_LIFETIME;
            break;
        }
    }
    const std::int64_t through_breakpoint = prefix_tokens[last_breakpoint];
    if (through_breakpoint < MIN_CACHEABLE_TOKENS) {
        billed.input_tokens = total;
        return billed;
    }
    // With total 5000, 4000 through the last breakpoint and 3000 read, this gives 3000 read, 1000
    // written and 1000 plain.
    billed.cache_read_input_tokens = read;
    billed.cache_creation_input_tokens = through_breakpoint - read;
    billed.input_tokens = total - through_breakpoint;
    // Storing comes after the lookup, so a request cannot hit its own prefixes. Earlier
    // breakpoints are stored as well, which lets a later request that differs further on still
    // read the shared part.
    for (std::size_t i = 0; i <= static_cast<std::size_t>(last_breakpoint); ++i) {
        if (blocks[i].breakpoint && prefix_tokens[i] >= MIN_CACHEABLE_TOKENS) {
            expiry_[prefix_hash[i]] = now + CACHE_LIFETIME;
        }
    }
    return billed;
}

ordered_json without_cache_markers(const ordered_json& request) {
    ordered_json out = request;
    if (auto system = out.find("system"); system != out.end() && system->is_array() && system->size() == 1 &&
                                          (*system)[0].is_object() && (*system)[0].contains("text")) {
        *system = (*system)[0]["text"];
    }
    if (auto tools = out.find("tools"); tools != out.end() && tools->is_array()) {
        for (auto& tool : *tools) tool = unmarked(tool);
    }
    if (auto messages = out.find("messages"); messages != out.end() && messages->is_array()) {
        for (auto& message : *messages) {
            auto content = message.find("content");
            if (content == message.end() || !content->is_array()) continue;
            // Markers must go before the size check below: a marked text block has three members,
            // and only one with exactly two is folded back into a text.
            for (auto& block : *content) block = unmarked(block);
            // A text that caching turned into one marked text block reads as the text again.
            if (content->size() == 1 && (*content)[0].is_object() && (*content)[0].size() == 2 &&
                (*content)[0].value("type", "") == "text" && (*content)[0].contains("text")) {
                *content = (*content)[0]["text"];
            }
        }
    }
    return out;
}

}  // namespace test_support
