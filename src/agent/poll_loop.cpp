/*
 * Turns each poll answer into work in a fixed order: a queued session, then sessions to resume,
 * overtime sessions, a refactoring, projects that need a session, and last the daily reports. A
 * queued session or a refactoring ends the cycle early, so run_cycle polls again without sleeping
 * and whatever stood further down the answer waits for a later one. Failures travel up to
 * run_cycle, which logs them and sleeps; cancellation passes through it and ends the loop.
 */
#include "agent/poll_loop.hpp"

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

namespace agent {

using durivadu::QueuedSession;
using durivadu::RecordError;
using durivadu::RefactoringRequest;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t STATUS_TITLE_LIMIT = 80;
constexpr std::size_t TRANSACTION_TITLE_LIMIT = 50;
constexpr std::size_t INSTRUCTION_ECHO_LIMIT = 80;

platform::log::Logger& logger() { return platform::log::get_logger("durivadu"); }

ordered_json title_detail(const std::string& title) {
    ordered_json detail;
    detail["title"] = platform::cut(title, STATUS_TITLE_LIMIT);
    return detail;
}

// The returned callable owns the record but only refers to the runner and the API client, so both
// must outlive the work. The lambda is not mutable, so each call copies the record into the
// runner. An empty runner throws here, before any transaction is opened.
template <typename Record>
std::function<asio::awaitable<void>()> bind_work(
    const std::function<asio::awaitable<void>(TindlewharfAPI&, Record)>& runner, TindlewharfAPI& api, Record record,
    const char* kind) {
    if (!runner) throw std::runtime_error(std::string(kind) + " sessions are not available in this build");
    return [&runner, &api, record = std::move(record)]() { return runner(api, record); };
}

}  // namespace

std::string instance_id() { return "dev-agent-" + platform::process::host_name(); }

PollLoop::PollLoop(TindlewharfAPI& api, WorkRunners& runners, StatusChannel& status, Monitoring& monitoring)
    : api_(api), runners_(runners), status_(status), monitoring_(monitoring) {}

asio::awaitable<void> PollLoop::run() {
    for (;;) co_await run_cycle();
}

asio::awaitable<void> PollLoop::run_cycle() {
    bool session_ran = false;
    try {
        session_ran = co_await handle_poll();
    } catch (...) {
        auto error = std::current_exception();
        if (platform::is_cancellation(error)) throw;
        logger().exception("Poll loop error: " + platform::log::error_message(error), error);
    }
    // Stands after the handler because C++ forbids co_await inside a catch block. A failed poll
    // leaves session_ran false, so a failing backend is asked once per interval and not in a tight
    // loop.
    if (!session_ran) co_await platform::sleep_for(POLL_INTERVAL);
}

