#include "agent/poll_loop.hpp"

#include "platform/log.hpp"
#include "platform/text.hpp"
#include "support/async_test.hpp"
#include "support/captured_log.hpp"
#include "standins/stub_backend.hpp"
#include "standins/stub_http_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <regex>

namespace {

namespace asio = boost::asio;
using agent::PollLoop;
using durivadu::QueuedSession;
using durivadu::RefactoringRequest;
using nlohmann::ordered_json;
using platform::log::Level;
using test_support::empty_poll_answer;
using test_support::RecordedRequest;
using test_support::StubHttpServer;
using test_support::StubResponse;

// One recorded `send_status` call. The optionals are kept as passed, so a test can tell an omitted
// task from an empty one.
struct StatusCall {
    std::string status;
    std::optional<std::string> task;
    std::optional<ordered_json> detail;
};

class RecordingStatus final : public agent::StatusChannel {
public:
    void start() override {}
    void stop() override {}
    void send_status(std::string status, std::optional<std::string> task, std::optional<ordered_json> detail) override {
        calls.push_back({std::move(status), std::move(task), std::move(detail)});
    }
    std::vector<StatusCall> calls;
};

struct Transaction {
    std::string name, op;
    agent::Tags tags;
    bool failed = false;
};

// Stands in for the monitoring around a session: it notes the name, operation and tags, runs the
// work, and marks the entry when the work throws.
class RecordingMonitoring final : public agent::Monitoring {
public:
    asio::awaitable<void> transaction(std::string name, std::string op, agent::Tags tags,
                                      std::function<asio::awaitable<void>()> work) override {
        transactions.push_back({std::move(name), std::move(op), std::move(tags)});
        // An index and not a reference, because the vector may grow and move its entries while
        // `work` is suspended.
        std::size_t index = transactions.size() - 1;
        try {
            co_await work();
        } catch (...) {
            transactions[index].failed = true;
            // Rethrown so that the loop sees the failure; swallowing it here would make a failed
            // session look finished.
            throw;
        }
    }
    std::vector<Transaction> transactions;
};

ordered_json queued(bool approved, std::string title = "Shop") {
    ordered_json q;
    q["session_id"] = "s-1";
    q["project_id"] = "p-1";
    q["title"] = std::move(title);
    // An unapproved session has no such key at all, rather than `false`, so these tests also cover
    // its absence.
    if (approved) q["dev_plan_approved"] = true;
    return q;
}

class PollLoopTest : public ::testing::Test {
protected:
    PollLoopTest()
        : backend(io.get_executor()),
          api(io.get_executor(), backend.base_url() + "/", "key", "dev-agent-test"),
          loop(api, runners, status, monitoring) {
        // The handler reads `next_answer` at each request, so a test can change the answer between
        // two cycles without a new route.
        backend.on("GET", "/api/v1/durivadu/poll", [this](const RecordedRequest&) { return next_answer; });
        backend.set_fallback([](const RecordedRequest&) { return StubResponse::json(ordered_json::object()); });
        // The runners are filled after `loop` was built from `runners`, so the loop has to refer
        // to the fixture's object; a copy would hold empty functions.
        runners.planning = [this](durivadu::TindlewharfAPI&, QueuedSession nq) -> asio::awaitable<void> {
            ran.push_back("planning:" + nq.session_id);
            if (session_fails) throw std::runtime_error("model unavailable");
            co_return;
        };
        runners.coding = [this](durivadu::TindlewharfAPI&, QueuedSession nq) -> asio::awaitable<void> {
            ran.push_back("coding:" + nq.session_id);
            co_return;
        };
        runners.refactoring = [this](durivadu::TindlewharfAPI&, RefactoringRequest rf) -> asio::awaitable<void> {
            ran.push_back("refactoring:" + rf.instruction_id);
            co_return;
        };
        runners.daily_reports = [this](durivadu::TindlewharfAPI&) -> asio::awaitable<void> {
            ran.push_back("reports");
            if (reports_fail) throw std::runtime_error("backend down");
            co_return;
        };
    }

    void answer(const ordered_json& body) { next_answer = StubResponse::json(body); }

    void cycle() {
        // Requests and sleeps are cleared so that checks see this cycle alone. `ran`,
        // `status.calls`, the transactions and the logs keep growing over cycles unless a test
        // clears them.
        backend.clear_requests();
        clock->clear();
        test_support::run_async(io, [this] { return loop.run_cycle(); });
    }

    // Requests other than the poll itself, as "METHOD path body".
    std::vector<std::string> other_traffic() const {
        std::vector<std::string> out;
        for (const auto& r : backend.requests())
            if (r.path != "/api/v1/durivadu/poll") out.push_back(r.method + " " + r.path + " " + r.body);
        return out;
    }

