#include "shared/version.hpp"

namespace shared {

std::string_view version() {
#ifdef DEV_AGENT_VERSION
    return DEV_AGENT_VERSION;
#else
    return FALLBACK_VERSION;
#endif
}

std::string_view installed_data_dir() {
#ifdef DEV_AGENT_DATA_DIR
    return DEV_AGENT_DATA_DIR;
#else
    return "/usr/share/dev-agent";
#endif
}

}  // namespace shared
