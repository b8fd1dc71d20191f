#include "shared/token_costs.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace shared {

const std::map<std::string, TokenPrice, std::less<>>& COST_PER_1K() {
    static const std::map<std::string, TokenPrice, std::less<>> table{
        {std::string(AGENT_MODEL), {0.003, 0.015}},
        {"claude-opus-4-20250514", {0.015, 0.075}},
        {"claude-haiku-3-5-20241022", {0.001, 0.005}},
    };
    return table;
}

double calculate_cost(std::int64_t input_tokens, std::int64_t output_tokens, std::string_view model) {
    const auto& table = COST_PER_1K();
    auto it = table.find(model);
    const TokenPrice price = it == table.end() ? DEFAULT_COST : it->second;
    const double cost = static_cast<double>(input_tokens) / 1000 * price.input +
                        static_cast<double>(output_tokens) / 1000 * price.output;
    // printf converts the exact binary value and rounds it correctly (ties to even), which is the rounding
    // wanted here; reading the text back gives the double nearest to the rounded decimal.
    char text[64];
    std::snprintf(text, sizeof text, "%.4f", cost);
    return std::strtod(text, nullptr);
}

std::string format_cost(double cost) {
    // Room for every finite double in fixed notation: 309 digits before the point, or 324 after it.
    char text[400];
    const auto result = std::to_chars(text, text + sizeof text, cost, std::chars_format::fixed);
    std::string printed(text, result.ptr);
    if (printed.find('.') == std::string::npos) printed += ".0";
    return printed;
}

}  // namespace shared