    // Compares the whole list, so it holds only for exactly one sleep of 60 s; a second wait or
    // none at all gives false.
    bool slept_poll_interval() { return clock->sleeps() == std::vector<platform::Duration>{std::chrono::seconds(60)}; }

    // Declared first, so the step clock is in place before the other members are built. Noon keeps
    // the daily reports, which belong to hour 23, out of the other tests.
    test_support::InstalledStepClock clock{test_support::utc_time(2025, 5, 1, 12, 0)};
    asio::io_context io;
    StubHttpServer backend;
    durivadu::TindlewharfAPI api;
    agent::WorkRunners runners;
    RecordingStatus status;
    RecordingMonitoring monitoring;
    PollLoop loop;
    StubResponse next_answer = StubResponse::json(empty_poll_answer());
    std::vector<std::string> ran;
    bool session_fails = false;
    bool reports_fail = false;
    // Takes info and above from this one logger, so "no records" in a test says nothing about
    // debug lines.
    test_support::CapturedLog logs{"durivadu", Level::info};
};

TEST_F(PollLoopTest, UnapprovedSessionIsPlannedAloneAndTheNextPollFollowsAtOnce) {
    std::string title(120, 't');
    // Three bytes are replaced by five, which gives 122 bytes but still 120 characters. A cut to
    // 80 characters therefore keeps 82 bytes, and one to 50 keeps 52.
    title.replace(0, 3, "\xC3\xA9t\xC3\xA9");  // multi-byte characters count as one each
    ordered_json a = empty_poll_answer();
    a["next_queued"] = queued(false, title);
    // This and the next list are bait: each would cause a request if the cycle went on after the
    // planning session.
    a["sessions_to_resume"] = ordered_json::array({"s-9"});
    a["needs_session"] = ordered_json::array({ordered_json{{"project_id", "p-9"}, {"title", "Other"}}});
    answer(a);
    cycle();

    EXPECT_EQ(ran, std::vector<std::string>{"planning:s-1"});
    EXPECT_TRUE(other_traffic().empty()) << "nothing else in the answer may be handled";
    // No sleep after a session that ran to its end: the cycle returns at once and the next poll
    // can follow.
    EXPECT_TRUE(clock->sleeps().empty());
    // The log line carries the full title; the status detail is cut to 80 characters and the
    // transaction name to 50.
    EXPECT_TRUE(logs.contains("Generating dev plan for: " + title));
    ASSERT_EQ(status.calls.size(), 2u);
    EXPECT_EQ(status.calls[0].status, "busy");
    EXPECT_EQ(status.calls[0].task, "planning");
    EXPECT_EQ(status.calls[0].detail->dump(), ordered_json({{"title", platform::cut(title, 80)}}).dump());
    EXPECT_EQ(status.calls[1].status, "idle");
    EXPECT_FALSE(status.calls[1].task.has_value());
    ASSERT_EQ(monitoring.transactions.size(), 1u);
    EXPECT_EQ(monitoring.transactions[0].name, "planning:" + platform::cut(title, 50));
    EXPECT_EQ(monitoring.transactions[0].op, "agent.planning");
    EXPECT_EQ(monitoring.transactions[0].tags, (agent::Tags{{"project_id", "p-1"}, {"session_id", "s-1"}}));
}

TEST_F(PollLoopTest, ApprovedSessionRunsTheCodingSession) {
    ordered_json a = empty_poll_answer();
    // The approval flag is the one difference from a planned session, and it alone selects the
    // coding runner.
    a["next_queued"] = queued(true);
    answer(a);
    cycle();
    EXPECT_EQ(ran, std::vector<std::string>{"coding:s-1"});
    EXPECT_TRUE(logs.contains("Starting coding session for: Shop"));
    EXPECT_EQ(status.calls.at(0).task, "coding_session");
    EXPECT_EQ(monitoring.transactions.at(0).name, "coding_session:Shop");
    EXPECT_EQ(monitoring.transactions.at(0).op, "agent.coding_session");
    EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(PollLoopTest, ListsAreHandledInOrderThenTheLoopSleeps) {
    ordered_json a = empty_poll_answer();
    // An empty object must count as "nothing queued", just as the missing work in the plain empty
    // answer does.
    a["next_queued"] = ordered_json::object();
    a["sessions_to_resume"] = ordered_json::array({"s-a", "s-b"});
    a["overtime_sessions"] = ordered_json::array({ordered_json{{"session_id", "s-c"}}});
    a["needs_session"] = ordered_json::array({ordered_json{{"project_id", "p-x"}, {"title", "New one"}}});
    answer(a);
    cycle();

    auto traffic = other_traffic();
    // One request for each entry: two resumed, one overtime, one newly queued, in that order
    // whatever the order of keys in the answer.
    ASSERT_EQ(traffic.size(), 4u);
    EXPECT_EQ(traffic[0], R"(PATCH /api/v1/durivadu/sessions/s-a {"status":"queued"})");
    EXPECT_EQ(traffic[1], R"(PATCH /api/v1/durivadu/sessions/s-b {"status":"queued"})");
    // The time is the step clock's noon without a UTC offset; a fraction is accepted only with six
    // digits.
    EXPECT_TRUE(std::regex_match(
        traffic[2],
        std::regex(
            R"(PATCH /api/v1/durivadu/sessions/s-c \{"status":"failed","ended_at":"2025-05-01T12:00:00(\.\d{6})?"\})")))
        << traffic[2];
    EXPECT_EQ(traffic[3], R"(POST /api/v1/durivadu/sessions {"project_id":"p-x"})");
    EXPECT_EQ(logs.messages(Level::info),
              (std::vector<std::string>{"Resuming paused session s-a \xE2\x80\x94 decision answered",
                                        "Resuming paused session s-b \xE2\x80\x94 decision answered",
                                        "Auto-queuing dev session for: New one"}));
    EXPECT_EQ(logs.messages(Level::warning), std::vector<std::string>{"Session s-c overtime, marking failed"});
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(status.calls.empty());
    // Entries in the lists do not count as work that skips the wait; only a session or a
    // refactoring does.
    EXPECT_TRUE(slept_poll_interval());
    EXPECT_EQ(backend.requests().at(0).query_value("instance_id"), "dev-agent-test");
}

TEST_F(PollLoopTest, RefactoringRunsBeforeNewSessionsAreQueued) {
    ordered_json a = empty_poll_answer();
    // With 100 characters the instruction is longer than the 80 that the log line may show.
    std::string instruction(100, 'i');
    a["refactoring"] = ordered_json{
        {"instruction_id", "ins-1"}, {"instruction", instruction}, {"project_id", "p-2"}, {"title", "Legacy"}};
    a["needs_session"] = ordered_json::array({ordered_json{{"project_id", "p-x"}, {"title", "New"}}});
    answer(a);
    cycle();
    EXPECT_EQ(ran, std::vector<std::string>{"refactoring:ins-1"});
    // The waiting `needs_session` entry is left alone, because the refactoring ends the cycle
    // before new sessions are queued.
    EXPECT_TRUE(other_traffic().empty());
    EXPECT_TRUE(logs.contains("Refactoring: Legacy \xE2\x80\x94 " + instruction.substr(0, 80)));
    EXPECT_EQ(status.calls.at(0).task, "refactoring");
    EXPECT_EQ(monitoring.transactions.at(0).name, "refactoring:Legacy");
    EXPECT_EQ(monitoring.transactions.at(0).op, "agent.refactoring");
    EXPECT_EQ(monitoring.transactions.at(0).tags, (agent::Tags{{"project_id", "p-2"}}));
    EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(PollLoopTest, EveryMalformedAnswerFailsOnlyItsCycle) {
    // Starts from a valid answer and spoils one place in it, so a failing case points to that
    // field alone.
    auto with = [](std::function<void(ordered_json&)> change) {
        ordered_json a = empty_poll_answer();
        change(a);
        return StubResponse::json(a);
    };
    struct Case {
        const char* name;
        StubResponse response;
    };
    std::vector<Case> cases = {
        {"server error", StubResponse::text("oops", 500)},
        {"redirect",
         [] {
             // The redirect must be treated as a failure; following it would record a second
             // request and break the count checked below.
             auto r = StubResponse::text("", 302);
             r.headers.emplace_back("Location", "/x");
             return r;
         }()},
        {"not json", StubResponse::text("<html>", 200, "text/html")},
        {"invalid utf-8", StubResponse::text("{\"next_queued\": \"\xFF\xFE\"}", 200, "application/json")},
        {"json array", StubResponse::json(ordered_json::array())},
        {"no next_queued", with([](ordered_json& a) { a.erase("next_queued"); })},
        {"no sessions_to_resume", with([](ordered_json& a) { a.erase("sessions_to_resume"); })},
        {"sessions_to_resume null", with([](ordered_json& a) { a["sessions_to_resume"] = nullptr; })},
        {"resume id a number", with([](ordered_json& a) { a["sessions_to_resume"] = ordered_json::array({7}); })},
        {"overtime without id",
         with([](ordered_json& a) { a["overtime_sessions"] = ordered_json::array({ordered_json::object()}); })},
        {"overtime entry a string", with([](ordered_json& a) { a["overtime_sessions"] = ordered_json::array({"s"}); })},
        {"no needs_session", with([](ordered_json& a) { a.erase("needs_session"); })},
        {"needs_session without title", with([](ordered_json& a) {
             a["needs_session"] = ordered_json::array({ordered_json{{"project_id", "p"}}});
         })},
        {"queued without title", with([](ordered_json& a) {
             a["next_queued"] = ordered_json{{"session_id", "s"}, {"project_id", "p"}};
         })},
        {"queued title null", with([](ordered_json& a) {
             // Built as a complete session first, so that only the title's type is wrong.
             a["next_queued"] = queued(false);
             a["next_queued"]["title"] = nullptr;
         })},
        {"queued title a number", with([](ordered_json& a) {
             a["next_queued"] = queued(false);
             a["next_queued"]["title"] = 5;
         })},
        {"queued is a string", with([](ordered_json& a) { a["next_queued"] = "s-1"; })},
        {"approval a string", with([](ordered_json& a) {
             a["next_queued"] = queued(false);
             a["next_queued"]["dev_plan_approved"] = "yes";
         })},
        {"refactoring without instruction", with([](ordered_json& a) {
             a["refactoring"] = ordered_json{{"instruction_id", "i"}, {"project_id", "p"}, {"title", "t"}};
         })},
        {"huge nesting", StubResponse::text(std::string(100000, '['), 200, "application/json")},
    };
    // All cases share one fixture, which also shows that the loop goes on working after each bad
    // answer, the 100000 nested brackets included.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_answer = c.response;
        // `cycle` does not clear the logs, and the count of one error below is meant per case.
        logs.clear();
        cycle();
        auto errors = logs.messages(Level::error);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].starts_with("Poll loop error: ")) << errors[0];
        EXPECT_FALSE(logs.records().back().exception.empty()) << "the trace goes with the error line";
        EXPECT_EQ(logs.records().size(), 1u) << "nothing but the error line";
        // A malformed entry must be refused before it leads to any PATCH or POST.
        EXPECT_TRUE(other_traffic().empty());
        EXPECT_EQ(backend.requests().size(), 1u) << "the poll is never repeated within a cycle";
        EXPECT_TRUE(slept_poll_interval());
    }
    // `ran` is never cleared here, so this single check speaks for every case.
    EXPECT_TRUE(ran.empty());
}

