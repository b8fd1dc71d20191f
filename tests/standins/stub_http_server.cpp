/*
 * Runs an HTTP server as coroutines on the caller's executor. An accept loop spawns one serving
 * coroutine per connection, which reads a request, stores a copy, asks the matching handler for an
 * answer and writes it. The server object and the coroutines share the routes, recorded requests
 * and open connections through one reference-counted state. No lock guards that state, so it must
 * not be used from several threads at once. Stopping sets a flag and closes the sockets; each
 * coroutine then ends when its pending operation fails or it next tests the flag.
 */
#include "standins/stub_http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <exception>
#include <map>
#include <set>

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A request body of several hundred megabytes is still accepted; the stand-in is not a place for limits.
constexpr std::uint64_t MAX_REQUEST_BODY = 1ull << 30;
constexpr std::uint32_t MAX_REQUEST_HEADER = 64 * 1024;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; a malformed escape is kept as it is. In a query component "+" stands for a blank.
std::string percent_decode(std::string_view s, bool plus_is_blank) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // Both digits must lie inside the text: for "%41", 0 + 2 is below the size 3 and the
        // result is 'A' (4 * 16 + 1 = 65), while a trailing "%4" is copied unchanged.
        if (c == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]);
            int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_is_blank && c == '+' ? ' ' : c);
    }
    return out;
}

// Splits before decoding, so an escaped "%26" or "%3D" lands inside a name or value instead of
// separating them. Order and duplicates are kept: "a=1&&b&a=x=y" gives (a, 1), (b, empty) and (a,
// "x=y").
std::vector<std::pair<std::string, std::string>> decode_query(std::string_view q) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view part = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            out.emplace_back(percent_decode(part, true), std::string{});
        } else {
            out.emplace_back(percent_decode(part.substr(0, eq), true), percent_decode(part.substr(eq + 1), true));
        }
    }
    return out;
}

StubResponse not_found(const RecordedRequest&) { return StubResponse::json({{"detail", "Not Found"}}, 404); }

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (beast::iequals(k, name)) return v;
    return std::nullopt;
}

// Compares with case, unlike header(), and returns the first match. A name sent without a value
// yields an empty string; nullopt means it was absent.
std::optional<std::string> RecordedRequest::query_value(std::string_view name) const {
    for (const auto& [k, v] : query)
        if (k == name) return v;
    return std::nullopt;
}

nlohmann::ordered_json RecordedRequest::json() const { return nlohmann::ordered_json::parse(body); }

StubResponse StubResponse::json(const nlohmann::ordered_json& body, int status) {
    StubResponse r;
    r.status = status;
    r.body = body.dump();
    return r;
}

StubResponse StubResponse::text(std::string body, int status, std::string content_type) {
    StubResponse r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

// Shared with every running coroutine, so a coroutine that wakes after the server object is gone still
// finds its state; `stopped` keeps it from calling a handler or answering after that.
struct StubHttpServer::Impl {
    // The socket is declared before the timer because members are initialised in that order and
    // the timer takes its executor from the socket. The timer lives here so that stop() can cut a
    // delayed answer short.
    struct Connection {
        explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
        tcp::socket socket;
        asio::steady_timer timer;
    };

    explicit Impl(asio::any_io_executor ex) : executor(ex), acceptor(ex) {}

    asio::any_io_executor executor;
    tcp::acceptor acceptor;
    unsigned short port = 0;
    bool stopped = false;
    std::map<std::pair<std::string, std::string>, Handler> exact;
    std::vector<std::tuple<std::string, std::string, Handler>> prefixed;
    Handler fallback = not_found;
    std::vector<RecordedRequest> requests;
    std::set<std::shared_ptr<Connection>> connections;

    const Handler& handler_for(const std::string& method, const std::string& path) const {
        if (auto it = exact.find({method, path}); it != exact.end()) return it->second;
        const Handler* best = nullptr;
        std::size_t best_len = 0;
        for (const auto& [m, prefix, h] : prefixed) {
            // With prefixes "/a" and "/a/b", the path "/a/b/c" matches both and length 4 beats 2.
            // The null test lets an empty prefix win when nothing else matched, since 0 > 0 is
            // false.
            if (m == method && path.starts_with(prefix) && (best == nullptr || prefix.size() > best_len)) {
                best = &h;
                best_len = prefix.size();
            }
        }
        return best ? *best : fallback;
    }

    void stop() {
        if (stopped) return;
        stopped = true;
        beast::error_code ignored;
        acceptor.close(ignored);
        // Cancelling and closing make pending operations fail, which resumes each serve()
        // coroutine and sends it to its cleanup. The coroutines own their Connection too, so
        // clearing the set below does not destroy one in use.
        for (const auto& c : connections) {
            c->timer.cancel();
            c->socket.shutdown(tcp::socket::shutdown_both, ignored);
            c->socket.close(ignored);
        }
        connections.clear();
    }

    static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self);
    // One keep-alive connection: read, record, answer, until either side ends it.
    static asio::awaitable<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<Connection> conn);
};

