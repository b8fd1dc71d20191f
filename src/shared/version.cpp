/*
 * Reports the version and data directory recorded at build time through macros, with built-in
 * defaults otherwise, and splits version text into three numbers.
 */
#include "shared/version.hpp"

#include <charconv>

namespace shared {

std::string_view version() {
#ifdef DEV_AGENT_VERSION
    return DEV_AGENT_VERSION;
#else
    return FALLBACK_VERSION;
#endif
}

std::array<int, 3> version_tuple(std::string_view text) {
    std::array<int, 3> out{};
    for (int& part : out) {
        auto dot = text.find('.');
        std::string_view piece = text.substr(0, dot);
        // Parsing stops at the first non-digit, so "2.5rc1" gives {2, 5, 0}; parts after the third
        // are ignored.
        if (std::from_chars(piece.data(), piece.data() + piece.size(), part).ec != std::errc()) part = 0;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return out;
}

std::array<int, 3> version_tuple() { return version_tuple(version()); }

std::string_view installed_data_dir() {
#ifdef DEV_AGENT_DATA_DIR
    return DEV_AGENT_DATA_DIR;
#else
    return "/usr/share/dev-agent";
#endif
}

}  // namespace shared
