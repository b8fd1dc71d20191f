/*
 * Checks the self-updater with one local HTTP server answering for the tag list and another for
 * packages and signatures. The large table drives check_and_update from the tag answer through
 * download, signature and package checks to the sudo call, then compares log, requests, exit hook
 * and leftover files for the row. Further tests keep one updater across several checks to see what
 * it remembers, run its loop on a stepped clock, and call its helpers directly. Server handlers
 * capture test variables by reference, so those variables must outlive the requests.
 */
#include "durivadu/updater.hpp"

#include "packaging/release_fixture.hpp"
#include "standins/stub_http_server.hpp"
#include "support/async_test.hpp"
#include "support/captured_log.hpp"
#include "standins/workspace_sandbox.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using durivadu::Updater;
using durivadu::UpdaterOptions;
using release_fixture::SigningKey;
using test_support::CapturedLog;
using test_support::RecordedRequest;
using test_support::StubResponse;

// Sent as the token in most rows and searched for in the captured log, so it must be a text that
// no ordinary message contains.
const std::string TOKEN = "ghp_secret_token_value";
// Must equal the path the updater builds for version 1.4.2 on linux; a row with another acceptable
// tag would need a handler on another path.
const std::string PACKAGE_PATH = "/durivadu-linux/1.4.2/tindlewharf-dev-agent_1.4.2.deb";
const std::string INSTALLER = "/usr/libexec/tindlewharf-dev-agent/dev-agent-install-update";

// The fixed seed gives the same bytes on each run, so a failing signature or comparison can be
// repeated.
std::string random_bytes(std::size_t n) {
    std::mt19937 rng(42);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

// The updater's own files in `dir` (the recording programs keep their directory there too).
std::vector<std::string> files_in(const std::string& dir) {
    // The prefix filter is what lets the recording programs' directory stay: cleanup removes the
    // names returned here, and the leftover check ignores the rest.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with("tmp")) names.push_back(name);
    }
    return names;
}

// What the bucket serves under the 1.4.2 path: the 1.4.2 package, or (replay) the signed 1.4.1 package, or a
// signed package of another name.
enum class Package { good, missing, redirected, truncated, dropped, older_release, foreign_name };
// foreign is a well-formed signature by another key and fails at verification; malformed fails
// earlier, at the format check. bare_newline_crlf is a good signature whose line ends in CRLF.
enum class Signature { good, foreign, malformed, missing, bare_newline_crlf };

// One row of the table. The defaults describe a newer, correctly signed release, so a row names
// just what differs. Designated initializers must follow the order of declaration, so a new
// field's position matters to the rows that set fields around it.
struct UpdateCase {
    const char* name;
    // Status and body of the tags answer. The first entry is taken as the latest release.
    int tags_status = 200;
    std::string tags_body = R"([{"name":"v1.4.2"},{"name":"v1.4.1"}])";
    bool with_token = true;
    // Written to VERSION as it stands, line end included, so reading it back also exercises the
    // trimming.
    std::string installed = "1.4.1\n";
    Package package = Package::good;
    Signature signature = Signature::good;
    bool with_key = true;
    // The key only in the installer's key file, the setting left empty.
    bool key_in_file = false;
    // Shell text run as the end of the fake sudo. Anything not starting with "exit 0" also tells
    // the checks that sudo is expected to be called although nothing gets installed.
    std::string sudo_body = "exit 0";
    // Expectations.
    bool installs = false;
    // Compared as a prefix of a logged message, so a row can stop before a part that varies, such
    // as a temporary path or a transport error text.
    std::string log_line;
    // Whether the package path is requested, not whether the download succeeds: the 404 and
    // dropped rows keep true, while rows refused on the version or tag set false.
    bool downloads = true;
};

