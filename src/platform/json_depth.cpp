/*
 * Walks JSON text once, byte by byte, counting the brackets open outside strings, and returns at
 * the first one that passes the limit.
 */
#include "platform/json_depth.hpp"

namespace platform {

bool json_nesting_exceeds(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skipping the byte after a backslash keeps an escaped quote from ending the string
            // early.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > limit) return true;
                break;
            case ']':
            case '}':
                // An unmatched closing bracket leaves the depth at 0, where the unsigned count
                // would otherwise wrap to a huge value.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return false;
}

}  // namespace platform
