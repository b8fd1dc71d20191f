/*
 * Takes envelope uploads over HTTP, parses them and keeps them for a test to look at. Each request
 * passes through receive, which checks the auth header, then the content type, then the body; the
 * first check that fails adds a line to problems_ and ends in a 400. Only a request that passes
 * all three is stored and may use up a scripted answer.
 */
#include "standins/stub_sentry.hpp"

#include <stdexcept>

namespace test_support {

namespace {

using json = nlohmann::ordered_json;

// The line starting at `at` without its "\n"; moves `at` past the line break.
std::string_view take_line(std::string_view body, std::size_t& at) {
    // For the body "{}\n{}" the first call returns "{}" and moves the position from 0 to 3; the
    // second finds no line break, returns the rest and stops at 5, the body's size, which ends the
    // parser's loop.
    auto end = body.find('\n', at);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(at, end - at);
    at = end < body.size() ? end + 1 : end;
    return line;
}

}  // namespace

// Parses afresh on each call and throws when the payload is not JSON.
nlohmann::ordered_json SentryItem::json() const { return nlohmann::ordered_json::parse(payload); }

SentryEnvelope parse_sentry_envelope(std::string_view body) {
    SentryEnvelope envelope;
    envelope.raw = std::string(body);
    std::size_t at = 0;
    envelope.header = json::parse(take_line(body, at));
    if (!envelope.header.is_object()) throw std::runtime_error("envelope header is not an object");
    while (at < body.size()) {
        SentryItem item;
        item.header = json::parse(take_line(body, at));
        if (!item.header.is_object() || !item.header.contains("type"))
            throw std::runtime_error("item header without a type");
        // With a length the payload is cut by byte count and may hold line breaks itself; without
        // one it ends at the next line break.
        if (item.header.contains("length")) {
            auto length = item.header["length"].get<std::size_t>();
            if (at + length > body.size()) throw std::runtime_error("item shorter than its length");
            item.payload = std::string(body.substr(at, length));
            at += length;
            // The last item may end the body without a line break; any other must be followed by
            // one.
            if (at < body.size()) {
                if (body[at] != '\n') throw std::runtime_error("item longer than its length");
                ++at;
            }
        } else {
            item.payload = std::string(take_line(body, at));
        }
        envelope.items.push_back(std::move(item));
    }
    return envelope;
}

StubSentry::StubSentry(boost::asio::any_io_executor executor) : server_(executor) {
    server_.on("POST", std::string("/api/") + PROJECT_ID + "/envelope/",
               [this](const RecordedRequest& request) { return receive(request); });
}

std::string StubSentry::dsn() const {
    return std::string("http://") + PUBLIC_KEY + "@127.0.0.1:" + std::to_string(server_.port()) + "/" + PROJECT_ID;
}

void StubSentry::answer_next(StubResponse response) { scripted_.push_back(std::move(response)); }

std::vector<json> StubSentry::items(std::string_view type) const {
    std::vector<json> out;
    for (const auto& envelope : envelopes_)
        for (const auto& item : envelope.items)
            if (item.header.value("type", "") == type) out.push_back(item.json());
    return out;
}

StubResponse StubSentry::receive(const RecordedRequest& request) {
    std::string auth = request.header("X-Sentry-Auth").value_or("");
    // The key may stand anywhere in the header, but the version text has to be its very beginning:
    // rfind from position 0 can match nowhere else.
    if (auth.find(std::string("sentry_key=") + PUBLIC_KEY) == std::string::npos ||
        auth.rfind("Sentry sentry_version=7,", 0) != 0) {
        problems_.push_back("bad X-Sentry-Auth: " + auth);
        return StubResponse::text("bad auth", 400);
    }
    if (request.header("Content-Type").value_or("") != "application/x-sentry-envelope") {
        problems_.push_back("bad content type");
        return StubResponse::text("bad content type", 400);
    }
    try {
        SentryEnvelope envelope = parse_sentry_envelope(request.body);
        envelope.auth_header = auth;
        envelopes_.push_back(std::move(envelope));
    } catch (const std::exception& e) {
        problems_.push_back(std::string("malformed envelope: ") + e.what());
        return StubResponse::text("malformed", 400);
    }
    // The envelope is already stored here, so one that gets a scripted error still shows up in
    // envelopes().
    if (!scripted_.empty()) {
        StubResponse next = std::move(scripted_.front());
        scripted_.pop_front();
        return next;
    }
    return StubResponse::json({{"id", envelopes_.back().header.value("event_id", "")}});
}

}  // namespace test_support
