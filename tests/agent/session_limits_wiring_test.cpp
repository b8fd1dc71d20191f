/*
 * Runs a table of window and budget texts through session_limits_of: each row either yields both
 * limits as numbers or is refused with std::invalid_argument. The settings hold both as text, so
 * the table also fixes how surrounding blanks and an empty budget are read.
 */
#include "agent/wiring.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The two limits reach the sessions as plain values; a value that cannot be read stops the agent instead of
// leaving its sessions without a cap.
TEST(SessionLimitsWiring, SettingsBecomeTheSessionsLimitsOrStopTheStart) {
    struct Case {
        const char* name;
        std::string window;
        std::string budget;
        // Marks refusal for the whole row: the rows with a bad budget leave it empty although
        // their window of 200000 is acceptable.
        std::optional<std::int64_t> expected_window;  // nullopt: refused
        std::optional<double> expected_budget;
    };
    const std::vector<Case> cases = {
        {"defaults", "200000", "", 200000, std::nullopt},
        {"a smaller window and a budget", "100000", "2.50", 100000, 2.5},
        {"blanks around", " 150000 ", " 7 ", 150000, 7.0},
        {"window not a number", "lots", "", std::nullopt, std::nullopt},
        {"window below two output limits", "16384", "", std::nullopt, std::nullopt},
        {"budget with a currency sign", "200000", "$5", std::nullopt, std::nullopt},
        {"budget of nothing", "200000", "0", std::nullopt, std::nullopt},
        {"budget negative", "200000", "-1", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shared::Settings settings;
        settings.context_window_tokens = c.window;
        settings.session_budget_usd = c.budget;
        if (!c.expected_window) {
            EXPECT_THROW(agent::session_limits_of(settings), std::invalid_argument);
            continue;
        }
        const durivadu::SessionLimits limits = agent::session_limits_of(settings);
        EXPECT_EQ(limits.context_window_tokens, *c.expected_window);
        // Compares optionals, so an empty budget must give no value rather than zero, while "2.50"
        // must give 2.5.
        EXPECT_EQ(limits.budget_usd, c.expected_budget);
    }
    // Ties the first row to the record's own defaults; a changed default needs that row changed
    // too.
    EXPECT_EQ(shared::Settings{}.context_window_tokens, "200000");
    EXPECT_TRUE(shared::Settings{}.session_budget_usd.empty());
}

}  // namespace
