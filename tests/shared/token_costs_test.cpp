/*
 * Pins down the cost arithmetic and its printed form with tables of worked cases: token counts and
 * a model name go in, a dollar amount rounded to four decimals comes out, and a second function
 * turns such an amount into text. Doubles are compared exactly, so a result must be the very value
 * the literal denotes, and each row's name is traced to show which one failed.
 */
#include "shared/token_costs.hpp"

#include <gtest/gtest.h>

namespace {

struct CostCase {
    const char* name;
    std::int64_t input;
    std::int64_t output;
    const char* model;
    double expected;
};

TEST(TokenCostsTest, PricesAndRoundsAsTheTableSays) {
    // The default model's rows fit 3 dollars per million input tokens and 15 per million output:
    // 1000 and 1000 give 0.003 + 0.015 = 0.018, while 490 output tokens give 0.00735, which must
    // come out as 0.0073.
    const CostCase cases[] = {
        {"default model, 1000 and 1000", 1000, 1000, "claude-sonnet-4-20250514", 0.018},
        {"opus 800 and 300", 800, 300, "claude-opus-4-20250514", 0.0345},
        {"opus 999 and 999", 999, 999, "claude-opus-4-20250514", 0.0899},
        {"haiku 999 and 999", 999, 999, "claude-haiku-3-5-20241022", 0.006},
        {"490 output: the double lies just below the tie", 0, 490, "claude-sonnet-4-20250514", 0.0073},
        {"210 output", 0, 210, "claude-sonnet-4-20250514", 0.0031},
        {"another vendor's model is priced as the default", 500, 100, "gpt-4o", 0.003},
        {"letter case matters", 500, 100, "Claude-Opus-4-20250514", 0.003},
        {"one and one rounds to zero", 1, 1, "claude-sonnet-4-20250514", 0.0},
        {"three and three", 3, 3, "claude-sonnet-4-20250514", 0.0001},
        {"nothing", 0, 0, "claude-sonnet-4-20250514", 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shared::calculate_cost(c.input, c.output, c.model), c.expected);
    }
}

TEST(TokenCostsTest, DefaultsToTheAgentsModel) {
    EXPECT_EQ(shared::calculate_cost(800, 300), shared::calculate_cost(800, 300, "claude-sonnet-4-20250514"));
    // 800 x 3 + 300 x 15 = 6900 millionths of a dollar. The literal catches an error that both
    // calls above would share.
    EXPECT_EQ(shared::calculate_cost(800, 300), 0.0069);
}

TEST(TokenCostsTest, CostsPrintAsPlainDecimals) {
    struct Case {
        const char* name;
        double cost;
        const char* printed;
    };
    const Case cases[] = {
        {"nothing", 0.0, "0.0"},
        {"four decimals", 0.0345, "0.0345"},
        {"the smallest step", 0.0001, "0.0001"},
        {"shortest text that reads back", 0.018, "0.018"},
        {"whole dollars with one significant digit", 90.0, "90.0"},
        {"a round hundred", 100.0, "100.0"},
        {"tens of thousands", 72000.0, "72000.0"},
        {"dollars and cents", 1234.5678, "1234.5678"},
        {"beyond where exponents used to start", 1e15, "1000000000000000.0"},
        {"a large sum with cents", 690000000000.25, "690000000000.25"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shared::format_cost(c.cost), c.printed);
    }
}

}  // namespace