// Holds the directories, keys and packages of the table test. The whole table runs in one fixture
// object, so what a row leaves in these directories has to be cleared by the loop itself.
class UpdateCheck : public ::testing::Test {
protected:
    // Declared first and so destroyed last, after the other members.
    asio::io_context io;
    test_support::TempDir tmp;
    test_support::TempDir install_dir;
    test_support::TempDir spool;
    test_support::TempDir seen_by_installer;
    // Points temporary files at tmp, where leftovers can be counted. It uses tmp.path(), so it
    // must stay declared after tmp.
    test_support::ScopedEnv tmpdir_env{"TMPDIR", tmp.path()};
    test_support::RecordingPrograms programs;
    SigningKey release_key;
    SigningKey foreign_key;
    // 256 * 1024 = 262144 random bytes of content make this a download of some size, and half of
    // it is still a long body for the truncated row.
    const std::string package_bytes =
        release_fixture::make_deb("tindlewharf-dev-agent", "1.4.2", random_bytes(256 * 1024));
    // Differs from the offered release by version, the next one by a single missing letter in the
    // name. Both get signed with the release key, so a signature check alone would accept them.
    const std::string older_package = release_fixture::make_deb("tindlewharf-dev-agent", "1.4.1");
    const std::string foreign_package = release_fixture::make_deb("tindlewharf-dev-agnt", "1.4.2");
};

