// A stand-in Sentry server on 127.0.0.1: it takes envelopes at `POST /api/{project}/envelope/`, parses each
// one back into its header and items (checking every item's `length` against the bytes that follow), and
// answers 200 with {"id": event_id}, or with the next scripted answer when one is queued.
//
// A request that is not a well-formed envelope, lacks `X-Sentry-Auth` with the stand-in's key, or has the
// wrong content type is recorded in `problems()` and answered 400, so tests can assert that none arrived.
//
// Runs on the executor it is given (its own thread's io_context in tests that block their own loop).
#pragma once

#include "standins/stub_http_server.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support {

struct SentryItem {
    nlohmann::ordered_json header;  // {"type", "length", ...}
    std::string payload;
    nlohmann::ordered_json json() const;  // the payload parsed, member order kept
};

struct SentryEnvelope {
    nlohmann::ordered_json header;
    std::vector<SentryItem> items;
    std::string raw;          // the request body as received
    std::string auth_header;  // X-Sentry-Auth as received
};

// Parses an envelope body; throws std::runtime_error naming what is wrong.
SentryEnvelope parse_sentry_envelope(std::string_view body);

class StubSentry {
public:
    static constexpr const char* PUBLIC_KEY = "0123456789abcdef0123456789abcdef";
    static constexpr const char* PROJECT_ID = "42";

    explicit StubSentry(boost::asio::any_io_executor executor);

    // "http://{PUBLIC_KEY}@127.0.0.1:{port}/{PROJECT_ID}"
    std::string dsn() const;
    // The answer to the next envelope (then the default 200 again), e.g. a 429 with Retry-After.
    void answer_next(StubResponse response);

    const std::vector<SentryEnvelope>& envelopes() const { return envelopes_; }
    // The payloads of every item of that type ("event", "transaction"), in arrival order.
    std::vector<nlohmann::ordered_json> items(std::string_view type) const;
    const std::vector<std::string>& problems() const { return problems_; }

    StubHttpServer& http() { return server_; }
    void stop() { server_.stop(); }

private:
    StubResponse receive(const RecordedRequest& request);

    StubHttpServer server_;
    std::deque<StubResponse> scripted_;
    std::vector<SentryEnvelope> envelopes_;
    std::vector<std::string> problems_;
};

}  // namespace test_support
