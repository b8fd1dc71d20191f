// The release this program was built as. The build records it from the project's version; a build without
// that record reports FALLBACK_VERSION.
#pragma once

#include <string_view>

namespace shared {

inline constexpr std::string_view FALLBACK_VERSION = "0.1.0";

std::string_view version();

// The installed data directory (prompt files, VERSION), as the build recorded it.
std::string_view installed_data_dir();

}  // namespace shared
