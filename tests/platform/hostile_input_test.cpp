// Input from peers that try to hurt the agent: a body nested past any parser's stack, a peer that
// trickles bytes to outlast every time-out, a redirect that tries to collect credentials, header values
// that try to smuggle headers, numbers past the range of the field.
#include "platform/http_client.hpp"

#include "durivadu/work_records.hpp"
#include "platform/json_depth.hpp"
#include "platform/messages_client.hpp"
#include "standins/stub_http_server.hpp"
#include "support/async_test.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using test_support::run_async;
using namespace std::chrono_literals;

// With the default brackets and a depth of at least 1 this is valid JSON: nested(3) gives
// "[[[]]]", the innermost array being empty.
std::string nested(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

// The rows pin the limit at 512 levels: 512 pass, 513 are too many. Objects and arrays share one
// count, so a brace around 512 brackets makes 513.
TEST(JsonDepth, NestingIsMeasuredOutsideStrings) {
    struct Case {
        const char* name;
        std::string text;
        bool exceeds;
    };
    // Openers inside a JSON string must not count. In the row with the escaped quote, a scan that
    // took that quote for the end of the string would count the 2000 braces after it. In the last
    // row 600 closers come before 513 openers: a counter allowed to fall below zero would peak at
    // -87 and miss the excess.
    const std::vector<Case> cases{
        {"at the limit", nested(512), false},
        {"one past", nested(513), true},
        {"objects count", "{\"a\":" + std::string(512, '[') + std::string(512, ']') + "}", true},
        {"brackets in strings", "[\"" + std::string(2000, '[') + "\"]", false},
        {"escaped quote keeps the string open", "[\"\\\"" + std::string(2000, '{') + "\"]", false},
        {"unbalanced closers do not hide depth", std::string(600, ']') + nested(513), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::json_nesting_exceeds(c.text), c.exceeds);
    }
}

TEST(JsonDepth, DeepMessagesAnswerIsAResponseErrorNotACrash) {
    // The first depth is barely over the limit, the second enough to exhaust the stack of a
    // recursive parser. The body around it adds three levels (object, content array, text block),
    // so 513 becomes 516.
    for (std::size_t depth : {513u, 150000u}) {
        SCOPED_TRACE(depth);
        std::string body = R"({"content":[{"type":"text","text":"x","extra":)" + nested(depth) +
                           R"(}],"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})";
        EXPECT_THROW(platform::anthropic::parse_message(body), platform::anthropic::ResponseError);
    }
    // The same shape at 23 levels must parse, which shows that depth, not the additional "extra"
    // field, causes the errors above.
    std::string shallow = R"({"content":[{"type":"text","text":"x","extra":)" + nested(20) +
                          R"(}],"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})";
    EXPECT_NO_THROW(platform::anthropic::parse_message(shallow));
}

