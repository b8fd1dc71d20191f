/*
 * Runs a client WebSocket link as three coroutines, one reading, one writing and one keeping time
 * for pings, which share a single state object through shared pointers. Opening parses the URL,
 * connects, does the upgrade under one deadline and only then starts the loops. Received messages
 * travel through the inbox to `read`, and `send` feeds the outbox that the writer drains; flags
 * and wake-up signals tie the two sides together. Every way the link finishes goes through
 * `Impl::end`, which closes the socket and wakes all waiters. The shared state has no lock, so the
 * loops and the calls on a connection must not run in parallel.
 */
#include "platform/websocket.hpp"

#include "platform/cancellation.hpp"
#include "platform/net_detail.hpp"
#include "platform/timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <deque>

namespace platform::ws {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using boost::system::system_error;

namespace {

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

constexpr auto NEVER = asio::steady_timer::time_point::max();

// A timer used as a wake-up call: it never expires, `notify` ends every wait on it, and each waiter checks
// its own condition again afterwards.
struct Signal {
    explicit Signal(const asio::any_io_executor& ex) : timer(ex, NEVER) {}
    // A notify is not remembered: it ends only the waits pending at that moment. Callers therefore
    // test their condition before waiting. The expiry stays untouched, so the timer can be waited
    // on again.
    void notify() { timer.cancel(); }
    // Cancelling the timer completes the wait with an error; `as_tuple` hands that back as a
    // value, which is dropped here, instead of throwing it.
    asio::awaitable<void> wait() { co_await timer.async_wait(asio::as_tuple(asio::use_awaitable)); }
    asio::steady_timer timer;
};

// Decides between OpenError's `network` and `other`. Beast's timeout is compared as a single code
// because the rest of its category is not about the network. A TLS failure such as a rejected
// certificate has the SSL category and so counts as `other`.
bool is_network_error(const error_code& ec) {
    const auto& cat = ec.category();
    return cat == boost::system::system_category() || cat == boost::system::generic_category() ||
           cat == asio::error::get_netdb_category() || cat == asio::error::get_addrinfo_category() ||
           cat == asio::error::get_misc_category() || ec == beast::error::timeout;
}

}  // namespace

std::string without_query(const std::string& url) { return url.substr(0, url.find('?')); }

struct Connection::Impl {
    Impl(asio::any_io_executor ex, Options opts)
        : executor(ex),
          options(opts),
          inbox_signal(ex),
          reader_resume(ex),
          writer_wake(ex),
          close_done(ex),
          pinger_timer(ex) {}

    template <typename Fn>
    auto visit(Fn&& fn) {
        // `open` sets exactly one of the two streams before the first visit. Both calls sit in one
        // conditional expression, so `fn` must give compatible result types for either stream.
        return tls ? fn(*tls) : fn(*plain);
    }
    beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : beast::get_lowest_layer(*plain); }

    // Ends the link for good: the socket is closed so every pending operation finishes.
    void end(std::optional<std::string> lost_reason) {
        // The first reason wins. When a ping times out, closing the socket makes the pending read
        // fail too, and that second call must not replace the ping message with "connection lost".
        if (!ended) {
            ended = true;
            if (lost_reason) lost = std::move(lost_reason);
        }
        open = false;
        error_code ignored;
        // The overload with an error code keeps this from throwing, which matters because the
        // destructor runs it as well.
        lowest().socket().close(ignored);
        // The flags are already set at this point, so each woken loop or caller finds `ended` true
        // when it checks again.
        inbox_signal.notify();
        reader_resume.notify();
        writer_wake.notify();
        close_done.notify();
        pinger_timer.cancel();
    }

    asio::any_io_executor executor;
    Options options;
    std::unique_ptr<PlainStream> plain;
    std::unique_ptr<TlsStream> tls;

    bool open = false;
    bool ended = false;
    std::optional<std::string> lost;  // why the link was lost; empty after a closing handshake

    std::deque<std::string> inbox;
    Signal inbox_signal;
    Signal reader_resume;

