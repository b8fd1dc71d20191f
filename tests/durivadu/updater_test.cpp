#include "durivadu/updater.hpp"

#include "platform/log.hpp"
#include "standins/stub_http_server.hpp"
#include "support/async_test.hpp"
#include "standins/workspace_sandbox.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <random>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using durivadu::Updater;
using durivadu::UpdaterOptions;
using test_support::RecordedRequest;
using test_support::StubResponse;

const std::string TOKEN = "ghp_secret_token_value";
const std::string PACKAGE_PATH = "/durivadu-linux/1.4.2/tindlewharf-dev-agent_1.4.2.deb";

// An Ed25519 key pair made with OpenSSL, signing as the release script does.
class SigningKey {
public:
    SigningKey() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY* key = nullptr;
        EVP_PKEY_keygen(ctx, &key);
        EVP_PKEY_CTX_free(ctx);
        key_.reset(key);
    }
    std::string public_key_base64() const {
        unsigned char raw[32];
        std::size_t len = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_.get(), raw, &len);
        return base64(std::string(reinterpret_cast<char*>(raw), len));
    }
    std::string sign_base64(const std::string& message) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
        unsigned char sig[64];
        std::size_t len = sizeof sig;
        EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(ctx);
        return base64(std::string(reinterpret_cast<char*>(sig), len));
    }
    static std::string base64(const std::string& raw) {
        std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
        out.resize(static_cast<std::size_t>(n));
        return out;
    }

private:
    struct Free {
        void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    };
    std::unique_ptr<EVP_PKEY, Free> key_;
};

std::string random_bytes(std::size_t n) {
    std::mt19937 rng(42);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

// Records of one logger for the lifetime of the object, DEBUG included.
class CapturedLog {
public:
    explicit CapturedLog(const char* name) : logger_(platform::log::get_logger(name)) {
        logger_.set_level(platform::log::Level::debug);
        logger_.add_handler(records_);
    }
    ~CapturedLog() {
        logger_.remove_handler(records_);
        logger_.set_level(platform::log::Level::notset);
    }
    std::vector<std::string> messages() const { return records_->messages(); }
    bool contains(std::string_view m) const { return records_->contains(m); }

private:
    platform::log::Logger& logger_;
    std::shared_ptr<platform::log::MemoryHandler> records_ = std::make_shared<platform::log::MemoryHandler>();
};

// The updater's own files in `dir` (the recording programs keep their directory there too).
std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with("tmp")) names.push_back(name);
    }
    return names;
}

enum class Package { good, missing, redirected, truncated, dropped };
enum class Signature { good, foreign, malformed, missing, bare_newline_crlf };

struct UpdateCase {
    const char* name;
    int tags_status = 200;
    std::string tags_body = R"([{"name":"v1.4.2"},{"name":"v1.4.1"}])";
    bool with_token = true;
    std::string installed = "1.4.3\n";
    Package package = Package::good;
    Signature signature = Signature::good;
    bool with_key = true;
    std::string sudo_body = "exit 0";
    // Expectations.
    bool installs = false;
    std::string log_line;
    bool downloads = true;
    std::size_t files_left = 0;
};

class UpdateCheck : public ::testing::Test {
protected:
    asio::io_context io;
    test_support::TempDir tmp;
    test_support::TempDir install_dir;
    test_support::ScopedEnv tmpdir_env{"TMPDIR", tmp.path()};
    test_support::RecordingPrograms programs;
    SigningKey release_key;
    SigningKey foreign_key;
    const std::string package_bytes = random_bytes(256 * 1024);
};

