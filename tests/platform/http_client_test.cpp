/*
 * Exercises the HTTP client over real sockets. The fixture gives the client and a stub server the
 * same io_context; a test registers handlers, builds a client and runs a coroutine that sends the
 * requests. Results the client returns are checked inside that coroutine, and what arrived at the
 * server is checked from the requests it recorded. Checks inside coroutines use EXPECT and
 * ADD_FAILURE, because the ASSERT macros contain a plain return, which a coroutine may not have.
 * The later tests turn on whether a connection is fresh or taken from the pool, so the order of
 * requests within a test matters.
 */
#include "platform/http_client.hpp"

#include "shared/version.hpp"

#include "support/async_test.hpp"
#include "standins/stub_http_server.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using namespace std::chrono_literals;
using test_support::RecordedRequest;
using test_support::StubResponse;
using ::testing::HasSubstr;
using ::testing::Not;

StubResponse delayed(std::string body, std::chrono::milliseconds delay) {
    auto r = StubResponse::text(std::move(body));
    r.delay = delay;
    return r;
}

// Waits (real time, in small steps) until `done` holds; the test cap bounds it.
asio::awaitable<void> wait_until(std::function<bool()> done) {
    // The timer runs on the caller's own executor, so each wait suspends only this coroutine and
    // lets client and server work on the same io_context go on between two checks.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The condition is tested before the first wait, so one that already holds returns without a
    // delay.
    while (!done()) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Runs `op` and returns the what() of the http::Error it throws; fails the test when it throws nothing.
template <typename Op>
asio::awaitable<std::string> error_of(Op op) {
    try {
        // `op` is called inside the try, so an error thrown while the awaitable is being made is
        // caught like one thrown while it runs. Exceptions of other types pass through to the
        // test.
        co_await op();
    } catch (const http::Error& e) {
        co_return e.what();
    }
    // This failure is non-fatal, so the caller goes on and compares its expected text with the
    // empty string returned below.
    ADD_FAILURE() << "no http::Error thrown";
    co_return "";
}

class HttpClientTest : public ::testing::Test {
protected:
    std::unique_ptr<http::Client> make_client(http::Options options = {}) {
        // A test that needs another server sets its own base URL; otherwise the stub's is filled
        // in, so tests can pass only the options they care about.
        if (options.base_url.empty()) options.base_url = server.base_url();
        return std::make_unique<http::Client>(io.get_executor(), std::move(options));
    }
    void run(std::function<asio::awaitable<void>()> body) { test_support::run_async(io, std::move(body), 10s); }

    // Declared before the server, which takes its executor: members are built in this order and
    // destroyed in reverse, so the context outlives the server.
    asio::io_context io;
    test_support::StubHttpServer server{io.get_executor()};
};

// Nothing is sent here. The client only builds strings, so the host in the base URL is never
// contacted.
TEST(HttpClientUrl, BaseUrlLosesTrailingSlashesAndTargetsAreAppended) {
    asio::io_context io;
    http::Client client(io.get_executor(), {.base_url = "http://h:1///"});
    EXPECT_EQ(client.base_url(), "http://h:1");
    EXPECT_EQ(client.url_for("/api/x"), "http://h:1/api/x");
    // An absolute target replaces the base URL altogether. It already has a query, so the extra
    // pair is joined with '&' instead of a second '?'.
    EXPECT_EQ(client.url_for("https://other.example/y?a=1", {{"b", "2"}}), "https://other.example/y?a=1&b=2");
    // The blank becomes '+', while '&', '=' and '/' become %26, %3D and %2F so that they cannot be
    // read as separators. The two UTF-8 bytes of the accented letter are encoded one by one. The
    // repeated "tag" stays twice, in the order given.
    EXPECT_EQ(client.url_for("/s", {{"q", "a b&c=d/\xC3\xA9"}, {"tag", "x"}, {"tag", "y"}}),
              "http://h:1/s?q=a+b%26c%3Dd%2F%C3%A9&tag=x&tag=y");
}

TEST(HttpClientUrl, FormEncodeKeepsUnreservedAndWritesBlanksAsPlus) {
    EXPECT_EQ(http::form_encode("aZ09-._~"), "aZ09-._~");
    // A literal plus has to become %2B, because a bare '+' stands for a blank and would be decoded
    // as one.
    EXPECT_EQ(http::form_encode("a b+c"), "a+b%2Bc");
    EXPECT_EQ(http::form_encode("\n?#"), "%0A%3F%23");
}

TEST(HttpClientUrl, ResponseHeaderIsCaseInsensitiveAndFirstWins) {
    http::Response r;
    r.headers = {{"X-A", "1"}, {"x-a", "2"}};
    // Both stored names match "x-A" when case is ignored; the answer is "1" because that pair
    // comes first. A header that is absent gives nullopt, which differs from one with an empty
    // value.
    EXPECT_EQ(r.header("x-A"), "1");
    EXPECT_EQ(r.header("missing"), std::nullopt);
}

TEST_F(HttpClientTest, QueryAndPathReachTheServerDecoded) {
    server.on("GET", "/api/items", [](const RecordedRequest&) { return StubResponse::json({{"ok", true}}); });
    // The added slash would give "//api/items" if it were kept; the URL checked below has a single
    // one.
    auto client = make_client({.base_url = server.base_url() + "/"});
    run([&]() -> asio::awaitable<void> {
        http::Query query{{"q", "a b&c"}, {"tag", "x"}, {"tag", "y"}};
        auto response = co_await client->get("/api/items", query);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, R"({"ok":true})");
        EXPECT_EQ(response.header("content-type"), "application/json");
        EXPECT_EQ(response.url, server.base_url() + "/api/items?q=a+b%26c&tag=x&tag=y");
    });
    ASSERT_EQ(server.requests().size(), 1u);
    const auto& seen = server.requests()[0];
    EXPECT_EQ(seen.path, "/api/items");
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The server's decoding gives back the original "a b&c" as one value, so the encoded '&' did
    // not split it. The inner parentheses keep the macro from taking the commas in the braces as
    // argument separators.
    EXPECT_EQ(seen.query, (Pairs{{"q", "a b&c"}, {"tag", "x"}, {"tag", "y"}}));
    EXPECT_FALSE(seen.has_body);
}