    std::deque<std::string> outbox;
    // Sum of the text sizes in `outbox`. A message leaves the sum when the writer takes it, not
    // when its write completes.
    std::size_t outbox_bytes = 0;
    bool ping_due = false;
    bool close_requested = false;
    // Set by the writer once it will write nothing more; `Connection::close` waits for it.
    bool close_finished = false;
    Signal writer_wake;
    Signal close_done;

    bool pong_seen = false;
    asio::steady_timer pinger_timer;
};

namespace {

using Impl = Connection::Impl;

// Keeps one read pending for the whole life of the link: Beast answers the peer's pings and hands us its
// pongs only while a read runs.
asio::awaitable<void> reader_loop(std::shared_ptr<Impl> self) {
    while (!self->ended) {
        // With a full inbox no new read is started, which pushes back on the peer.
        // `Connection::read` wakes this wait when it takes a message out of a full inbox, and
        // `end` wakes it too.
        if (self->inbox.size() >= self->options.max_backlog) {
            co_await self->reader_resume.wait();
            continue;
        }
        beast::flat_buffer buffer;
        auto [ec, n] =
            co_await self->visit([&](auto& ws) { return ws.async_read(buffer, asio::as_tuple(asio::use_awaitable)); });
        (void)n;
        if (ec) {
            // Beast reports `closed` after a closing handshake. That leaves `lost` empty, so
            // `Connection::read` yields nullopt; any other error is stored and makes it throw
            // ConnectionLost.
            if (ec == websocket::error::closed)
                self->end(std::nullopt);
            else
                self->end("connection lost: " + ec.message());
            co_return;
        }
        self->inbox.push_back(beast::buffers_to_string(buffer.data()));
        self->inbox_signal.notify();
    }
}

// The one writer: pings first, then the queued messages in order, then the close frame.
asio::awaitable<void> writer_loop(std::shared_ptr<Impl> self) {
    // Each turn does one write and then tests everything again, so a ping that falls due during a
    // long write goes out before the next queued message. The close frame waits until the outbox
    // is empty.
    while (!self->ended) {
        if (self->ping_due) {
            // Cleared before the await, so a ping requested while this one is being written is not
            // lost.
            self->ping_due = false;
            auto [ec] =
                co_await self->visit([&](auto& ws) { return ws.async_ping({}, asio::as_tuple(asio::use_awaitable)); });
            if (ec) self->end("ping failed: " + ec.message());
        } else if (!self->outbox.empty()) {
            // The text moves into this coroutine's frame because `asio::buffer` only refers to it,
            // and it has to stay alive until the write completes.
            std::string text = std::move(self->outbox.front());
            self->outbox.pop_front();
            self->outbox_bytes -= text.size();
            auto [ec, n] = co_await self->visit([&](auto& ws) {
                ws.text(true);
                return ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
            });
            (void)n;
            if (ec) self->end("write failed: " + ec.message());
        } else if (self->close_requested) {
            self->visit([&](auto& ws) {
                websocket::stream_base::timeout t{};
                // `open` switched this limit off after the upgrade. Beast applies the handshake
                // timeout to the closing handshake as well, so it is set again just before the
                // close.
                t.handshake_timeout = self->options.close_timeout;
                t.idle_timeout = websocket::stream_base::none();
                t.keep_alive_pings = false;
                ws.set_option(t);
                return 0;
            });
            co_await self->visit([&](auto& ws) {
                return ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
            });
            self->close_finished = true;
            self->end(std::nullopt);
        } else {
            co_await self->writer_wake.wait();
        }
    }
    // Also reached when the link is lost in some other way, so a pending `close` does not sit out
    // its whole deadline.
    self->close_finished = true;
    self->close_done.notify();
}

// Alternates two waits on one timer. With the default options a ping is due 30 s after opening,
// its pong is checked at 40 s, and the next ping is due at 70 s, since the second wait runs in
// full even if the pong comes early. `end` cancels the timer, hence the check of `ended` after
// each wait.
asio::awaitable<void> pinger_loop(std::shared_ptr<Impl> self) {
    while (!self->ended) {
        self->pinger_timer.expires_after(self->options.ping_interval);
        co_await self->pinger_timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (self->ended) break;
        // Reset before the ping is requested, so a pong from an earlier round does not count. The
        // pong deadline runs from the request, not from the write, so a write that stalls also
        // ends the link.
        self->pong_seen = false;
        self->ping_due = true;
        self->writer_wake.notify();
        self->pinger_timer.expires_after(self->options.pong_timeout);
        co_await self->pinger_timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (self->ended) break;
        if (!self->pong_seen) self->end("keep-alive ping timed out");
    }
}

// The coroutine keeps its own shared pointer to the state, which therefore outlives the Connection
// until the last loop has returned.
void spawn(const std::shared_ptr<Impl>& self, asio::awaitable<void> (*loop)(std::shared_ptr<Impl>)) {
    asio::co_spawn(self->executor, loop(self), [](std::exception_ptr) {
        // The loops report through the connection's state; nothing else can fail in them.
    });
}

struct Target {
    bool tls = false;
    std::string host;
    std::string port;
    std::string host_header;
    std::string target;
};

// Splits the URL into what connecting and the upgrade need. A wss URL with host `h`, no port, no
// path and the query `a=1` gives port 443, host header `h` and target `/?a=1`.
Target parse_target(const std::string& url) {
    auto parsed = urls::parse_uri(url);
    if (!parsed) throw OpenError(OpenError::Kind::bad_url, "malformed WebSocket URL " + without_query(url));
    const urls::url_view& u = *parsed;
    Target t;
    if (u.scheme() == "wss")
        t.tls = true;
    else if (u.scheme() != "ws")
        throw OpenError(OpenError::Kind::bad_url, "not a ws or wss URL: " + without_query(url));
    // This form has no brackets around an IPv6 address, as resolving needs it, while `host_header`
    // below keeps them along with any explicit port.
    t.host = u.host_address();
    if (t.host.empty()) throw OpenError(OpenError::Kind::bad_url, "URL without a host: " + without_query(url));
    t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : std::string(t.tls ? "443" : "80");
    t.host_header = std::string(u.encoded_host_and_port());
    t.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) t.target += "?" + std::string(u.encoded_query());
    return t;
}

}  // namespace

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The loops hold the state themselves; ending the link wakes them so that they finish and release
// it. A `read` still waiting then throws ConnectionLost.
Connection::~Connection() { impl_->end("connection dropped"); }