asio::awaitable<bool> PollLoop::handle_poll() {
    json answer = co_await api_.poll();
    if (!answer.is_object()) throw RecordError("poll answer is not a JSON object");
    if (!answer.contains("next_queued")) throw RecordError("poll answer has no 'next_queued'");

    if (durivadu::names_work(answer, "next_queued")) {
        QueuedSession nq = QueuedSession::from_json(answer["next_queued"]);
        // The tags and the short title are copied out first, because bind_work below takes the
        // record by move and leaves nq without usable text.
        Tags tags{{"project_id", nq.project_id}, {"session_id", nq.session_id}};
        std::string short_title = platform::cut(nq.title, TRANSACTION_TITLE_LIMIT);
        if (!nq.dev_plan_approved) {
            logger().info("Generating dev plan for: " + nq.title);
            status_.send_status("busy", "planning", title_detail(nq.title));
            auto work = bind_work(runners_.planning, api_, std::move(nq), "planning");
            co_await monitoring_.transaction("planning:" + short_title, "agent.planning", std::move(tags), work);
        } else {
            logger().info("Starting coding session for: " + nq.title);
            status_.send_status("busy", "coding_session", title_detail(nq.title));
            auto work = bind_work(runners_.coding, api_, std::move(nq), "coding");
            co_await monitoring_.transaction("coding_session:" + short_title, "agent.coding_session", std::move(tags),
                                             work);
        }
        status_.send_status("idle");
        co_return true;
    }

    // Entries are handled one after another. One that cannot be read or updated throws out of
    // handle_poll, so those behind it, and every later step, wait for another cycle.
    for (const json& id : durivadu::poll_list(answer, "sessions_to_resume")) {
        std::string session_id = durivadu::resume_session_id(id);
        logger().info("Resuming paused session " + session_id + " \xE2\x80\x94 decision answered");
        ordered_json fields{{"status", "queued"}};
        co_await api_.update_session(session_id, std::move(fields));
    }

    for (const json& entry : durivadu::poll_list(answer, "overtime_sessions")) {
        std::string session_id = durivadu::poll_entry_text(entry, "overtime_sessions", "session_id");
        logger().warning("Session " + session_id + " overtime, marking failed");
        ordered_json fields;
        fields["status"] = "failed";
        fields["ended_at"] = platform::timestamp_naive_utc(platform::now());
        co_await api_.update_session(session_id, std::move(fields));
    }

    if (durivadu::names_work(answer, "refactoring")) {
        RefactoringRequest rf = RefactoringRequest::from_json(answer["refactoring"]);
        logger().info("Refactoring: " + rf.title + " \xE2\x80\x94 " +
                      platform::cut(rf.instruction, INSTRUCTION_ECHO_LIMIT));
        status_.send_status("busy", "refactoring", title_detail(rf.title));
        std::string name = "refactoring:" + platform::cut(rf.title, TRANSACTION_TITLE_LIMIT);
        Tags tags{{"project_id", rf.project_id}};
        auto work = bind_work(runners_.refactoring, api_, std::move(rf), "refactoring");
        co_await monitoring_.transaction(std::move(name), "agent.refactoring", std::move(tags), work);
        status_.send_status("idle");
        co_return true;
    }

    for (const json& entry : durivadu::poll_list(answer, "needs_session")) {
        std::string project_id = durivadu::poll_entry_text(entry, "needs_session", "project_id");
        std::string title = durivadu::poll_entry_text(entry, "needs_session", "title");
        logger().info("Auto-queuing dev session for: " + title);
        co_await api_.create_session(project_id);
    }

    // Reached only when this cycle ran no session, so reports wait behind queued work.
    co_await maybe_run_reports();
    co_return false;
}

// Runs the reports at most once per UTC date, within REPORT_HOUR: a cycle at 23:00:40 runs them,
// one at 23:01:45 finds the date recorded and returns. The date is taken before the run, so a run
// that crosses midnight still counts for the day it began.
asio::awaitable<void> PollLoop::maybe_run_reports() {
    if (!runners_.daily_reports) co_return;
    platform::SystemTime started = platform::now();
    std::string today = platform::utc_date(started);
    if (platform::utc_hour(started) != REPORT_HOUR || last_report_date_ == today) co_return;
    logger().info("Generating daily reports...");
    std::exception_ptr failure;
    try {
        co_await runners_.daily_reports(api_);
    } catch (...) {
        failure = std::current_exception();
        if (platform::is_cancellation(failure)) throw;
    }
    if (failure) {
        // The failure stops here and last_report_date_ keeps its old value, so the next cycle
        // without a session tries again while the hour lasts.
        logger().error("Report generation failed: " + platform::log::error_message(failure));
        co_return;
    }
    last_report_date_ = today;
}

asio::awaitable<void> heartbeat_loop(TindlewharfAPI& api) {
    for (;;) {
        co_await api.heartbeat(COMPONENT);
        // The interval starts once the heartbeat call has finished, so two heartbeats lie 60
        // seconds plus the request's own time apart.
        co_await platform::sleep_for(HEARTBEAT_INTERVAL);
    }
}

}  // namespace agent
