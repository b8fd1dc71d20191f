// A scripted HTTP/1.1 server on 127.0.0.1 for tests and the stand-in platform. It records every request
// (method, target, path, query, headers, body) and answers from handlers registered per method and path.
// It runs on the executor it is given, so a test that drives the agent on the same io_context sees a
// deterministic, single-threaded interleaving. Unmatched requests get the fallback (404 by default).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support {

struct RecordedRequest {
    std::string method;
    std::string target;                                        // as sent: path and query
    std::string path;                                          // decoded path without the query
    std::vector<std::pair<std::string, std::string>> query;    // decoded, in order
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::string body;
    bool has_body = false;  // a Content-Length or chunked body was present (even if empty)

    // First header of that name, case-insensitive.
    std::optional<std::string> header(std::string_view name) const;
    std::optional<std::string> query_value(std::string_view name) const;
    // The body parsed as JSON, member order kept; throws when it is not JSON.
    nlohmann::ordered_json json() const;
};

struct StubResponse {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type = "application/json";
    // Waits this long (real time) before answering.
    std::chrono::milliseconds delay{0};
    // Closes the connection without any answer (a dropped link).
    bool drop_connection = false;
    // Answers, promising keep-alive, and then closes the connection (a server whose idle time-out ran out).
    bool close_after_answer = false;

    static StubResponse json(const nlohmann::ordered_json& body, int status = 200);
    static StubResponse text(std::string body, int status = 200, std::string content_type = "text/plain");
};

class StubHttpServer {
public:
    using Handler = std::function<StubResponse(const RecordedRequest&)>;

    // Binds 127.0.0.1 on a free port and starts accepting at once.
    explicit StubHttpServer(boost::asio::any_io_executor executor);
    ~StubHttpServer();
    StubHttpServer(const StubHttpServer&) = delete;
    StubHttpServer& operator=(const StubHttpServer&) = delete;

    unsigned short port() const;
    // "http://127.0.0.1:{port}"
    std::string base_url() const;

    // Answers requests of that method and exact decoded path; a later registration replaces an earlier one.
    void on(std::string method, std::string path, Handler handler);
    // Answers requests whose decoded path starts with `prefix` (exact matches win; longest prefix first).
    void on_prefix(std::string method, std::string prefix, Handler handler);
    void set_fallback(Handler handler);

    const std::vector<RecordedRequest>& requests() const;
    // Connections accepted and not yet closed by either side.
    std::size_t open_connections() const;
    std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;
    void clear_requests();

    // Stops accepting and closes every open connection (a backend that went away).
    void stop();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace test_support
