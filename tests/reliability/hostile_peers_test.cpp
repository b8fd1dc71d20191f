// The built agent against peers that misbehave at the byte level, from a table: a backend whose first poll answer
// is hostile (then it behaves, and its next answer hands out a queued session that the agent must take up, so the
// garbage costs no work), and a model that never answers while the agent is told to stop. For each row the
// agent must poll again, stay alive with bounded memory (the peak, VmHWM, is reported), and stop within 5 s on a
// signal with the status channel closed by a close frame.
#include "standins/running_agent.hpp"
#include "standins/stub_backend.hpp"
#include "standins/stub_ws_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <csignal>
#include <functional>
#include <sys/wait.h>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

enum class Hostile {
    none,
    slow_bytes,       // the whole answer, one byte every 10 ms
    reset_mid_body,   // a promised 5000-byte body cut by a reset after 100 bytes
    huge_body,        // a 1 GiB body
    endless_chunked,  // chunks without end
    invalid_utf8,     // a session id that is not UTF-8
    duplicate_keys,   // every member twice
    huge_numbers,     // numbers past any integer and any double
    deep_nesting,     // arrays nested a million deep
    not_json,         // an HTML error page with 200
};

const std::string EMPTY_POLL = test_support::empty_poll_answer().dump();

std::string http_answer(const std::string& body, int status = 200) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// A backend (and model endpoint) on 127.0.0.1 that speaks raw bytes, so that it can break HTTP itself.
class RawBackend {
public:
    RawBackend(asio::io_context& io, Hostile first_poll, bool model_hangs, bool hand_out_planning)
        : io_(io),
          acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          first_poll_(first_poll),
          model_hangs_(model_hangs),
          hand_out_planning_(hand_out_planning) {
        asio::co_spawn(io_, accept_loop(), asio::detached);
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    int polls = 0;
    int model_calls = 0;
    int heartbeats = 0;
    std::vector<std::string> patched_paths;

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        try {
            std::string in;
            std::size_t head =
                co_await asio::async_read_until(socket, asio::dynamic_buffer(in), "\r\n\r\n", asio::use_awaitable);
            std::string request_line = in.substr(0, in.find("\r\n"));
            std::size_t length = 0;
            if (auto at = in.find("Content-Length: "); at != std::string::npos && at < head)
                length = std::stoul(in.substr(at + 16));
            if (in.size() < head + length)
                co_await asio::async_read(socket, asio::dynamic_buffer(in),
                                          asio::transfer_exactly(head + length - in.size()), asio::use_awaitable);
            if (request_line.find(" /api/v1/durivadu/poll") != std::string::npos) {
                ++polls;
                if (polls == 1 && first_poll_ != Hostile::none) {
                    co_await hostile(socket, first_poll_);
                } else if ((polls == 1 && hand_out_planning_) || (polls == 2 && first_poll_ != Hostile::none)) {
                    // After a hostile answer, the next one hands out work: the garbage must not cost it.
                    auto answer = test_support::empty_poll_answer();
                    answer["next_queued"] = {{"session_id", "s-plan"}, {"project_id", "p-plan"}, {"title", "Shop"}};
                    co_await send(socket, http_answer(answer.dump()));
                } else {
                    co_await send(socket, http_answer(EMPTY_POLL));
                }
            } else if (request_line.find(" /v1/messages") != std::string::npos) {
                ++model_calls;
                if (model_hangs_) {
                    asio::steady_timer never(io_, 10min);
                    co_await never.async_wait(asio::use_awaitable);
                }
                co_await send(socket,
                              http_answer(R"({"type":"error","error":{"type":"api_error","message":"x"}})", 500));
            } else {
                if (request_line.find("/heartbeat") != std::string::npos) ++heartbeats;
                if (request_line.rfind("PATCH ", 0) == 0) patched_paths.push_back(request_line);
                co_await send(socket, http_answer("{}"));
            }
        } catch (const std::exception&) {
            // The agent gave up on the connection: that is its right.
        }
    }

    asio::awaitable<void> send(tcp::socket& socket, std::string bytes) {
        co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
    }

