/*
 * Serves WebSocket links with coroutines that share one Impl. accept_loop starts a session for
 * each connection; session reads the upgrade and then the frames, and starts a writer that sends
 * what is queued in the outbox. The public methods set flags, queue items or drop links, and wake
 * the coroutines through Signal. The coroutines hold the Impl by shared pointer, so it can outlive
 * the StubWsServer until they finish. Nothing is locked, so calls and coroutines must not run at
 * the same time.
 */
#include "standins/stub_ws_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <list>
#include <optional>

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A wake-up built on a timer that never expires by itself: cancelling it completes the pending
// wait. A notify that finds nobody waiting is lost, so users must test their condition before each
// wait, in a loop.
struct Signal {
    explicit Signal(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    void notify() { timer.cancel(); }
    // as_tuple turns the cancellation into an ordinary result; without it each wake-up would
    // throw.
    asio::awaitable<void> wait() { co_await timer.async_wait(asio::as_tuple(asio::use_awaitable)); }
    asio::steady_timer timer;
};

// One connection, shared by its reader, its writer and the server's list. The stream is declared
// before the two signals because they are built from its executor.
struct Session {
    explicit Session(tcp::socket socket) : ws(std::move(socket)), wake(ws.get_executor()), resume(ws.get_executor()) {}
    websocket::stream<beast::tcp_stream> ws;
    std::size_t index = 0;
    bool ended = false;
    // Outgoing frames in order; an empty optional asks for the closing handshake.
    std::deque<std::optional<std::string>> outbox;
    // Tells the writer that the outbox has an item or that the link has ended.
    Signal wake;
    // Tells a silenced reader to look at the silent flag and at ended again.
    Signal resume;

    void push(std::optional<std::string> item) {
        outbox.push_back(std::move(item));
        wake.notify();
    }
    // Sets ended before waking the coroutines, so that both loops see it and leave. Closing the
    // socket makes a pending read or write finish with an error. Calling it again for the same
    // link changes nothing more.
    void drop() {
        ended = true;
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
        wake.notify();
        resume.notify();
    }
};

}  // namespace

struct StubWsServer::Impl {
    explicit Impl(asio::any_io_executor ex) : executor(ex), acceptor(ex) {}

    asio::any_io_executor executor;
    tcp::acceptor acceptor;
    // Stays set after stop, so that start can bind the same port.
    unsigned short port = 0;
    std::vector<WsUpgrade> upgrades;
    std::vector<WsFrame> frames;
    std::size_t refused = 0;
    std::size_t closed_by_peer = 0;
    int refuse_status = 0;
    bool close_on_accept = false;
    bool silent = false;
    std::list<std::shared_ptr<Session>> sessions;
    std::function<void(const WsFrame&)> on_frame;

    // Port 0 lets the system choose a free one, which is why the real number is read back at the
    // end.
    void listen(unsigned short on_port) {
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), on_port);
        acceptor.open(endpoint.protocol());
        // Lets start bind the port again while old connections on it are still winding down in the
        // system.
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        port = acceptor.local_endpoint().port();
    }
};

namespace {

using Impl = StubWsServer::Impl;

// The only coroutine that writes frames, since Beast allows one write at a time on a stream. There
// is no suspension between the empty check and the wait, so a push cannot slip in unnoticed.
asio::awaitable<void> writer(std::shared_ptr<Impl> server, std::shared_ptr<Session> s) {
    (void)server;
    while (!s->ended) {
        if (s->outbox.empty()) {
            co_await s->wake.wait();
            continue;
        }
        // The item moves into the coroutine's frame because the buffer must stay alive until the
        // write completes.
        auto item = std::move(s->outbox.front());
        s->outbox.pop_front();
        // Frames queued before the close request have been sent by now; those queued after it are
        // not.
        if (!item) {
            auto [ec] = co_await s->ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
            (void)ec;
            s->drop();
            co_return;
        }
        s->ws.text(true);
        auto [ec, n] = co_await s->ws.async_write(asio::buffer(*item), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) s->drop();
    }
}

asio::awaitable<void> session(std::shared_ptr<Impl> server, std::shared_ptr<Session> s) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The upgrade is read as plain HTTP first, so that it can be refused with any status or its
    // headers recorded before async_accept answers it.
    auto [ec, n] = co_await http::async_read(s->ws.next_layer(), buffer, request, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
        s->drop();
        co_return;
    }
    if (server->refuse_status != 0) {
        ++server->refused;
        http::response<http::string_body> answer{static_cast<http::status>(server->refuse_status), 11};
        answer.body() = "refused";
        answer.prepare_payload();
        co_await http::async_write(s->ws.next_layer(), answer, asio::as_tuple(asio::use_awaitable));
        s->drop();
        co_return;
    }
    WsUpgrade upgrade;
    upgrade.target = std::string(request.target());
    for (const auto& field : request) upgrade.headers.emplace_back(field.name_string(), field.value());
    auto [accept_ec] = co_await s->ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (accept_ec) {
        s->drop();
        co_return;
    }
    // No suspension separates taking the index from adding the upgrade, so the index is that
    // upgrade's position.
    s->index = server->upgrades.size();
    server->upgrades.push_back(std::move(upgrade));
    asio::co_spawn(server->executor, writer(server, s), asio::detached);
    if (server->close_on_accept) s->push(std::nullopt);
    while (!s->ended) {
        // The flag is tested between reads: a read already waiting when it is set still takes in
        // one more frame.
        if (server->silent) {
            co_await s->resume.wait();
            continue;
        }
        beast::flat_buffer frame;
        auto [read_ec, size] = co_await s->ws.async_read(frame, asio::as_tuple(asio::use_awaitable));
        (void)size;
        if (read_ec == websocket::error::closed) ++server->closed_by_peer;
        if (read_ec) break;
        server->frames.push_back({s->index, beast::buffers_to_string(frame.data())});
        if (server->on_frame) server->on_frame(server->frames.back());
    }
    s->drop();
    server->sessions.remove(s);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Impl> server) {
    while (server->acceptor.is_open()) {
        auto [ec, socket] = co_await server->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        // Closing the acceptor in stop ends the pending accept with an error, and the loop with
        // it.
        if (ec) co_return;
        auto s = std::make_shared<Session>(std::move(socket));
        server->sessions.push_back(s);
        asio::co_spawn(server->executor, session(server, s), asio::detached);
    }
}

}  // namespace