// Runs each release situation through a fresh Updater and checks the return value, exit hook, log,
// requests, sudo call and leftover files together.
TEST_F(UpdateCheck, TableOfReleaseSituations) {
    const std::string applied = "Update applied \u2014 service will restart via systemd";
    // The version rows follow Debian order, where runs of digits compare as numbers: 1.4.02 equals
    // 1.4.2, and 1.4.10 is newer than 1.4.2 because 10 > 2, though as text it sorts before it.
    // 1.4.2-1 is newer than 1.4.2 because a missing revision counts as 0.
    const std::vector<UpdateCase> cases = {
        {.name = "signed package is handed to the installer", .installs = true, .log_line = applied},
        {.name = "redirect to the object is followed",
         .package = Package::redirected,
         .installs = true,
         .log_line = applied},
        {.name = "no token: no Authorization header",
         .with_token = false,
         .installs = true,
         .log_line = "Installing .deb package: "},
        {.name = "signature with CRLF line end accepted",
         .signature = Signature::bare_newline_crlf,
         .installs = true,
         .log_line = applied},
        {.name = "key read from the installer's key file",
         .with_key = false,
         .key_in_file = true,
         .installs = true,
         .log_line = applied},
        {.name = "up to date (white space around VERSION)",
         .installed = " 1.4.2\n",
         .log_line = "Up to date: v1.4.2",
         .downloads = false},
        {.name = "equal in Debian order", .installed = "1.4.02", .log_line = "Up to date: v1.4.02", .downloads = false},
        {.name = "older tag is no update",
         .installed = "1.4.3",
         .log_line = "Release v1.4.2 is older than the installed v1.4.3: not installed",
         .downloads = false},
        {.name = "older by number, not by text",
         .installed = "1.4.10",
         .log_line = "Release v1.4.2 is older than the installed v1.4.10: not installed",
         .downloads = false},
        {.name = "older by Debian revision order",
         .installed = "1.4.2-1",
         .log_line = "Release v1.4.2 is older than the installed v1.4.2-1: not installed",
         .downloads = false},
        {.name = "installed version that is no version",
         .installed = "next",
         .log_line = "Self-update failed: installed version is not a version: next",
         .downloads = false},
        {.name = "no tags", .tags_body = "[]", .log_line = "Could not determine latest version", .downloads = false},
        {.name = "tags answer 500",
         .tags_status = 500,
         .tags_body = R"({"message":"boom"})",
         .log_line = "Could not determine latest version",
         .downloads = false},
        {.name = "tag that is no version",
         .tags_body = R"([{"name":"v../../etc"}])",
         .log_line = "Release tag is not a version, ignored: ../../etc",
         .downloads = false},
        {.name = "tag with an epoch names no file",
         .tags_body = R"([{"name":"v2:1.0"}])",
         .log_line = "Release tag is not a version, ignored: 2:1.0",
         .downloads = false},
        {.name = "package 404", .package = Package::missing, .log_line = "Self-update failed: HTTP 404"},
        {.name = "connection dropped during download", .package = Package::dropped, .log_line = "Self-update failed: "},
        {.name = "truncated package fails its signature",
         .package = Package::truncated,
         .log_line = "Self-update failed: package signature does not match"},
        {.name = "replay: signed 1.4.1 served as 1.4.2",
         .package = Package::older_release,
         .log_line = "Self-update failed: package version 1.4.1 is not the release's version 1.4.2"},
        {.name = "signed package of another name",
         .package = Package::foreign_name,
         .log_line = "Self-update failed: package is tindlewharf-dev-agnt, not tindlewharf-dev-agent"},
        {.name = "signature by a foreign key",
         .signature = Signature::foreign,
         .log_line = "Self-update failed: package signature does not match"},
        {.name = "malformed signature",
         .signature = Signature::malformed,
         .log_line = "Self-update failed: package signature is not the base64 text of a 64-byte Ed25519 signature"},
        {.name = "missing signature",
         .signature = Signature::missing,
         .log_line = "Self-update failed: package signature unavailable: HTTP 404"},
        {.name = "no key configured",
         .with_key = false,
         .log_line = "Self-update failed: no update public key is configured; the package cannot be verified"},
        {.name = "installer refuses: no exit, spool emptied",
         .sudo_body = "echo 'dev-agent-install-update: refused: version 1.4.2 is not newer' >&2; exit 1",
         .log_line = "Self-update failed: sudo exited with status 1: dev-agent-install-update: refused: version 1.4.2 "
                     "is not newer"},
    };

    test_support::StubHttpServer github(io.get_executor());
    test_support::StubHttpServer bucket(io.get_executor());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The directories are shared by the rows, so leftovers of a failed row would otherwise be
        // blamed on the next one.
        for (const auto& name : files_in(tmp.path())) fs::remove_all(tmp / name);
        // Without this the files copied by an earlier row's sudo could satisfy, or upset, the
        // comparison for this row.
        for (const auto& entry : fs::directory_iterator(seen_by_installer.path())) fs::remove_all(entry.path());
        test_support::write_text_file(install_dir / "VERSION", c.installed);
        // The stand-in keeps what the real installer would find in the spool while it runs.
        programs.add("sudo", "cp -a '" + spool.path() + "/.' '" + seen_by_installer.path() + "/'\n" + c.sudo_body);
        programs.clear();
        github.clear_requests();
        bucket.clear_requests();

        // Registered again for each row because the handlers below refer to locals of this
        // iteration, such as the signatures, which are gone when it ends.
        github.on("GET", "/repos/tindlewharf-systems/baseline/tags", [&](const RecordedRequest&) {
            return StubResponse::text(c.tags_body, c.tags_status, "application/json");
        });
        bucket.on("GET", PACKAGE_PATH, [&](const RecordedRequest&) {
            switch (c.package) {
                case Package::missing:
                    return StubResponse::text("NoSuchKey", 404);
                case Package::redirected: {
                    StubResponse r = StubResponse::text("", 302);
                    // A path without a host, so the updater has to resolve it against the address
                    // it asked first.
                    r.headers.emplace_back("Location", "/objects/abc123");
                    return r;
                }
                // A complete 200 answer with half the bytes: HTTP reports no error, so the
                // signature check has to catch it.
                case Package::truncated:
                    return StubResponse::text(package_bytes.substr(0, package_bytes.size() / 2), 200,
                                              "application/octet-stream");
                // The error text comes from the transport, which is why this row expects just the
                // general failure prefix.
                case Package::dropped: {
                    StubResponse r;
                    r.drop_connection = true;
                    return r;
                }
                case Package::older_release:
                    return StubResponse::text(older_package, 200, "application/octet-stream");
                case Package::foreign_name:
                    return StubResponse::text(foreign_package, 200, "application/octet-stream");
                case Package::good:
                    break;
            }
            return StubResponse::text(package_bytes, 200, "application/octet-stream");
        });
        bucket.on("GET", "/objects/abc123", [&](const RecordedRequest&) {
            return StubResponse::text(package_bytes, 200, "application/octet-stream");
        });
        // The signature always fits what the bucket serves: those packages are correctly signed releases.
        const std::string& served = c.package == Package::older_release  ? older_package
                                    : c.package == Package::foreign_name ? foreign_package
                                                                         : package_bytes;
        // Signed over the full package even in the truncated row, which is what makes the half
        // body fail. The trailing newline is part of what is served and is compared again in the
        // spool.
        const std::string served_signature = release_key.sign_base64(served) + "\n";
        const std::string crlf_signature = release_key.sign_base64(served) + "\r\n";
        bucket.on("GET", PACKAGE_PATH + ".sig", [&](const RecordedRequest&) {
            switch (c.signature) {
                case Signature::foreign:
                    return StubResponse::text(foreign_key.sign_base64(package_bytes) + "\n");
                case Signature::malformed:
                    return StubResponse::text("not-a-signature!\n");
                case Signature::missing:
                    return StubResponse::text("NoSuchKey", 404);
                case Signature::bare_newline_crlf:
                    return StubResponse::text(crlf_signature);
                case Signature::good:
                    break;
            }
            return StubResponse::text(served_signature);
        });

        // Counts calls of the hook that replaces ending the process, so a successful update can be
        // observed without stopping the test program.
        int exits = 0;
        UpdaterOptions options;
        options.github_api_url = github.base_url();
        options.update_base_url = bucket.base_url();
        options.update_public_key = c.with_key ? release_key.public_key_base64() : "";
        options.update_key_file = install_dir / "update-key";
        // install_dir outlives the row: a key file left by the key-file row would let the row
        // without any key find one. Removing a file that does not exist is no error here.
        fs::remove(options.update_key_file);
        if (c.key_in_file)
            test_support::write_text_file(options.update_key_file, release_key.public_key_base64() + "\n");
        options.update_spool_dir = spool.path();
        options.update_installer = INSTALLER;
        // Fixed so that the .deb path is tested whatever system the tests run on.
        options.os_name = "linux";
        options.version_dirs = {install_dir.path()};
        options.end_process = [&] { ++exits; };
        // A new object for each row, since an updater remembers a refused tag: several rows refuse
        // v1.4.2 in turn and each expects its own message.
        Updater updater(options);
        CapturedLog log("updater");

        bool started = false;
        std::optional<std::string> token;
        // Without a token the optional stays empty, which is different from passing an empty
        // string.
        if (c.with_token) token = TOKEN;
        test_support::run_async(io,
                                [&]() -> asio::awaitable<void> { started = co_await updater.check_and_update(token); });

        EXPECT_EQ(started, c.installs);
        // The exit hook must run once after a successful install and not at all otherwise,
        // including when the installer refuses.
        EXPECT_EQ(exits, c.installs ? 1 : 0);
        const auto messages = log.messages();
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                                [&](const std::string& m) { return m.starts_with(c.log_line); }))
            << c.log_line << "\n"
            << ::testing::PrintToString(messages);
        // The token must not appear in a log message, whichever way the check ended.
        for (const auto& m : messages) EXPECT_EQ(m.find(TOKEN), std::string::npos) << m;

        auto tag_requests = github.requests_to("GET", "/repos/tindlewharf-systems/baseline/tags");
        // Stops the whole table on failure, because the next lines index the first request.
        ASSERT_EQ(tag_requests.size(), 1u);
        EXPECT_EQ(tag_requests[0].query_value("per_page"), "1");
        EXPECT_EQ(tag_requests[0].header("Accept"), "application/vnd.github.v3+json");
        if (c.with_token) {
            EXPECT_EQ(tag_requests[0].header("Authorization"), "token " + TOKEN);
        } else {
            EXPECT_FALSE(tag_requests[0].header("Authorization").has_value());
        }
        // The token belongs to the tags API alone; package, signature and redirect target are
        // fetched without it.
        for (const auto& r : bucket.requests()) EXPECT_FALSE(r.header("Authorization").has_value());
        // The signature and the redirect target have paths of their own and do not count here, so
        // one download is exactly one request even when it is redirected.
        EXPECT_EQ(bucket.requests_to("GET", PACKAGE_PATH).size(), c.downloads ? 1u : 0u);

        // Whatever happened, neither a download nor a spooled copy is left behind.
        auto calls = programs.calls();
        EXPECT_TRUE(files_in(tmp.path()).empty()) << ::testing::PrintToString(files_in(tmp.path()));
        EXPECT_TRUE(fs::is_empty(spool.path()));
        // Sudo is expected for successful rows and for the refusing installer, where installs is
        // false but the body does not start with "exit 0".
        if (c.installs || !c.sudo_body.starts_with("exit 0")) {
            // The installer, without arguments, found exactly the verified package and its signature.
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].program, "sudo");
            // With -n sudo fails instead of waiting for a password, which nobody could type for a
            // background service.
            EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-n", INSTALLER}));
            EXPECT_EQ(test_support::read_text_file(seen_by_installer / "tindlewharf-dev-agent.deb"), package_bytes);
            // The signature file must reach the installer byte for byte as served: a CRLF line end
            // is tolerated when verifying but not rewritten.
            EXPECT_EQ(test_support::read_text_file(seen_by_installer / "tindlewharf-dev-agent.deb.sig"),
                      c.signature == Signature::bare_newline_crlf ? crlf_signature : served_signature);
            std::vector<std::string> seen;
            for (const auto& entry : fs::directory_iterator(seen_by_installer.path()))
                seen.push_back(entry.path().filename());
            // Two entries are the package and its signature; a partial or extra file in the spool
            // would raise the count.
            EXPECT_EQ(seen.size(), 2u) << ::testing::PrintToString(seen);
        } else {
            EXPECT_TRUE(calls.empty()) << calls.size() << " sudo calls";
        }
    }
}