    asio::awaitable<void> hostile(tcp::socket& socket, Hostile kind) {
        switch (kind) {
            case Hostile::slow_bytes: {
                std::string answer = http_answer(EMPTY_POLL);
                asio::steady_timer pause(io_);
                for (char c : answer) {
                    co_await asio::async_write(socket, asio::buffer(&c, 1), asio::use_awaitable);
                    pause.expires_after(10ms);
                    co_await pause.async_wait(asio::use_awaitable);
                }
                break;
            }
            case Hostile::reset_mid_body: {
                std::string start =
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 5000\r\n\r\n" +
                    EMPTY_POLL.substr(0, 60);
                co_await asio::async_write(socket, asio::buffer(start), asio::use_awaitable);
                socket.set_option(asio::socket_base::linger(true, 0));
                socket.close();
                co_return;
            }
            case Hostile::huge_body: {
                std::string start =
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n";
                co_await asio::async_write(socket, asio::buffer(start), asio::use_awaitable);
                std::string block(1 << 16, ' ');
                for (std::size_t sent = 0; sent < (std::size_t(1) << 30); sent += block.size())
                    co_await asio::async_write(socket, asio::buffer(block), asio::use_awaitable);
                break;
            }
            case Hostile::endless_chunked: {
                std::string start =
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
                co_await asio::async_write(socket, asio::buffer(start), asio::use_awaitable);
                std::string chunk = "10000\r\n" + std::string(1 << 16, ' ') + "\r\n";
                for (;;) co_await asio::async_write(socket, asio::buffer(chunk), asio::use_awaitable);
            }
            case Hostile::invalid_utf8:
                co_await send(socket, http_answer("{\"next_queued\":null,\"sessions_to_resume\":[\"s-\xC3\x28\"],"
                                                  "\"overtime_sessions\":[{\"session_id\":\"s-\xFF\xFE-late\"}],"
                                                  "\"needs_session\":[]}"));
                break;
            case Hostile::duplicate_keys:
                co_await send(socket, http_answer(R"({"next_queued":{"session_id":"a"},"next_queued":null,)"
                                                  R"("sessions_to_resume":[],"sessions_to_resume":[],)"
                                                  R"("overtime_sessions":[],"overtime_sessions":[],)"
                                                  R"("needs_session":[],"needs_session":[]})"));
                break;
            case Hostile::huge_numbers:
                co_await send(
                    socket,
                    http_answer(
                        R"({"next_queued":{"session_id":"s-n","project_id":"p-n","title":"N","dev_plan_approved":false,)"
                        R"("freelancer_project_id":123456789012345678901234567890123456789},)"
                        R"("sessions_to_resume":[],"overtime_sessions":[],"needs_session":[]})"));
                break;
            case Hostile::deep_nesting:
                co_await send(socket, http_answer(std::string(1'000'000, '[') + std::string(1'000'000, ']')));
                break;
            case Hostile::not_json:
                co_await send(socket, http_answer("<html><body>502 Bad Gateway</body></html>"));
                break;
            case Hostile::none:
                break;
        }
    }

    asio::io_context& io_;
    tcp::acceptor acceptor_;
    Hostile first_poll_;
    bool model_hangs_;
    bool hand_out_planning_;
};

enum class Channel {
    normal,
    close_at_once,  // accepts each link and closes it at once
    silent,         // never reads: pings go unanswered
    huge_frame,     // sends one 100 MB frame
};

struct Row {
    const char* name;
    Hostile first_poll;
    int signal;  // sent once the agent polled again (or, with a hanging model, once it called it)
    bool model_hangs = false;
    Channel channel = Channel::normal;
};

// CTest lists a row by its name, not its bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class HostilePeers : public ::testing::TestWithParam<Row> {};