TEST_F(UpdateCheck, TableOfReleaseSituations) {
    const std::vector<UpdateCase> cases = {
        {.name = "signed package is installed", .installs = true, .log_line = "Update applied \u2014 service will restart via systemd", .files_left = 1},
        {.name = "redirect to the object is followed", .package = Package::redirected, .installs = true,
         .log_line = "Update applied \u2014 service will restart via systemd", .files_left = 1},
        {.name = "no token: no Authorization header", .with_token = false, .installs = true,
         .log_line = "Installing .deb package: ", .files_left = 1},
        {.name = "signature with CRLF line end accepted", .signature = Signature::bare_newline_crlf, .installs = true,
         .log_line = "Update applied \u2014 service will restart via systemd", .files_left = 1},
        {.name = "up to date (white space around VERSION)", .installed = " 1.4.2\n", .log_line = "Up to date: v1.4.2",
         .downloads = false},
        {.name = "no tags", .tags_body = "[]", .log_line = "Could not determine latest version", .downloads = false},
        {.name = "tags answer 500", .tags_status = 500, .tags_body = R"({"message":"boom"})",
         .log_line = "Could not determine latest version", .downloads = false},
        {.name = "tag that is no version", .tags_body = R"([{"name":"v../../etc"}])",
         .log_line = "Self-update failed: release tag does not name a version: ../../etc", .downloads = false},
        {.name = "package 404", .package = Package::missing, .log_line = "Self-update failed: HTTP 404"},
        {.name = "connection dropped during download", .package = Package::dropped, .log_line = "Self-update failed: "},
        {.name = "truncated package fails its signature", .package = Package::truncated,
         .log_line = "Self-update failed: package signature does not match"},
        {.name = "signature by a foreign key", .signature = Signature::foreign,
         .log_line = "Self-update failed: package signature does not match"},
        {.name = "malformed signature", .signature = Signature::malformed,
         .log_line = "Self-update failed: package signature is not the base64 text of a 64-byte Ed25519 signature"},
        {.name = "missing signature", .signature = Signature::missing,
         .log_line = "Self-update failed: package signature unavailable: HTTP 404"},
        {.name = "no key configured", .with_key = false,
         .log_line = "Self-update failed: no update public key is configured; the package cannot be verified"},
        {.name = "dpkg fails: no exit, package kept", .sudo_body = "echo 'dpkg: error' >&2; exit 1",
         .log_line = "Self-update failed: sudo exited with status 1: dpkg: error", .files_left = 1},
    };

    test_support::StubHttpServer github(io.get_executor());
    test_support::StubHttpServer bucket(io.get_executor());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& name : files_in(tmp.path())) fs::remove_all(tmp / name);
        test_support::write_text_file(install_dir / "VERSION", c.installed);
        programs.add("sudo", c.sudo_body);
        programs.clear();
        github.clear_requests();
        bucket.clear_requests();

        github.on("GET", "/repos/tindlewharf-systems/baseline/tags",
                  [&](const RecordedRequest&) { return StubResponse::text(c.tags_body, c.tags_status, "application/json"); });
        bucket.on("GET", PACKAGE_PATH, [&](const RecordedRequest&) {
            switch (c.package) {
            case Package::missing: return StubResponse::text("NoSuchKey", 404);
            case Package::redirected: {
                StubResponse r = StubResponse::text("", 302);
                r.headers.emplace_back("Location", "/objects/abc123");
                return r;
            }
            case Package::truncated:
                return StubResponse::text(package_bytes.substr(0, package_bytes.size() / 2), 200, "application/octet-stream");
            case Package::dropped: {
                StubResponse r;
                r.drop_connection = true;
                return r;
            }
            case Package::good: break;
            }
            return StubResponse::text(package_bytes, 200, "application/octet-stream");
        });
        bucket.on("GET", "/objects/abc123",
                  [&](const RecordedRequest&) { return StubResponse::text(package_bytes, 200, "application/octet-stream"); });
        bucket.on("GET", PACKAGE_PATH + ".sig", [&](const RecordedRequest&) {
            switch (c.signature) {
            case Signature::foreign: return StubResponse::text(foreign_key.sign_base64(package_bytes) + "\n");
            case Signature::malformed: return StubResponse::text("not-a-signature!\n");
            case Signature::missing: return StubResponse::text("NoSuchKey", 404);
            case Signature::bare_newline_crlf: return StubResponse::text(release_key.sign_base64(package_bytes) + "\r\n");
            case Signature::good: break;
            }
            return StubResponse::text(release_key.sign_base64(package_bytes) + "\n");
        });

        int exits = 0;
        UpdaterOptions options;
        options.github_api_url = github.base_url();
        options.update_base_url = bucket.base_url();
        options.update_public_key = c.with_key ? release_key.public_key_base64() : "";
        options.os_name = "linux";
        options.version_dirs = {install_dir.path()};
        options.end_process = [&] { ++exits; };
        Updater updater(options);
        CapturedLog log("updater");

        bool started = false;
        std::optional<std::string> token;
        if (c.with_token) token = TOKEN;
        test_support::run_async(io, [&]() -> asio::awaitable<void> { started = co_await updater.check_and_update(token); });

        EXPECT_EQ(started, c.installs);
        EXPECT_EQ(exits, c.installs ? 1 : 0);
        const auto messages = log.messages();
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                                [&](const std::string& m) { return m.starts_with(c.log_line); }))
            << c.log_line << "\n" << ::testing::PrintToString(messages);
        for (const auto& m : messages) EXPECT_EQ(m.find(TOKEN), std::string::npos) << m;

        auto tag_requests = github.requests_to("GET", "/repos/tindlewharf-systems/baseline/tags");
        ASSERT_EQ(tag_requests.size(), 1u);
        EXPECT_EQ(tag_requests[0].query_value("per_page"), "1");
        EXPECT_EQ(tag_requests[0].header("Accept"), "application/vnd.github.v3+json");
        if (c.with_token) {
            EXPECT_EQ(tag_requests[0].header("Authorization"), "token " + TOKEN);
        } else {
            EXPECT_FALSE(tag_requests[0].header("Authorization").has_value());
        }
        for (const auto& r : bucket.requests()) EXPECT_FALSE(r.header("Authorization").has_value());
        EXPECT_EQ(bucket.requests_to("GET", PACKAGE_PATH).size(), c.downloads ? 1u : 0u);

        auto calls = programs.calls();
        auto left = files_in(tmp.path());
        EXPECT_EQ(left.size(), c.files_left) << ::testing::PrintToString(left);
        if (c.installs || !c.sudo_body.starts_with("exit 0")) {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].program, "sudo");
            ASSERT_EQ(calls[0].args.size(), 3u);
            EXPECT_EQ(calls[0].args[0], "dpkg");
            EXPECT_EQ(calls[0].args[1], "-i");
            // Exactly the verified file: in the temporary directory, with the platform's ending, the bytes served.
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(calls[0].args[2], tmp / left[0]);
            EXPECT_TRUE(left[0].ends_with(".deb"));
            EXPECT_EQ(test_support::read_text_file(calls[0].args[2]), package_bytes);
        } else {
            EXPECT_TRUE(calls.empty()) << calls.size() << " sudo calls";
        }
    }
}

