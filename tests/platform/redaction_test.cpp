#include "platform/redaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class RedactionTest : public ::testing::Test {
protected:
    void TearDown() override { platform::clear_secrets(); }
};

TEST_F(RedactionTest, EveryFormOfASecretIsMasked) {
    platform::add_secret("s3cr3t/Value+=!");
    struct Case {
        const char* name;
        std::string text;
    };
    // base64 of the value at each alignment, in both alphabets, and its URL encoding.
    const std::vector<Case> cases{
        {"plain", "token=s3cr3t/Value+=! end"},
        {"url-encoded", "https://x.invalid/?t=s3cr3t%2FValue%2B%3D%21"},
        {"base64 aligned", "czNjcjN0L1ZhbHVlKz0h"},
        {"base64 after one byte", "eHMzY3IzdC9WYWx1ZSs9IQ=="},
        {"base64 after two bytes", "eHhzM2NyM3QvVmFsdWUrPSE="},
        {"base64url after one byte", "eHMzY3IzdC9WYWx1ZSs9IQ"},
        {"twice in a line", "s3cr3t/Value+=!s3cr3t/Value+=!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = platform::redact(c.text);
        EXPECT_NE(out.find(platform::MASK), std::string::npos) << out;
        EXPECT_EQ(out.find("s3cr3t/Value+=!"), std::string::npos) << out;
    }
    EXPECT_EQ(platform::redact("s3cr3t/Value+=!s3cr3t/Value+=!"), std::string(platform::MASK).append(platform::MASK));
}

TEST_F(RedactionTest, OrdinaryTextAndShortValuesAreLeftAlone) {
    platform::add_secret("");
    platform::add_secret("abc");
    platform::add_secret("a-long-enough-secret");
    EXPECT_EQ(platform::redact("abc def a-long-enough"), "abc def a-long-enough");
    EXPECT_EQ(platform::redact(""), "");
}

TEST_F(RedactionTest, ALongerSecretHoldingAShorterOneIsMaskedWhole) {
    platform::add_secret("inner-secret");
    platform::add_secret("outer-inner-secret-tail");
    EXPECT_EQ(platform::redact("[outer-inner-secret-tail]"), "[" + std::string(platform::MASK) + "]");
}

}  // namespace

namespace {

class RedactThenCutTest : public ::testing::Test {
protected:
    void TearDown() override { platform::clear_secrets(); }
};

TEST_F(RedactThenCutTest, ACutNeverLeavesAPieceOfASecretBehind) {
    const std::string token = "ghp_0123456789abcdefghijABCDEFGHIJ";
    platform::add_secret(token);
    const std::string mask(platform::MASK);
    struct Case {
        const char* name;
        std::string text;
        std::size_t cut;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"the whole secret inside the cut", "key " + token + " end", 80, "key " + mask + " end"},
        {"a cut through the secret keeps only the mask's start", "key " + token + " more", 10,
         "key " + mask.substr(0, 6)},
        {"a text already cut inside the secret (15 characters left)", "value=" + token.substr(0, 15), 80,
         "value=" + mask},
        {"eight characters of the secret left", "value=" + token.substr(0, 8), 80, "value=" + mask},
        {"seven characters are ordinary text", "value=" + token.substr(0, 7), 80, "value=" + token.substr(0, 7)},
        {"the secret's start in the middle of a text is left", token.substr(0, 10) + " and more", 80,
         token.substr(0, 10) + " and more"},
        {"a short text stays whole", "nothing secret", 80, "nothing secret"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::redact_and_cut(c.text, c.cut), c.expected);
    }
}

}  // namespace