TEST_F(PollLoopTest, UnreachableBackendLogsOneErrorPerCycle) {
    unsigned short port;
    {
        // Opened only to learn a port number; once the block ends nothing listens there and
        // connections are refused.
        StubHttpServer gone(io.get_executor());
        port = gone.port();
    }
    durivadu::TindlewharfAPI dead(io.get_executor(), "http://127.0.0.1:" + std::to_string(port), "key", "i");
    // A second loop on the fixture's runners, status and monitoring; only the API it polls through
    // is different.
    PollLoop dead_loop(dead, runners, status, monitoring);
    // Calls `run_cycle` directly, so nothing is cleared in between and the three errors and three
    // sleeps add up.
    for (int i = 0; i < 3; ++i) test_support::run_async(io, [&] { return dead_loop.run_cycle(); });
    auto errors = logs.messages(Level::error);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_NE(errors[0].find("127.0.0.1:" + std::to_string(port)), std::string::npos) << errors[0];
    EXPECT_EQ(clock->sleeps().size(), 3u);
}

TEST_F(PollLoopTest, FailedUpdateEndsTheCycleAtThatEntry) {
    // Only this session's update fails; the fallback still accepts the one for s-a.
    backend.on("PATCH", "/api/v1/durivadu/sessions/s-b",
               [](const RecordedRequest&) { return StubResponse::json({}, 500); });
    ordered_json a = empty_poll_answer();
    a["sessions_to_resume"] = ordered_json::array({"s-a", "s-b", "s-c"});
    a["needs_session"] = ordered_json::array({ordered_json{{"project_id", "p-x"}, {"title", "New"}}});
    answer(a);
    cycle();
    auto traffic = other_traffic();
    // The successful s-a and the failed s-b. Neither s-c nor the `needs_session` entry is reached,
    // as the error leaves the whole cycle.
    ASSERT_EQ(traffic.size(), 2u);
    EXPECT_NE(traffic[1].find("/sessions/s-b"), std::string::npos);
    auto errors = logs.messages(Level::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("500"), std::string::npos);
    EXPECT_TRUE(slept_poll_interval());
}

