// A stand-in projects backend for trying the agent on one machine: answers the agent's polls with an empty
// queue, accepts heartbeats and every other call, takes the status channel, and prints each request and
// status-channel message it receives. Prints its base URL as the first line of standard output and the
// status channel's base URL as the second, then serves until it is interrupted.
#include "standins/stub_http_server.hpp"
#include "standins/stub_ws_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <iostream>

int main() {
    boost::asio::io_context io;
    test_support::StubHttpServer server(io.get_executor());
    test_support::StubWsServer channel(io.get_executor());
    channel.set_on_frame([](const test_support::WsFrame& f) {
        std::cout << "stand-in platform: status channel " << f.text << std::endl;
    });

    nlohmann::ordered_json empty_queue;
    empty_queue["next_queued"] = nullptr;
    empty_queue["sessions_to_resume"] = nlohmann::ordered_json::array();
    empty_queue["overtime_sessions"] = nlohmann::ordered_json::array();
    empty_queue["refactoring"] = nullptr;
    empty_queue["needs_session"] = nlohmann::ordered_json::array();

    auto print = [](const test_support::RecordedRequest& r) {
        std::cout << "stand-in platform: " << r.method << ' ' << r.target;
        if (!r.body.empty()) std::cout << ' ' << r.body;
        std::cout << std::endl;
    };
    server.on("GET", "/api/v1/durivadu/poll", [&](const test_support::RecordedRequest& r) {
        print(r);
        return test_support::StubResponse::json(empty_queue);
    });
    server.set_fallback([&](const test_support::RecordedRequest& r) {
        print(r);
        return test_support::StubResponse::json(nlohmann::ordered_json::object());
    });

    std::cout << server.base_url() << std::endl;
    std::cout << channel.base_url() << "/ws/agent" << std::endl;
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](boost::system::error_code, int) {
        server.stop();
        channel.stop();
        io.stop();
    });
    io.run();
}
