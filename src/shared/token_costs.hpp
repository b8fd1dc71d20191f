// Prices of language-model usage in US dollars, by model identifier.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace shared {

// The model the agent calls (sessions and reports), and the model a usage record names when it names none.
inline constexpr std::string_view AGENT_MODEL = "claude-sonnet-4-20250514";

struct TokenPrice {
    double input;   // US dollars per 1000 input tokens
    double output;  // US dollars per 1000 output tokens
};

// Prices per 1000 tokens by exact, case-sensitive model identifier.
const std::map<std::string, TokenPrice, std::less<>>& COST_PER_1K();
// The price of every model identifier that is not in COST_PER_1K.
inline constexpr TokenPrice DEFAULT_COST{0.003, 0.015};

// input/1000 * input price + output/1000 * output price, in double precision and in that order, rounded to
// 4 decimal places from the exact double value (an exact tie goes to the even digit).
double calculate_cost(std::int64_t input_tokens, std::int64_t output_tokens, std::string_view model = AGENT_MODEL);

// The text a cost is printed as: the shortest decimal that reads back as the same double, never in exponent
// form, a whole number with ".0" (0.0345, 0.0, 90.0, 72000.0).
std::string format_cost(double cost);

}  // namespace shared
