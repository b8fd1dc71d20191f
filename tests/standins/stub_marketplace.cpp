/*
 * Routes requests through the HTTP server's fallback into one function, which either calls the
 * responder directly or first charges the request to the current rate window.
 */
#include "standins/stub_marketplace.hpp"

#include <algorithm>

namespace test_support {

StubMarketplace::StubMarketplace(boost::asio::any_io_executor executor)
    : server_(std::move(executor)), responder_([](const RecordedRequest&) {
          return StubResponse::json({{"status", "success"}, {"result", nlohmann::ordered_json::object()}});
      }) {
    server_.set_fallback([this](const RecordedRequest& request) { return handle(request); });
}

void StubMarketplace::limit_rate(int limit, std::chrono::milliseconds window) {
    limit_ = limit;
    window_ = window;
    // Counting starts afresh, but the refused and busiest-window figures carry over from earlier
    // limits.
    window_start_.reset();
    used_ = 0;
    windows_ = 0;
}

StubResponse StubMarketplace::handle(const RecordedRequest& request) {
    if (!limit_) return responder_(request);

    // With 60 s windows, a request 130 s after the start moves the start to 120 s and the window
    // count from 1 to 3.
    const auto now = platform::now();
    if (!window_start_) {
        window_start_ = now;
        windows_ = 1;
    }
    // Windows are fixed slices of time; a quiet stretch may skip several of them.
    while (now - *window_start_ >= window_) {
        *window_start_ += window_;
        ++windows_;
        used_ = 0;
    }
    StubResponse response;
    if (used_ >= *limit_) {
        ++refused_;
        response = StubResponse::json({{"status", "error"}, {"message", "Rate limit exceeded"}}, 429);
    } else {
        ++used_;
        busiest_window_ = std::max(busiest_window_, used_);
        response = responder_(request);
    }
    // Computed after charging: with a limit of 2 the answers carry 1, then 0, and refusals stay at
    // 0.
    response.headers.emplace_back("ratelimit-remaining", std::to_string(*limit_ - used_));
    return response;
}

}  // namespace test_support
