// Text frames from the status channel's server.
#include "shared/ws_client.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

// Feeds the input to parse_incoming as one frame and serializes a "task" message's data with
// invalid UTF-8 replaced; std::runtime_error counts as a rejected frame, anything else ends the
// run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        auto message = shared::parse_incoming(std::string_view(reinterpret_cast<const char*>(data), size));
        if (message && message->type == "task")
            (void)message->data.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    } catch (const std::runtime_error&) {}
    return 0;
}
