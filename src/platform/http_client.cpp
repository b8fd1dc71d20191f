#include "platform/http_client.hpp"

#include "platform/cancellation.hpp"
#include "platform/net_detail.hpp"
#include "platform/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <list>
#include <map>

namespace platform::http {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using boost::system::system_error;
using SteadyTime = std::chrono::steady_clock::time_point;

// Loading the system trust store takes a noticeable while, so it is done once per process, on the first
// https connection, and shared by every client.
ssl::context& detail::tls_client_context() {
    static ssl::context context = [] {
        ssl::context c(ssl::context::tls_client);
        c.set_default_verify_paths();
        c.set_verify_mode(ssl::verify_peer);
        return c;
    }();
    return context;
}

bool detail::is_ip_address(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Name resolution is not covered by the socket's expiry and getaddrinfo cannot be interrupted, so the wait
// for its answer is bounded here and a late answer is left to the resolver.
asio::awaitable<tcp::resolver::results_type> detail::resolve(asio::any_io_executor ex, std::string host,
                                                             std::string port, SteadyTime deadline) {
    struct Pending {
        explicit Pending(asio::any_io_executor ex) : timer(ex) {}
        asio::steady_timer timer;
        bool done = false;
        error_code ec;
        tcp::resolver::results_type results;
    };
    auto resolver = std::make_shared<tcp::resolver>(ex);
    auto pending = std::make_shared<Pending>(ex);
    pending->timer.expires_at(deadline);
    resolver->async_resolve(host, port, [resolver, pending](error_code ec, tcp::resolver::results_type results) {
        pending->done = true;
        pending->ec = ec;
        pending->results = std::move(results);
        pending->timer.cancel();
    });
    co_await pending->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!pending->done) {
        resolver->cancel();
        if (co_await was_cancelled()) throw system_error(asio::error::operation_aborted);
        throw system_error(beast::error::timeout);
    }
    if (pending->ec) throw system_error(pending->ec);
    co_return std::move(pending->results);
}

namespace {

using detail::is_ip_address;
using detail::resolve;
using detail::tls_client_context;

constexpr int MAX_REDIRECTS = 10;
// Beast's default of 8 KiB is tight for APIs that send long link and rate-limit headers.
constexpr std::uint32_t MAX_RESPONSE_HEADER_BYTES = 64 * 1024;
constexpr std::size_t STATUS_BODY_EXCERPT_CODE_POINTS = 500;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

bool is_absolute(std::string_view target) {
    return istarts_with(target, "http://") || istarts_with(target, "https://");
}

// Sets `name` in `headers`, replacing every earlier header of that name (case-insensitive).
void set_header(Headers& headers, const std::string& name, const std::string& value) {
    std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
    headers.emplace_back(name, value);
}

bool has_header(const Headers& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// Where a URL leads: the pool it draws connections from and the request line's target.
struct Destination {
    bool tls = false;
    std::string host;  // for name resolution and certificate checks (no IPv6 brackets)
    std::string port;
    std::string host_header;  // host[:port] as the Host header carries it
    std::string target;       // path and query
    std::string pool_key;     // scheme://host:port
};

// Throws std::invalid_argument with the reason; the caller adds method and URL.
Destination parse_destination(const std::string& url) {
    auto parsed = urls::parse_uri(url);
    if (!parsed) throw std::invalid_argument("invalid URL");
    const urls::url_view& u = *parsed;
    Destination d;
    if (u.scheme_id() == urls::scheme::https) {
        d.tls = true;
    } else if (u.scheme_id() != urls::scheme::http) {
        throw std::invalid_argument("unsupported URL scheme");
    }
    d.host = u.host_address();
    if (d.host.empty()) throw std::invalid_argument("URL without a host");
    d.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : std::string(d.tls ? "443" : "80");
    d.host_header = std::string(u.encoded_host_and_port());
    d.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) d.target += "?" + std::string(u.encoded_query());
    d.pool_key = std::string(d.tls ? "https://" : "http://") + std::string(u.encoded_host()) + ":" + d.port;
    return d;
}

// The failures by which a reused keep-alive connection shows that the server had closed it meanwhile.
bool is_stale_connection_error(const error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == ssl::error::stream_truncated || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::connection_aborted;
}

// Methods whose repetition has the effect of sending them once, so a request of one that was lost with its
// connection may go out again. Any other (a POST placing a bid or writing a log entry) may have been acted on
// although no answer came back.
bool is_idempotent(std::string_view method) {
    constexpr std::array<std::string_view, 5> IDEMPOTENT{"GET", "HEAD", "PUT", "DELETE", "OPTIONS"};
    return std::find(IDEMPOTENT.begin(), IDEMPOTENT.end(), method) != IDEMPOTENT.end();
}

// The headers a redirect may take to another origin.
constexpr std::array<std::string_view, 5> CROSS_ORIGIN_HEADERS{"User-Agent", "Accept", "Accept-Encoding",
                                                               "Content-Type", "anthropic-version"};

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Connection {
    std::unique_ptr<beast::tcp_stream> plain;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
    beast::flat_buffer buffer;
};

// Whether a pooled connection is past use, told without blocking. An idle HTTP/1.1 connection has nothing
// to say, so a plain one that is readable was closed (zero bytes), reset, or holds bytes nobody asked for that
// the next read would take for its answer. Over TLS the server may still send records of its own (session
// tickets) that the TLS layer reads later, so there only the end of the server's side counts. Checked before
// a request is written, because a request that went out cannot be taken back.
bool is_past_use(Connection& conn) {
    if (conn.buffer.size() > 0) return true;
    const int fd =
        conn.tls ? beast::get_lowest_layer(*conn.tls).socket().native_handle() : conn.plain->socket().native_handle();
    pollfd state{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
    if (::poll(&state, 1, 0) < 0) return true;
    if (state.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
    return !conn.tls && (state.revents & POLLIN);
}

struct HostPool {
    std::vector<std::unique_ptr<Connection>> idle;
    std::size_t busy = 0;  // connections in use or being opened
    std::list<asio::steady_timer*> waiters;
};

template <typename Stream>
asio::awaitable<void> exchange(Stream& stream, beast::flat_buffer& buffer,
                               const bhttp::request<bhttp::string_body>& request,
                               bhttp::response_parser<bhttp::string_body>& parser, SteadyTime deadline,
                               const char*& stage, std::size_t& bytes_written) {
    // One deadline for the whole exchange: a peer that sends a byte now and then must not keep it going.
    auto& tcp_layer = beast::get_lowest_layer(stream);
    stage = "sending the request";
    tcp_layer.expires_at(deadline);
    auto [write_error, written] = co_await bhttp::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
    bytes_written = written;
    if (write_error) throw system_error(write_error);
    stage = "reading the answer";
    tcp_layer.expires_at(deadline);
    co_await bhttp::async_read_header(stream, buffer, parser, asio::use_awaitable);
    while (!parser.is_done()) {
        tcp_layer.expires_at(deadline);
        co_await bhttp::async_read_some(stream, buffer, parser, asio::use_awaitable);
    }
    tcp_layer.expires_never();
}

// Shared by the Client and every request in flight, so a coroutine that is torn down late still finds the
// pool it returns its connection slot to.
struct State {
    State(asio::any_io_executor ex, Options opts) : executor(std::move(ex)), options(std::move(opts)) {}

    asio::any_io_executor executor;
    Options options;
    std::map<std::string, HostPool> pools;

    void wake_waiters(HostPool& pool) {
        for (auto* timer : pool.waiters) timer->cancel();
        pool.waiters.clear();
    }
};

// A connection slot of one host, held for one request. Gives the slot back when the request ends, and the
// connection with it only when the exchange finished cleanly and the server keeps it open.
class Lease {
public:
    Lease(std::shared_ptr<State> state, std::string key) : state_(std::move(state)), key_(std::move(key)) {}
    ~Lease() {
        auto& pool = state_->pools[key_];
        --pool.busy;
        if (conn && reusable) pool.idle.push_back(std::move(conn));
        state_->wake_waiters(pool);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    std::unique_ptr<Connection> conn;
    bool reusable = false;

private:
    std::shared_ptr<State> state_;
    std::string key_;
};

// Waits until the host has a free slot and takes it; throws `beast::error::timeout` at `deadline`.
asio::awaitable<void> acquire_slot(std::shared_ptr<State> state, std::string key, SteadyTime deadline) {
    auto& pool = state->pools[key];
    while (pool.busy >= std::max<std::size_t>(1, state->options.max_connections_per_host)) {
        asio::steady_timer timer(state->executor, deadline);
        pool.waiters.push_back(&timer);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        std::erase(pool.waiters, &timer);
        if (co_await was_cancelled()) throw system_error(asio::error::operation_aborted);
        if (!ec && pool.busy >= std::max<std::size_t>(1, state->options.max_connections_per_host))
            throw system_error(beast::error::timeout);
    }
    ++pool.busy;
}

asio::awaitable<std::unique_ptr<Connection>> open_connection(std::shared_ptr<State> state, Destination dest,
                                                             SteadyTime deadline, const char*& stage) {
    stage = "resolving the host name";
    auto endpoints = co_await resolve(state->executor, dest.host, dest.port, deadline);
    stage = "connecting";
    auto conn = std::make_unique<Connection>();
    if (!dest.tls) {
        conn->plain = std::make_unique<beast::tcp_stream>(state->executor);
        conn->plain->expires_at(deadline);
        co_await conn->plain->async_connect(endpoints, asio::use_awaitable);
        conn->plain->socket().set_option(tcp::no_delay(true));
        co_return conn;
    }
    conn->tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(state->executor, tls_client_context());
    if (!is_ip_address(dest.host) && !SSL_set_tlsext_host_name(conn->tls->native_handle(), dest.host.c_str())) {
        throw system_error(error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
    }
    conn->tls->set_verify_mode(ssl::verify_peer);
    conn->tls->set_verify_callback(ssl::host_name_verification(dest.host));
    auto& tcp_layer = beast::get_lowest_layer(*conn->tls);
    tcp_layer.expires_at(deadline);
    co_await tcp_layer.async_connect(endpoints, asio::use_awaitable);
    tcp_layer.socket().set_option(tcp::no_delay(true));
    stage = "in the TLS handshake";
    tcp_layer.expires_at(deadline);
    co_await conn->tls->async_handshake(ssl::stream_base::client, asio::use_awaitable);
    co_return conn;
}

std::string describe(const error_code& ec, const char* stage, const Options& options) {
    if (ec == beast::error::timeout)
        return "timed out after " + std::to_string(options.timeout.count()) + " ms " + stage;
    if (ec == bhttp::error::body_limit)
        return "response body exceeds " + std::to_string(options.max_response_bytes) + " bytes";
    return ec.message();
}

struct Attempt {
    std::string method;
    std::string url;
    Headers headers;
    std::optional<std::string> body;
};

// The request that follows a redirect of `attempt` with `status` to `location`: the location resolved against
// the URL asked for, without its fragment; 303, and 301/302 after a POST, as a GET without a body, as browsers
// do; towards another origin only the headers known to carry no credential. Throws Error when the location is
// no URL.
Attempt redirected(Attempt attempt, int status, std::string_view location) {
    auto base = urls::parse_uri(attempt.url);
    auto reference = urls::parse_uri_reference(location);
    urls::url next;
    if (!base || !reference || !urls::resolve(*base, *reference, next))
        throw Error(attempt.method + " " + attempt.url + " failed: invalid redirect location");
    next.remove_fragment();
    const auto previous_origin = parse_destination(attempt.url).pool_key;
    attempt.url = std::string(next.buffer());
    if (status == 303 || ((status == 301 || status == 302) && attempt.method == "POST")) {
        if (attempt.method != "HEAD") attempt.method = "GET";
        attempt.body.reset();
        std::erase_if(attempt.headers, [](const auto& h) {
            return iequals(h.first, "Content-Type") || iequals(h.first, "Content-Length");
        });
    }
    // Credentials stay with the origin they were meant for.
    bool same_origin = false;
    try {
        same_origin = parse_destination(attempt.url).pool_key == previous_origin;
    } catch (const std::invalid_argument&) {}
    if (!same_origin) {
        // Any header may carry a credential (X-Agent-Key, x-api-key, ...): only those known to carry none go
        // on to another origin.
        std::erase_if(attempt.headers, [](const auto& h) {
            for (std::string_view harmless : CROSS_ORIGIN_HEADERS)
                if (iequals(h.first, harmless)) return false;
            return true;
        });
    }
    return attempt;
}

// One request and its answer on a pooled connection, without redirects.
asio::awaitable<Response> perform(std::shared_ptr<State> state, Attempt attempt) {
    const Options& options = state->options;
    auto fail = [&](std::string_view what) {
        return Error(attempt.method + " " + attempt.url + " failed: " + std::string(what));
    };
    Destination dest;
    try {
        dest = parse_destination(attempt.url);
    } catch (const std::invalid_argument& e) {
        throw fail(e.what());
    }

    bhttp::request<bhttp::string_body> request;
    request.method_string(attempt.method);
    request.target(dest.target);
    request.version(11);
    request.set(bhttp::field::host, dest.host_header);
    for (const auto& [name, value] : attempt.headers) request.insert(name, value);
    if (attempt.body) request.body() = *attempt.body;
    request.prepare_payload();
    request.keep_alive(true);

    const char* stage = "waiting for a free connection";
    const SteadyTime deadline = std::chrono::steady_clock::now() + options.timeout;
    try {
        co_await acquire_slot(state, dest.pool_key, deadline);
        Lease lease(state, dest.pool_key);
        auto& pool = state->pools[dest.pool_key];
        while (!lease.conn && !pool.idle.empty()) {
            lease.conn = std::move(pool.idle.back());
            pool.idle.pop_back();
            if (is_past_use(*lease.conn)) lease.conn.reset();
        }
        std::optional<bhttp::response_parser<bhttp::string_body>> parser;
        for (;;) {
            const bool reused = lease.conn != nullptr;
            if (!reused) lease.conn = co_await open_connection(state, dest, deadline, stage);
            parser.emplace();
            parser->body_limit(options.max_response_bytes);
            parser->header_limit(MAX_RESPONSE_HEADER_BYTES);
            if (request.method() == bhttp::verb::head) parser->skip(true);
            auto& conn = *lease.conn;
            std::size_t bytes_written = 0;
            try {
                if (conn.tls)
                    co_await exchange(*conn.tls, conn.buffer, request, *parser, deadline, stage, bytes_written);
                else
                    co_await exchange(*conn.plain, conn.buffer, request, *parser, deadline, stage, bytes_written);
                break;
            } catch (const system_error& e) {
                // A kept-alive connection the server closed just as the request went out: nothing of an answer
                // arrived. The request goes once more on a fresh connection only when the server cannot have
                // acted on it, or acting twice does no harm.
                const bool nothing_arrived = !parser->got_some() && conn.buffer.size() == 0;
                const bool may_resend = bytes_written == 0 || is_idempotent(attempt.method);
                if (!reused || !nothing_arrived || !may_resend || !is_stale_connection_error(e.code())) throw;
            }
            lease.conn.reset();
            if (co_await was_cancelled()) throw system_error(asio::error::operation_aborted);
        }

        auto message = parser->release();
        lease.reusable = message.keep_alive() && !parser->need_eof();
        Response response;
        response.status = static_cast<int>(message.result_int());
        for (const auto& field : message)
            response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        response.body = std::move(message.body());
        response.url = attempt.url;
        response.method = attempt.method;
        co_return response;
    } catch (const system_error& e) {
        // A cancelled request stays a cancellation for the caller; its connection is dropped with the Lease.
        if (e.code() == asio::error::operation_aborted) throw;
        throw fail(describe(e.code(), stage, options));
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

StatusError::StatusError(int status, const std::string& method, const std::string& url, std::string body_excerpt)
    : Error("HTTP " + std::to_string(status) + " for " + method + " " + url),
      status_(status),
      body_excerpt_(std::move(body_excerpt)) {}

void raise_for_status(const Response& response) {
    if (response.ok()) return;
    throw StatusError(response.status, response.method, response.url,
                      platform::cut(response.body, STATUS_BODY_EXCERPT_CODE_POINTS));
}

std::string user_agent() {
#ifdef DEV_AGENT_USER_AGENT
    return DEV_AGENT_USER_AGENT;
#else
    return "dev-agent";
#endif
}

std::string form_encode(std::string_view s) { return platform::percent_encode(s, platform::BlankAs::plus); }

struct Client::Impl {
    std::shared_ptr<State> state;
    std::string base_url;
};

Client::Client(asio::any_io_executor executor, Options options) : impl_(std::make_unique<Impl>()) {
    std::string base = options.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    options.base_url = base;
    impl_->base_url = std::move(base);
    impl_->state = std::make_shared<State>(std::move(executor), std::move(options));
}

Client::~Client() = default;

const std::string& Client::base_url() const { return impl_->base_url; }

std::string Client::url_for(std::string_view target, const Query& query) const {
    std::string url;
    if (is_absolute(target)) {
        url = target;
    } else {
        url = impl_->base_url;
        if (!target.empty() && target.front() != '/' && target.front() != '?') url += '/';
        url += target;
    }
    char separator = url.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [name, value] : query) {
        url += separator;
        url += form_encode(name);
        url += '=';
        url += form_encode(value);
        separator = '&';
    }
    return url;
}

asio::awaitable<Response> Client::send(Request request) {
    std::shared_ptr<State> state = impl_->state;
    Headers headers = state->options.default_headers;
    if (request.body) set_header(headers, "Content-Type", request.content_type);
    for (const auto& [name, value] : request.headers) set_header(headers, name, value);
    if (!has_header(headers, "User-Agent")) headers.emplace_back("User-Agent", user_agent());
    // A line break would end the header and start another one (or the body) of the caller's choosing.
    for (const auto& [name, value] : headers) {
        if (name.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
            value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            throw Error(request.method + " " + url_for(request.target, request.query) + " failed: header " +
                        (name.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos ? name : "name") +
                        " holds a line break or a NUL byte");
    }

    Attempt attempt{request.method, url_for(request.target, request.query), std::move(headers),
                    std::move(request.body)};
    for (int hops = 0;; ++hops) {
        Response response = co_await perform(state, attempt);
        if (!request.follow_redirects || !is_redirect(response.status)) co_return response;
        auto location = response.header("Location");
        if (!location) co_return response;
        if (hops == MAX_REDIRECTS)
            throw Error(attempt.method + " " + attempt.url + " failed: more than " + std::to_string(MAX_REDIRECTS) +
                        " redirects");
        attempt = redirected(std::move(attempt), response.status, *location);
    }
}

asio::awaitable<Response> Client::get(std::string target, Query query) {
    Request request;
    request.target = std::move(target);
    request.query = std::move(query);
    co_return co_await send(std::move(request));
}

asio::awaitable<Response> Client::send_json(std::string method, std::string target, std::string json_text) {
    Request request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.body = std::move(json_text);
    co_return co_await send(std::move(request));
}

void Client::close() {
    for (auto& [key, pool] : impl_->state->pools) pool.idle.clear();
}

}  // namespace platform::http