TEST(UpdateLoop, FirstCheckAfter30sThenEveryHourAndAFailedCheckDoesNotEndIt) {
    asio::io_context io;
    test_support::InstalledStepClock clock;
    test_support::StubHttpServer github(io.get_executor());
    asio::cancellation_signal stop;
    int checks = 0;
    github.on("GET", "/repos/tindlewharf-systems/baseline/tags", [&](const RecordedRequest&) {
        if (++checks == 3) asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
        return StubResponse::text("oops", 502);
    });
    UpdaterOptions options;
    options.github_api_url = github.base_url();
    Updater updater(options);
    bool cancelled = false;
    asio::co_spawn(io, updater.update_loop(std::nullopt),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) {
                       cancelled = e != nullptr;
                       io.stop();
                   }));
    io.run_for(std::chrono::seconds(20));
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(checks, 3);
    ASSERT_GE(clock->sleeps().size(), 3u);
    EXPECT_EQ(clock->sleeps()[0], std::chrono::seconds(30));
    EXPECT_EQ(clock->sleeps()[1], std::chrono::seconds(3600));
    EXPECT_EQ(clock->sleeps()[2], std::chrono::seconds(3600));
}

TEST(UpdaterPieces, DownloadUrlsAndEndingsPerPlatform) {
    struct Row {
        const char* os;
        const char* url;
        const char* suffix;
    };
    for (const Row& row : {
             Row{"linux", "https://b/internal/durivadu-linux/1.4.2/tindlewharf-dev-agent_1.4.2.deb", ".deb"},
             Row{"darwin", "https://b/internal/durivadu-macos/1.4.2/TindlewharfMacOSDurIvadu-1.4.2.tar.gz", ".tar.gz"},
             Row{"windows", "https://b/internal/durivadu-windows/1.4.2/TindlewharfWindowsDurIvadu-Setup.exe", ".exe"},
             Row{"freebsd", "https://b/internal/durivadu-linux/1.4.2/tindlewharf-dev-agent_1.4.2.deb", ".deb"},
         }) {
        SCOPED_TRACE(row.os);
        UpdaterOptions options;
        options.update_base_url = "https://b/internal";
        options.os_name = row.os;
        options.version_dirs = {"/nonexistent"};
        Updater updater(options);
        EXPECT_EQ(updater._download_url("1.4.2"), row.url);
        EXPECT_EQ(updater._suffix(), row.suffix);
        EXPECT_EQ(updater.get_current_version(), "0.0.0");
    }
    EXPECT_EQ(UpdaterOptions().update_base_url, "https://storage.googleapis.com/tindlewharf-downloads/internal");
}