bool Connection::is_open() const { return impl_->open && !impl_->ended; }

std::size_t Connection::queued_bytes() const { return impl_->outbox_bytes; }

asio::awaitable<std::unique_ptr<Connection>> Connection::open(asio::any_io_executor executor, std::string url,
                                                              Options options) {
    Target t = parse_target(url);
    // One deadline covers all steps: if resolving, connecting and TLS take 12 s of 30 s, the
    // upgrade gets the remaining 18 s.
    const auto deadline = std::chrono::steady_clock::now() + options.open_timeout;
    auto impl = std::make_shared<Impl>(executor, options);
    websocket::response_type answer;
    try {
        auto endpoints = co_await http::detail::resolve(executor, t.host, t.port, deadline);
        if (t.tls) {
            impl->tls = std::make_unique<TlsStream>(executor, http::detail::tls_client_context());
            auto& tls_layer = impl->tls->next_layer();
            // SNI carries host names only, so it is left out when the host is an IP address.
            if (!http::detail::is_ip_address(t.host) &&
                !SSL_set_tlsext_host_name(tls_layer.native_handle(), t.host.c_str()))
                throw system_error(error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
            tls_layer.set_verify_mode(ssl::verify_peer);
            tls_layer.set_verify_callback(ssl::host_name_verification(t.host));
            impl->lowest().expires_at(deadline);
            co_await impl->lowest().async_connect(endpoints, asio::use_awaitable);
            impl->lowest().expires_at(deadline);
            co_await tls_layer.async_handshake(ssl::stream_base::client, asio::use_awaitable);
        } else {
            impl->plain = std::make_unique<PlainStream>(executor);
            impl->lowest().expires_at(deadline);
            co_await impl->lowest().async_connect(endpoints, asio::use_awaitable);
        }
        impl->lowest().socket().set_option(tcp::no_delay(true));
        // From here on the WebSocket layer keeps time; the TCP layer's expiry would break the stream.
        impl->lowest().expires_never();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        co_await impl->visit([&](auto& ws) {
            websocket::stream_base::timeout timeouts{};
            // The time left can be zero or negative if the earlier steps used it up; at least 1 ms
            // keeps the timeout valid.
            timeouts.handshake_timeout = std::max(left, std::chrono::milliseconds(1));
            timeouts.idle_timeout = websocket::stream_base::none();
            timeouts.keep_alive_pings = false;
            ws.set_option(timeouts);
            ws.read_message_max(options.max_message_bytes);
            // A raw pointer on purpose: the stream stores this callback and the state owns the
            // stream, so a shared pointer here would form a cycle that is never freed.
            Impl* raw = impl.get();
            ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
                if (kind == websocket::frame_type::pong) raw->pong_seen = true;
            });
            return ws.async_handshake(answer, t.host_header, t.target, asio::use_awaitable);
        });
    } catch (const system_error& e) {
        const error_code ec = e.code();
        // Cancellation passes through unchanged, so the caller sees `operation_aborted` and not an
        // OpenError.
        if (ec == asio::error::operation_aborted) throw;
        const std::string where = without_query(url);
        if (ec == websocket::error::upgrade_declined)
            throw OpenError(OpenError::Kind::rejected, "server rejected the WebSocket upgrade at " + where +
                                                           " with HTTP " + std::to_string(answer.result_int()));
        throw OpenError(is_network_error(ec) ? OpenError::Kind::network : OpenError::Kind::other,
                        "cannot connect to " + where + ": " + ec.message());
    }
    impl->visit([](auto& ws) {
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = websocket::stream_base::none();
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws.set_option(timeouts);
        return 0;
    });
    impl->open = true;
    spawn(impl, reader_loop);
    spawn(impl, writer_loop);
    spawn(impl, pinger_loop);
    co_return std::unique_ptr<Connection>(new Connection(impl));
}

