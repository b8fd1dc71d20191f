// How the Messages API bills a request's input when prompts are cached, played by the stand-in model.
//
// The request's prompt is read in the API's cache order (tools, then system, then messages) as a list of
// blocks: each tool definition, each system text block, each message's content block. A block that carries
// `cache_control` is a breakpoint. Blocks are compared by what the model sees (the block without its
// `cache_control` member), so a marker that moves to a newer message does not change the older prefix.
//
// For a request whose last breakpoint is at block L: the longest prefix ending at a block boundary at or
// before L that a breakpoint of an earlier request wrote (and that has not expired) is read from the cache;
// the blocks after it up to L are written; the rest is plain input. Each breakpoint of the request then
// (re)writes its prefix, which lives CACHE_LIFETIME from its last use, measured on the process's time source.
// Prefixes shorter than MIN_CACHEABLE_TOKENS are not cached, as with the API. A token is counted as
// BYTES_PER_TOKEN bytes of the block's JSON text (rounded up): code and JSON run at about three bytes a
// token with the real tokenizer, and a stand-in that counted fewer tokens than the real service would let an
// agent that underestimates its requests pass here and fail there.
#pragma once

#include "platform/time.hpp"

#include <chrono>
#include <cstdint>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace test_support {

struct BilledInput {
    std::int64_t input_tokens = 0;
    std::int64_t cache_creation_input_tokens = 0;
    std::int64_t cache_read_input_tokens = 0;

    // What the input costs in plain-token equivalents: plain x 1 + writes x 1.25 + reads x 0.1.
    double billed_equivalent() const {
        return static_cast<double>(input_tokens) + 1.25 * static_cast<double>(cache_creation_input_tokens) +
               0.1 * static_cast<double>(cache_read_input_tokens);
    }
};

class PromptCacheBilling {
public:
    static constexpr std::chrono::minutes CACHE_LIFETIME{5};
    static constexpr std::int64_t MIN_CACHEABLE_TOKENS = 1024;

    // Bills one request body (a Messages API request object) and remembers its breakpoints.
    BilledInput bill(const nlohmann::ordered_json& request);

    static constexpr std::size_t BYTES_PER_TOKEN = 3;

    // Tokens of a text as this biller counts them.
    static std::int64_t tokens(std::size_t bytes) {
        return static_cast<std::int64_t>((bytes + BYTES_PER_TOKEN - 1) / BYTES_PER_TOKEN);
    }

private:
    std::unordered_map<std::uint64_t, platform::SystemTime> expiry_;  // prefix hash -> end of life
};

// Every input token of a request as the biller counts them (tools, system and messages): what the stand-in
// model compares with its context window and reports as usage.
std::int64_t prompt_tokens(const nlohmann::ordered_json& request);

// The request as the model sees it: the same object with every `cache_control` member removed and a system
// given as one text block written as plain text.
nlohmann::ordered_json without_cache_markers(const nlohmann::ordered_json& request);

}  // namespace test_support
