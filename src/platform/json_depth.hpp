// A guard for JSON from peers: nesting deeper than a parser (or a later recursive copy or comparison of the
// parsed value) can survive is found by a linear scan of the text, before anything is parsed.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// The deepest nesting any peer of the agent legitimately sends is a few dozen levels.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// True when arrays and objects in `text` nest deeper than `limit` (brackets inside strings do not count).
// Says nothing about whether the text is valid JSON.
bool json_nesting_exceeds(std::string_view text, std::size_t limit = MAX_JSON_DEPTH);

}  // namespace platform