// A tag that is no update stays the newest tag for an hour after hour: it is reported once, not every hour,
// and a different refused tag is reported again.
TEST(UpdateCheckRefusedTags, EachIsReportedOnceAndNothingIsDownloaded) {
    asio::io_context io;
    test_support::TempDir install_dir;
    test_support::write_text_file(install_dir / "VERSION", "2.0.0\n");
    test_support::StubHttpServer github(io.get_executor());
    test_support::StubHttpServer bucket(io.get_executor());
    // Captured by reference, so changing it between checks changes the next answer without
    // registering a new handler.
    std::string tag;
    github.on("GET", "/repos/tindlewharf-systems/baseline/tags", [&](const RecordedRequest&) {
        // The tag is pasted into the JSON unescaped, so rows must not use quotes or backslashes.
        return StubResponse::text(R"([{"name":")" + tag + R"("}])", 200, "application/json");
    });
    UpdaterOptions options;
    options.github_api_url = github.base_url();
    options.update_base_url = bucket.base_url();
    options.version_dirs = {install_dir.path()};
    options.os_name = "linux";
    // One updater serves all rows here, because the memory of the refused tag lives in it.
    Updater updater(options);
    CapturedLog log("updater");

    struct Row {
        const char* tag;
        std::size_t warnings_after;
    };
    // The counts are cumulative. v1.9.9 warns once and its repeats add nothing; v1.10~rc1 makes 2,
    // release-2 makes 3. The last v1.9.9 makes 4 although it was reported before: the updater
    // compares with the latest refused tag, not with a list of past ones.
    for (const Row& row : {Row{"v1.9.9", 1}, Row{"v1.9.9", 1}, Row{"v1.9.9", 1}, Row{"v1.10~rc1", 2},
                           Row{"v1.10~rc1", 2}, Row{"release-2", 3}, Row{"release-2", 3}, Row{"v1.9.9", 4}}) {
        SCOPED_TRACE(row.tag);
        tag = row.tag;
        // Starts as true so that the false expected below must come from the call.
        bool started = true;
        test_support::run_async(
            io, [&]() -> asio::awaitable<void> { started = co_await updater.check_and_update(std::nullopt); });
        EXPECT_FALSE(started);
        // Both refusal texts, for an older release and for a tag that is no version, begin with
        // "Release ", so one prefix counts both.
        std::size_t warnings = 0;
        for (const auto& m : log.messages())
            if (m.starts_with("Release ")) ++warnings;
        EXPECT_EQ(warnings, row.warnings_after) << ::testing::PrintToString(log.messages());
    }
    EXPECT_TRUE(bucket.requests().empty());
}

