// A stand-in projects backend for trying the agent on one machine: answers the agent's polls with an empty
// queue, accepts heartbeats and every other call, and prints each request it receives. Prints its base URL
// as the first line of standard output, then serves until it is interrupted.
#include "standins/stub_http_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <iostream>

int main() {
    boost::asio::io_context io;
    test_support::StubHttpServer server(io.get_executor());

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
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](boost::system::error_code, int) {
        server.stop();
        io.stop();
    });
    io.run();
}