asio::awaitable<std::optional<std::string>> Connection::read() {
    auto self = impl_;
    while (self->inbox.empty() && !self->ended) {
        co_await self->inbox_signal.wait();
        // `Signal::wait` returns the same way after a notify and after a cancellation, so
        // cancellation has to be asked for separately.
        if (co_await was_cancelled()) throw system_error(asio::error::operation_aborted);
    }
    // Messages that arrived before the link ended are handed out first; only an empty inbox
    // reports the end.
    if (!self->inbox.empty()) {
        if (self->inbox.size() == self->options.max_backlog) self->reader_resume.notify();
        std::string message = std::move(self->inbox.front());
        self->inbox.pop_front();
        co_return message;
    }
    if (self->lost) throw ConnectionLost(*self->lost);
    co_return std::nullopt;
}

bool Connection::send(std::string text) {
    // With the default limit of 4194304 bytes and 4000000 queued, a text of 200000 bytes is
    // refused, since the sum would be 4200000.
    if (!is_open() || impl_->outbox_bytes + text.size() > impl_->options.max_queued_bytes) return false;
    impl_->outbox_bytes += text.size();
    impl_->outbox.push_back(std::move(text));
    impl_->writer_wake.notify();
    return true;
}

asio::awaitable<void> Connection::close() {
    auto self = impl_;
    if (self->ended) co_return;
    // From here `send` refuses new messages, so the outbox can only shrink and the writer gets to
    // the close frame. The deadline below covers the remaining messages too.
    self->open = false;
    self->close_requested = true;
    self->writer_wake.notify();
    const auto deadline = std::chrono::steady_clock::now() + self->options.close_timeout;
    try {
        while (!self->close_finished) {
            // Whichever comes first: the writer's report or the deadline.
            if (!co_await finish_by(self->close_done.wait(), deadline) || co_await was_cancelled()) break;
        }
    } catch (...) {
        // Cancelled while waiting: the socket is closed hard below.
    }
    if (!self->close_finished) self->end(std::nullopt);
}

}  // namespace platform::ws
