#include "platform/release_check/release_check.hpp"

#include "packaging/release_fixture.hpp"
#include "standins/workspace_sandbox.hpp"

#include <gtest/gtest.h>

#include <compare>
#include <optional>
#include <string>

namespace {

namespace release = platform::release;

// dpkg itself is the reference: every pair is ordered by the real `dpkg --compare-versions` too, so the
// table cannot drift from what dpkg will do with the same two versions.
TEST(ReleaseVersions, OrderAsDpkgOrdersThem) {
    struct Row {
        const char* a;
        const char* b;
        std::strong_ordering expected;
    };
    const Row rows[] = {
        {"1.4.2", "1.4.2", std::strong_ordering::equal},    {"1.4.02", "1.4.2", std::strong_ordering::equal},
        {"1.4.10", "1.4.9", std::strong_ordering::greater}, {"1.10.0", "1.9.99", std::strong_ordering::greater},
        {"2.0", "1.99.99", std::strong_ordering::greater},  {"1.0", "1.0.0", std::strong_ordering::less},
        {"1.0~rc1", "1.0", std::strong_ordering::less},     {"1.0~rc1", "1.0~rc2", std::strong_ordering::less},
        {"1.0~~", "1.0~", std::strong_ordering::less},      {"1.0a", "1.0", std::strong_ordering::greater},
        {"1.0a", "1.0+", std::strong_ordering::less},       {"1.0+b1", "1.0", std::strong_ordering::greater},
        {"1.0-1", "1.0", std::strong_ordering::greater},    {"1.0-0", "1.0", std::strong_ordering::equal},
        {"1.0-2", "1.0-10", std::strong_ordering::less},    {"1.2-3-4", "1.2-3", std::strong_ordering::greater},
        {"1:0.1", "9.9", std::strong_ordering::greater},    {"0:1.0", "1.0", std::strong_ordering::equal},
        {"10:1", "9:2", std::strong_ordering::greater},     {"1.0.0", "0.0.0", std::strong_ordering::greater},
        {"00001.2", "1.10", std::strong_ordering::less},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
        EXPECT_EQ(release::compare_versions(row.a, row.b), row.expected);
        EXPECT_EQ(release::compare_versions(row.b, row.a), 0 <=> row.expected);
        const char* op = row.expected == std::strong_ordering::less    ? "lt"
                         : row.expected == std::strong_ordering::equal ? "eq"
                                                                       : "gt";
        EXPECT_EQ(test_support::run_sync({"dpkg", "--compare-versions", row.a, op, row.b}).exit_code, 0)
            << "dpkg disagrees";
    }
}

TEST(ReleaseVersions, TextsThatAreNoVersionHaveNoOrder) {
    const std::string too_long = "1." + std::string(200, '1');
    for (const std::string& bad :
         {std::string(""), std::string("v1.0"), std::string("a1"), std::string("1.0-"), std::string(":1.0"),
          std::string("x:1.0"), std::string("1.0 "), std::string("1/0"), std::string("1.0-a_b"), std::string("1.0_1"),
          std::string("1:2:3-"), std::string("1..\n"), too_long}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(release::is_valid_version(bad));
        EXPECT_EQ(release::compare_versions(bad, "1.0"), std::nullopt);
        EXPECT_EQ(release::compare_versions("1.0", bad), std::nullopt);
    }
    for (const char* good : {"0", "1.0", "1:2.3-4", "2:1.0:5-1", "1.0~rc1+git.20250101-1~bpo12+1", "1.0-1-2"}) {
        SCOPED_TRACE(good);
        EXPECT_TRUE(release::is_valid_version(good));
    }
}

TEST(ReleaseSignature, StrictBase64) {
    EXPECT_EQ(release::decode_base64("aGVsbG8=\n"), "hello");
    EXPECT_EQ(release::decode_base64("aGVsbG8h"), "hello!");
    EXPECT_EQ(release::decode_base64("aGVsbA=="), "hell");
    for (const char* bad : {"aGVsbG8", "aGVs bG8=", "aGVsbG9=", "aG=sbG8=", "aGVsbG8=aGVs", "a===", "aGVs*G8="}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(release::decode_base64(bad).has_value());
    }
}

TEST(ReleaseSignature, MatchesOnlyTheReleaseKeyOverTheWholeMessage) {
    release_fixture::SigningKey key, other;
    const std::string message = "package bytes\n";
    const std::string signature = key.sign_base64(message);
    struct Row {
        const char* name;
        std::string key;
        std::string signature;
        std::string message;
        bool matches;
        const char* error = nullptr;
    };
    const Row rows[] = {
        {"right key, whole message", key.public_key_base64(), signature + "\n", message, true},
        {"another key", other.public_key_base64(), signature, message, false},
        {"one byte short", key.public_key_base64(), signature, message.substr(1), false},
        {"one byte more", key.public_key_base64(), signature, message + "x", false},
        {"signature by another key", key.public_key_base64(), other.sign_base64(message), message, false},
        {"key of the wrong size", release_fixture::SigningKey::base64(std::string(31, 'k')), signature, message, false,
         "update public key is not the base64 text of a 32-byte Ed25519 key"},
        {"key that is no base64", "not a key", signature, message, false,
         "update public key is not the base64 text of a 32-byte Ed25519 key"},
        {"signature of the wrong size", key.public_key_base64(),
         release_fixture::SigningKey::base64(std::string(63, 's')), message, false,
         "package signature is not the base64 text of a 64-byte Ed25519 signature"},
        {"empty signature", key.public_key_base64(), "", message, false,
         "package signature is not the base64 text of a 64-byte Ed25519 signature"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.error) {
            try {
                release::signature_matches(row.key, row.signature, row.message);
                ADD_FAILURE() << "no error";
            } catch (const release::VerificationError& e) {
                EXPECT_STREQ(e.what(), row.error);
            }
        } else {
            EXPECT_EQ(release::signature_matches(row.key, row.signature, row.message), row.matches);
        }
    }
}

// The fields as `dpkg-deb --field` prints them for a real package, and the shapes a hostile control file
// could give them.
TEST(ReleaseControl, FieldsAreReadAsDpkgPrintsThem) {
    test_support::TempDir dir;
    test_support::write_text_file(dir / "p.deb", release_fixture::make_deb("tindlewharf-dev-agent", "1.4.2~rc1-3"));
    auto printed = test_support::run_sync({"dpkg-deb", "--field", dir / "p.deb", "Package", "Version"});
    ASSERT_EQ(printed.exit_code, 0) << printed.err;
    EXPECT_EQ(release::control_field(printed.out, "Package"), "tindlewharf-dev-agent");
    EXPECT_EQ(release::control_field(printed.out, "Version"), "1.4.2~rc1-3");

    struct Row {
        const char* control;
        const char* field;
        std::optional<std::string> value;
    };
    const Row rows[] = {
        {"package: a\nVERSION:  1.0 \n", "Version", "1.0"},
        {"Package: a\nVersion: 1.0\n continued\nDepends: x\n", "Version", "1.0\ncontinued"},
        {"Package: a\nX-Version: 2.0\n", "Version", std::nullopt},
        {"Packages: b\nPackage: a\n", "Package", "a"},
        {"", "Package", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.control);
        EXPECT_EQ(release::control_field(row.control, row.field), row.value);
    }
}

}  // namespace
