// A stand-in for the Freelancer marketplace's REST API on 127.0.0.1. Every request is recorded by the
// underlying StubHttpServer and answered by one responder (by default `{"status":"success","result":{}}`).
// With a rate limit set, the stand-in counts requests in fixed windows of application time (the process
// time source, so a test clock drives the windows), tells the client what is left in `ratelimit-remaining`
// on every answer, and answers a request past the limit with 429 instead of calling the responder.
#pragma once

#include "platform/clock.hpp"
#include "standins/stub_http_server.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class StubMarketplace {
public:
    explicit StubMarketplace(boost::asio::any_io_executor executor);

    // The API base to configure as `freelancer_api_url`: the server's URL with the path "/api".
    std::string api_url() const { return server_.base_url() + "/api"; }
    StubHttpServer& server() { return server_; }
    const std::vector<RecordedRequest>& requests() const { return server_.requests(); }

    // Answers every request that the rate limit lets through.
    void respond(StubHttpServer::Handler responder) { responder_ = std::move(responder); }

    // From now on at most `limit` requests per `window`; the first window starts with the next request.
    void limit_rate(int limit, std::chrono::milliseconds window = std::chrono::seconds(60));

    // Requests refused with 429 because the window's limit was used up.
    int refused() const { return refused_; }
    // The most requests answered within one window.
    int busiest_window() const { return busiest_window_; }
    // Windows that began since the limit was set.
    int windows() const { return windows_; }

private:
    StubResponse handle(const RecordedRequest& request);

    StubHttpServer server_;
    StubHttpServer::Handler responder_;
    std::optional<int> limit_;
    std::chrono::milliseconds window_{std::chrono::seconds(60)};
    std::optional<platform::SystemTime> window_start_;
    int used_ = 0;
    int refused_ = 0;
    int busiest_window_ = 0;
    int windows_ = 0;
};

}  // namespace test_support
