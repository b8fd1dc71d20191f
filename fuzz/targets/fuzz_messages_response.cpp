// Messages API answers: a 2xx body (content blocks, tool_use inputs, usage) and an error body with its status.
#include "platform/messages_client.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    try {
        auto message = platform::anthropic::parse_message(body);
        (void)message.raw_content.dump();
    } catch (const platform::anthropic::ResponseError&) {}
    // The first byte picks a status outside 2xx, the rest is the error body.
    if (size > 0) {
        int status = 300 + data[0] * 2;
        auto error = platform::anthropic::error_from_status(status, body.substr(1));
        (void)error.what();
    }
    return 0;
}