TEST_F(PollLoopTest, FailedSessionSkipsIdleAndMarksTheTransaction) {
    session_fails = true;
    ordered_json a = empty_poll_answer();
    a["next_queued"] = queued(false);
    answer(a);
    cycle();
    // Only "busy" was sent: the exception passes the point where "idle" would follow.
    ASSERT_EQ(status.calls.size(), 1u);
    EXPECT_EQ(status.calls[0].status, "busy");
    EXPECT_TRUE(monitoring.transactions.at(0).failed);
    // The runner's error travels through the transaction up to the cycle, which logs it once under
    // the common prefix.
    EXPECT_EQ(logs.messages(Level::error), std::vector<std::string>{"Poll loop error: model unavailable"});
    EXPECT_TRUE(slept_poll_interval());
}

TEST_F(PollLoopTest, DailyReportsRunOncePerUtcDayDuringHour23) {
    // Assigns a new time to the installed clock, which stays installed; this also starts it with
    // no recorded sleeps.
    clock.clock() = test_support::StepClock(test_support::utc_time(2025, 5, 1, 23, 0));
    cycle();
    EXPECT_EQ(ran, std::vector<std::string>{"reports"});
    EXPECT_TRUE(logs.contains("Generating daily reports..."));
    EXPECT_EQ(loop.last_report_date(), "2025-05-01");
    // The clock has moved on by the 60 s sleep and is still in hour 23, so only the remembered
    // date holds the second pass back.
    cycle();
    EXPECT_EQ(ran.size(), 1u) << "one pass per day";

    // A new day, so the date no longer blocks; here the hour alone does.
    clock.clock() = test_support::StepClock(test_support::utc_time(2025, 5, 2, 0, 5));
    cycle();
    EXPECT_EQ(ran.size(), 1u) << "no pass outside hour 23";

    clock.clock() = test_support::StepClock(test_support::utc_time(2025, 5, 2, 23, 10));
    reports_fail = true;
    logs.clear();
    cycle();
    cycle();
    // One pass from the first day and two failed ones from the second. The failures leave the date
    // unset for that day, which is why the next cycle tries again.
    EXPECT_EQ(ran.size(), 3u) << "a failed pass is tried again in the same hour";
    auto errors = logs.messages(Level::error);
    // Two cycles, two errors: a failed report pass is logged by itself and does not also become a
    // poll loop error.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "Report generation failed: backend down");
    EXPECT_TRUE(logs.records().back().exception.empty()) << "no trace for a failed report pass";
    EXPECT_EQ(loop.last_report_date(), "2025-05-01");
    reports_fail = false;
    cycle();
    EXPECT_EQ(loop.last_report_date(), "2025-05-02");
}

