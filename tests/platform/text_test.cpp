/*
 * Checks the platform text helpers against exact expected strings: cutting and validating UTF-8,
 * timestamps, replacement, shell quoting, trimming and percent-encoding. Non-ASCII text is written
 * as escapes, so results do not hang on the source file's encoding. The cases share no data, but
 * the local-time one changes TZ, which is process-wide, and so must refresh the C library's zone
 * state afterwards.
 */
#include "platform/text.hpp"

#include "standins/workspace_sandbox.hpp"
#include "support/async_test.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using platform::cut;

TEST(TextCut, CountsCodePointsAndNeverSplitsASequence) {
    struct Case {
        const char* name;
        std::string input;
        std::size_t n;
        std::string expected;
    };
    // The em dash row splits its literal because a hex escape swallows every hex digit after it,
    // and b and c are hex digits.
    const Case cases[] = {
        {"shorter stays whole", "abc", 5, "abc"},
        {"exact length", "abc", 3, "abc"},
        {"ascii cut", "abcdef", 4, "abcd"},
        {"two-byte letters", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
        {"em dash counts as one",
         "a\xE2\x80\x94"
         "bc",
         2, "a\xE2\x80\x94"},
        {"four-byte emoji", "\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},
        {"zero", "abc", 0, ""},
        {"empty", "", 3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cut(c.input, c.n), c.expected);
    }
    // Eight bytes, three code points: one of 1 byte, one of 3 and one of 4.
    EXPECT_EQ(platform::code_point_count("a\xE2\x80\x94\xF0\x9F\x98\x80"), 3u);
}

TEST(TextUtf8, StrictValidation) {
    EXPECT_TRUE(platform::is_valid_utf8("plain \xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"));
    // In order: a byte UTF-8 never uses, an overlong slash, the surrogate U+D800, a truncated
    // sequence, U+110000 (one past the last code point) and a stray continuation byte.
    for (std::string bad : {std::string("\xFF"), std::string("\xC0\xAF"), std::string("\xED\xA0\x80"),
                            std::string("\xE2\x80"), std::string("\xF4\x90\x80\x80"), std::string("a\x80")}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(platform::is_valid_utf8(bad));
    }
}

TEST(TextTimestamps, BackendFormsOmitAZeroFraction) {
    auto whole = test_support::utc_time(2025, 5, 1, 14, 3, 7);
    auto fractional = whole + std::chrono::microseconds(123456);
    EXPECT_EQ(platform::timestamp_naive_utc(whole), "2025-05-01T14:03:07");
    EXPECT_EQ(platform::timestamp_naive_utc(fractional), "2025-05-01T14:03:07.123456");
    EXPECT_EQ(platform::timestamp_utc_offset(fractional), "2025-05-01T14:03:07.123456+00:00");
    EXPECT_EQ(platform::timestamp_utc_offset(whole), "2025-05-01T14:03:07+00:00");
    EXPECT_EQ(platform::utc_date(fractional), "2025-05-01");
    EXPECT_EQ(platform::utc_hour(fractional), 14);
}

TEST(TextTimestamps, ConsoleTimeIsLocalWithCommaMilliseconds) {
    {
        test_support::ScopedEnv zone("TZ", "UTC-2");  // POSIX notation: two hours east of UTC
        tzset();
        // The 999 extra microseconds show that milliseconds are truncated: rounding would give
        // 124.
        auto t = test_support::utc_time(2025, 5, 1, 14, 3, 7) + std::chrono::microseconds(123999);
        EXPECT_EQ(platform::local_log_time(t), "2025-05-01 16:03:07,123");
    }
    // Runs after zone is destroyed; inside the block it would read UTC-2 again.
    tzset();
}

TEST(TextReplace, PlainReplacementLeavesOtherBracesAlone) {
    EXPECT_EQ(platform::replace_all("cd {repo_name} && echo {x} {repo_name}", "{repo_name}", "fl-1"),
              "cd fl-1 && echo {x} fl-1");
    // Replacement text is not scanned again.
    EXPECT_EQ(platform::replace_all("{a}", "{a}", "{a}{a}"), "{a}{a}");
}

TEST(TextShellQuote, ProducesOneLiteralWord) {
    // Without the quotes an empty argument would vanish from the command line.
    EXPECT_EQ(platform::shell_quote(""), "''");
    EXPECT_EQ(platform::shell_quote("src/main.py"), "src/main.py");
    EXPECT_EQ(platform::shell_quote("a b"), "'a b'");
    // Single quotes cannot hold a single quote, so the word closes, adds one in double quotes and
    // reopens.
    EXPECT_EQ(platform::shell_quote("it's $HOME `x`"), "'it'\"'\"'s $HOME `x`'");
}

TEST(TextTrim, StripsAllWhiteSpace) {
    EXPECT_EQ(platform::trim(" \t\n question? \r\n"), "question?");
    EXPECT_EQ(platform::trim(" \n "), "");
}

}  // namespace

TEST(TextPercentEncode, KeepsUnreservedAndEncodesEveryOtherByte) {
    EXPECT_EQ(platform::percent_encode("aZ09-._~"), "aZ09-._~");
    EXPECT_EQ(platform::percent_encode("a/b?c d"), "a%2Fb%3Fc%20d");
    // A real plus must become %2B here, or it would decode as a blank.
    EXPECT_EQ(platform::percent_encode("a b+c", platform::BlankAs::plus), "a+b%2Bc");
    EXPECT_EQ(platform::percent_encode("\xC3\xA9\n"), "%C3%A9%0A");
}

TEST(TextUtf8, AppendsEachEncodingLengthAsValidUtf8) {
    std::string out;
    for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600'}) platform::append_utf8(out, cp);
    EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_TRUE(platform::is_valid_utf8(out));
}