// Lets the loop make three failing checks on a stepped clock, then cancels it and compares the
// waits it asked for.
TEST(UpdateLoop, FirstCheckAfter30sThenEveryHourAndAFailedCheckDoesNotEndIt) {
    asio::io_context io;
    // Must be installed before the loop starts: the three waits add up to 30 + 3600 + 3600 = 7230
    // seconds, far beyond the 20 seconds allowed below.
    test_support::InstalledStepClock clock;
    test_support::StubHttpServer github(io.get_executor());
    asio::cancellation_signal stop;
    int checks = 0;
    github.on("GET", "/repos/tindlewharf-systems/baseline/tags", [&](const RecordedRequest&) {
        // Posted rather than emitted here, so the cancellation does not run inside the server's
        // own handler.
        if (++checks == 3) asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
        // Each check fails with 502, so reaching the second and third check shows that the loop
        // survives a failure.
        return StubResponse::text("oops", 502);
    });
    UpdaterOptions options;
    options.github_api_url = github.base_url();
    Updater updater(options);
    bool cancelled = false;
    asio::co_spawn(io, updater.update_loop(std::nullopt),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) {
                       // The loop has no normal end, so cancellation must surface as an exception;
                       // stopping io then ends run_for early.
                       cancelled = e != nullptr;
                       io.stop();
                   }));
    // An upper limit in real time: if the loop hangs, the test fails on the checks below instead
    // of blocking.
    io.run_for(std::chrono::seconds(20));
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(checks, 3);
    // At least three, because a fourth wait may already have begun when the cancellation arrives.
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
    // An unknown system, here freebsd, gets the linux package. The Windows file name carries no
    // version, so there just the directory tells releases apart.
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
        // With no VERSION file in the listed directories the version is 0.0.0, which sorts below
        // ordinary releases.
        EXPECT_EQ(updater.get_current_version(), "0.0.0");
    }
    EXPECT_EQ(UpdaterOptions().update_base_url, "https://storage.googleapis.com/tindlewharf-downloads/internal");
}