TEST_F(PollLoopTest, HeartbeatGoesOutAtOnceThenEveryMinute) {
    // Counts steps of the event loop, not sleeps; it only bounds the wait at 100000 steps so that
    // a silent loop fails the test instead of hanging it.
    int sleeps_seen = 0;
    std::vector<platform::SystemTime> beat_times;
    backend.on("POST", "/api/v1/heartbeat", [&](const RecordedRequest&) {
        beat_times.push_back(platform::now());
        // Every beat is answered with 500, so the later beats show that a failure does not end the
        // loop.
        return StubResponse::text("ignored", 500);
    });
    bool finished = false;
    asio::cancellation_signal stop;
    // The heartbeat loop does not end by itself, so it is spawned with a cancellation slot and
    // stepped with `run_one` instead of being run to its end.
    asio::co_spawn(io, agent::heartbeat_loop(api),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { finished = true; }));
    auto start = platform::now();
    while (beat_times.size() < 3) {
        io.run_one();
        ++sleeps_seen;
        ASSERT_LT(sleeps_seen, 100000);
    }
    // After the cancel the context is stepped until the completion handler has run, because the
    // handlers refer to locals of this test.
    stop.emit(asio::cancellation_type::terminal);
    while (!finished) io.run_one();
    EXPECT_EQ(beat_times[0], start);
    // Time moves with the clock's sleeps, not with real time, so the gaps can be compared exactly.
    EXPECT_EQ(beat_times[1] - beat_times[0], std::chrono::seconds(60));
    EXPECT_EQ(beat_times[2] - beat_times[1], std::chrono::seconds(60));
    auto body = backend.requests_to("POST", "/api/v1/heartbeat").at(0).json();
    EXPECT_EQ(body["component"], "dev-agent");
    EXPECT_TRUE(logs.records().empty()) << "a failing heartbeat is silent";
}

}  // namespace