TEST(WorkRecords, NumbersOutOfRangeAreRecordErrors) {
    struct Case {
        const char* name;
        std::string number;
        bool valid;
    };
    // 9223372036854775808 is 2^63, which fits an unsigned 64-bit integer, but a plain cast to
    // int64 would make it negative; the largest uint64 would become -1. As a double, the largest
    // int64 itself rounds up to 2^63, so a check for "not greater than the maximum" done in
    // doubles would let the 2^63 row through.
    const std::vector<Case> cases{
        {"a plain id", "42", true},
        {"an integral float", "42.0", true},
        {"the largest int64", "9223372036854775807", true},
        {"past int64 as unsigned", "9223372036854775808", false},
        {"the largest uint64", "18446744073709551615", false},
        {"a huge float", "1e300", false},
        {"2^63 as a float", "9223372036854775808.0", false},
        {"a fraction", "42.5", false},
        {"below int64", "-1e19", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The number is pasted in as raw text so that the parser picks its stored type: nlohmann
        // keeps 42 as an unsigned integer, but 42.0 and 1e300 as doubles.
        auto record = nlohmann::json::parse(
            R"({"title":"t","session_id":"s","project_id":"p","freelancer_project_id":)" + c.number + "}");
        if (c.valid)
            EXPECT_NO_THROW(durivadu::QueuedSession::from_json(record));
        else
            EXPECT_THROW(durivadu::QueuedSession::from_json(record), durivadu::RecordError);
    }
}

// A peer that answers with a header promising a body, then sends it one byte at a time.
asio::awaitable<void> trickle(asio::ip::tcp::acceptor& acceptor, std::chrono::milliseconds gap) {
    // Accepts a single connection; a client that connected again would get no answer from this
    // peer.
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    std::array<char, 4096> request;
    co_await socket.async_read_some(asio::buffer(request), asio::use_awaitable);
    // The promised length equals the number of loop turns below, so the body is not complete
    // before the last byte is sent.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
    asio::steady_timer timer(socket.get_executor());
    for (int i = 0; i < 1000; ++i) {
        timer.expires_after(gap);
        co_await timer.async_wait(asio::use_awaitable);
        // as_tuple hands the error back as a value instead of throwing, so the loop simply ends at
        // the first write that fails after the client hangs up.
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer("x", 1), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

TEST(HttpDeadline, TricklingPeerIsCutOffAtTheTimeOut) {
    asio::io_context io;
    // Port 0 lets the system pick a free port, which is read back for the base URL below.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::co_spawn(io, trickle(acceptor, 20ms), asio::detached);
    platform::http::Options options;
    options.base_url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    // Room for about 15 of the 1000 bytes, so the cut falls in the middle of the body.
    options.timeout = 300ms;
    std::string error;
    auto started = std::chrono::steady_clock::now();
    run_async(io, [&]() -> asio::awaitable<void> {
        platform::http::Client client(co_await asio::this_coro::executor, options);
        try {
            co_await client.get("/slow");
        } catch (const platform::http::Error& e) {
            error = e.what();
        }
        // Cancels an accept that is still pending, as when the client never connected; otherwise
        // it would stay outstanding work on the io_context.
        acceptor.close();
    });
    auto took = std::chrono::steady_clock::now() - started;
    // If the request had succeeded, error would still be empty and this check would fail too.
    EXPECT_NE(error.find("timed out"), std::string::npos) << error;
    // Each byte arrives well within the time-out; only a deadline for the whole answer ends it this early
    // (1000 bytes at 20 ms would take 20 s).
    EXPECT_LT(took, 5s);
}

TEST(HttpRedirects, CredentialHeadersStayWithTheirOrigin) {
    asio::io_context io;
    test_support::StubHttpServer first(io.get_executor());
    test_support::StubHttpServer other(io.get_executor());
    // An absolute Location leads to the second server, a different origin; the relative one of
    // "/here" stays on the first.
    first.on("GET", "/away", [&](const auto&) {
        test_support::StubResponse r = test_support::StubResponse::text("", 302);
        r.headers.emplace_back("Location", other.base_url() + "/landing");
        return r;
    });
    first.on("GET", "/here", [&](const auto&) {
        test_support::StubResponse r = test_support::StubResponse::text("", 302);
        r.headers.emplace_back("Location", "/landing");
        return r;
    });
    first.on("GET", "/landing", [](const auto&) { return test_support::StubResponse::text("ok"); });
    other.on("GET", "/landing", [](const auto&) { return test_support::StubResponse::text("ok"); });
    const std::vector<std::string> credentials{"Authorization", "X-Agent-Key",         "x-api-key",
                                               "Cookie",        "Proxy-Authorization", "X-Sentry-Auth"};
    platform::http::Options options;
    options.base_url = first.base_url();
    for (const auto& name : credentials) options.default_headers.emplace_back(name, "secret-" + name);
    // A header that is no secret, as a control: it must still reach the other origin, so dropping
    // all headers on a redirect would fail the test.
    options.default_headers.emplace_back("Accept", "application/json");
    run_async(io, [&]() -> asio::awaitable<void> {
        platform::http::Client client(co_await asio::this_coro::executor, options);
        // One client serves both targets, the foreign redirect first. If dropping the credentials
        // changed the client's own defaults, the second request would arrive without them.
        for (const char* target : {"/away", "/here"}) {
            platform::http::Request request;
            request.target = target;
            request.follow_redirects = true;
            auto response = co_await client.send(request);
            // A 200 instead of the 302 shows that the redirect was followed. Checks inside a
            // coroutine have to be EXPECT, because ASSERT contains a plain return, which a
            // coroutine cannot have.
            EXPECT_EQ(response.status, 200);
        }
    });
    // Only "/away" leads here, hence one request; the ASSERT also guards the [0] accesses below.
    ASSERT_EQ(other.requests().size(), 1u);
    for (const auto& name : credentials) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(other.requests()[0].header(name)) << "sent to another origin";
        auto same = first.requests_to("GET", "/landing");
        ASSERT_EQ(same.size(), 1u);
        EXPECT_EQ(same[0].header(name), "secret-" + name) << "kept on the same origin";
    }
    EXPECT_EQ(other.requests()[0].header("Accept"), "application/json");
    // The test sets no User-Agent, so this one has to come from the client and be present after
    // the redirect as well.
    EXPECT_TRUE(other.requests()[0].header("User-Agent"));
}

TEST(HttpHeaders, LineBreaksAndNulInHeadersAreRefusedBeforeSending) {
    asio::io_context io;
    test_support::StubHttpServer server(io.get_executor());
    // Whatever arrives is answered with success, so a bad header that slipped through would show
    // up as a request not refused.
    server.set_fallback([](const auto&) { return test_support::StubResponse::text("ok"); });
    // The value with the NUL needs its explicit length of 3, since a string built from the bare
    // literal would stop at "a". The last row puts the line break in the name instead of the
    // value.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"X-Value", "a\r\nX-Injected: 1"},   {"X-Value", "a\nX-Injected: 1"}, {"X-Value", "a\rb"},
        {"X-Value", std::string("a\0b", 3)}, {"X-Name\r\nX-Injected", "1"},
    };
    run_async(io, [&]() -> asio::awaitable<void> {
        platform::http::Options options;
        options.base_url = server.base_url();
        platform::http::Client client(co_await asio::this_coro::executor, options);
        for (const auto& [name, value] : cases) {
            platform::http::Request request;
            request.target = "/x";
            request.headers.emplace_back(name, value);
            bool refused = false;
            try {
                co_await client.send(request);
            } catch (const platform::http::Error& e) {
                refused = true;
                // Leaves out the short values: "1" could turn up in an error text by chance, and
                // what() ends at a NUL, so "a\0b" could never be found there. The two values
                // carrying a whole injected header are checked.
                if (value.size() > 3) {
                    EXPECT_EQ(std::string(e.what()).find(value), std::string::npos) << "the value is not repeated";
                }
            }
            EXPECT_TRUE(refused) << name;
        }
    });
    // A refusal alone could also come after the bytes had gone out; an empty record shows that no
    // request reached the server.
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
