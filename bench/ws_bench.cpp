// Status channel under load, as a plain program (figures printed, no Google Benchmark loop):
//  1. 100 server restarts in a row: reconnects, "online" first after each, resident memory growth against
//     the first restart.
//  2. 10 000 log records per second through the forwarding handler while connected: lateness of a 10 ms
//     loop timer (standing in for the poll loop's waits) against the same loop on an idle agent.
//  3. The same flood against a peer that stopped reading: the writer's queue and resident memory stay
//     bounded.
#include "platform/log.hpp"
#include "shared/ws_client.hpp"
#include "shared/ws_log_handler.hpp"
#include "standins/stub_ws_server.hpp"
#include "support/async_test.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::StubWsServer;

// The first two fields of statm are total and resident size in pages. With 4096-byte pages, 5000
// resident pages give 5000 * 4 = 20000 KB. Unlike a peak figure this one can fall, so differences
// between readings may be negative.
long rss_kb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Drives the loop only until `body` finishes, then rethrows what it threw. Other coroutines on
// `io`, such as the client's and the server's, stay suspended in between and move on only during
// the next call. `body` is taken by value so that the lambda and its captures outlive the
// coroutine that uses them.
void run(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        done = true;
        failure = e;
    });
    while (!done) io.run_one();
    if (failure) std::rethrow_exception(failure);
}

std::unique_ptr<shared::AgentWSClient> make_client(asio::io_context& io, const StubWsServer& server) {
    shared::Settings settings;
    return std::make_unique<shared::AgentWSClient>(io.get_executor(), "dev-agent", "dev-agent-bench", server.base_url(),
                                                   "bench-key", settings);
}

// Compares the whole "data" object, so a status frame with an extra key does not count as
// "online".
bool online(const std::string& frame) {
    auto j = nlohmann::json::parse(frame);
    return j["type"] == "status" && j["data"] == nlohmann::json{{"status", "online"}};
}

void restarts() {
    // The time source is process-wide, so the previous one is kept and put back at the end, before
    // the flood is measured.
    auto clock = std::make_shared<test_support::StepClock>();
    auto previous = platform::set_time_source(clock);
    asio::io_context io;
    StubWsServer server(io.get_executor());
    auto client = make_client(io, server);
    constexpr std::size_t ROUNDS = 100;
    std::size_t online_first = 0;
    long rss_first = 0;
    long rss_half = 0;
    run(io, [&]() -> asio::awaitable<void> {
        client->start();
        for (std::size_t round = 1; round <= ROUNDS; ++round) {
            // Connections count from 0, so round 1 waits on connection 0. Waiting for a frame
            // first makes each stop hit a client that has connected and spoken, not one still
            // reconnecting.
            co_await StubWsServer::wait_until([&] { return server.frames_on(round - 1).size() >= 1; });
            if (round == 1) rss_first = rss_kb();
            if (round == ROUNDS / 2) rss_half = rss_kb();
            server.stop();
            server.start();
        }
        // The last restart leads to connection 100, which no round of the loop waits for. Without
        // this wait the client could be stopped before that connection had sent anything.
        co_await StubWsServer::wait_until([&] { return server.frames_on(ROUNDS).size() >= 1; });
        co_await client->stop();
    });
    long rss_last = rss_kb();
    // Starts at 1 because connection 0 is the initial connect and not a reconnect, leaving exactly
    // 100 to check.
    for (std::size_t connection = 1; connection <= ROUNDS; ++connection) {
        auto frames = server.frames_on(connection);
        if (!frames.empty() && online(frames[0])) ++online_first;
    }
    std::printf(
        "restarts: %zu server restarts, %zu reconnects, \"online\" first on %zu of them; "
        "RSS growth %ld KB over the first restart (%ld KB -> %ld KB), %ld KB over the 50th\n",
        ROUNDS, server.upgrades().size() - 1, online_first, rss_last - rss_first, rss_first, rss_last,
        rss_last - rss_half);
    platform::set_time_source(previous);
}

// Logs `per_ms` records every millisecond until `*stop` is set.
asio::awaitable<void> flood_records(platform::log::Logger* logger, int per_ms, std::shared_ptr<bool> stop) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    auto next = Clock::now();
    std::size_t n = 0;
    while (!*stop) {
        for (int i = 0; i < per_ms; ++i)
            logger->info("Tool result: " + std::to_string(++n) + " lines of output were produced");
        // The deadline advances from the previous deadline, not from the current time. After a 5
        // ms stall the overdue ticks fire at once and catch up, so 10 records per tick still
        // average 10 000 per second.
        next += 1ms;
        tick.expires_at(next);
        co_await tick.async_wait(asio::use_awaitable);
    }
}