TEST_P(HostilePeers, AgentKeepsPollingWithBoundedMemoryAndStopsCleanly) {
    const Row& row = GetParam();
    if (!test_support::RunningAgent::built())
        GTEST_SKIP() << "agent binary not built at " << test_support::RunningAgent::binary();
    asio::io_context io;
    RawBackend backend(io, row.first_poll, row.model_hangs, row.model_hangs);
    test_support::StubWsServer channel(io.get_executor());
    channel.set_close_on_accept(row.channel == Channel::close_at_once);
    channel.set_silent(row.channel == Channel::silent);
    test_support::RunningAgent agent(io, "agent-hostile");
    ASSERT_TRUE(agent.start({"COMMAND_SANDBOX=none", "PROJECTS_API_URL=" + backend.base_url(),
                             "AGENT_API_KEY=hostile-key", "ANTHROPIC_BASE_URL=" + backend.base_url(),
                             "ANTHROPIC_API_KEY=hostile-model-key", "GITHUB_API_URL=" + backend.base_url(),
                             "UPDATE_BASE_URL=" + backend.base_url(), "WS_URL=" + channel.base_url() + "/ws/"}));

    if (row.model_hangs) {
        // Stopped in the middle of a model call that never ends.
        ASSERT_TRUE(agent.serve_until([&] { return backend.model_calls > 0; }, 30s)) << agent.log();
    } else {
        // A failed cycle waits the poll interval (60 s of real time in the binary) before the next poll; a
        // hostile first answer is followed by a queued session, which the agent must take up.
        const bool takes_work = row.first_poll != Hostile::none;
        ASSERT_TRUE(
            agent.serve_until([&] { return backend.polls >= 2 && (!takes_work || backend.model_calls > 0); }, 90s))
            << agent.log();
    }
    if (row.channel == Channel::huge_frame) {
        ASSERT_TRUE(agent.serve_until([&] { return channel.open_connections() > 0; }, 10s)) << agent.log();
        channel.broadcast(std::string(100 * 1024 * 1024, 'x'));
        // The agent drops the link and comes back after its first back-off (5 s).
        ASSERT_TRUE(agent.serve_until([&] { return channel.upgrades().size() >= 2; }, 30s)) << agent.log();
    }
    const bool closes_cleanly = row.channel == Channel::normal || row.channel == Channel::huge_frame;
    if (closes_cleanly) {
        ASSERT_TRUE(agent.serve_until([&] { return channel.open_connections() > 0; }, 10s)) << agent.log();
    }
    const long peak_kib = test_support::status_kib(agent.pid(), "VmHWM");
    const long rss_kib = test_support::status_kib(agent.pid(), "VmRSS");
    const auto children = test_support::children_of(agent.pid());

    auto ended = agent.stop(row.signal);
    ASSERT_TRUE(ended) << "the agent did not end within 10 s of signal " << row.signal << "\n" << agent.log();
    const auto took = ended->took;
    const int status = ended->status;
    // A peer that never reads holds the closing handshake for its whole 5 s bound, which the exit then waits out.
    EXPECT_LE(took.count(), row.channel == Channel::silent ? 5500 : 5000);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    if (closes_cleanly) {
        io.restart();
        for (int i = 0; i < 250 && channel.closed_by_peer() == 0; ++i) io.run_one_for(20ms);
        EXPECT_GE(channel.closed_by_peer(), 1u) << "no close frame on the status channel";
    }
    for (pid_t child : children) EXPECT_NE(kill(child, 0), 0) << "child " << child << " outlived the agent";
        // Bounded: the biggest answer the agent may hold is its 64 MiB body limit. (Under AddressSanitizer the
        // quarantine of freed blocks and the shadow memory make the peak meaningless; it is only printed there.)
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(peak_kib, 256 * 1024);
#endif
    std::cout << "[hostile] " << row.name << ": " << backend.polls << " polls, " << backend.heartbeats
              << " heartbeats, " << backend.model_calls << " model calls; VmHWM " << peak_kib << " KiB, VmRSS "
              << rss_kib << " KiB; stopped by signal " << row.signal << " in " << took.count() << " ms, exit "
              << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << ", close frames " << channel.closed_by_peer()
              << ", ws links " << channel.upgrades().size() << "\n";
    std::string log = agent.log();
    EXPECT_EQ(log.find("hostile-key"), std::string::npos);
    EXPECT_EQ(log.find("hostile-model-key"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostilePeers,
    ::testing::Values(
        Row{"slow_bytes", Hostile::slow_bytes, SIGTERM}, Row{"reset_mid_body", Hostile::reset_mid_body, SIGTERM},
        Row{"huge_body", Hostile::huge_body, SIGTERM}, Row{"endless_chunked", Hostile::endless_chunked, SIGINT},
        Row{"invalid_utf8", Hostile::invalid_utf8, SIGTERM}, Row{"duplicate_keys", Hostile::duplicate_keys, SIGTERM},
        Row{"huge_numbers", Hostile::huge_numbers, SIGTERM}, Row{"deep_nesting", Hostile::deep_nesting, SIGINT},
        Row{"not_json", Hostile::not_json, SIGTERM}, Row{"sigterm_during_model_call", Hostile::none, SIGTERM, true},
        Row{"sigint_during_model_call", Hostile::none, SIGINT, true},
        Row{"ws_closes_at_once", Hostile::none, SIGTERM, false, Channel::close_at_once},
        Row{"ws_never_answers_pings", Hostile::none, SIGTERM, false, Channel::silent},
        Row{"ws_100mb_frame", Hostile::none, SIGTERM, false, Channel::huge_frame}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