// No handler is registered for either path, as only the requests the server recorded matter here.
TEST_F(HttpClientTest, DefaultHeadersRequestOverridesAndUserAgent) {
    auto client = make_client({.default_headers = {{"X-Agent-Key", "k1"}, {"X-Other", "o"}}});
    run([&]() -> asio::awaitable<void> {
        co_await client->get("/a");
        http::Request request;
        request.target = "/b";
        // The key is spelled in lower case while the default is "X-Agent-Key", so the override
        // works only if names are compared without regard to case.
        request.headers = {{"x-agent-key", "k2"}, {"User-Agent", "custom/1"}};
        co_await client->send(request);
    });
    ASSERT_EQ(server.requests().size(), 2u);
    const auto& a = server.requests()[0];
    EXPECT_EQ(a.header("X-Agent-Key"), "k1");
    EXPECT_EQ(a.header("X-Other"), "o");
    // The program and the release the build recorded, with no start-up step to forget.
    EXPECT_EQ(a.header("User-Agent"), "dev-agent/" + std::string(shared::version()));
    const auto& b = server.requests()[1];
    // Counts both spellings, since a lookup by name returns one value and would not show that the
    // default had been sent beside the override.
    int key_headers = 0;
    for (const auto& [name, value] : b.headers) key_headers += (name == "X-Agent-Key" || name == "x-agent-key");
    EXPECT_EQ(key_headers, 1);
    EXPECT_EQ(b.header("X-Agent-Key"), "k2");
    EXPECT_EQ(b.header("X-Other"), "o");
    EXPECT_EQ(b.header("User-Agent"), "custom/1");
}

TEST_F(HttpClientTest, JsonBodyGoesWithContentTypeAndLength) {
    // Echoes the parsed body with status 201, so the test also covers a success status other than
    // 200.
    server.on("POST", "/items", [](const RecordedRequest& r) { return StubResponse::json(r.json(), 201); });
    auto client = make_client();
    run([&]() -> asio::awaitable<void> {
        auto response = co_await client->send_json("POST", "/items", R"({"b":1,"a":"é"})");
        EXPECT_EQ(response.status, 201);
        EXPECT_EQ(response.method, "POST");
        // Must not throw for a 201; an exception here would leave the coroutine and fail the test.
        http::raise_for_status(response);
    });
    ASSERT_EQ(server.requests().size(), 1u);
    const auto& seen = server.requests()[0];
    EXPECT_TRUE(seen.has_body);
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    // The length counts bytes, not characters: with the accented letter taking two bytes in UTF-8,
    // these 15 characters make 16 bytes.
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(std::string(R"({"b":1,"a":"é"})").size()));
    // "b" still comes before "a", so the keys kept the order in which they were sent and were not
    // sorted on the way.
    EXPECT_EQ(seen.json().dump(), R"({"b":1,"a":"é"})");
}

