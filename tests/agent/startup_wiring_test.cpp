// The start-up values the agent takes from its environment rather than from the settings record.
#include "agent/wiring.hpp"

#include "standins/workspace_sandbox.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace {

using test_support::ScopedEnv;

TEST(StartupWiring, TheWorkspaceRootIsAnAbsolutePathOtherThanTheRoot) {
    struct Case {
        const char* name;
        // Unset and empty differ: unset is accepted and yields no root, while an empty value is
        // refused.
        std::optional<std::string> value;  // nullopt: not set
        std::optional<std::string> expected;
        bool refused;
    };
    // Dropping trailing slashes must not let "//" through as an empty or root path, hence its own
    // row beside "/".
    const Case cases[] = {
        {"not set", std::nullopt, std::nullopt, false},
        {"a path", "/srv/workspace", "/srv/workspace", false},
        {"trailing slashes dropped", "/srv/workspace//", "/srv/workspace", false},
        {"the root", "/", std::nullopt, true},
        {"the root twice", "//", std::nullopt, true},
        {"relative", "workspace", std::nullopt, true},
        {"empty", "", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before either branch, because the function reads the variable when it is called.
        ScopedEnv root("WORKSPACE_ROOT", c.value);
        if (c.refused) {
            EXPECT_THROW(agent::workspace_root_from_environment(), std::invalid_argument);
        } else {
            EXPECT_EQ(agent::workspace_root_from_environment(), c.expected);
        }
    }
}

TEST(StartupWiring, TheEnvironmentNamesTheBackendBeforeTheSettings) {
    shared::Settings settings;
    settings.agent_api_key = "key-from-settings";
    {
        // Both variables are unset explicitly, so values in the shell that runs the tests cannot
        // decide the result. The key then falls back to the settings and the URL to a fixed
        // default.
        ScopedEnv url("PROJECTS_API_URL", std::nullopt);
        ScopedEnv key("AGENT_API_KEY", std::nullopt);
        const auto endpoint = agent::backend_endpoint(settings);
        EXPECT_EQ(endpoint.url, "https://projects.tindlewharf.systems");
        EXPECT_EQ(endpoint.api_key, "key-from-settings");
    }
    // The settings still carry their own key here, so the environment has to win over a filled
    // setting, not merely fill a gap.
    ScopedEnv url("PROJECTS_API_URL", "http://127.0.0.1:8080");
    ScopedEnv key("AGENT_API_KEY", "key-from-environment");
    const auto endpoint = agent::backend_endpoint(settings);
    EXPECT_EQ(endpoint.url, "http://127.0.0.1:8080");
    EXPECT_EQ(endpoint.api_key, "key-from-environment");
}

// The clone base reaches the agent's git as a value; its default is the organisation's own, and a base
// without the closing "/" stops the start.
TEST(StartupWiring, TheCloneBaseReachesTheGitHubAccess) {
    shared::Settings settings;
    EXPECT_EQ(agent::github_access_of(settings).clone_base, durivadu::ORGANISATION_CLONE_BASE);
    settings.github_clone_base = "file:///srv/remotes/";
    EXPECT_EQ(agent::github_access_of(settings).clone_base, "file:///srv/remotes/");
    // Each pass overwrites the valid base set above. An empty base is refused rather than replaced
    // by the default, which comes from an untouched settings record.
    for (const char* base : {"", "https://github.com/tindlewharf-systems"}) {
        settings.github_clone_base = base;
        EXPECT_THROW(agent::github_access_of(settings), std::invalid_argument) << base;
    }
}

}  // namespace
