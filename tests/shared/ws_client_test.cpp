/*
 * Drives a WebSocket client, and the log handler that forwards records through it, against a stub
 * server on the same io_context, then checks the frames the server received and the lines the
 * client logged. One fixture owns the loop, the server and the captured log; a derived one adds a
 * client and attaches the handler to a shared logger. A typical test starts the client, waits for
 * the `online` frame, acts and stops the client inside a coroutine, and inspects what was
 * collected once the loop has ended. Tests with long backoffs install a step clock; keep-alive and
 * close deadlines are shortened through the timings argument.
 */
#include "shared/ws_client.hpp"

#include "platform/log.hpp"
#include "platform/text.hpp"
#include "shared/ws_log_handler.hpp"
#include "standins/stub_ws_server.hpp"
#include "support/async_test.hpp"
#include "support/captured_log.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <regex>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;
using platform::log::Level;
using shared::AgentWSClient;
using test_support::StubWsServer;

constexpr const char* KEY = "k3y-S3CRET-value";
constexpr const char* INSTANCE = "dev-agent-test";

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string host_name() {
    // Zero-filled, with one byte held back from the call below, so the name stays terminated even
    // if it is cut short.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
}

TEST(WsClientUrl, BaseKeyAndInstanceFollowTheRule) {
    shared::Settings settings;
    settings.ws_url = "wss://backend.example/ws/agent";
    settings.agent_api_key = "from-settings";
    struct Case {
        const char* name;
        std::string instance, ws_url, api_key;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"arguments win", "i-1", "ws://h:1/ws", "arg-key", "ws://h:1/ws/i-1?key=arg-key"},
        {"trailing slashes go", "i-1", "ws://h:1/ws///", "arg-key", "ws://h:1/ws/i-1?key=arg-key"},
        {"settings fill empty arguments", "i-1", "", "", "wss://backend.example/ws/agent/i-1?key=from-settings"},
        {"nothing escaped", "a b/c", "ws://h/x/", "p&q=r s", "ws://h/x/a b/c?key=p&q=r s"},
        {"empty instance id takes the host", "", "ws://h/x", "k", "ws://h/x/dev-agent-" + host_name() + "?key=k"},
    };
    // The context is never run here: the URL and the instance id must be ready as soon as the
    // constructor returns.
    asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentWSClient client(io.get_executor(), "dev-agent", c.instance, c.ws_url, c.api_key, settings);
        EXPECT_EQ(client.ws_url(), c.expected);
    }
    settings.agent_api_key.clear();
    AgentWSClient keyless(io.get_executor(), "dev-agent", "i", "ws://h", "", settings);
    EXPECT_EQ(keyless.ws_url(), "ws://h/i?key=");
    EXPECT_EQ(keyless.instance_id(), "i");
}

TEST(WsClientEnvelope, MembersInOrderTimestampInUtcAndAsciiOnlyText) {
    // The envelope takes its timestamp from this clock, which makes the whole text predictable.
    // The 123456 microseconds become the six digits after the point.
    test_support::InstalledStepClock clock(test_support::utc_time(2025, 5, 1, 14, 3, 7) +
                                           std::chrono::microseconds(123456));
    auto envelope =
        shared::make_envelope("log", "dev-agent", "i-1", ordered_json{{"message", "caf\xc3\xa9 \xf0\x9f\x98\x80"}});
    std::string text = shared::outgoing_frame_text(envelope);
    EXPECT_EQ(
        text,
        R"({"type":"log","component":"dev-agent","instance_id":"i-1","data":{"message":"caf\u00e9 \ud83d\ude00"},)"
        R"("timestamp":"2025-05-01T14:03:07.123456+00:00"})");
    // On a whole second the fraction is left out rather than written as `.000000`, so a reader of
    // these timestamps has to accept both forms.
    test_support::InstalledStepClock whole(test_support::utc_time(2025, 5, 1, 14, 3, 7));
    EXPECT_EQ(shared::make_envelope("heartbeat", "c", "i", ordered_json::object())["timestamp"],
              "2025-05-01T14:03:07+00:00");
    // The byte ff can't occur in UTF-8, so the text can't be serialised. The caller gets the JSON
    // library's exception, not a frame with a replaced character.
    EXPECT_THROW(shared::outgoing_frame_text(ordered_json{{"bad", "\xff"}}), nlohmann::json::exception);
}