TEST_F(HttpClientTest, LargeBodiesBothWays) {
    server.on("PUT", "/blob", [](const RecordedRequest& r) { return StubResponse::text(r.body); });
    auto client = make_client();
    // Three MiB each way has to fit under the default response limit. The single differing byte
    // gives the blob a fixed position to check, so a shifted body does not compare equal as it
    // would with a uniform string.
    std::string blob(3 * 1024 * 1024, 'x');
    blob[12345] = 'y';
    run([&]() -> asio::awaitable<void> {
        http::Request request{.method = "PUT", .target = "/blob", .body = blob, .content_type = "text/plain"};
        auto response = co_await client->send(request);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two 3 MiB strings.
        EXPECT_TRUE(response.body == blob);
    });
}

TEST_F(HttpClientTest, RedirectsFollowedOnlyWhenAsked) {
    server.on("GET", "/a/old", [](const RecordedRequest&) {
        auto r = StubResponse::text("moved", 302);
        // A relative location, resolved against the URL that was requested: "next" replaces the
        // last segment of /a/old, which gives /a/next?x=1.
        r.headers = {{"Location", "next?x=1"}};
        return r;
    });
    server.on("GET", "/a/next", [](const RecordedRequest& r) { return StubResponse::text("here " + r.target); });
    auto client = make_client();
    run([&]() -> asio::awaitable<void> {
        auto plain = co_await client->get("/a/old");
        EXPECT_EQ(plain.status, 302);
        EXPECT_EQ(plain.header("Location"), "next?x=1");

        http::Request request{.target = "/a/old", .follow_redirects = true};
        auto followed = co_await client->send(request);
        EXPECT_EQ(followed.status, 200);
        EXPECT_EQ(followed.body, "here /a/next?x=1");
        // After a redirect the response carries the URL that finally answered, not the one first
        // asked for.
        EXPECT_EQ(followed.url, server.base_url() + "/a/next?x=1");
    });
}

TEST_F(HttpClientTest, EndlessRedirectsStopAfterTenHops) {
    server.on("GET", "/loop", [](const RecordedRequest&) {
        auto r = StubResponse::text("", 307);
        r.headers = {{"Location", "/loop"}};
        return r;
    });
    auto client = make_client();
    run([&]() -> asio::awaitable<void> {
        http::Request request{.target = "/loop", .follow_redirects = true};
        auto what = co_await error_of([&] { return client->send(request); });
        EXPECT_THAT(what, HasSubstr("redirects"));
    });
    // The first request plus ten followed redirects make 11. The eleventh answer is one more
    // redirect, and it raises the error instead of a twelfth request.
    EXPECT_EQ(server.requests().size(), 11u);
}

TEST_F(HttpClientTest, StatusErrorNamesStatusMethodAndUrlButNotTheBody) {
    server.on("DELETE", "/gone", [](const RecordedRequest&) { return StubResponse::text("secret detail", 410); });
    auto client = make_client();
    run([&]() -> asio::awaitable<void> {
        http::Request request{.method = "DELETE", .target = "/gone"};
        auto response = co_await client->send(request);
        EXPECT_FALSE(response.ok());
        try {
            http::raise_for_status(response);
            // Reached only when nothing was thrown; without it, a missing exception would let the
            // test pass with none of the checks below run.
            ADD_FAILURE() << "no StatusError";
        } catch (const http::StatusError& e) {
            // The whole text is compared, so the body cannot slip into what(). Code that wants the
            // body has to ask for it through body_excerpt().
            EXPECT_EQ(std::string(e.what()), "HTTP 410 for DELETE " + server.base_url() + "/gone");
            EXPECT_EQ(e.status(), 410);
            EXPECT_EQ(e.body_excerpt(), "secret detail");
        }
    });
}

TEST_F(HttpClientTest, BodyOverTheLimitIsAClearError) {
    server.on("GET", "/big", [](const RecordedRequest&) { return StubResponse::text(std::string(2000, 'b')); });
    server.on("GET", "/fits", [](const RecordedRequest&) { return StubResponse::text(std::string(1000, 'b')); });
    // The limit is inclusive: a body of exactly 1000 bytes is returned, one of 2000 is an error.
    auto client = make_client({.max_response_bytes = 1000});
    run([&]() -> asio::awaitable<void> {
        EXPECT_EQ((co_await client->get("/fits")).body.size(), 1000u);
        auto what = co_await error_of([&] { return client->get("/big"); });
        EXPECT_EQ(what, "GET " + server.base_url() + "/big failed: response body exceeds 1000 bytes");
    });
}

