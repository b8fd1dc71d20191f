// Runs the built agent binary from outside, against a stand-in backend on loopback.
#include "support/async_test.hpp"
#include "standins/running_agent.hpp"
#include "standins/stub_backend.hpp"
#include "standins/stub_http_server.hpp"
#include "standins/stub_sentry.hpp"
#include "standins/stub_ws_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;
using test_support::RecordedRequest;
using test_support::StubHttpServer;
using test_support::StubResponse;

class AgentProcess : public ::testing::Test {
protected:
    AgentProcess() : backend(io.get_executor()), agent(io, "agent-process"), workdir(agent.home()) {}

    // Starts the agent with exactly `env` as its environment (plus PATH and HOME); `workdir` is its working
    // directory.
    void start(std::vector<std::string> env) {
        if (!test_support::RunningAgent::built())
            GTEST_SKIP() << "agent binary not built at " << test_support::RunningAgent::binary();
        ASSERT_TRUE(agent.start(std::move(env)));
    }

    // Serves the backend until `done` holds or the cap passes.
    void serve_until(const std::function<bool()>& done, std::chrono::seconds cap = std::chrono::seconds(20)) {
        agent.serve_until(done, cap);
        // `done` is asked once more after serving ends, so a predicate must give the same answer
        // when repeated. On a time-out the agent's own log goes into the failure text.
        ASSERT_TRUE(done()) << "agent stderr:\n" << stderr_text();
    }

    // Returns the raw wait status, to be read with WIFEXITED and WEXITSTATUS. The -1 for an agent
    // that did not stop cannot pass for a clean end: on Linux WIFEXITED(-1) is false and
    // WEXITSTATUS(-1) is 255.
    int terminate(int signal = SIGTERM) {
        auto ended = agent.stop(signal);
        if (!ended) {
            ADD_FAILURE() << "agent did not stop after signal " << signal;
            return -1;
        }
        return ended->status;
    }

    std::string stderr_text() const { return agent.log(); }

    // Declared first because the backend and the agent are built on it; members are destroyed in
    // reverse order, so it also outlives both.
    asio::io_context io;
    StubHttpServer backend;
    test_support::RunningAgent agent;
    std::string workdir;
};

// No work but one session past its time, so that every poll leaves a trace: a PATCH and a warning.
ordered_json overtime_answer() {
    ordered_json a = test_support::empty_poll_answer();
    a["overtime_sessions"] = ordered_json::array({ordered_json{{"session_id", "s-late"}}});
    return a;
}