struct Lateness {
    double mean_ms = 0;
    double max_ms = 0;
};

// Runs a 10 ms timer loop for `span` while `records_per_ms` records are logged every millisecond.
Lateness measure(asio::io_context& io, std::chrono::milliseconds span, int records_per_ms,
                 shared::AgentWSClient* client) {
    Lateness result;
    auto& logger = platform::log::get_logger("durivadu.coder");
    run(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Shared because the detached flood may look at the flag only after this body has
        // returned, when the loop is run again.
        auto stop = std::make_shared<bool>(false);
        if (records_per_ms > 0) asio::co_spawn(ex, flood_records(&logger, records_per_ms, stop), asio::detached);
        asio::steady_timer timer(ex);
        std::size_t samples = 0;
        double total = 0;
        const auto end = Clock::now() + span;
        while (Clock::now() < end) {
            // Each deadline is set from the current time, so one late wake-up does not add to the
            // next sample: due at 10.0 ms and woken at 10.4 ms counts as 0.4 ms late, and the next
            // deadline is 20.4 ms. Logging and this timer share one thread, so time spent on
            // records shows up here as lateness.
            auto due = Clock::now() + 10ms;
            timer.expires_at(due);
            co_await timer.async_wait(asio::use_awaitable);
            double late = std::chrono::duration<double, std::milli>(Clock::now() - due).count();
            total += late;
            result.max_ms = std::max(result.max_ms, late);
            ++samples;
        }
        *stop = true;
        result.mean_ms = total / static_cast<double>(samples);
        (void)client;
    });
    return result;
}

void flood() {
    platform::log::get_logger("durivadu").set_level(platform::log::Level::info);
    asio::io_context io;
    StubWsServer server(io.get_executor());
    auto client = make_client(io, server);
    auto handler = std::make_shared<shared::WebSocketLogHandler>(*client);
    // The handler sits on "durivadu" while the flood logs to "durivadu.coder", so the records
    // reach it through the parent logger.
    platform::log::get_logger("durivadu").add_handler(handler);
    run(io, [&]() -> asio::awaitable<void> {
        client->start();
        co_await StubWsServer::wait_until([&] { return client->connected(); });
    });
    const Lateness idle = measure(io, 2s, 0, client.get());
    // Frames received before the flood, such as the status frame, are subtracted from the count
    // through this baseline.
    const std::size_t before = server.frames().size();
    const Lateness busy = measure(io, 2s, 10, client.get());
    run(io, [&]() -> asio::awaitable<void> {
        // Two seconds at 10 records per millisecond make about 20 000 records. Waiting for 19 000
        // more frames leaves room for a slightly short flood and lets frames still under way
        // arrive before they are counted.
        co_await StubWsServer::wait_until([&] { return server.frames().size() >= before + 19000; }, 5s);
    });
    std::printf(
        "flood: idle agent lateness mean %.3f ms max %.3f ms; 10 000 records/s: mean %.3f ms max %.3f ms "
        "(+%.3f ms mean, +%.3f ms max); %zu log frames received in 2 s\n",
        idle.mean_ms, idle.max_ms, busy.mean_ms, busy.max_ms, busy.mean_ms - idle.mean_ms, busy.max_ms - idle.max_ms,
        server.frames().size() - before);

    // A peer that stops reading: the socket buffers fill, then the writer's queue, then records are dropped.
    server.set_silent(true);
    const long rss_before = rss_kb();
    std::printf("stalled peer: RSS %ld KB before;", rss_before);
    // Five floods of 3 s, about 30 000 records each, with memory and queue size printed after each
    // one. Bounded buffering shows as figures that level off instead of growing with every step.
    for (int second = 3; second <= 15; second += 3) {
        measure(io, 3s, 10, client.get());
        std::printf(" +%ld KB after %d s (queue %zu bytes);", rss_kb() - rss_before, second, client->queued_bytes());
    }
    std::printf(" still connected: %s\n", client->connected() ? "yes" : "no");
    // The handler holds a reference to the client, and the logger outlives this function, so it
    // has to be detached before the client is stopped and destroyed.
    platform::log::get_logger("durivadu").remove_handler(handler);
    run(io, [&]() -> asio::awaitable<void> { co_await client->stop(); });
}

}  // namespace

// The exit code does not depend on the figures: they are printed for reading, and no limit is
// checked.
int main() {
    restarts();
    flood();
    return 0;
}
