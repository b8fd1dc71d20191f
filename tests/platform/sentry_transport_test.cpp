#include "platform/sentry_transport.hpp"

#include "standins/stub_sentry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

namespace sentry = platform::sentry;
using namespace std::chrono_literals;

TEST(SentryDsn, AcceptedFormsGiveTheEnvelopeEndpointWithoutTheKey) {
    struct Case {
        const char* dsn;
        const char* key;
        const char* url;
    };
    const Case cases[] = {
        {"https://abc123@o42.ingest.example.io/1234", "abc123", "https://o42.ingest.example.io/api/1234/envelope/"},
        {"http://abc123@127.0.0.1:9000/7", "abc123", "http://127.0.0.1:9000/api/7/envelope/"},
        {"https://abc123:legacysecret@sentry.example.com/sub/path/7", "abc123",
         "https://sentry.example.com/sub/path/api/7/envelope/"},
        {"https://abc123@sentry.example.com/7/", "abc123", "https://sentry.example.com/api/7/envelope/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dsn);
        auto dsn = sentry::parse_dsn(c.dsn);
        ASSERT_TRUE(dsn.has_value());
        EXPECT_EQ(dsn->public_key, c.key);
        EXPECT_EQ(dsn->envelope_url(), c.url);
        EXPECT_EQ(dsn->envelope_url().find(c.key), std::string::npos);
        EXPECT_EQ(dsn->auth_header("me/1.0"),
                  std::string("Sentry sentry_version=7, sentry_client=me/1.0, sentry_key=") + c.key);
    }
}

TEST(SentryDsn, MalformedFormsAreRefused) {
    for (const char* text :
         {"", "not a dsn", "ftp://abc@host/1", "https://host/1", "https://@host/1", "https://abc@/1",
          "https://abc@host", "https://abc@host/", "https://abc@host/project", "https://abc@host:port/1",
          "https://abc@host/1?x=y", "https://abc@host//1", "https://a b@host/1"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(sentry::parse_dsn(text).has_value());
    }
}

TEST(SentryEnvelope, LengthsCountBytesAndTheStandInReadsItBack) {
    std::string first = R"({"message":"café ☕"})";
    std::string second = R"({"type":"transaction"})";
    std::string raw = sentry::make_envelope({{"event_id", "00112233445566778899aabbccddeeff"}},
                                            {{"event", first}, {"transaction", second}});
    auto parsed = test_support::parse_sentry_envelope(raw);
    EXPECT_EQ(parsed.header["event_id"], "00112233445566778899aabbccddeeff");
    ASSERT_EQ(parsed.items.size(), 2u);
    EXPECT_EQ(parsed.items[0].header["type"], "event");
    EXPECT_EQ(parsed.items[0].header["length"], first.size());
    EXPECT_GT(first.size(), std::string("{\"message\":\"café ☕\"}").size() - 1);  // bytes, not characters
    EXPECT_EQ(parsed.items[0].payload, first);
    EXPECT_EQ(parsed.items[1].payload, second);
}

TEST(SentryRateLimits, RetryAfterAndCategoryHeader) {
    const auto t0 = std::chrono::system_clock::now();
    struct Case {
        const char* name;
        int status;
        std::optional<std::string> limits;
        std::optional<std::string> retry_after;
        std::chrono::seconds error_until;  // 0: not limited
        std::chrono::seconds transaction_until;
    };
    const Case cases[] = {
        {"429 with Retry-After", 429, std::nullopt, "30", 30s, 30s},
        {"429 without Retry-After waits a minute", 429, std::nullopt, std::nullopt, 60s, 60s},
        {"429 with an unreadable Retry-After", 429, std::nullopt, "soon", 60s, 60s},
        {"category header wins over Retry-After", 429, "120:transaction:key", "30", 0s, 120s},
        {"header on a 200 with two entries", 200, "10:error;default:organization, 20::key", std::nullopt, 20s, 20s},
        {"200 without headers limits nothing", 200, std::nullopt, std::nullopt, 0s, 0s},
        // Holds past any representable time (found by fuzzing: the sum overflowed) last a year.
        {"endless category hold", 200, "88888888888890:error:key", std::nullopt, 366 * 24h, 0s},
        {"endless Retry-After", 429, std::nullopt, "88888888888890", 366 * 24h, 366 * 24h},
        {"Retry-After beyond long", 429, std::nullopt, "99999999999999999999999", 60s, 60s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sentry::RateLimits limits;
        limits.update(c.status, c.limits, c.retry_after, t0);
        for (auto [category, until] : {std::pair{"error", c.error_until}, {"transaction", c.transaction_until}}) {
            SCOPED_TRACE(category);
            EXPECT_EQ(limits.limited(category, t0), until > 0s);
            if (until > 0s) {
                EXPECT_TRUE(limits.limited(category, t0 + until - 1s));
                EXPECT_FALSE(limits.limited(category, t0 + until));
            }
        }
    }
}

}  // namespace
