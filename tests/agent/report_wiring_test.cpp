// The production wiring of the hour-23 step: the poll loop built with the runners the binary uses runs the
// real report pass, which reaches the backend, GitHub and the model configured in the settings.
#include "agent/poll_loop.hpp"
#include "agent/wiring.hpp"

#include "durivadu/reporter.hpp"
#include "shared/config.hpp"
#include "standins/stub_backend.hpp"
#include "standins/stub_github.hpp"
#include "standins/stub_http_server.hpp"
#include "standins/stub_model_server.hpp"
#include "support/async_test.hpp"
#include "standins/workspace_sandbox.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using test_support::RecordedRequest;
using test_support::StubResponse;

// Drives one cycle of the poll loop at 23:05 and proves the wiring by the requests the stubs
// recorded: a pass that skipped the model, GitHub or the backend would fail the counts at the end.
TEST(ReportWiring, Hour23CycleRunsTheReportPassOfTheProductionRunners) {
    boost::asio::io_context io;
    test_support::InstalledStepClock clock(test_support::utc_time(2025, 5, 2, 23, 5));
    test_support::IsolatedGitHome home;
    test_support::TempDir repos;
    test_support::StubGitHub github(io.get_executor(), repos.path(), "tindlewharf-systems");
    github.add_repo("fl-42");
    test_support::StubModelServer model(io.get_executor());
    model.push_text("Good progress.");
    test_support::StubHttpServer backend(io.get_executor());
    // The poll offers no work, so the requests counted below have to come from the report pass.
    backend.on("GET", "/api/v1/durivadu/poll",
               [](const RecordedRequest&) { return StubResponse::json(test_support::empty_poll_answer()); });
    // A single project keeps the expected counts at one. Its URL names the owner and repository
    // set up in the GitHub stub, which the commits request at the end must ask for.
    backend.on("GET", "/api/v1/durivadu/projects-with-repos", [](const RecordedRequest&) {
        return StubResponse::json(json::array({{{"id", "p-42"},
                                                {"title", "Harbour app"},
                                                {"github_repo_url", "https://github.com/tindlewharf-systems/fl-42"}}}));
    });
    // Answers that there is no report yet, so the pass has one to write.
    backend.on("GET", "/api/v1/durivadu/reports/check", [](const RecordedRequest&) {
        return StubResponse::json({{"exists", false}});
    });
    backend.on("POST", "/api/v1/durivadu/reports",
               [](const RecordedRequest& r) { return StubResponse::json(r.json(), 201); });

    shared::Settings settings;
    settings.github_api_url = github.api_url();
    settings.github_clone_base = github.clone_base();
    settings.anthropic_api_key = "model-key";
    settings.anthropic_base_url = model.base_url();
    durivadu::AgentContext context;
    // Must follow the assignments above, because the access is built from the values the settings
    // hold at this call.
    context.github = agent::github_access_of(settings);

    {
        durivadu::TindlewharfAPI api(io.get_executor(), backend.base_url(), "key", "dev-agent-test");
        agent::WorkRunners runners = agent::production_runners(settings, context);
        agent::NoStatusChannel status;
        agent::NoMonitoring monitoring;
        // Declared last in the block and so destroyed first, before the runners and channels
        // handed to it.
        agent::PollLoop loop(api, runners, status, monitoring);
        test_support::run_async(io, [&] { return loop.run_cycle(); });
        EXPECT_EQ(loop.last_report_date(), "2025-05-02");
    }

    // Stops the test on a wrong count, since the next line indexes the first request.
    ASSERT_EQ(model.requests().size(), 1u);
    EXPECT_EQ(model.requests()[0].header("x-api-key"), "model-key");
    auto reports = backend.requests_to("POST", "/api/v1/durivadu/reports");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].json()["project_id"], "p-42");
    // The instant repeats the one given to the clock; change both together, along with the literal
    // date checked after the cycle.
    EXPECT_EQ(reports[0].json()["report_date"], durivadu::local_report_date(test_support::utc_time(2025, 5, 2, 23, 5)));
    auto commits = github.server().requests_to("GET", "/repos/tindlewharf-systems/fl-42/commits");
    ASSERT_EQ(commits.size(), 1u);
}

}  // namespace