StubWsServer::StubWsServer(asio::any_io_executor executor) : impl_(std::make_shared<Impl>(executor)) {
    // Listening happens before the constructor returns, so port() and base_url() are valid at
    // once.
    impl_->listen(0);
    asio::co_spawn(impl_->executor, accept_loop(impl_), asio::detached);
}

StubWsServer::~StubWsServer() { stop(); }

unsigned short StubWsServer::port() const { return impl_->port; }
std::string StubWsServer::base_url() const { return "ws://127.0.0.1:" + std::to_string(impl_->port); }
const std::vector<WsUpgrade>& StubWsServer::upgrades() const { return impl_->upgrades; }
const std::vector<WsFrame>& StubWsServer::frames() const { return impl_->frames; }
std::size_t StubWsServer::refused() const { return impl_->refused; }
std::size_t StubWsServer::open_connections() const { return impl_->sessions.size(); }
std::size_t StubWsServer::closed_by_peer() const { return impl_->closed_by_peer; }

std::vector<std::string> StubWsServer::frames_on(std::size_t connection) const {
    std::vector<std::string> out;
    for (const auto& f : impl_->frames)
        if (f.connection == connection) out.push_back(f.text);
    return out;
}

// Resets the records only; the open links, the flags and the observer stay as they are.
void StubWsServer::clear() {
    impl_->upgrades.clear();
    impl_->frames.clear();
    impl_->refused = 0;
    impl_->closed_by_peer = 0;
}

void StubWsServer::set_on_frame(std::function<void(const WsFrame&)> observer) { impl_->on_frame = std::move(observer); }
void StubWsServer::set_refuse_status(int status) { impl_->refuse_status = status; }
void StubWsServer::set_close_on_accept(bool on) { impl_->close_on_accept = on; }

void StubWsServer::set_silent(bool on) {
    impl_->silent = on;
    // Woken readers test the flag again: they go on reading when it is off and wait again when it
    // is on.
    for (auto& s : impl_->sessions) s->resume.notify();
}

void StubWsServer::broadcast(const std::string& text) {
    for (auto& s : impl_->sessions)
        if (!s->ended) s->push(text);
}

void StubWsServer::close_all() {
    for (auto& s : impl_->sessions)
        if (!s->ended) s->push(std::nullopt);
}

void StubWsServer::drop_all() {
    // The copy keeps the sessions alive and the loop independent of changes to the list.
    auto sessions = impl_->sessions;
    for (auto& s : sessions) s->drop();
}

void StubWsServer::stop() {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    drop_all();
}

void StubWsServer::start() {
    if (impl_->acceptor.is_open()) return;
    impl_->listen(impl_->port);
    asio::co_spawn(impl_->executor, accept_loop(impl_), asio::detached);
}

// Tests the condition before the first pause, so one that already holds returns without delay, and
// once more after the deadline. The predicate therefore runs many times and should have no side
// effects.
asio::awaitable<bool> StubWsServer::wait_until(std::function<bool()> done, std::chrono::milliseconds cap) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + cap;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(2));
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return done();
}

}  // namespace test_support
