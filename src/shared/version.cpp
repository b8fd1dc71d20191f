#include "shared/version.hpp"

namespace shared {

std::string_view version() {
#ifdef DEV_AGENT_VERSION
    return DEV_AGENT_VERSION;
#else
    return FALLBACK_VERSION;
#endif
}

}  // namespace shared
