// Asynchronous HTTP/1.1 client for C++20 coroutines.
//
// One Client is bound to a base URL (every trailing "/" removed) and a set of default headers. A request
// target that starts with "http://" or "https://" is used as it is; any other target is appended to the
// base URL. `https` is verified against the system trust store (peer certificate and host name, SNI sent);
// plain `http` is meant for loopback peers.
//
// Time-outs: `Options::timeout` is one deadline for each request (each redirect hop), from the wait for a
// free pooled connection through name resolution, connecting and every read and write to the last byte of
// the answer, so a peer that trickles bytes cannot hold a request longer. Keep-alive connections are pooled per host,
// so one long-lived Client can carry several requests at once (up to `max_connections_per_host` in flight to one host).
//
// Repeats: a pooled connection the server has closed is found without blocking and dropped before a request
// is written into it. When a reused connection still breaks before any of the answer arrived, the request
// goes once more on a fresh connection only if its method is idempotent (GET, HEAD, PUT, DELETE, OPTIONS)
// or none of it had been written; a POST or PATCH the server may have acted on is never sent twice, the
// caller gets `http::Error` instead.
//
// Failures: a connection failure, a time-out, a malformed answer or an answer body over
// `max_response_bytes` throws `http::Error`, whose message names the request's method and URL. Any
// received status is returned as a Response, redirects included (they are followed only when the request
// asks for it, up to 10 hops; a hop to another origin keeps only User-Agent, Accept, Accept-Encoding,
// Content-Type and anthropic-version, so no credential header follows). A header name or value holding CR,
// LF or NUL is refused with `http::Error` before anything is sent. `raise_for_status` turns a status
// outside 200..299 into `StatusError`.
//
// Lifetime: the Client must outlive every request in flight. Cancellation of the awaiting coroutine closes
// the connection in use. Every request carries `User-Agent: {user_agent()}` unless it sets its own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

namespace asio = boost::asio;

using Headers = std::vector<std::pair<std::string, std::string>>;
// Query parameters in order; a list is sent by repeating its name. Values are form-encoded.
using Query = std::vector<std::pair<std::string, std::string>>;

struct Options {
    std::string base_url;
    Headers default_headers;
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    std::size_t max_response_bytes = std::size_t{64} * 1024 * 1024;
    std::size_t max_connections_per_host = 16;
};

struct Request {
    std::string method = "GET";
    std::string target;  // path appended to the base URL, or an absolute URL
    Query query;
    Headers headers;                                // added to (and overriding) the default headers
    std::optional<std::string> body;                // sent with Content-Length; absent sends no body
    std::string content_type = "application/json";  // used only when a body is present
    bool follow_redirects = false;
};

struct Response {
    int status = 0;
    Headers headers;
    std::string body;
    std::string url;  // the URL that gave this answer
    std::string method;

    bool ok() const { return status >= 200 && status < 300; }
    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
};

// Transport-level failure: connection, time-out, TLS, malformed or oversized answer.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An answer whose status is outside 200..299, raised by raise_for_status.
class StatusError : public Error {
public:
    StatusError(int status, const std::string& method, const std::string& url, std::string body_excerpt);
    int status() const { return status_; }
    const std::string& body_excerpt() const { return body_excerpt_; }

private:
    int status_;
    std::string body_excerpt_;
};

// Throws StatusError ("HTTP {status} for {METHOD} {url}") unless the status is 2xx.
void raise_for_status(const Response& response);

// The User-Agent of every request that sets none: "dev-agent/{version}", the release the build recorded
// (plain "dev-agent" in a build that recorded none).
std::string user_agent();

// Form-encodes (application/x-www-form-urlencoded, blanks as "+") one query component.
std::string form_encode(std::string_view s);

class Client {
public:
    Client(asio::any_io_executor executor, Options options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    asio::awaitable<Response> send(Request request);

    asio::awaitable<Response> get(std::string target, Query query = {});
    // Sends `json_text` (already serialised JSON) with the given method.
    asio::awaitable<Response> send_json(std::string method, std::string target, std::string json_text);

    // The URL a target resolves to (base URL + path + encoded query).
    std::string url_for(std::string_view target, const Query& query = {}) const;
    const std::string& base_url() const;

    // Drops idle pooled connections; requests still in flight finish normally.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
