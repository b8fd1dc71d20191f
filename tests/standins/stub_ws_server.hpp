// A WebSocket server on 127.0.0.1 for tests and benchmarks (plain ws). It records every accepted upgrade
// (request target and headers) and every text frame received, with the connection it came on, and can be
// told to misbehave: refuse the upgrade, close every link at once after the upgrade, stop reading (so pings
// go unanswered and the peer's writes stall), drop or close its links, stop and start again on the same
// port. It runs on the executor it is given, so a test that drives the client on the same io_context sees
// one deterministic thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct WsUpgrade {
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
};

struct WsFrame {
    std::size_t connection = 0;  // index into upgrades()
    std::string text;
};

class StubWsServer {
public:
    // Binds 127.0.0.1 on a free port and starts accepting at once.
    explicit StubWsServer(boost::asio::any_io_executor executor);
    ~StubWsServer();
    StubWsServer(const StubWsServer&) = delete;
    StubWsServer& operator=(const StubWsServer&) = delete;

    unsigned short port() const;
    // "ws://127.0.0.1:{port}"
    std::string base_url() const;

    const std::vector<WsUpgrade>& upgrades() const;
    const std::vector<WsFrame>& frames() const;
    std::vector<std::string> frames_on(std::size_t connection) const;
    // Upgrade requests answered with a refusal.
    std::size_t refused() const;
    std::size_t open_connections() const;
    // Links that the peer ended with a closing handshake.
    std::size_t closed_by_peer() const;
    void clear();

    // Called with every text frame as it is recorded.
    void set_on_frame(std::function<void(const WsFrame&)> observer);
    // Answers the upgrade with this HTTP status instead of 101 (0: accept).
    void set_refuse_status(int status);
    // Closes each link with a closing handshake right after accepting it.
    void set_close_on_accept(bool on);
    // Stops reading on every link, present and future: pings go unanswered, frames are not taken in.
    void set_silent(bool on);

    // Sends a text frame on every open link.
    void broadcast(const std::string& text);
    // Closes every open link with a closing handshake.
    void close_all();
    // Closes every open TCP connection at once, without a closing handshake.
    void drop_all();
    // Stops accepting and drops every link; `start` listens again on the same port.
    void stop();
    void start();

    // Real-time wait (in small steps) until `done` holds or `cap` passes; returns `done()`.
    static boost::asio::awaitable<bool> wait_until(std::function<bool()> done,
                                                   std::chrono::milliseconds cap = std::chrono::seconds(10));

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace test_support
