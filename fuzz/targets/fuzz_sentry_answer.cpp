// What the agent reads from Sentry's answers: the status with X-Sentry-Rate-Limits and Retry-After. The input
// is "{status byte}{rate limits}\n{retry after}"; a missing part is an absent header.
#include "platform/sentry_transport.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    int status = data[0] < 128 ? 429 : 200 + data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::optional<std::string> limits, retry_after;
    auto newline = rest.find('\n');
    if (newline == std::string_view::npos) {
        if (!rest.empty()) limits = std::string(rest);
    } else {
        if (newline > 0) limits = std::string(rest.substr(0, newline));
        retry_after = std::string(rest.substr(newline + 1));
    }
    platform::sentry::RateLimits rate_limits;
    const auto now = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 56));
    rate_limits.update(status, limits, retry_after, now);
    for (const char* category : {"error", "transaction", "", "default"}) {
        (void)rate_limits.limited(category, now);
        (void)rate_limits.limited(category, now + std::chrono::hours(24 * 365 * 100));
    }
    // The DSN is a setting, but it is read by the same kind of code and must never throw either.
    (void)platform::sentry::parse_dsn(rest);
    return 0;
}
