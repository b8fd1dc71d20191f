// GitHub's tag list, as the hourly update check reads it.
#include "durivadu/updater.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        auto version = durivadu::parse_latest_tag(std::string_view(reinterpret_cast<const char*>(data), size));
        if (version && !version->empty() && version->front() == 'v') __builtin_trap();  // every leading "v" goes
    } catch (const std::runtime_error&) {}
    return 0;
}
