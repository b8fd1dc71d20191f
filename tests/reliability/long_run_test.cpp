// Thirty days of the agent's unattended life in under a minute: the poll loop, the heartbeat loop and the hourly
// update check run together on one loop against the stand-ins, with the time source sped up, and the status
// channel connected; once a simulated day the poll hands out a coding session that runs to its end. Resident
// memory (RssAnon) and open descriptors are read at days 1, 10, 20 and 30; descriptors must match from day 1, memory
// from day 10 (after the heap has settled) within the stated tolerances.
//
// The stand-ins live in this process too; their request records are cleared before each reading so that only
// the agent's own state is weighed.
#include "agent/poll_loop.hpp"
#include "agent/wiring.hpp"
#include "durivadu/sessions/coding_session.hpp"
#include "durivadu/updater.hpp"
#include "standins/stub_ws_server.hpp"
#include "support/session_harness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using nlohmann::ordered_json;
using test_support::RecordedRequest;
using test_support::StubResponse;

constexpr int DAYS = 30;
// A day of agent time passes in about 1.7 s of real time: a 60 s poll wait takes 1.2 ms.
constexpr double SPEED = 50000.0;
// The heap settles during the first days (the allocator's free lists and caches fill up: about 3 MiB between
// day 1 and day 10 in either run), so flatness is judged from day 10 to day 30, over about 18 000 polls and as
// many heartbeats: a leak of 60 bytes per poll or heartbeat, or of 100 KiB per session, would exceed it.
constexpr long RSS_TOLERANCE_KIB = 2 * 1024;
constexpr long FD_TOLERANCE = 2;
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed blocks in its quarantine (up to 256 MiB) and finds leaks itself at exit, so the
// resident size says nothing about leaks there; the figures are still printed.
constexpr bool RESIDENT_SIZE_MEANS_HELD = false;
#else
constexpr bool RESIDENT_SIZE_MEANS_HELD = true;
#endif

struct Reading {
    long rss_kib = 0;   // VmRSS: also counts pages of the program and libraries as they are first used
    long anon_kib = 0;  // RssAnon: the heap and stacks, where anything held by the agent lives
    long fds = 0;
};

Reading read_process() {
    malloc_trim(0);  // freed memory goes back first, so that what stays is what is held
    Reading r;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            r.rss_kib = std::stol(line.substr(6));
        else if (line.rfind("RssAnon:", 0) == 0)
            r.anon_kib = std::stol(line.substr(8));
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++r.fds;
    return r;
}

struct RunOver {};