TEST_F(AgentProcess, PollsHeartbeatsAndStopsCleanlyOnSigterm) {
    backend.on("GET", "/api/v1/durivadu/poll",
               [](const RecordedRequest&) { return StubResponse::json(overtime_answer()); });
    // Heartbeats and session updates have no route of their own here and get an empty JSON object
    // with success.
    backend.set_fallback([](const RecordedRequest&) { return StubResponse::json(ordered_json::object()); });
    // The two trailing slashes must be dropped by the agent, or the recorded paths would not equal
    // the ones looked up below.
    start({"PROJECTS_API_URL=" + backend.base_url() + "//", "AGENT_API_KEY=outside-key"});
    serve_until([&] {
        // The three requests may come in any order, so the wait covers all of them; each `.at(0)`
        // below relies on it.
        return !backend.requests_to("GET", "/api/v1/durivadu/poll").empty() &&
               !backend.requests_to("POST", "/api/v1/heartbeat").empty() &&
               !backend.requests_to("PATCH", "/api/v1/durivadu/sessions/s-late").empty();
    });
    int status = terminate();
    // WEXITSTATUS means something only after a normal exit, hence this check first. An unhandled
    // SIGTERM would fail here.
    ASSERT_TRUE(WIFEXITED(status)) << "agent died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    char host[256] = {};
    // The zeroed buffer and the length of 255 keep the name terminated even when gethostname has
    // to cut it.
    gethostname(host, sizeof host - 1);
    auto poll = backend.requests_to("GET", "/api/v1/durivadu/poll").at(0);
    EXPECT_EQ(poll.query_value("instance_id"), std::string("dev-agent-") + host);
    EXPECT_EQ(poll.header("X-Agent-Key"), "outside-key");
    auto beat = backend.requests_to("POST", "/api/v1/heartbeat").at(0).json();
    EXPECT_EQ(beat["component"], "dev-agent");
    EXPECT_EQ(beat["instance_id"], std::string("dev-agent-") + host);
    EXPECT_EQ(beat["hostname"], host);
    auto overtime = backend.requests_to("PATCH", "/api/v1/durivadu/sessions/s-late").at(0).json();
    EXPECT_EQ(overtime["status"], "failed");
    EXPECT_TRUE(overtime["ended_at"].is_string());

    std::string log = stderr_text();
    EXPECT_NE(log.find("[durivadu] INFO: Dev Agent started"), std::string::npos) << log;
    EXPECT_NE(log.find("[durivadu] WARNING: Session s-late overtime, marking failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("outside-key"), std::string::npos) << "the key never reaches the log";
}

TEST_F(AgentProcess, FailedPollIsLoggedAndTheKeyFallsBackToTheSettings) {
    backend.on("GET", "/api/v1/durivadu/poll", [](const RecordedRequest&) { return StubResponse::text("down", 500); });
    backend.set_fallback([](const RecordedRequest&) { return StubResponse::json(ordered_json::object()); });
    // Written before the start, into the agent's working directory. The environment below leaves
    // the key out, so the file is its only source.
    std::ofstream(workdir + "/.env") << "AGENT_API_KEY=from-dotenv\n";
    start({"PROJECTS_API_URL=" + backend.base_url()});
    // Waits for the log line and not for the request, because the request is recorded before the
    // agent has seen the 500.
    serve_until([&] { return stderr_text().find("Poll loop error: ") != std::string::npos; });
    EXPECT_EQ(backend.requests_to("GET", "/api/v1/durivadu/poll").at(0).header("X-Agent-Key"), "from-dotenv");
    int status = terminate(SIGINT);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(stderr_text().find("[durivadu] ERROR: Poll loop error: HTTP 500 for GET " + backend.base_url() +
                                 "/api/v1/durivadu/poll"),
              std::string::npos)
        << stderr_text();
}

TEST_F(AgentProcess, AWorkspaceRootThatIsNotAnAbsolutePathBelowTheTopEndsTheStartUp) {
    for (const char* root : {"workspace", "/", "//"}) {
        SCOPED_TRACE(root);
        // Each pass starts the agent afresh with a usable URL and key, so the workspace root is
        // the one setting that can end it.
        start({"PROJECTS_API_URL=" + backend.base_url(), "AGENT_API_KEY=k", std::string("WORKSPACE_ROOT=") + root});
        // Waits until the process has ended by itself; the `stop` that follows then collects its
        // status, and the exit code 1 is the agent's own.
        serve_until([&] { return !agent.alive(); });
        auto ended = agent.stop(SIGTERM);
        ASSERT_TRUE(ended);
        ASSERT_TRUE(WIFEXITED(ended->status));
        EXPECT_EQ(WEXITSTATUS(ended->status), 1);
        EXPECT_NE(stderr_text().find("WORKSPACE_ROOT must be an absolute path other than /"), std::string::npos)
            << stderr_text();
        // Requests are not cleared between passes, so this covers every root tried so far.
        EXPECT_TRUE(backend.requests().empty()) << "it polled with a workspace it must not use";
    }
}

TEST_F(AgentProcess, StatusChannelSaysOnlineForwardsAgentLogsAndClosesWithAHandshakeOnSigterm) {
    test_support::StubWsServer channel(io.get_executor());
    backend.on("GET", "/api/v1/durivadu/poll",
               [](const RecordedRequest&) { return StubResponse::json(overtime_answer()); });
    backend.set_fallback([](const RecordedRequest&) { return StubResponse::json(ordered_json::object()); });
    // The base ends in one slash and the agent adds its own before the instance id; the target
    // checked below, "/ws/dev-agent-...", has just one.
    start({"PROJECTS_API_URL=" + backend.base_url(), "AGENT_API_KEY=outside-key",
           "WS_URL=" + channel.base_url() + "/ws/"});
    // The warning inside a frame shows the whole way of a record: logged by the poll loop, taken
    // by the log handler, sent over the link.
    serve_until([&] {
        for (const auto& f : channel.frames())
            if (f.text.find("Session s-late overtime, marking failed") != std::string::npos) return true;
        return false;
    });
    int status = terminate();
    ASSERT_TRUE(WIFEXITED(status)) << "agent died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    serve_until([&] { return channel.closed_by_peer() == 1; });

    char host[256] = {};
    gethostname(host, sizeof host - 1);
    // Exactly one upgrade means the link was never lost and reopened during the run.
    ASSERT_EQ(channel.upgrades().size(), 1u);
    EXPECT_EQ(channel.upgrades()[0].target, std::string("/ws/dev-agent-") + host + "?key=outside-key");
    auto first = ordered_json::parse(channel.frames().at(0).text);
    EXPECT_EQ(first["type"], "status");
    // The whole object is compared, so a `task` or `detail` key sent along with "online" would
    // fail the test.
    EXPECT_EQ(first["data"], (ordered_json{{"status", "online"}}));
    for (const auto& f : channel.frames()) {
        EXPECT_EQ(f.text.find("outside-key"), std::string::npos) << f.text;
        // Forwarding the channel's own lines would make each send able to cause another. The same
        // lines must still be in the local log, which is checked below.
        EXPECT_EQ(f.text.find("WS connect"), std::string::npos) << "the channel's own lines stay local: " << f.text;
    }
    std::string log = stderr_text();
    EXPECT_NE(log.find("[shared.ws_client] INFO: WS connected: dev-agent"), std::string::npos) << log;
    EXPECT_NE(log.find("[shared.ws_client] INFO: WS client stopped for dev-agent"), std::string::npos) << log;
    EXPECT_EQ(log.find("outside-key"), std::string::npos) << log;
}

TEST_F(AgentProcess, EmptyKeyInTheEnvironmentCountsAsSet) {
    backend.on("GET", "/api/v1/durivadu/poll",
               [](const RecordedRequest&) { return StubResponse::json(overtime_answer()); });
    backend.set_fallback([](const RecordedRequest&) { return StubResponse::json(ordered_json::object()); });
    std::ofstream(workdir + "/.env") << "AGENT_API_KEY=from-dotenv\n";
    // The variable is present but empty. If the agent took that as unset, "from-dotenv" would show
    // up in the header.
    start({"PROJECTS_API_URL=" + backend.base_url(), "AGENT_API_KEY="});
    serve_until([&] { return !backend.requests_to("GET", "/api/v1/durivadu/poll").empty(); });
    EXPECT_EQ(backend.requests_to("GET", "/api/v1/durivadu/poll").at(0).header("X-Agent-Key"), "");
    EXPECT_EQ(WEXITSTATUS(terminate()), 0);
}

TEST_F(AgentProcess, SessionsRunInsideTransactionsAndErrorsReachSentry) {
    test_support::StubSentry sentry(io.get_executor());
    int polls = 0;
    backend.on("GET", "/api/v1/durivadu/poll", [&](const RecordedRequest&) {
        ordered_json answer = overtime_answer();
        // The first poll hands out a session without `dev_plan_approved`, so it is planned; the
        // second answers 500; later ones carry only the overtime entry.
        if (++polls == 1)
            answer["next_queued"] = {{"session_id", "s-1"}, {"project_id", "p-1"}, {"title", "Shop"}};
        else if (polls == 2)
            return StubResponse::text("down", 500);
        return StubResponse::json(answer);
    });
    backend.set_fallback([](const RecordedRequest&) { return StubResponse::json(ordered_json::object()); });
    // The planning session's model calls go to the stand-in backend too, which refuses them.
    start({"PROJECTS_API_URL=" + backend.base_url(), "ANTHROPIC_BASE_URL=" + backend.base_url(),
           "AGENT_API_KEY=outside-key", "SENTRY_DSN=" + sentry.dsn()});
    // The transaction and the error line come from different steps of the loop, and both must
    // exist before the agent is stopped.
    serve_until([&] {
        return !sentry.items("transaction").empty() && stderr_text().find("Poll loop error: ") != std::string::npos;
    });
    // Stopping comes before the envelopes are read, since the last ones may leave the agent only
    // while it shuts down.
    EXPECT_EQ(WEXITSTATUS(terminate()), 0);
    // Whatever was still queued went out before the process ended.
    ASSERT_TRUE(sentry.problems().empty()) << sentry.problems().front();

    auto transaction = sentry.items("transaction").at(0);
    EXPECT_EQ(transaction["transaction"], "planning:Shop");
    EXPECT_EQ(transaction["contexts"]["trace"]["op"], "agent.planning");
    EXPECT_EQ(transaction["release"], "dev-agent@0.0.0");
    EXPECT_EQ(transaction["tags"]["component"], "dev-agent");
    EXPECT_EQ(transaction["tags"]["project_id"], "p-1");
    EXPECT_EQ(transaction["tags"]["session_id"], "s-1");
    // Other events may be sent as well, so the list is searched and neither its length nor its
    // order is fixed.
    bool poll_error_sent = false;
    for (const auto& event : sentry.items("event"))
        if (event["logentry"]["message"].get<std::string>().starts_with("Poll loop error: ")) poll_error_sent = true;
    EXPECT_TRUE(poll_error_sent);
    // The raw text is searched, so the key would be found in any part of an envelope, headers
    // included.
    for (const auto& envelope : sentry.envelopes())
        EXPECT_EQ(envelope.raw.find("outside-key"), std::string::npos) << "no key in any envelope";
}

}  // namespace
