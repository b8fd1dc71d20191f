// The release this program and its shared library were built as. The build records it from the project's
// version; a build without that record reports FALLBACK_VERSION.
#pragma once

#include <array>
#include <string_view>

namespace shared {

inline constexpr std::string_view FALLBACK_VERSION = "0.1.0";

std::string_view version();
// The same as three numbers, (1, 0, 11) for "1.0.11"; a part that is not a number reads 0.
std::array<int, 3> version_tuple();
// Splits any "major.minor.patch" text the same way.
std::array<int, 3> version_tuple(std::string_view text);

// The installed data directory (prompt files, VERSION), as the build recorded it.
std::string_view installed_data_dir();

}  // namespace shared