// A client against a stand-in server, with every line of the client's logger kept.
class WsClientTest : public ::testing::Test {
protected:
    WsClientTest() : server(io.get_executor()) {}

    // The trailing slash on the base and the key in the settings are deliberate: each test that
    // checks the upgrade target also shows that the slash isn't doubled and that the argument
    // beats the settings.
    std::unique_ptr<AgentWSClient> make_client(shared::WSTimings timings = {}) {
        shared::Settings settings;
        settings.agent_api_key = "unused-settings-key";
        return std::make_unique<AgentWSClient>(io.get_executor(), "dev-agent", INSTANCE, server.base_url() + "/ws/",
                                               KEY, settings, timings);
    }

    void run(std::function<asio::awaitable<void>()> body, milliseconds cap = seconds(20)) {
        test_support::run_async(io, std::move(body), cap);
    }

    // Counts frames over all links since the test began, so after a reconnect the earlier link's
    // frames are still included. Use `frames_on` to look at a single link.
    asio::awaitable<bool> wait_frames(std::size_t count) {
        co_return co_await StubWsServer::wait_until([&] { return server.frames().size() >= count; });
    }

    // Lets already queued work run (real time, a few milliseconds).
    static asio::awaitable<void> settle(milliseconds d = milliseconds(30)) {
        // An asio timer used directly, not the platform's time source, so this really waits even
        // in a test that has installed a step clock.
        asio::steady_timer t(co_await asio::this_coro::executor, d);
        co_await t.async_wait(asio::use_awaitable);
    }

    std::vector<std::string> lines(Level level) const { return log.messages(level); }

    // The key must appear in no frame and no log line; the upgrade carried it, and only in its query.
    void expect_key_kept_secret() const {
        for (const auto& f : server.frames()) EXPECT_EQ(f.text.find(KEY), std::string::npos) << f.text;
        for (const auto& r : log.records()) {
            EXPECT_EQ(r.message.find(KEY), std::string::npos) << r.message;
            // The exception text is searched as well as the message, since a failed connect could
            // otherwise leak the URL, key included, through it.
            EXPECT_EQ(r.exception.find(KEY), std::string::npos) << r.exception;
        }
        for (const auto& u : server.upgrades()) {
            for (const auto& h : u.headers) EXPECT_EQ(h.second.find(KEY), std::string::npos) << h.first;
        }
    }

    // Declared before the server, which is built on its executor: members are initialised in this
    // order and destroyed in reverse, so the loop outlives the server.
    asio::io_context io;
    StubWsServer server;
    platform::log::Logger& client_logger = platform::log::get_logger("shared.ws_client");
    test_support::CapturedLog log{"shared.ws_client"};
};