TEST(UpdaterPieces, VersionFileIsTheFirstThatExists) {
    test_support::TempDir a, b;
    test_support::write_text_file(b / "VERSION", "\t2.0.1 \n");
    UpdaterOptions options;
    options.version_dirs = {a.path(), b.path()};
    EXPECT_EQ(Updater(options).get_current_version(), "2.0.1");
    test_support::write_text_file(a / "VERSION", "1.0.0");
    EXPECT_EQ(Updater(options).get_current_version(), "1.0.0");
}

TEST(UpdaterPieces, TagListsThatAreNotListsOfTagsAreErrors) {
    EXPECT_EQ(durivadu::parse_latest_tag(R"([{"name":"v1.2.3"},{"name":"v1.2.2"}])"), std::optional<std::string>("1.2.3"));
    EXPECT_EQ(durivadu::parse_latest_tag("[]"), std::nullopt);
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    // Nesting past the limit is refused before anything is parsed.
    for (const std::string& body : {std::string("not json"), std::string(R"({"name":"v1"})"), deep}) {
        SCOPED_TRACE(body.substr(0, 20));
        try {
            durivadu::parse_latest_tag(body);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "is not a tag list");
        }
    }
}

TEST(UpdaterPieces, StrictBase64) {
    EXPECT_EQ(durivadu::decode_base64("aGVsbG8=\n"), "hello");
    EXPECT_EQ(durivadu::decode_base64("aGVsbG8h"), "hello!");
    EXPECT_EQ(durivadu::decode_base64("aGVsbA=="), "hell");
    for (const char* bad : {"aGVsbG8", "aGVs bG8=", "aGVsbG9=", "aG=sbG8=", "aGVsbG8=aGVs", "a===", "aGVs*G8="}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(durivadu::decode_base64(bad).has_value());
    }
}

TEST(UpdaterPieces, OtherPlatformsStepsAreArgumentVectors) {
    auto steps = durivadu::macos_install_commands("/tmp/p kg.tar.gz", "/tmp/x", "/Users/a b");
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[0], (std::vector<std::string>{"tar", "-xzf", "/tmp/p kg.tar.gz", "-C", "/tmp/x"}));
    EXPECT_EQ(steps[1], (std::vector<std::string>{"rm", "-rf", "/Applications/Tindlewharf Dev Agent.app"}));
    EXPECT_EQ(steps[2], (std::vector<std::string>{"cp", "-R", "/tmp/x/Tindlewharf Dev Agent.app",
                                                  "/Applications/Tindlewharf Dev Agent.app"}));
    const std::string plist = "/Users/a b/Library/LaunchAgents/com.tindlewharf.durivadu.plist";
    EXPECT_EQ(steps[3], (std::vector<std::string>{"launchctl", "unload", plist}));
    EXPECT_EQ(steps[4], (std::vector<std::string>{"launchctl", "load", plist}));
    EXPECT_EQ(durivadu::windows_install_command("C:\\t\\i.exe"),
              (std::vector<std::string>{"C:\\t\\i.exe", "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}));
}

}  // namespace
