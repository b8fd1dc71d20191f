// What an operator may bound in one agentic session: the model's context window, which the session keeps its
// requests inside by eliding old tool output (context_window.hpp), and what the session may cost.
// Plain values, handed down from the settings by the agent's wiring.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace durivadu {

inline constexpr std::int64_t DEFAULT_CONTEXT_WINDOW_TOKENS = 200000;

struct SessionLimits {
    // Input and output tokens of one request together (the Messages API counts `max_tokens` in).
    std::int64_t context_window_tokens = DEFAULT_CONTEXT_WINDOW_TOKENS;
    // US dollars one coding or refactoring session may spend on model calls; nullopt: no cap.
    std::optional<double> budget_usd;
};

// What one model call costs in US dollars by the token-cost table: plain input at the input price, cache
// writes at 1.25 times and cache reads at 0.1 times it, output at the output price. Not rounded, so that
// the sum over a session is not skewed by fifty roundings.
double model_call_cost_usd(std::string_view model, std::int64_t plain_input_tokens, std::int64_t cache_write_tokens,
                           std::int64_t cache_read_tokens, std::int64_t output_tokens);

}  // namespace durivadu