void live_a_month(bool sessions) {
    test_support::SessionHarness h;
    // Only what the sessions log at INFO and above is kept by the harness's record of the coder's lines.
    platform::log::get_logger("durivadu.coder").set_level(platform::log::Level::info);
    test_support::StubWsServer channel(h.io.get_executor());
    h.make_remote(h.repo_name());

    const fs::path version_dir = fs::path(h.root) / "version";
    fs::create_directories(version_dir);
    std::ofstream(version_dir / "VERSION") << "1.0.11\n";

    platform::SystemTime start = std::chrono::system_clock::now();
    test_support::FastClock fast(SPEED, start);
    auto day_of = [&](platform::SystemTime t) { return static_cast<int>((t - start) / std::chrono::hours(24)); };

    long polls = 0, heartbeats = 0, update_checks = 0, sessions_handed_out = 0;
    int last_session_day = -1;
    h.backend.http().on("GET", "/api/v1/durivadu/poll", [&](const RecordedRequest&) {
        ++polls;
        ordered_json answer = test_support::empty_poll_answer();
        int day = day_of(platform::now());
        if (sessions && day != last_session_day && day < DAYS) {
            last_session_day = day;
            ++sessions_handed_out;
            auto q = h.queued_session();
            answer["next_queued"] = {{"session_id", q.session_id}, {"project_id", q.project_id},
                                     {"title", q.title},           {"dev_plan", "Write the app."},
                                     {"dev_plan_approved", true},  {"freelancer_project_id", *q.freelancer_project_id}};
        }
        return StubResponse::json(answer);
    });
    h.backend.http().on("POST", "/api/v1/heartbeat", [&](const RecordedRequest&) {
        ++heartbeats;
        return StubResponse::json(ordered_json::object());
    });
    h.github->server().on("GET", "/repos/tindlewharf-systems/baseline/tags", [&](const RecordedRequest&) {
        ++update_checks;
        return StubResponse::json(ordered_json::array({ordered_json{{"name", "v1.0.11"}}}));
    });

    shared::Settings settings = shared::get_settings();
    settings.ws_url = channel.base_url() + "/ws/";
    settings.agent_api_key = "long-run-key";

    durivadu::UpdaterOptions updater_options;
    updater_options.github_api_url = h.github->api_url();
    updater_options.update_base_url = h.backend.base_url();
    updater_options.version_dirs = {version_dir};
    updater_options.end_process = [] { ADD_FAILURE() << "no update was offered"; };
    durivadu::Updater updater(updater_options);

    agent::WorkRunners runners;
    runners.coding = [&](durivadu::TindlewharfAPI& api, durivadu::QueuedSession q) {
        return durivadu::run_coding_session(api, h.context, std::move(q), h.model_endpoint());
    };
    auto status = agent::make_status_channel(h.io.get_executor(), settings, "dev-agent-long-run");
    auto monitoring = agent::make_monitoring(settings);
    agent::PollLoop poll_loop(*h.api, runners, *status, *monitoring);
    status->start();

    std::vector<std::pair<int, Reading>> readings;
    bool finished = false;
    auto clear_records = [&] {
        h.clear_records();
        channel.clear();
    };
    auto observer = [&]() -> boost::asio::awaitable<void> {
        for (int day = 1; day <= DAYS;) {
            co_await platform::sleep_for(std::chrono::minutes(10));
            if (day_of(platform::now()) < day) continue;
            clear_records();
            Reading r = read_process();
            readings.emplace_back(day, r);
            std::cout << "[long run] day " << day << ": VmRSS " << r.rss_kib << " KiB, RssAnon " << r.anon_kib
                      << " KiB, " << r.fds << " descriptors; so far " << polls << " polls, " << heartbeats
                      << " heartbeats, " << update_checks << " update checks, " << sessions_handed_out << " sessions\n";
            day += day == 1 ? 9 : 10;
        }
        finished = true;
        throw RunOver{};
    };
    bool over = false;
    h.run(
        [&]() -> boost::asio::awaitable<void> {
            try {
                co_await (poll_loop.run() && agent::heartbeat_loop(*h.api) &&
                          updater.update_loop(std::string("long-run-token")) && observer());
            } catch (...) {
                // The observer ends the run by throwing, which cancels the other loops (and Asio may report
                // their cancellation alongside).
                if (!finished) throw;
                over = true;
            }
        },
        std::chrono::minutes(5));
    status->stop();
    h.io.restart();
    h.io.run_for(std::chrono::milliseconds(500));

    ASSERT_TRUE(over);
    ASSERT_EQ(readings.size(), 4u);
    // The loops really ran all month: an hourly update check, a session a day, and polls and heartbeats
    // between them (sessions and round trips take real time, which the sped-up clock turns into hours).
    // Hourly, less the real time each check and the sessions take out of the sped-up hours.
    EXPECT_GE(update_checks, DAYS * 20);
    EXPECT_EQ(sessions_handed_out, sessions ? DAYS : 0);
    EXPECT_GE(polls, DAYS * 100);
    EXPECT_GE(heartbeats, DAYS * 100);
    EXPECT_EQ(h.model.pending(), 0u);

    const Reading first = readings.front().second, settled = readings[1].second, last = readings.back().second;
    std::cout << "[long run] day 1 -> day 30: VmRSS " << first.rss_kib << " -> " << last.rss_kib << " KiB, RssAnon "
              << first.anon_kib << " -> " << last.anon_kib << " KiB (" << (last.anon_kib - first.anon_kib)
              << " KiB; from day 10 " << (last.anon_kib - settled.anon_kib) << " KiB), descriptors " << first.fds
              << " -> " << last.fds << "; tolerance from day 10 +" << RSS_TOLERANCE_KIB << " KiB, +/-" << FD_TOLERANCE
              << " descriptors from day 1\n";
    if (RESIDENT_SIZE_MEANS_HELD) {
        EXPECT_LE(last.anon_kib - settled.anon_kib, RSS_TOLERANCE_KIB);
    }
    // Fewer is fine: how many connections are in flight at the moment of reading varies.
    EXPECT_LE(last.fds - first.fds, FD_TOLERANCE);
}

TEST(LongRun, AnIdleMonthLeavesMemoryAndDescriptorsFlat) { live_a_month(false); }

TEST(LongRun, AMonthWithASessionADayLeavesMemoryAndDescriptorsFlat) { live_a_month(true); }

}  // namespace
