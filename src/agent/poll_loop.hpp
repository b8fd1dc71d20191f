// The agent's runtime: the poll loop that dispatches every piece of work, and the heartbeat loop.
//
// The loop reaches the session runners, the report pass, the status channel and monitoring through the
// narrow seams below, so the production binary wires what it has and tests drive the loop with recording
// fakes. One cycle polls the backend and runs at most one session; a cycle that ran a session is followed by
// the next at once, any other by a POLL_INTERVAL sleep on the process time source. Any failure of a cycle
// other than cancellation is logged as "Poll loop error: {error}" with its trace and followed by the sleep.
#pragma once

#include "durivadu/api_client.hpp"
#include "platform/cancellation.hpp"
#include "durivadu/work_records.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace agent {

namespace asio = boost::asio;
using durivadu::TindlewharfAPI;

inline constexpr std::chrono::seconds POLL_INTERVAL{60};
inline constexpr std::chrono::seconds HEARTBEAT_INTERVAL{60};
inline constexpr int REPORT_HOUR = 23;
inline constexpr const char* COMPONENT = "dev-agent";

// The status channel as the loop sees it. Implementations never throw.
class StatusChannel {
public:
    virtual ~StatusChannel() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void send_status(std::string status, std::optional<std::string> task = std::nullopt,
                             std::optional<nlohmann::ordered_json> detail = std::nullopt) = 0;
};

using Tags = std::vector<std::pair<std::string, std::string>>;

// Monitoring as the loop sees it: wraps one unit of work in a transaction. Must run `work` exactly once and
// pass its failure on unchanged.
class Monitoring {
public:
    virtual ~Monitoring() = default;
    virtual asio::awaitable<void> transaction(std::string name, std::string op, Tags tags,
                                              std::function<asio::awaitable<void>()> work) = 0;
};

// The work the loop dispatches. An empty runner means this build has no such work: a session of that kind
// fails its cycle, and the report pass is skipped.
struct WorkRunners {
    std::function<asio::awaitable<void>(TindlewharfAPI&, durivadu::QueuedSession)> planning;
    std::function<asio::awaitable<void>(TindlewharfAPI&, durivadu::QueuedSession)> coding;
    std::function<asio::awaitable<void>(TindlewharfAPI&, durivadu::RefactoringRequest)> refactoring;
    std::function<asio::awaitable<void>(TindlewharfAPI&)> daily_reports;
};

// A status channel that is not there (the agent runs without one until it is configured).
class NoStatusChannel final : public StatusChannel {
public:
    void start() override {}
    void stop() override {}
    void send_status(std::string, std::optional<std::string>, std::optional<nlohmann::ordered_json>) override {}
};

// Monitoring switched off: runs the work and records nothing.
class NoMonitoring final : public Monitoring {
public:
    asio::awaitable<void> transaction(std::string, std::string, Tags,
                                      std::function<asio::awaitable<void>()> work) override {
        co_await work();
    }
};

class PollLoop {
public:
    // All references must outlive the loop.
    PollLoop(TindlewharfAPI& api, WorkRunners& runners, StatusChannel& status, Monitoring& monitoring);

    // Runs cycles forever; ends only by cancellation.
    asio::awaitable<void> run();

    // One cycle: steps 1-7 and, unless a session ran, the POLL_INTERVAL sleep. Never throws except on
    // cancellation.
    asio::awaitable<void> run_cycle();

    const std::optional<std::string>& last_report_date() const { return last_report_date_; }

private:
    // Steps 1-7; returns true when a session ran (no sleep follows).
    asio::awaitable<bool> handle_poll();
    asio::awaitable<void> maybe_run_reports();

    TindlewharfAPI& api_;
    WorkRunners& runners_;
    StatusChannel& status_;
    Monitoring& monitoring_;
    std::optional<std::string> last_report_date_;
};

// Forever: send a heartbeat for `component`, then sleep HEARTBEAT_INTERVAL. The first goes out at once.
asio::awaitable<void> heartbeat_loop(TindlewharfAPI& api);

// "dev-agent-{host name}".
std::string instance_id();

}  // namespace agent