TEST_F(HttpClientTest, SlowServerTimesOut) {
    server.on("GET", "/slow", [](const RecordedRequest&) { return delayed("late", 2s); });
    // The handler answers after 2 s, so the client's 100 ms limit ends the request long before,
    // and the message gives the configured limit.
    auto client = make_client({.timeout = 100ms});
    run([&]() -> asio::awaitable<void> {
        auto what = co_await error_of([&] { return client->get("/slow"); });
        EXPECT_THAT(what, HasSubstr("GET " + server.base_url() + "/slow failed: timed out after 100 ms"));
    });
}

TEST_F(HttpClientTest, RefusedConnectionNamesTheUrlAndNoHeader) {
    unsigned short port = 0;
    {
        // Port 0 lets the system choose a free port. The acceptor closes at the end of this block,
        // which leaves a port number with nobody listening, so that connecting to it is refused.
        asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
        port = probe.local_endpoint().port();
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto client = make_client({.base_url = base, .default_headers = {{"X-Agent-Key", "top-secret"}}});
    run([&]() -> asio::awaitable<void> {
        auto what = co_await error_of([&] { return client->get("/x"); });
        EXPECT_EQ(what, "GET " + base + "/x failed: Connection refused");
        EXPECT_THAT(what, Not(HasSubstr("top-secret")));
    });
}

// Ten requests at once against a slow handler: all of them reach the server before the first answer
// leaves it, so they ran side by side on separate pooled connections.
TEST_F(HttpClientTest, ConcurrentRequestsOverlapUpToThePerHostLimit) {
    server.on("GET", "/slow", [](const RecordedRequest&) { return delayed("ok", 100ms); });
    // With a limit of 16 all ten requests may run at once; with 3, the other seven have to wait
    // for a connection.
    for (std::size_t limit : {std::size_t{16}, std::size_t{3}}) {
        SCOPED_TRACE(limit);
        // The recorded requests are counted per pass, so those of the previous limit must go
        // first.
        server.clear_requests();
        auto client = make_client({.max_connections_per_host = limit});
        std::vector<std::size_t> seen_at_completion;
        for (int i = 0; i < 10; ++i) {
            // Spawning only queues the request; none starts until run() drives the io_context. The
            // completion handlers refer to variables of this pass, so all ten must finish before
            // it ends, which the wait below ensures.
            asio::co_spawn(io, client->get("/slow"), [&](std::exception_ptr e, http::Response r) {
                EXPECT_FALSE(e);
                EXPECT_EQ(r.body, "ok");
                seen_at_completion.push_back(server.requests().size());
            });
        }
        run([&]() -> asio::awaitable<void> { co_await wait_until([&] { return seen_at_completion.size() == 10; }); });
        ASSERT_EQ(seen_at_completion.size(), 10u);
        // The first request to complete notes how many the server had received by then: min(16,
        // 10) = 10 in the first pass and min(3, 10) = 3 in the second.
        EXPECT_EQ(seen_at_completion.front(), std::min<std::size_t>(limit, 10));
        EXPECT_EQ(server.requests().size(), 10u);
    }
}

// The server drops the kept-alive connection when the second request arrives (as if it had closed it while
// idle): the client sends the request once more on a fresh connection, but only once.
TEST_F(HttpClientTest, StaleKeptAliveConnectionIsRetriedOnceOnAFreshOne) {
    int calls = 0;
    server.on("GET", "/flaky", [&](const RecordedRequest&) {
        ++calls;
        auto r = StubResponse::text("answer " + std::to_string(calls));
        // Call 1 is answered and leaves its connection in the pool. Call 2 arrives on that
        // connection and is dropped, and call 3 is the repeat on a fresh one, which is why the
        // second get() below reads "answer 3".
        r.drop_connection = calls == 2;
        return r;
    });
    server.on("GET", "/dead", [](const RecordedRequest&) {
        StubResponse r;
        r.drop_connection = true;
        return r;
    });
    auto client = make_client();
    run([&]() -> asio::awaitable<void> {
        EXPECT_EQ((co_await client->get("/flaky")).body, "answer 1");
        EXPECT_EQ((co_await client->get("/flaky")).body, "answer 3");
        // The first attempt goes out on the connection left over from "answer 3" and is dropped;
        // the repeat on a fresh connection is dropped too, and that failure is reported.
        auto what = co_await error_of([&] { return client->get("/dead"); });
        EXPECT_THAT(what, HasSubstr("GET " + server.base_url() + "/dead failed: "));
    });
    EXPECT_EQ(server.requests_to("GET", "/flaky").size(), 3u);
    EXPECT_EQ(server.requests_to("GET", "/dead").size(), 2u);

    // A fresh connection that drops is not retried.
    auto fresh = make_client();
    run([&]() -> asio::awaitable<void> { co_await error_of([&] { return fresh->get("/dead"); }); });
    // Two requests from the first client plus a single one from the new client, whose pool was
    // empty.
    EXPECT_EQ(server.requests_to("GET", "/dead").size(), 3u);
}

// The server reads the request on a kept-alive connection and drops it without an answer. It may have acted
// on the request, so only a method that may be repeated goes out once more (and then gets its answer); any
// other fails with an error after reaching the server exactly once.
TEST_F(HttpClientTest, RequestDroppedOnAReusedConnectionIsSentAgainOnlyWhenIdempotent) {
    struct Case {
        const char* method;
        bool resent;
    };
    const Case cases[] = {
        {"GET", true},     {"HEAD", true},  {"PUT", true},    {"DELETE", true},
        {"OPTIONS", true}, {"POST", false}, {"PATCH", false},
    };
    server.on("GET", "/warm", [](const RecordedRequest&) { return StubResponse::text("warm"); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        server.clear_requests();
        bool dropped = false;
        // The handler refers to this pass's `dropped`. Later passes register and call handlers for
        // other methods, so this one is not used after the variable is gone.
        server.on(c.method, "/act", [&](const RecordedRequest&) {
            auto r = StubResponse::text("done");
            // exchange() returns the old value: false on the first call, which drops the
            // connection, and true afterwards, which lets the repeat be answered.
            r.drop_connection = !std::exchange(dropped, true);
            return r;
        });
        auto client = make_client();
        run([&]() -> asio::awaitable<void> {
            // Leaves a connection in the pool for /act to reuse. Without it /act would go out on a
            // fresh connection, where a drop is not followed by a second attempt whatever the
            // method.
            co_await client->get("/warm");
            http::Request request{.method = c.method, .target = "/act", .body = std::string(R"({"bid":1})")};
            if (c.resent) {
                auto response = co_await client->send(request);
                // Only the status is checked, because the answer to a HEAD request has no body.
                EXPECT_EQ(response.status, 200);
            } else {
                auto what = co_await error_of([&] { return client->send(request); });
                EXPECT_THAT(what, HasSubstr(std::string(c.method) + " " + server.base_url() + "/act failed: "));
            }
        });
        EXPECT_EQ(server.requests_to(c.method, "/act").size(), c.resent ? 2u : 1u);
    }
}

// The server closes a kept-alive connection while it sits in the pool. The next request, a POST that may
// not be sent twice, must not be written into that connection: it goes out once, on a fresh one.
TEST_F(HttpClientTest, PooledConnectionTheServerClosedIsNotUsed) {
    server.on("GET", "/first", [](const RecordedRequest&) {
        auto r = StubResponse::text("first");
        r.close_after_answer = true;
        return r;
    });
    server.on("POST", "/decision", [](const RecordedRequest&) { return StubResponse::text("taken", 201); });
    auto client = make_client();
    run([&]() -> asio::awaitable<void> {
        auto first = co_await client->get("/first");
        // The answer does not announce that the connection will close, so the client cannot learn
        // it from the headers and has to notice it on the connection itself.
        EXPECT_EQ(first.header("Connection"), std::nullopt);
        // The POST must not start before the server has really closed its end; otherwise the
        // connection could still look usable.
        co_await wait_until([&] { return server.open_connections() == 0; });
        auto response = co_await client->send_json("POST", "/decision", R"({"approve":true})");
        EXPECT_EQ(response.status, 201);
        EXPECT_EQ(response.body, "taken");
    });
    EXPECT_EQ(server.requests_to("POST", "/decision").size(), 1u);
}

TEST_F(HttpClientTest, ConnectionCloseAnswerIsNotPooled) {
    server.on("GET", "/bye", [](const RecordedRequest&) {
        auto r = StubResponse::text("bye");
        r.headers = {{"Connection", "close"}};
        return r;
    });
    auto client = make_client();
    run([&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) EXPECT_EQ((co_await client->get("/bye")).body, "bye");
    });
    // One request for each get(): none was written into a closing connection and then sent again.
    EXPECT_EQ(server.requests().size(), 3u);
}

// A cancelled request ends with operation_aborted before its answer comes, and its connection is closed,
// not pooled: were it reused, the next request would read the slow answer that is still on its way.
TEST_F(HttpClientTest, CancellationClosesTheConnectionInUse) {
    server.on("GET", "/slow", [](const RecordedRequest&) { return delayed("slow", 500ms); });
    server.on("GET", "/fast", [](const RecordedRequest&) { return StubResponse::text("fast"); });
    // With one connection per host, /fast can go out only once the cancelled request has given up
    // its place, so a place that was never released would show up as a failure.
    auto client = make_client({.max_connections_per_host = 1});
    asio::cancellation_signal cancel;
    // The optional tells "not finished yet" from "finished without an error", which would be a
    // null exception_ptr.
    std::optional<std::exception_ptr> outcome;
    asio::co_spawn(
        io, client->get("/slow"),
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, http::Response) { outcome = e; }));
    run([&]() -> asio::awaitable<void> {
        // Cancelling only after the server has the request makes sure that the client is waiting
        // for the answer, not still connecting.
        co_await wait_until([&] { return server.requests().size() == 1; });
        // A spawned coroutine reacts by default only to terminal cancellation, so a weaker type
        // would have no effect.
        cancel.emit(asio::cancellation_type::terminal);
        co_await wait_until([&] { return outcome.has_value(); });
        auto next = co_await client->get("/fast");
        EXPECT_EQ(next.body, "fast");
    });
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(*outcome);
    try {
        std::rethrow_exception(*outcome);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
}

