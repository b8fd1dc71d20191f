#include "durivadu/sessions/session_limits.hpp"

#include "shared/token_costs.hpp"

namespace durivadu {

namespace {

// The Messages API's prices for cache writes (5-minute cache) and cache reads, as multiples of the input price.
constexpr double CACHE_WRITE_FACTOR = 1.25;
constexpr double CACHE_READ_FACTOR = 0.1;

}  // namespace

double model_call_cost_usd(std::string_view model, std::int64_t plain_input_tokens, std::int64_t cache_write_tokens,
                           std::int64_t cache_read_tokens, std::int64_t output_tokens) {
    const auto& table = shared::COST_PER_1K();
    auto it = table.find(model);
    const shared::TokenPrice price = it == table.end() ? shared::DEFAULT_COST : it->second;
    const double input_equivalent = static_cast<double>(plain_input_tokens) +
                                    CACHE_WRITE_FACTOR * static_cast<double>(cache_write_tokens) +
                                    CACHE_READ_FACTOR * static_cast<double>(cache_read_tokens);
    return input_equivalent / 1000 * price.input + static_cast<double>(output_tokens) / 1000 * price.output;
}

}  // namespace durivadu
