// A WebSocket client connection for C++20 coroutines: text messages, our own keep-alive, one writer.
//
// `wss` is verified like the HTTP client (system trust store, peer certificate and host name, SNI sent);
// plain `ws` is meant for loopback peers. The URL is used as given: its path and query go on the request
// line unchanged and no other header than the upgrade's own is sent.
//
// Keep-alive: a ping every `ping_interval`; when no pong has arrived `pong_timeout` after a ping was due,
// the link counts as dead and the socket is closed, which ends `read` with ConnectionLost. The connection
// keeps one read pending of its own at all times, so pongs are seen even while the owner is busy between
// two `read` calls; at most `max_backlog` received messages wait for the owner, after which reading pauses
// (and a link whose owner stays stuck that long is then closed by the ping deadline).
//
// Sending: `send` hands the text to the connection's one writer and returns at once; messages, pings and
// the close frame are written one at a time in that order, never interleaved. At most `max_queued_bytes`
// wait for the writer (a stalled peer cannot grow memory): past that, `send` drops the message and returns
// false. A failed write closes the link.
//
// Failures: `open` throws OpenError (its `kind` tells network, rejected upgrade and malformed URL apart from
// the rest). Error texts never carry the URL's query (where a key may travel).
//
// Lifetime: the Connection may be destroyed at any time; that closes the socket at once without a closing
// handshake. Cancelling a coroutine that awaits `open` or `read` ends that call with `operation_aborted`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace platform::ws {

namespace asio = boost::asio;

struct Options {
    std::chrono::milliseconds open_timeout{std::chrono::seconds(30)};  // resolve + connect + TLS + upgrade
    std::chrono::milliseconds ping_interval{std::chrono::seconds(30)};
    std::chrono::milliseconds pong_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds close_timeout{std::chrono::seconds(5)};
    std::size_t max_message_bytes = std::size_t{16} * 1024 * 1024;
    std::size_t max_queued_bytes = std::size_t{4} * 1024 * 1024;
    std::size_t max_backlog = 1024;
};

class OpenError : public std::runtime_error {
public:
    enum class Kind { network, rejected, bad_url, other };
    OpenError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// The link ended other than by a closing handshake: dropped by the peer or the network, a failed write, or
// a keep-alive ping left unanswered.
class ConnectionLost : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `url` up to, not including, its first "?".
std::string without_query(const std::string& url);

class Connection {
public:
    // Opens the connection and starts the keep-alive. Throws OpenError.
    static asio::awaitable<std::unique_ptr<Connection>> open(asio::any_io_executor executor, std::string url,
                                                             Options options = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // True while the link is open: not yet closing, closed or lost.
    bool is_open() const;

    // The next received message; nullopt once the peer closed with a closing handshake (or `close` ran).
    // Throws ConnectionLost when the link ended any other way.
    asio::awaitable<std::optional<std::string>> read();

    // Queues one text message for the writer. False (message dropped) when the link is not open or the
    // queue is full. Never throws except std::bad_alloc.
    bool send(std::string text);

    // The closing handshake, bounded by `close_timeout` (then the socket is closed hard). Never throws.
    asio::awaitable<void> close();

    // Bytes queued for the writer and not yet written.
    std::size_t queued_bytes() const;

    struct Impl;

private:
    explicit Connection(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform::ws