namespace {

RecordedRequest record(const http::request<http::string_body>& req) {
    RecordedRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    std::string_view target = req.target();
    auto q = target.find('?');
    // A '+' stays literal in the path but becomes a blank in the query: "/a+b?q=x+y" gives the
    // path "/a+b" and q = "x y".
    r.path = percent_decode(target.substr(0, q), false);
    if (q != std::string_view::npos) r.query = decode_query(target.substr(q + 1));
    for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    r.body = req.body();
    r.has_body = req.has_content_length() || req.chunked();
    return r;
}

}  // namespace

asio::awaitable<void> StubHttpServer::Impl::serve(std::shared_ptr<Impl> self, std::shared_ptr<Connection> conn) {
    // Outlives the parsers because a read may already have pulled in bytes of the next request; a
    // fresh buffer per request would lose them.
    beast::flat_buffer buffer;
    try {
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(MAX_REQUEST_BODY);
            parser.header_limit(MAX_REQUEST_HEADER);
            co_await http::async_read_header(conn->socket, buffer, parser, asio::use_awaitable);
            // The header is read on its own so that a client waiting for permission to send its
            // body gets the interim answer; reading the whole request in one go would leave both
            // sides waiting.
            if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
                http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
                co_await http::async_write(conn->socket, go_on, asio::use_awaitable);
            }
            co_await http::async_read(conn->socket, buffer, parser, asio::use_awaitable);
            if (self->stopped) break;
            auto req = parser.release();
            RecordedRequest recorded = record(req);
            // Recorded before the handler runs, so a handler that looks at requests() finds the
            // current one last. It is passed the local copy, which stays valid even if it clears
            // the list.
            self->requests.push_back(recorded);

            StubResponse answer;
            try {
                // Copied: the handler may register or replace handlers while it runs.
                Handler handler = self->handler_for(recorded.method, recorded.path);
                answer = handler(recorded);
            } catch (const std::exception& e) {
                answer = StubResponse::text(e.what(), 500);
            } catch (...) {
                answer = StubResponse::text("unknown error", 500);
            }
            // Other connections go on during the wait. If stop() cancels the timer, the wait
            // throws and the connection ends without an answer.
            if (answer.delay.count() > 0) {
                conn->timer.expires_after(answer.delay);
                co_await conn->timer.async_wait(asio::use_awaitable);
            }
            // Tested after the delay, so a connection can also be dropped late, and a stop during
            // the handler or the wait suppresses the answer.
            if (self->stopped || answer.drop_connection) break;

            http::response<http::string_body> res;
            res.version(req.version());
            res.result(static_cast<unsigned>(answer.status));
            res.set(http::field::content_type, answer.content_type);
            res.keep_alive(req.keep_alive());
            for (const auto& [name, value] : answer.headers) {
                // These two replace the values set above; other names are inserted, so a repeated
                // header such as Set-Cookie is sent once per entry.
                if (beast::iequals(name, "Content-Type") || beast::iequals(name, "Connection"))
                    res.set(name, value);
                else
                    res.insert(name, value);
            }
            res.body() = std::move(answer.body);
            res.prepare_payload();
            // Read back after the scripted headers, so a "Connection: close" among them ends the
            // connection too.
            bool keep_alive = res.keep_alive();
            co_await http::async_write(conn->socket, res, asio::use_awaitable);
            if (!keep_alive || answer.close_after_answer || self->stopped) break;
        }
    } catch (const std::exception&) {
        // A peer that went away, garbage on the wire or a stop: the connection simply ends.
    }
    // After stop() the socket is already closed and the set empty; the errors are then ignored and
    // the erase removes nothing.
    beast::error_code ignored;
    conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
    conn->socket.close(ignored);
    self->connections.erase(conn);
}