TEST(UpdaterPieces, VersionFileIsTheFirstThatExists) {
    test_support::TempDir a, b;
    test_support::write_text_file(b / "VERSION", "\t2.0.1 \n");
    UpdaterOptions options;
    options.version_dirs = {a.path(), b.path()};
    // The first directory has no file yet, so the second is read and its tab, space and newline
    // are trimmed.
    EXPECT_EQ(Updater(options).get_current_version(), "2.0.1");
    test_support::write_text_file(a / "VERSION", "1.0.0");
    // The order of the directories decides, not the higher number: 1.0.0 from the first now hides
    // 2.0.1 from the second.
    EXPECT_EQ(Updater(options).get_current_version(), "1.0.0");
}

TEST(UpdaterPieces, TagListsThatAreNotListsOfTagsAreErrors) {
    EXPECT_EQ(durivadu::parse_latest_tag(R"([{"name":"v1.2.3"},{"name":"v1.2.2"}])"),
              std::optional<std::string>("1.2.3"));
    // An empty list is a valid answer without a release and gives no value; a body of the wrong
    // shape throws instead.
    EXPECT_EQ(durivadu::parse_latest_tag("[]"), std::nullopt);
    // 100,000 balanced brackets are well-formed JSON, but a recursive parser could exhaust the
    // stack on them.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    // Nesting past the limit is refused before anything is parsed.
    for (const std::string& body : {std::string("not json"), std::string(R"({"name":"v1"})"), deep}) {
        // Shortened because the nested body is 200,000 characters long.
        SCOPED_TRACE(body.substr(0, 20));
        try {
            durivadu::parse_latest_tag(body);
            // Records a failure without throwing, so the catch below cannot swallow it.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "is not a tag list");
        }
    }
}

// Paths with spaces must stay single arguments, since the commands are lists of arguments and need
// no shell quoting.
TEST(UpdaterPieces, OtherPlatformsStepsAreArgumentVectors) {
    auto steps = durivadu::macos_install_commands("/tmp/p kg.tar.gz", "/tmp/x", "/Users/a b");
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[0], (std::vector<std::string>{"tar", "-xzf", "/tmp/p kg.tar.gz", "-C", "/tmp/x"}));
    // Removed before the copy: cp -R onto an existing directory would put the new bundle inside
    // the old one.
    EXPECT_EQ(steps[1], (std::vector<std::string>{"rm", "-rf", "/Applications/Tindlewharf Dev Agent.app"}));
    EXPECT_EQ(steps[2], (std::vector<std::string>{"cp", "-R", "/tmp/x/Tindlewharf Dev Agent.app",
                                                  "/Applications/Tindlewharf Dev Agent.app"}));
    const std::string plist = "/Users/a b/Library/LaunchAgents/com.tindlewharf.durivadu.plist";
    // Unload comes before load so that launchd drops the running job and starts the newly copied
    // one.
    EXPECT_EQ(steps[3], (std::vector<std::string>{"launchctl", "unload", plist}));
    EXPECT_EQ(steps[4], (std::vector<std::string>{"launchctl", "load", plist}));
    EXPECT_EQ(durivadu::windows_install_command("C:\\t\\i.exe"),
              (std::vector<std::string>{"C:\\t\\i.exe", "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}));
}

}  // namespace