void expect_online(const std::string& frame) {
    auto j = ordered_json::parse(frame);
    std::vector<std::string> keys;
    // `ordered_json` keeps members as they appear in the text, so this list checks their order on
    // the wire and not just their presence.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "component", "instance_id", "data", "timestamp"}));
    EXPECT_EQ(j["type"], "status");
    EXPECT_EQ(j["component"], "dev-agent");
    EXPECT_EQ(j["instance_id"], INSTANCE);
    EXPECT_EQ(j["data"], (ordered_json{{"status", "online"}}));
    EXPECT_TRUE(std::regex_match(j["timestamp"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")));
}

// Follows one link from start to a clean stop. The second `start()` must add neither an upgrade
// nor a log line, which the exact counts and the exact list of info lines below would reveal.
TEST_F(WsClientTest, ConnectsSendsOnlineFirstAndEveryEnvelopeFieldByField) {
    auto client = make_client();
    run([&]() -> asio::awaitable<void> {
        client->start();
        client->start();  // already running: nothing more
        EXPECT_TRUE(co_await StubWsServer::wait_until([&] { return client->connected(); }));
        EXPECT_TRUE(co_await wait_frames(1));
        const ordered_json title = {{"title", "T\xc3\xa9st"}};
        const ordered_json extra = {{"k", 1}};
        co_await client->send_status("busy", "coding_session", title);
        // An empty task and an empty detail are left out of `data` altogether; the expected value
        // below is just `{"status":"idle"}`. The empty `extra` of the third log call is treated
        // the same way.
        co_await client->send_status("idle", "", ordered_json::object());
        co_await client->send_log("warning", "disk low");
        co_await client->send_log("info", "with extra", extra);
        co_await client->send_log("info", "empty extra", ordered_json::object());
        co_await client->send_heartbeat();
        // Seven frames: the `online` status the client sends by itself, then the six sends above.
        EXPECT_TRUE(co_await wait_frames(7));
        co_await client->stop();
        EXPECT_TRUE(co_await StubWsServer::wait_until([&] { return server.open_connections() == 0; }));
    });
    EXPECT_EQ(server.closed_by_peer(), 1u);  // a closing handshake, not a dropped link
    ASSERT_EQ(server.upgrades().size(), 1u);
    EXPECT_EQ(server.upgrades()[0].target, std::string("/ws/") + INSTANCE + "?key=" + KEY);
    ASSERT_EQ(server.frames().size(), 7u);
    expect_online(server.frames()[0].text);
    const std::vector<std::pair<std::string, ordered_json>> expected = {
        {"status", {{"status", "busy"}, {"task", "coding_session"}, {"detail", {{"title", "T\xc3\xa9st"}}}}},
        {"status", {{"status", "idle"}}},
        {"log", {{"level", "warning"}, {"message", "disk low"}}},
        {"log", {{"level", "info"}, {"message", "with extra"}, {"extra", {{"k", 1}}}}},
        {"log", {{"level", "info"}, {"message", "empty extra"}}},
        {"heartbeat", ordered_json::object()},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        // Frame 0 is the `online` status, so expected entry i is matched with frame i + 1.
        const std::string& text = server.frames()[i + 1].text;
        // Read as `unsigned char` because a plain `char` may be signed; a byte such as c3 would
        // then be negative and pass the comparison.
        for (unsigned char ch : text) EXPECT_LT(ch, 0x80);
        auto j = ordered_json::parse(text);
        EXPECT_EQ(j["type"], expected[i].first);
        EXPECT_EQ(j["component"], "dev-agent");
        EXPECT_EQ(j["instance_id"], INSTANCE);
        EXPECT_EQ(j["data"].dump(), expected[i].second.dump());  // member order too
    }
    // The connecting line shows the URL without its query, which is where the key sits.
    EXPECT_EQ(lines(Level::info),
              (std::vector<std::string>{"WS client starting for dev-agent",
                                        "WS connecting to " + server.base_url() + "/ws/" + INSTANCE,
                                        "WS connected: dev-agent", "WS client stopped for dev-agent"}));
    expect_key_kept_secret();
}

TEST_F(WsClientTest, BackoffFollowsTheScheduleAndResetsOnEveryOpen) {
    // Records each backoff and lets it pass without real waiting. The five waits checked below add
    // up to 165 s, far beyond the 20 s cap of `run`.
    test_support::InstalledStepClock clock;
    server.stop();  // refused connections
    auto client = make_client();
    run([&]() -> asio::awaitable<void> {
        client->start();
        EXPECT_TRUE(co_await StubWsServer::wait_until([&] { return clock->sleeps().size() >= 5; }));
        // Sends while down return at once and go nowhere.
        co_await client->send_status("busy");
        co_await client->send_log("info", "lost");
        server.start();
        EXPECT_TRUE(co_await StubWsServer::wait_until([&] { return server.frames().size() >= 1; }));
        // The size before the drop is the index of the next sleep to be recorded. With 5 sleeps so
        // far, entry 5 is the first one after the drop, and it must be 5 s again because the open
        // link reset the schedule.
        const std::size_t sleeps_before_drop = clock->sleeps().size();
        server.drop_all();
        EXPECT_TRUE(co_await StubWsServer::wait_until([&] { return server.frames().size() >= 2; }));
        EXPECT_EQ(clock->sleeps()[sleeps_before_drop], milliseconds(seconds(5)));
        co_await client->stop();
    });
    const auto& sleeps = clock->sleeps();
    ASSERT_GE(sleeps.size(), 5u);
    // The waits climb through 5, 10, 30 and 60 s and then stay at 60.
    const std::vector<platform::Duration> expected = {seconds(5), seconds(10), seconds(30), seconds(60), seconds(60)};
    EXPECT_EQ(std::vector<platform::Duration>(sleeps.begin(), sleeps.begin() + 5), expected);
    auto info = lines(Level::info);
    std::vector<std::string> reconnects;
    for (const auto& l : info)
        if (l.starts_with("WS reconnecting")) reconnects.push_back(l);
    // Five refusals and one dropped link give six lines at least. More refusals may slip in before
    // the server is back up, so the last line is checked through `back()` and not by index.
    ASSERT_GE(reconnects.size(), 6u);
    EXPECT_EQ(reconnects[0], "WS reconnecting dev-agent in 5s (attempt 1)");
    EXPECT_EQ(reconnects[1], "WS reconnecting dev-agent in 10s (attempt 2)");
    EXPECT_EQ(reconnects[2], "WS reconnecting dev-agent in 30s (attempt 3)");
    EXPECT_EQ(reconnects[3], "WS reconnecting dev-agent in 60s (attempt 4)");
    EXPECT_EQ(reconnects[4], "WS reconnecting dev-agent in 60s (attempt 5)");
    EXPECT_EQ(reconnects.back(), "WS reconnecting dev-agent in 5s (attempt 1)");  // after the dropped link
    EXPECT_TRUE(log.contains("WS connection closed for dev-agent"));
    // Refusals are network failures: a WARNING and a DEBUG line each.
    EXPECT_GE(lines(Level::warning).size(), 5u);
    for (const auto& w : lines(Level::warning)) EXPECT_TRUE(w.starts_with("WS connect failed for dev-agent: ")) << w;
    ASSERT_EQ(server.frames().size(), 2u);  // nothing sent while down reached the server
    expect_online(server.frames()[0].text);
    expect_online(server.frames()[1].text);
    expect_key_kept_secret();
}

TEST_F(WsClientTest, StopDuringABackoffReturnsAtOnce) {
    server.stop();  // the real clock: a 5 s wait follows the refusal
    auto client = make_client();
    run(
        [&]() -> asio::awaitable<void> {
            client->start();
            EXPECT_TRUE(co_await StubWsServer::wait_until([&] { return !lines(Level::warning).empty(); }));
            // The warning is logged before the wait begins, so this gives the client time to enter
            // its backoff. The 3 s cap is shorter than the 5 s wait, so a `stop()` that sat it out
            // could not pass.
            co_await settle();
            co_await client->stop();
            EXPECT_FALSE(client->running());
        },
        seconds(3));
    EXPECT_EQ(lines(Level::info).back(), "WS client stopped for dev-agent");
}

TEST_F(WsClientTest, StopWithoutStartOnlyLogsTheStoppedLine) {
    auto client = make_client();
    run([&]() -> asio::awaitable<void> { co_await client->stop(); });
    // Asking for `notset` returns lines of other levels too, here the info line, so this also
    // shows that nothing else was logged.
    EXPECT_EQ(lines(Level::notset), std::vector<std::string>{"WS client stopped for dev-agent"});
    EXPECT_TRUE(server.upgrades().empty());
}

TEST_F(WsClientTest, RejectedUpgradeIsAWarningWithoutTheKeyAndIsRetried) {
    test_support::InstalledStepClock clock;
    // The server accepts the connection but answers the upgrade with 403. The client treats this
    // like a refused connection: it warns, backs off and tries again.
    server.set_refuse_status(403);
    auto client = make_client();
    run([&]() -> asio::awaitable<void> {
        client->start();
        // The client's warning follows the server's refusal, so wait for the third warning itself.
        EXPECT_TRUE(co_await StubWsServer::wait_until([&] { return lines(Level::warning).size() >= 3; }));
        co_await client->stop();
    });
    EXPECT_GE(server.refused(), 3u);
    auto warnings = lines(Level::warning);
    ASSERT_GE(warnings.size(), 3u);
    EXPECT_NE(warnings[0].find("HTTP 403"), std::string::npos) << warnings[0];
    EXPECT_FALSE(client->connected());
    expect_key_kept_secret();
}

TEST_F(WsClientTest, AServerRestartIsFollowedByAReconnectAndOnlineFirst) {
    test_support::InstalledStepClock clock;
    auto client = make_client();
    run([&]() -> asio::awaitable<void> {
        client->start();
        // Rounds count from 1 while links are numbered from 0, hence `round - 1`. Waiting for the
        // first frame before sending puts `online` ahead of `busy` on each link.
        for (std::size_t round = 1; round <= 3; ++round) {
            EXPECT_TRUE(co_await StubWsServer::wait_until([&] { return server.upgrades().size() >= round; }));
            EXPECT_TRUE(co_await StubWsServer::wait_until([&] { return server.frames_on(round - 1).size() >= 1; }));
            co_await client->send_status("busy", "planning");
            EXPECT_TRUE(co_await StubWsServer::wait_until([&] { return server.frames_on(round - 1).size() >= 2; }));
            // The restart in the last round may start a fourth link before `stop()` runs, so the
            // checks after the loop look at the first three links only.
            server.stop();
            server.start();
        }
        co_await client->stop();
    });
    for (std::size_t round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto frames = server.frames_on(round);
        ASSERT_GE(frames.size(), 2u);
        expect_online(frames[0]);
        EXPECT_EQ(ordered_json::parse(frames[1])["data"]["status"], "busy");
    }
}

TEST_F(WsClientTest, ASilentPeerIsCaughtByThePingDeadline) {
    test_support::InstalledStepClock clock;
    server.set_silent(true);
    // A ping goes out after 40 ms and its answer is due within 60 ms, so a peer that stays silent
    // is noticed quickly. The 400 ms wait further down spans several such rounds.
    auto client = make_client({.ping_interval = milliseconds(40), .pong_timeout = milliseconds(60)});
    run([&]() -> asio::awaitable<void> {
        client->start();
        EXPECT_TRUE(
            co_await StubWsServer::wait_until([&] { return log.contains("WS connection closed for dev-agent"); }));
        server.set_silent(false);
        // The next link answers its pings and stays up well past several deadlines.
        EXPECT_TRUE(
            co_await StubWsServer::wait_until([&] { return server.upgrades().size() >= 2 && client->connected(); }));
        co_await settle(milliseconds(400));
        EXPECT_TRUE(client->connected());
        co_await client->stop();
    });
    const auto info = lines(Level::info);
    // Exactly one: the silent link was given up, while the second link ended through `stop()`,
    // which doesn't log this line.
    EXPECT_EQ(std::count(info.begin(), info.end(), "WS connection closed for dev-agent"), 1);
    EXPECT_TRUE(log.contains("WS reconnecting dev-agent in 5s (attempt 1)"));
}

TEST_F(WsClientTest, ASlowCallbackDoesNotStopTheKeepAlive) {
    auto client = make_client({.ping_interval = milliseconds(30), .pong_timeout = milliseconds(50)});
    int done = 0;
    client->on_task([&](nlohmann::json) -> asio::awaitable<void> {
        // Ping interval and pong timeout add up to 80 ms, a fifth of this wait. If the client
        // stopped handling pongs while a callback ran, the link would be dropped before `done` is
        // counted.
        co_await settle(milliseconds(400));  // several ping deadlines long
        ++done;
    });
    run([&]() -> asio::awaitable<void> {
        client->start();
        EXPECT_TRUE(co_await wait_frames(1));
        server.broadcast(R"({"type":"task","data":{}})");
        EXPECT_TRUE(co_await StubWsServer::wait_until([&] { return done == 1; }));
        EXPECT_TRUE(client->connected());
        co_await client->stop();
    });
    // A single upgrade proves the link was kept, not lost and quickly replaced.
    EXPECT_EQ(server.upgrades().size(), 1u);
    EXPECT_FALSE(log.contains("WS connection closed for dev-agent"));
}

TEST_F(WsClientTest, StopGivesUpOnAPeerThatNeverAnswersTheClose) {
    // The close handshake may take 100 ms at most. Without that limit `stop()` would wait for an
    // answer the silent server never gives, and the 3 s cap would be hit.
    auto client = make_client({.close_timeout = milliseconds(100)});
    run(
        [&]() -> asio::awaitable<void> {
            server.set_silent(true);  // from the start: no read is ever pending on the server's side
            client->start();
            EXPECT_TRUE(co_await StubWsServer::wait_until([&] { return client->connected(); }));
            co_await settle();
            co_await client->stop();
            EXPECT_FALSE(client->connected());
        },
        seconds(3));
    EXPECT_EQ(lines(Level::info).back(), "WS client stopped for dev-agent");
}

TEST_F(WsClientTest, IncomingMessagesReachCallbacksAndBadOnesAreHandledAsTheyShould) {
    test_support::InstalledStepClock clock;
    auto client = make_client();
    std::vector<std::string> calls;
    client->on_task([&](nlohmann::json data) -> asio::awaitable<void> {
        calls.push_back("task1:" + data.dump());
        // The `co_return` after the throw is never reached but makes the lambda a coroutine, so
        // the exception comes out when the callback is awaited and not from the call itself.
        throw std::runtime_error("callback broke");
        co_return;
    });
    // Registered after the throwing callback and therefore never reached: the exception ends the
    // handling of that message, and no `task2:` entry appears in `calls`. Later messages are still
    // delivered.
    auto second = client->on_task([&](nlohmann::json data) -> asio::awaitable<void> {
        calls.push_back("task2:" + data.dump());
        co_return;
    });
    EXPECT_TRUE(second);
    client->on_instruction([&](nlohmann::json data) -> asio::awaitable<void> {
        co_await settle(milliseconds(5));  // a callback that waits is awaited before the next message
        calls.push_back("instruction:" + data.dump());
    });
    run([&]() -> asio::awaitable<void> {
        client->start();
        EXPECT_TRUE(co_await wait_frames(1));
        server.broadcast(R"({"type":"task","data":{"id":1}})");
        server.broadcast(R"({"type":"instruction","data":{"id":2}})");
        // Without a `data` member the callback receives an empty object, seen below as
        // `instruction:{}`.
        server.broadcast(R"({"type":"instruction"})");
        // Text that isn't JSON and the `pong` below are passed over: the link stays up and neither
        // leaves a debug or error line, which is why `surprise` is the first debug entry.
        server.broadcast("not json at all");
        server.broadcast(R"({"type":"pong"})");
        server.broadcast(R"({"type":"surprise","data":{}})");
        server.broadcast(R"({"data":{}})");
        // Messages are handled in order, so the second debug line, from the message without a
        // type, means that all seven have been processed.
        EXPECT_TRUE(co_await StubWsServer::wait_until([&] { return lines(Level::debug).size() >= 2; }));
        EXPECT_TRUE(client->connected());
        EXPECT_EQ(server.upgrades().size(), 1u);
        server.broadcast(R"([1,2,3])");  // valid JSON, not an object: reception ends, reconnect follows
        EXPECT_TRUE(
            co_await StubWsServer::wait_until([&] { return server.upgrades().size() >= 2 && client->connected(); }));
        co_await client->stop();
    });
    EXPECT_EQ(calls, (std::vector<std::string>{"task1:{\"id\":1}", "instruction:{\"id\":2}", "instruction:{}"}));
    EXPECT_EQ(lines(Level::error),
              std::vector<std::string>{"Error in WS message handler (dev-agent, type=task): callback broke"});
    auto debug = lines(Level::debug);
    ASSERT_GE(debug.size(), 3u);
    EXPECT_EQ(debug[0], "Unknown WS message type: surprise");
    EXPECT_EQ(debug[1], "Unknown WS message type: null");
    EXPECT_TRUE(debug[2].starts_with("WS connection error for dev-agent: ")) << debug[2];
    EXPECT_TRUE(log.contains("WS reconnecting dev-agent in 5s (attempt 1)"));
    // One sleep in the whole test: of all the odd messages only the array cost the link.
    EXPECT_EQ(clock->sleeps(), std::vector<platform::Duration>{seconds(5)});
}

// The handler on a `durivadu` logger, forwarding over a connected client.
class WsLogHandlerTest : public WsClientTest {
protected:
    WsLogHandlerTest() {
        agent_logger.set_level(Level::info);
        // The logger is shared by the whole process and now holds a reference to the handler, so
        // the destructor has to detach it and put the level back, or later tests would log through
        // a client that is gone.
        agent_logger.add_handler(handler);
    }
    ~WsLogHandlerTest() override {
        agent_logger.remove_handler(handler);
        agent_logger.set_level(Level::notset);
        // Covers a test that ends early, between attaching the handler to the root logger and
        // removing it.
        platform::log::get_logger("").remove_handler(handler);
    }

    // Records sent over the link after the "online" status, as parsed envelopes.
    std::vector<ordered_json> logs() const {
        std::vector<ordered_json> out;
        for (const auto& f : server.frames()) {
            auto j = ordered_json::parse(f.text);
            if (j["type"] == "log") out.push_back(j);
        }
        return out;
    }

    // The base fixture, with its loop and server, is complete before this runs, and the handler
    // below refers to this client, so the client must be declared first.
    std::unique_ptr<AgentWSClient> client = make_client();
    std::shared_ptr<shared::WebSocketLogHandler> handler = std::make_shared<shared::WebSocketLogHandler>(*client);
    platform::log::Logger& agent_logger = platform::log::get_logger("durivadu");
};

TEST_F(WsLogHandlerTest, ForwardsRecordsOfTheAgentLoggersOnly) {
    run([&]() -> asio::awaitable<void> {
        platform::log::get_logger("durivadu.coder").info("before the link is up");
        client->start();
        EXPECT_TRUE(co_await wait_frames(1));
        platform::log::get_logger("durivadu.coder").info("Iteration 1");
        try {
            throw std::runtime_error("backend said no");
        } catch (...) {
            agent_logger.exception("Poll loop error: backend said no");
        }
        // An empty exception text adds no `extra`: the third envelope below holds only the level
        // and the message.
        agent_logger.log(Level::error, "no exception here", "");
        agent_logger.debug("never made at INFO");
        platform::log::get_logger("updater").warning("update lines stay local");
        // Even a handler on the root logger never forwards the channel's own records.
        platform::log::get_logger("").add_handler(handler);
        client_logger.warning("channel line");
        platform::log::get_logger("").remove_handler(handler);
        EXPECT_TRUE(co_await wait_frames(4));
        // Leaves time for a record that should have been held back to reach the server; without it
        // the count of three could pass too early.
        co_await settle();
        co_await client->stop();
        agent_logger.info("after stop");
        co_await settle();
    });
    auto sent = logs();
    // Five other records were held back: the one before the link, the debug one, the `updater`
    // one, the channel's own and the one after the stop.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]["data"], (ordered_json{{"level", "info"}, {"message", "Iteration 1"}}));
    EXPECT_EQ(sent[1]["data"]["level"], "error");
    EXPECT_EQ(sent[1]["data"]["message"], "Poll loop error: backend said no");
    const std::string trace = sent[1]["data"]["extra"]["traceback"];
    EXPECT_NE(trace.find("std::runtime_error"), std::string::npos) << trace;
    EXPECT_NE(trace.find("backend said no"), std::string::npos) << trace;
    EXPECT_EQ(sent[2]["data"], (ordered_json{{"level", "error"}, {"message", "no exception here"}}));
    EXPECT_EQ(handler->sends_in_flight(), 0u);
}

TEST_F(WsLogHandlerTest, AFormatterGivesTheFormattedLine) {
    // Without a formatter the message is sent bare, as the test above shows; with one, the time,
    // logger name and level become part of the `message` text.
    handler->set_formatter(std::make_unique<platform::log::ConsoleFormatter>());
    run([&]() -> asio::awaitable<void> {
        client->start();
        EXPECT_TRUE(co_await wait_frames(1));
        platform::log::get_logger("durivadu.tools").warning("slow tool");
        EXPECT_TRUE(co_await wait_frames(2));
        co_await client->stop();
    });
    auto sent = logs();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(
        std::regex_match(sent[0]["data"]["message"].get<std::string>(),
                         std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[durivadu\.tools\] WARNING: slow tool)")));
}

TEST_F(WsLogHandlerTest, DropsRecordsOffTheLoopWhileDownAndBeyondTheCap) {
    test_support::InstalledStepClock clock;
    // Logged outside `run`, so there is no loop to carry the send; the record is dropped instead
    // of being queued for later.
    agent_logger.info("no loop running in this thread");
    EXPECT_EQ(handler->sends_in_flight(), 0u);
    run([&]() -> asio::awaitable<void> {
        client->start();
        EXPECT_TRUE(co_await wait_frames(1));
        // One burst without yielding: only the first MAX_SENDS_IN_FLIGHT become sends.
        for (std::size_t i = 0; i < 3 * shared::MAX_SENDS_IN_FLIGHT; ++i)
            agent_logger.info("burst " + std::to_string(i));
        // Nothing in the burst awaits, so no send can finish and free a place. The count stops at
        // the cap and the other two thirds of the records are dropped.
        EXPECT_EQ(handler->sends_in_flight(), shared::MAX_SENDS_IN_FLIGHT);
        EXPECT_TRUE(co_await wait_frames(1 + shared::MAX_SENDS_IN_FLIGHT));
        co_await settle();
        // Finished sends give their places back, so the cap limits sends under way at one time and
        // not the total.
        EXPECT_EQ(handler->sends_in_flight(), 0u);
        server.stop();
        EXPECT_TRUE(co_await StubWsServer::wait_until([&] { return !client->connected(); }));
        agent_logger.info("while reconnecting");
        server.start();
        EXPECT_TRUE(
            co_await StubWsServer::wait_until([&] { return server.upgrades().size() >= 2 && client->connected(); }));
        agent_logger.info("after the reconnect");
        // Two frames on the second link: its own `online` status and the record logged after the
        // reconnect.
        EXPECT_TRUE(co_await StubWsServer::wait_until([&] { return server.frames_on(1).size() >= 2; }));
        co_await client->stop();
    });
    auto sent = logs();
    ASSERT_EQ(sent.size(), shared::MAX_SENDS_IN_FLIGHT + 1);
    // The earliest records of the burst are the ones kept. With a cap of 10, for example, `burst
    // 0` to `burst 9` would arrive and `burst 10` to `burst 29` would not.
    EXPECT_EQ(sent[shared::MAX_SENDS_IN_FLIGHT - 1]["data"]["message"],
              "burst " + std::to_string(shared::MAX_SENDS_IN_FLIGHT - 1));
    EXPECT_EQ(sent.back()["data"]["message"], "after the reconnect");
    auto second_link = server.frames_on(1);
    expect_online(second_link[0]);
}

}  // namespace