asio::awaitable<void> StubHttpServer::Impl::accept_loop(std::shared_ptr<Impl> self) {
    while (!self->stopped) {
        // as_tuple returns the error as a value, so one failed accept does not throw out of the
        // loop and end it.
        auto [ec, socket] = co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (self->stopped) break;
        if (ec) {
            if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) break;
            continue;  // e.g. too many open files: keep serving the connections we have
        }
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);  // answers go out at once, without Nagle's wait
        auto conn = std::make_shared<Connection>(std::move(socket));
        self->connections.insert(conn);
        asio::co_spawn(self->executor, serve(self, conn), asio::detached);
    }
}

StubHttpServer::StubHttpServer(asio::any_io_executor executor) : impl_(std::make_shared<Impl>(executor)) {
    // Port 0 lets the system choose a free port, which is read back after binding. Listening
    // starts before the accept loop first runs, so an early client waits in the backlog. A failing
    // open, bind or listen throws from the constructor.
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen(asio::socket_base::max_listen_connections);
    impl_->port = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->executor, Impl::accept_loop(impl_), asio::detached);
}

StubHttpServer::~StubHttpServer() {
    // Comes first so that the flag is set before the routes disappear; a coroutine that wakes
    // later leaves before it looks up a handler.
    impl_->stop();
    // Coroutines that still hold the Impl must not reach the test's handlers and their captures.
    impl_->exact.clear();
    impl_->prefixed.clear();
    impl_->fallback = not_found;
}

unsigned short StubHttpServer::port() const { return impl_->port; }

std::string StubHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void StubHttpServer::on(std::string method, std::string path, Handler handler) {
    impl_->exact[{std::move(method), std::move(path)}] = std::move(handler);
}

void StubHttpServer::on_prefix(std::string method, std::string prefix, Handler handler) {
    // Replacing an equal entry keeps prefixes unique per method, so handler_for() has no ties to
    // settle.
    for (auto& [m, p, h] : impl_->prefixed) {
        if (m == method && p == prefix) {
            h = std::move(handler);
            return;
        }
    }
    impl_->prefixed.emplace_back(std::move(method), std::move(prefix), std::move(handler));
}

// An empty handler restores the 404, since calling an empty std::function would throw.
void StubHttpServer::set_fallback(Handler handler) { impl_->fallback = handler ? std::move(handler) : not_found; }

// The vector grows as requests arrive, so a reference to an element may not survive the next
// request; requests_to() returns copies instead.
const std::vector<RecordedRequest>& StubHttpServer::requests() const { return impl_->requests; }

std::vector<RecordedRequest> StubHttpServer::requests_to(std::string_view method, std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->requests)
        if (r.method == method && r.path == path) out.push_back(r);
    return out;
}

std::size_t StubHttpServer::open_connections() const { return impl_->connections.size(); }

void StubHttpServer::clear_requests() { impl_->requests.clear(); }

void StubHttpServer::stop() { impl_->stop(); }

}  // namespace test_support