TEST_F(HttpClientTest, HttpsToAPlainHttpServerFailsInsteadOfHanging) {
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/x";
    // The 5 s limit is below the 10 s cap of run(), so a stuck handshake would end as an error of
    // the client before the cap is reached.
    auto client = make_client({.timeout = 5s});
    run([&]() -> asio::awaitable<void> {
        auto what = co_await error_of([&] { return client->get(url); });
        EXPECT_THAT(what, HasSubstr("GET " + url + " failed: "));
    });
}

// A throwaway self-signed certificate for 127.0.0.1, made with the OpenSSL library at test time.
struct SelfSigned {
    // Builds the certificate field by field and signs it last, because the signature covers
    // everything set before it.
    SelfSigned() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        // The version field counts from zero, so 2 means an X.509 v3 certificate.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from an hour ago to an hour from now, so that the dates give no reason to reject
        // it.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        // This pointer belongs to the certificate and must not be freed separately.
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        // Issuer and subject are the same, and the certificate is signed with its own key, so no
        // known authority stands behind it.
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
    }
    ~SelfSigned() {
        // The certificate holds its own reference to the public key, so both objects have to be
        // released here.
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

// Accepts a single connection and tries the server side of the handshake. The arguments are
// references and the coroutine runs detached, so the caller must keep them alive until it has
// finished.
asio::awaitable<void> serve_one_tls_handshake(asio::ip::tcp::acceptor& acceptor, asio::ssl::context& context,
                                              bool& handshake_failed) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), context);
    try {
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    } catch (const boost::system::system_error&) {
        handshake_failed = true;
    }
}

TEST_F(HttpClientTest, UnknownCertificateIsRejected) {
    SelfSigned self_signed;
    asio::ssl::context context(asio::ssl::context::tls_server);
    ASSERT_EQ(SSL_CTX_use_certificate(context.native_handle(), self_signed.cert), 1);
    // Loaded after the certificate, because OpenSSL checks that the key matches the certificate
    // already set.
    ASSERT_EQ(SSL_CTX_use_PrivateKey(context.native_handle(), self_signed.key), 1);
    // Already listening when constructed, so its port can go into the URL before the io_context
    // runs.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    bool handshake_failed = false;
    asio::co_spawn(io, serve_one_tls_handshake(acceptor, context, handshake_failed), asio::detached);

    const std::string url = "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/x";
    auto client = make_client({.timeout = 5s});
    run([&]() -> asio::awaitable<void> {
        auto what = co_await error_of([&] { return client->get(url); });
        EXPECT_THAT(what, HasSubstr("GET " + url + " failed: certificate verify failed"));
        // Waits for the server side to see the rejection as well, while the acceptor, the context
        // and the flag it uses still exist.
        co_await wait_until([&] { return handshake_failed; });
    });
}

}  // namespace
