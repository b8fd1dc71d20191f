#include "durivadu/github_manager.hpp"
#include "durivadu/agent_git.hpp"
#include "durivadu/agent_git_detail.hpp"
#include "durivadu/github_detail.hpp"

#include "durivadu/vm_manager.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "support/async_test.hpp"
#include "support/captured_log.hpp"
#include "standins/stub_github.hpp"
#include "standins/workspace_sandbox.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = platform::log;
using nlohmann::json;
using test_support::git;
using test_support::run_async;

constexpr const char* TOKEN = "ghp_Stand1nT0kenThatMustNeverLeak";
constexpr const char* EMAIL = "dev-agent@example.invalid";

// Real git against bare repositories of a stand-in GitHub, in a scratch home and Workspace root.
class GithubManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_.github = {
            .api_url = github_.api_url(), .token = TOKEN, .commit_email = EMAIL, .clone_base = github_.clone_base()};
        context_.workspace_root = workspace_.path();
    }

    void async(std::function<asio::awaitable<void>()> body) {
        run_async(io_, std::move(body), std::chrono::seconds(60));
    }
    void set_token(std::string token) { context_.github.token = std::move(token); }

    std::string clone_dir(const std::string& name) { return workspace_ / name; }
    std::vector<std::string> info_lines() { return records_.messages(log::Level::info); }
    // The message exactly as stored in the commit object.
    std::string head_message(const std::string& repo) {
        std::string raw = git(repo, {"cat-file", "commit", "main"});
        return raw.substr(raw.find("\n\n") + 2);
    }
    int commit_count(const std::string& repo) { return std::stoi(git(repo, {"rev-list", "--count", "main"})); }

    // A repository on the stand-in, cloned into the Workspace root by the agent.
    std::string cloned(const std::string& name) {
        std::string url = github_.add_repo(name);
        async([&]() -> asio::awaitable<void> { co_await durivadu::clone_repo(context_, url, name); });
        return clone_dir(name);
    }

    test_support::IsolatedGitHome home_;
    asio::io_context io_;
    test_support::TempDir workspace_;
    test_support::TempDir remote_;
    test_support::StubGitHub github_{io_.get_executor(), remote_.path(), "tindlewharf-systems"};
    test_support::CapturedLog records_{"durivadu.github_manager"};
    durivadu::AgentContext context_;
};

TEST(GithubManagerNames, DerivedNamesFollowTheRules) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"My_Project Name!", "my-project-name"},
        {"--x--", "x"},
        {"fl-12345", "fl-12345"},
        {"fl-0f3c2a1b", "fl-0f3c2a1b"},
        {"  Spaces  and__underscores ", "spaces--and--underscores"},
        {"Caf\u00e9 \u00dcBER Stra\u00dfe", "caf\u00e9-\u00fcber-stra\u00dfe"},
        {"\u65e5\u672c \u8a9e", "\u65e5\u672c-\u8a9e"},
        {"!!!", ""},
        {"", ""},
    };
    for (const auto& [project, name] : cases) EXPECT_EQ(durivadu::derive_repo_name(project), name) << project;
    std::string long_name = std::string(79, 'a') + "Bcdefghij" + std::string(12, 'z');
    EXPECT_EQ(durivadu::derive_repo_name(long_name), std::string(79, 'a') + "b")
        << "only the first 80 characters count";
    std::string multibyte;
    for (int i = 0; i < 100; ++i) multibyte += "\u00e9";
    EXPECT_EQ(durivadu::derive_repo_name(multibyte).size(), 160u) << "80 characters of two bytes each";
}

// Git fetches and pushes with the token, so only the session's own repository under the clone base passes,
// byte for byte; a refusal never shows a password that came in the URL.
TEST(GithubManagerUrls, OnlyTheSessionsRepositoryUnderTheCloneBaseIsAccepted) {
    durivadu::GitHubAccess access;
    ASSERT_EQ(access.clone_base, "https://github.com/tindlewharf-systems/");
    const std::string base = access.clone_base;
    const std::string must_be = ": the repository must be https://github.com/tindlewharf-systems/fl-1";
    struct Case {
        const char* name;
        std::string url;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"the repository", base + "fl-1", true},
        {"the repository with .git", base + "fl-1.git", true},
        {"another organisation", "https://github.com/elsewhere/fl-1.git", false},
        {"another repository", base + "fl-2.git", false},
        {"a name that starts like it", base + "fl-12.git", false},
        {"a second suffix", base + "fl-1.git.git", false},
        {"an organisation that starts like it", "https://github.com/tindlewharf-systems.evil.com/fl-1.git", false},
        {"a host that starts like GitHub", "https://github.com.evil.com/tindlewharf-systems/fl-1.git", false},
        {"a way out of the name", base + "fl-1/../fl-2", false},
        {"a way back into the name", base + "fl-2/../fl-1", false},
        {"a trailing slash", base + "fl-1/", false},
        {"a query", base + "fl-1.git?ref=x", false},
        {"a percent-encoded name", base + "fl%2D1.git", false},
        {"a line break after it", base + "fl-1.git\n", false},
        {"plain http", "http://github.com/tindlewharf-systems/fl-1.git", false},
        {"upper-case scheme and host", "HTTPS://GITHUB.COM/tindlewharf-systems/fl-1.git", false},
        {"upper-case owner and name", "https://github.com/Tindlewharf-Systems/FL-1.git", false},
        {"a file URL", "file:///srv/git/tindlewharf-systems/fl-1.git", false},
        {"a local path", "/srv/git/tindlewharf-systems/fl-1.git", false},
        {"git's scp-like form", "git@github.com:tindlewharf-systems/fl-1.git", false},
        {"a transport that runs a command", "ext::sh -c touch% /tmp/owned", false},
        {"user information", "https://user:s3cret@github.com/tindlewharf-systems/fl-1.git", false},
        {"nothing", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            EXPECT_NO_THROW(durivadu::require_session_repository(access, c.url, "fl-1"));
            continue;
        }
        try {
            durivadu::require_session_repository(access, c.url, "fl-1");
            ADD_FAILURE() << "accepted " << c.url;
        } catch (const durivadu::RefusedRepository& e) {
            const std::string message = e.what();
            EXPECT_TRUE(message.starts_with("Refusing to clone ")) << message;
            EXPECT_TRUE(message.ends_with(must_be)) << message;
            EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
        }
    }
    try {
        durivadu::require_session_repository(access, "https://user:s3cret@github.com/tindlewharf-systems/fl-1.git",
                                             "fl-1", "push to");
        ADD_FAILURE() << "accepted user information";
    } catch (const durivadu::RefusedRepository& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Refusing to push to https://***@github.com/tindlewharf-systems/fl-1.git" + must_be);
    }
    for (const char* name : {"", ".", ".."})
        EXPECT_THROW(durivadu::require_session_repository(access, base + name, name), durivadu::RefusedRepository)
            << name;
    access.clone_base = "file:///srv/remotes/";
    EXPECT_NO_THROW(durivadu::require_session_repository(access, "file:///srv/remotes/fl-1.git", "fl-1"));
    EXPECT_THROW(durivadu::require_session_repository(access, base + "fl-1.git", "fl-1"), durivadu::RefusedRepository);
}

// Answers that are not what GitHub sends fail as errors the callers already handle, never as a crash.
TEST(GithubManagerAnswers, MalformedOrDeepAnswersAreErrors) {
    const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
    const std::string deep_files = R"({"files":)" + deep + "}";
    for (const std::string& body : {std::string("not json"), std::string("{}"), std::string(R"([{"sha":1}])"),
                                    std::string(R"({"files":[{"status":"added"}]})"), deep, deep_files}) {
        EXPECT_ANY_THROW(durivadu::parse_clone_url(body)) << body.substr(0, 40);
        if (body != "{}") {
            EXPECT_ANY_THROW(durivadu::parse_commits(body)) << body.substr(0, 40);
        }
        if (body != "{}" && body != R"([{"sha":1}])") {
            EXPECT_ANY_THROW(durivadu::parse_compare_files(body)) << body.substr(0, 40);
        }
    }
    EXPECT_EQ(
        durivadu::parse_compare_files(R"({"files":[{"status":"added","filename":"a b","additions":3,"deletions":0}]})"),
        "added a b (+3 -0)");
    auto commits = durivadu::parse_commits(
        R"([{"sha":"0123456789abcdef","commit":{"message":"m\nbody","author":{"date":"2026-01-02T03:04:05Z"}}}])");
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0].sha, "01234567");
    EXPECT_EQ(commits[0].message, "m\nbody");
}

TEST_F(GithubManagerTest, HeadersCarryTheCurrentTokenEvenWhenEmpty) {
    EXPECT_EQ(durivadu::_headers(context_.github),
              (platform::http::Headers{{"Authorization", std::string("token ") + TOKEN},
                                       {"Accept", "application/vnd.github.v3+json"}}));
    set_token("");
    EXPECT_EQ(durivadu::_headers(context_.github)[0].second, "token ");
}

TEST_F(GithubManagerTest, CreateRepoFindsAnExistingRepositoryWithoutPosting) {
    std::string url = github_.add_repo("fl-4242");
    std::string result;
    async(
        [&]() -> asio::awaitable<void> { result = co_await durivadu::create_repo(context_, "fl-4242", "A project"); });
    EXPECT_EQ(result, url);
    ASSERT_EQ(github_.server().requests().size(), 1u);
    const auto& get = github_.server().requests()[0];
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.path, "/repos/tindlewharf-systems/fl-4242");
    EXPECT_EQ(get.header("Authorization"), std::string("token ") + TOKEN);
    EXPECT_EQ(get.header("Accept"), "application/vnd.github.v3+json");
    EXPECT_EQ(info_lines(), (std::vector<std::string>{"Repo tindlewharf-systems/fl-4242 already exists"}));
}

TEST_F(GithubManagerTest, CreateRepoPostsTheExactBodyAndReturnsTheCloneUrl) {
    std::string description;
    for (int i = 0; i < 40; ++i) description += "Caf\u00e9 r\u00e9sum\u00e9";  // 11 characters, 400 in all
    std::string result;
    async([&]() -> asio::awaitable<void> {
        result = co_await durivadu::create_repo(context_, "My_Project Name!", description);
    });
    EXPECT_EQ(result, github_.clone_url("my-project-name"));
    EXPECT_TRUE(github_.has_repo("my-project-name"));
    auto posts = github_.server().requests_to("POST", "/orgs/tindlewharf-systems/repos");
    ASSERT_EQ(posts.size(), 1u);
    std::string cut;
    for (int i = 0; i < 31; ++i) cut += "Caf\u00e9 r\u00e9sum\u00e9";
    cut += "Caf\u00e9 r\u00e9su";  // 31 * 11 + 9 = 350 characters
    nlohmann::ordered_json expected;
    expected["name"] = "my-project-name";
    expected["description"] = cut;
    expected["private"] = true;
    expected["auto_init"] = true;
    EXPECT_EQ(posts[0].json().dump(), expected.dump());
    EXPECT_EQ(posts[0].header("Authorization"), std::string("token ") + TOKEN);
    EXPECT_EQ(info_lines(), (std::vector<std::string>{"Created repo tindlewharf-systems/my-project-name"}));
}

TEST_F(GithubManagerTest, CreateRepoPostsAfterAnyOtherAnswerToTheLookUp) {
    for (int status : {401, 403, 500}) {
        SCOPED_TRACE(status);
        github_.server().clear_requests();
        const std::string name = "fl-" + std::to_string(status);
        github_.server().on("GET", "/repos/tindlewharf-systems/" + name, [status](const auto&) {
            return test_support::StubResponse::json({{"message", "odd"}}, status);
        });
        std::string result;
        async([&]() -> asio::awaitable<void> { result = co_await durivadu::create_repo(context_, name); });
        EXPECT_EQ(result, github_.clone_url(name));
        EXPECT_EQ(github_.server().requests_to("POST", "/orgs/tindlewharf-systems/repos").size(), 1u);
    }
}

TEST_F(GithubManagerTest, RefusedCreationIsLoggedAndRaised) {
    github_.add_repo("taken");
    github_.server().on("GET", "/repos/tindlewharf-systems/taken", [](const auto&) {
        return test_support::StubResponse::json({{"message", "Not Found"}}, 404);
    });
    try {
        async([&]() -> asio::awaitable<void> { co_await durivadu::create_repo(context_, "Taken"); });
        FAIL() << "no exception";
    } catch (const durivadu::RepoCreationError& e) {
        std::string what = e.what();
        EXPECT_TRUE(what.starts_with("GitHub repo creation failed: {\"message\":\"Repository creation failed.\""))
            << what;
        auto errors = records_.messages(log::Level::error);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0],
                  "Failed to create repo: 422 " + what.substr(std::string("GitHub repo creation failed: ").size()));
    }
}

TEST_F(GithubManagerTest, EmptyTokenIsRefusedByGitHubWithItsMessage) {
    github_.require_token(TOKEN);
    set_token("");
    try {
        async([&]() -> asio::awaitable<void> { co_await durivadu::create_repo(context_, "fl-1"); });
        FAIL() << "no exception";
    } catch (const durivadu::RepoCreationError& e) {
        EXPECT_NE(std::string(e.what()).find("Bad credentials"), std::string::npos) << e.what();
    }
    // "token " goes out; an HTTP parser drops the trailing blank of a header value.
    ASSERT_FALSE(github_.server().requests().empty());
    for (const auto& r : github_.server().requests()) EXPECT_EQ(r.header("Authorization"), "token");
}

TEST_F(GithubManagerTest, NetworkFailuresReachTheCaller) {
    github_.server().stop();
    EXPECT_THROW(async([&]() -> asio::awaitable<void> { co_await durivadu::create_repo(context_, "fl-1"); }),
                 platform::http::Error);
    EXPECT_THROW(async([&]() -> asio::awaitable<void> {
                     co_await durivadu::get_recent_commits(context_, "fl-1", "2025-01-01T00:00:00Z");
                 }),
                 platform::http::Error);
    EXPECT_THROW(async([&]() -> asio::awaitable<void> { co_await durivadu::get_diff(context_, "fl-1", "a", "b"); }),
                 platform::http::Error);
}

TEST_F(GithubManagerTest, CloneReplacesAnEarlierCloneAndSetsTheIdentityLocally) {
    std::string dir = cloned("fl-77");
    test_support::write_text_file(dir + "/stale.txt", "left from an earlier session");
    records_.clear();
    async([&]() -> asio::awaitable<void> {
        co_await durivadu::clone_repo(context_, github_.clone_url("fl-77"), "fl-77");
    });
    EXPECT_FALSE(fs::exists(dir + "/stale.txt"));
    EXPECT_TRUE(fs::exists(dir + "/README.md"));
    EXPECT_EQ(info_lines(), (std::vector<std::string>{"Clone result: "})) << "git reports success on its error output";
    EXPECT_EQ(git(dir, {"config", "--local", "user.name"}), "Tindlewharf Dev Agent\n");
    EXPECT_EQ(git(dir, {"config", "--local", "user.email"}), std::string(EMAIL) + "\n");
    EXPECT_FALSE(fs::exists(home_.global_config()) &&
                 test_support::read_text_file(home_.global_config()).find("Tindlewharf") != std::string::npos);
}

TEST_F(GithubManagerTest, AFailedCloneIsAFailureWithItsLogLine) {
    EXPECT_THROW(async([&]() -> asio::awaitable<void> {
                     co_await durivadu::clone_repo(context_, github_.clone_url("fl-missing"), "fl-missing");
                 }),
                 durivadu::CloneError);
    auto lines = info_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Clone result: Clone of file://")) << lines[0];
    EXPECT_LE(platform::code_point_count(lines[0]), std::string("Clone result: ").size() + 200);
    EXPECT_FALSE(fs::exists(clone_dir("fl-missing") + "/.git"));
}

// Deeper than a path may be long (PATH_MAX), so nothing that names each directory by its whole path gets
// to the bottom; a few thousand levels, no more, because removing a fresh tree costs the disk a wait per
// level.
constexpr int LOCKED_TREE_DEPTH = 2048;

// A tree below `top`, `depth` directories deep, each holding a file and locked (no reading, writing or
// searching) from the top down; `top` itself stays as it is.
void make_locked_tree(const std::string& top, int depth) {
    int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    for (int level = 0; level < depth; ++level) {
        ASSERT_EQ(::mkdirat(dir, "d", 0755), 0) << level;
        int file = ::openat(dir, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        ::close(file);
        int child = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(child, 0);
        if (level > 0) ::fchmod(dir, 0);
        ::close(dir);
        dir = child;
    }
    ::fchmod(dir, 0);
    ::close(dir);
}

TEST_F(GithubManagerTest, WhatStandsAtTheCloneNameIsReplacedNeverFollowed) {
    test_support::TempDir elsewhere;
    test_support::write_text_file(elsewhere / "keep.txt", "someone else's");
    struct Case {
        const char* name;
        std::function<void(const std::string& clone)> plant;
    };
    const std::vector<Case> cases{
        {"a link to another directory",
         [&](const std::string& c) { fs::create_directory_symlink(elsewhere.path(), c); }},
        {"a file", [](const std::string& c) { test_support::write_text_file(c, "x"); }},
        {"a directory its owner may not write",
         [](const std::string& c) {
             fs::create_directories(c + "/locked/deeper");
             test_support::write_text_file(c + "/locked/deeper/f", "x");
             ::chmod((c + "/locked/deeper").c_str(), 0555);
             ::chmod((c + "/locked").c_str(), 0);
             ::chmod(c.c_str(), 0555);
         }},
        {"a locked tree deeper than a path may be long",
         [](const std::string& c) {
             fs::create_directory(c);
             make_locked_tree(c, LOCKED_TREE_DEPTH);
         }},
    };
    github_.add_repo("fl-planted");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string clone = clone_dir("fl-planted");
        fs::remove_all(clone);
        c.plant(clone);
        async([&]() -> asio::awaitable<void> {
            co_await durivadu::clone_repo(context_, github_.clone_url("fl-planted"), "fl-planted");
        });
        EXPECT_FALSE(fs::is_symlink(clone));
        EXPECT_TRUE(fs::exists(clone + "/README.md"));
        EXPECT_EQ(test_support::read_text_file(elsewhere / "keep.txt"), "someone else's");
        EXPECT_FALSE(fs::exists(elsewhere / "README.md"));
    }
}

TEST_F(GithubManagerTest, APushThatDoesNotReachGitHubIsReported) {
    std::string dir = cloned("fl-refused");
    const std::string bare = github_.bare_path("fl-refused");
    test_support::write_script(bare + "/hooks/pre-receive", "#!/bin/sh\necho refused by policy >&2\nexit 1\n");
    test_support::write_text_file(dir + "/app.py", "print('v1')\n");
    bool pushed = true;
    async([&]() -> asio::awaitable<void> {
        pushed = co_await durivadu::commit_and_push(context_, "fl-refused", "Add app");
    });
    EXPECT_FALSE(pushed);
    EXPECT_EQ(commit_count(bare), 1);
    fs::remove(bare + "/hooks/pre-receive");
    async([&]() -> asio::awaitable<void> {
        pushed = co_await durivadu::commit_and_push(context_, "fl-refused", "Nothing new");
    });
    EXPECT_TRUE(pushed);
    EXPECT_EQ(commit_count(bare), 2);
}

TEST_F(GithubManagerTest, ACloneOfAnotherRepositoryIsRefusedBeforeAnythingIsTouched) {
    const std::string dir = cloned("fl-own");
    test_support::write_text_file(dir + "/work.txt", "unsaved");
    github_.add_repo("fl-other");
    EXPECT_THROW(async([&]() -> asio::awaitable<void> {
                     co_await durivadu::clone_repo(context_, github_.clone_url("fl-other"), "fl-own");
                 }),
                 durivadu::RefusedRepository);
    EXPECT_EQ(test_support::read_text_file(dir + "/work.txt"), "unsaved");
    EXPECT_EQ(info_lines().size(), 1u) << "no Clone result line for a refusal";
}

// The agent's copy outlives its session; a push goes only where the session's repository is.
TEST_F(GithubManagerTest, ACopyWhoseOriginIsAnotherRepositoryIsNotPushed) {
    const std::string dir = cloned("fl-own");
    const std::string foreign = github_.add_repo("fl-other");
    git(durivadu::mirror_directory(context_, "fl-own"), {"remote", "set-url", "origin", foreign});
    test_support::write_text_file(dir + "/app.py", "print('v1')\n");
    bool pushed = true;
    async(
        [&]() -> asio::awaitable<void> { pushed = co_await durivadu::commit_and_push(context_, "fl-own", "Add app"); });
    EXPECT_FALSE(pushed);
    EXPECT_EQ(commit_count(github_.bare_path("fl-other")), 1);
    EXPECT_EQ(commit_count(github_.bare_path("fl-own")), 1);
    const auto lines = info_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("Refusing to push to " + foreign), std::string::npos) << lines[1];
}

TEST_F(GithubManagerTest, OnlyARegularFileOfTheCommitIsTakenAsItsBundle) {
    cloned("fl-bundle");
    const std::string other_copy = durivadu::mirror_directory(context_, "fl-other");
    fs::create_directories(other_copy);
    test_support::write_text_file(other_copy + "/secret-pack", "another project's code");
    test_support::write_text_file(other_copy + "/main.bundle", "another project's code");
    fs::permissions(other_copy, fs::perms::owner_read | fs::perms::owner_exec);
    const fs::perms other_permissions = fs::status(other_copy).permissions();
    const std::string transfer = durivadu::session_places(context_, "fl-bundle").transfer;
    auto write_bundle = [](const std::string& b) { test_support::write_text_file(b, "bundle bytes"); };
    auto directory_of = [](const std::string& b) { return fs::path(b).parent_path(); };
    struct Case {
        const char* name;
        std::function<void(const std::string& bundle)> plant;
        bool taken;
    };
    const std::vector<Case> cases{
        {"a file written there", write_bundle, true},
        {"a file there, its directory and the hand-over directory locked",
         [&](const std::string& b) {
             write_bundle(b);
             ::chmod(directory_of(b).c_str(), 0);
             ::chmod(transfer.c_str(), 0);
         },
         true},
        {"a link to another project's copy",
         [&](const std::string& b) { fs::create_symlink(other_copy + "/secret-pack", b); }, false},
        {"a hard link to it", [&](const std::string& b) { fs::create_hard_link(other_copy + "/secret-pack", b); },
         false},
        {"a pipe", [](const std::string& b) { ASSERT_EQ(::mkfifo(b.c_str(), 0644), 0); }, false},
        {"a directory", [](const std::string& b) { fs::create_directory(b); }, false},
        {"the commit's directory swapped for a link to another project's copy",
         [&](const std::string& b) {
             fs::remove(directory_of(b));
             fs::create_directory_symlink(other_copy, directory_of(b));
         },
         false},
        {"nothing", [](const std::string&) {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(transfer);
        fs::create_directories(transfer);
        const std::string handover = durivadu::make_commit_handover(context_, "fl-bundle");
        c.plant(transfer + "/" + handover + "/main.bundle");
        std::string copy;
        bool failed = false;
        try {
            async([&]() -> asio::awaitable<void> {
                copy = co_await durivadu::take_commit_bundle(context_, "fl-bundle", handover);
            });
        } catch (const std::exception&) {
            failed = true;
        }
        EXPECT_EQ(failed, !c.taken);
        if (c.taken) {
            EXPECT_TRUE(copy.starts_with(durivadu::agent_git_directory(context_) + "/")) << copy;
            EXPECT_EQ(test_support::read_text_file(copy), "bundle bytes");
        }
    }
    EXPECT_EQ(test_support::read_text_file(other_copy + "/secret-pack"), "another project's code");
    EXPECT_EQ(fs::status(other_copy).permissions(), other_permissions) << "a link's target had its mode changed";
}

// What a session's commands may leave in the hand-over directory, all of it at once: a tree deeper than a
// path may be long with every level locked, links to a file and a directory elsewhere, a pipe, a heap of
// files and a big one, and the directory itself locked last. The next commit hands over all the same, and
// afterwards the directory is empty while nothing the links named was touched.
TEST_F(GithubManagerTest, AHandOverDirectoryLeftUnusableIsEmptiedAndTheNextCommitPushes) {
    constexpr int FILES = 2000;
    std::string dir = cloned("fl-handover");
    const std::string transfer = durivadu::session_places(context_, "fl-handover").transfer;
    test_support::TempDir elsewhere;
    test_support::write_text_file(elsewhere / "keep.txt", "not the agent's to remove");
    make_locked_tree(transfer, LOCKED_TREE_DEPTH);
    fs::create_symlink(elsewhere / "keep.txt", transfer + "/file-link");
    fs::create_directory_symlink(elsewhere.path(), transfer + "/directory-link");
    ASSERT_EQ(::mkfifo((transfer + "/pipe").c_str(), 0644), 0);
    for (int i = 0; i < FILES; ++i) test_support::write_text_file(transfer + "/junk-" + std::to_string(i), "");
    // Sparse: its length is what counts, not the disk it takes.
    test_support::write_text_file(transfer + "/big", "");
    fs::resize_file(transfer + "/big", std::uintmax_t{1} << 30);
    ASSERT_EQ(::chmod(transfer.c_str(), 0), 0);

    test_support::write_text_file(dir + "/app.py", "print('v1')\n");
    bool pushed = false;
    async([&]() -> asio::awaitable<void> {
        pushed = co_await durivadu::commit_and_push(context_, "fl-handover", "Add app");
    });
    EXPECT_TRUE(pushed) << ::testing::PrintToString(info_lines());
    EXPECT_EQ(head_message(github_.bare_path("fl-handover")), "Add app\n");
    EXPECT_TRUE(fs::is_directory(transfer));
    EXPECT_TRUE(fs::is_empty(transfer));
    EXPECT_EQ(test_support::read_text_file(elsewhere / "keep.txt"), "not the agent's to remove");
    EXPECT_EQ(records_.messages(log::Level::warning), std::vector<std::string>{});
}

// A model can write objects into its clone itself, as fast-import does here for it: a blob of 64 KiB of
// zeros, then one of 64 MiB stored as a delta of it (a few bytes in the pack, 64 MiB to rebuild). The
// agent's git gets a bound of 32 MiB in this test, so that a small blob is past it (the service's bound is
// DEFAULT_MODEL_DATA_GIT_MEMORY_MB; the trust table's row shows the built agent refusing a blob past that),
// and the commit is refused with nothing reaching GitHub; with the service's bound the same history goes
// through, so the bound, nothing else, refused it.
TEST_F(GithubManagerTest, ACommitWhosePackRebuildsAHugeBlobIsRefusedWithinTheBound) {
    constexpr std::size_t BASE_BYTES = std::size_t{64} * 1024;
    constexpr std::size_t HUGE_BYTES = std::size_t{64} * 1024 * 1024;
    constexpr std::size_t TEST_BOUND_MB = 32;
    std::string dir = cloned("fl-crafted");
    const std::string bare = github_.bare_path("fl-crafted");
    std::string stream;
    auto add_commit = [&stream](std::size_t zeros, int mark, const std::string& from) {
        stream += "blob\nmark :" + std::to_string(mark) + "\ndata " + std::to_string(zeros) + "\n";
        stream.append(zeros, '\0');
        stream += "\ncommit refs/heads/main\nmark :" + std::to_string(mark + 1) +
                  "\ncommitter Model <model@example.invalid> 1700000000 +0000\ndata 5\nzeros\nfrom " + from +
                  "\nM 100644 :" + std::to_string(mark) + " zeros.bin\n\n";
    };
    add_commit(BASE_BYTES, 1, "refs/heads/main^0");
    add_commit(HUGE_BYTES, 3, ":2");
    auto imported =
        test_support::run_sync({"git", "-c", "fastimport.unpackLimit=0", "fast-import", "--quiet"}, dir, stream);
    ASSERT_EQ(imported.exit_code, 0) << imported.err;
    // The pack holds the huge blob as a delta: verify-pack names a base for it.
    const std::string blob = git(dir, {"rev-parse", "main:zeros.bin"}).substr(0, 40);
    ASSERT_EQ(git(dir, {"cat-file", "-s", blob}), std::to_string(HUGE_BYTES) + "\n");
    const std::string listing =
        test_support::run_sync({"sh", "-c", "git verify-pack -v .git/objects/pack/*.idx"}, dir).out;
    const auto line = listing.find(blob + " blob");
    ASSERT_NE(line, std::string::npos) << listing;
    std::istringstream fields(listing.substr(line, listing.find('\n', line) - line));
    EXPECT_EQ(std::distance(std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()), 7)
        << listing;

    context_.model_data_git_memory_mb = TEST_BOUND_MB;
    bool pushed = true;
    async([&]() -> asio::awaitable<void> {
        pushed = co_await durivadu::commit_and_push(context_, "fl-crafted", "Add zeros");
    });
    EXPECT_FALSE(pushed);
    EXPECT_EQ(commit_count(bare), 1);
    const auto warnings = records_.messages(log::Level::warning);
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    EXPECT_TRUE(warnings[0].starts_with(
        "Commit of fl-crafted refused: its data needs more than 32 MiB of memory in the agent's git ("))
        << warnings[0];
    EXPECT_NE(warnings[0].find("Out of memory"), std::string::npos) << warnings[0];
    ASSERT_EQ(info_lines().size(), 2u);
    EXPECT_NE(info_lines()[1].find("refused"), std::string::npos) << info_lines()[1];

    context_.model_data_git_memory_mb = durivadu::DEFAULT_MODEL_DATA_GIT_MEMORY_MB;
    async([&]() -> asio::awaitable<void> {
        pushed = co_await durivadu::commit_and_push(context_, "fl-crafted", "Nothing new");
    });
    EXPECT_TRUE(pushed);
    EXPECT_EQ(git(bare, {"cat-file", "-s", blob}), std::to_string(HUGE_BYTES) + "\n");
}

TEST_F(GithubManagerTest, CommitMessagesAreCommittedExactly) {
    std::string dir = cloned("fl-messages");
    const std::vector<std::string> messages{
        "Say \"hello\" and 'bye'",
        "Cost: $HOME $(whoami) ${PATH}",
        "Run `rm -rf /` never",
        "First line\n\nBody line one\nBody line two",
        "-m looks like an option",
        "semi; colon && and || or | pipe > redirect",
        "Unicode: gr\u00fc\u00dfe \u20ac \U0001F680",
    };
    int i = 0;
    for (const auto& message : messages) {
        SCOPED_TRACE(message);
        test_support::write_text_file(dir + "/change" + std::to_string(i++) + ".txt", message);
        async([&]() -> asio::awaitable<void> { co_await durivadu::commit_and_push(context_, "fl-messages", message); });
        EXPECT_EQ(head_message(github_.bare_path("fl-messages")), message + "\n");
    }
}

TEST_F(GithubManagerTest, MissingCloneDirectoryReturnsNormally) {
    async([&]() -> asio::awaitable<void> { co_await durivadu::commit_and_push(context_, "fl-never-cloned", "msg"); });
    auto lines = info_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Commit/push: \nSTDERR: ")) << lines[0];
    EXPECT_NE(lines[0].find("fl-never-cloned"), std::string::npos) << "the shell names the directory it cannot enter";
    bool pushed = true;
    async([&]() -> asio::awaitable<void> {
        pushed = co_await durivadu::commit_and_push(context_, "fl-never-cloned", "msg");
    });
    EXPECT_FALSE(pushed);
    async([&]() -> asio::awaitable<void> { co_await durivadu::pull_repo(context_, "fl-never-cloned"); });
}

TEST_F(GithubManagerTest, RepositoryNamesThatLeaveTheWorkspaceAreRefused) {
    for (const char* name : {"", ".", "..", "../outside", "a/b"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(async([&]() -> asio::awaitable<void> { co_await durivadu::commit_and_push(context_, name, "m"); }),
                     std::invalid_argument);
        EXPECT_THROW(async([&]() -> asio::awaitable<void> {
                         co_await durivadu::clone_repo(context_, github_.clone_base() + name, name);
                     }),
                     std::invalid_argument);
    }
    EXPECT_TRUE(fs::exists(workspace_.path()));
}

TEST_F(GithubManagerTest, PullRepoBringsInRemoteCommits) {
    std::string dir = cloned("fl-pull");
    test_support::TempDir other;
    git(other.path(), {"clone", "-q", github_.clone_url("fl-pull"), "."});
    test_support::write_text_file(other / "remote.txt", "from elsewhere");
    git(other.path(), {"add", "remote.txt"});
    git(other.path(), {"-c", "user.name=Other", "-c", "user.email=o@example.invalid", "commit", "-q", "-m", "Remote"});
    git(other.path(), {"push", "-q", "origin", "main"});
    async([&]() -> asio::awaitable<void> { co_await durivadu::pull_repo(context_, "fl-pull"); });
    EXPECT_EQ(test_support::read_text_file(dir + "/remote.txt"), "from elsewhere");
}

TEST_F(GithubManagerTest, RecentCommitsAreTheFiftyNewestInGitHubsOrder) {
    std::string dir = cloned("fl-busy");
    auto made = test_support::run_sync(
        {"sh", "-c",
         "i=1; while [ $i -le 60 ]; do git commit -q --allow-empty -m \"Commit $i\" -m \"Details $i\" || exit 1; "
         "i=$((i+1)); done; git push -q origin main"},
        dir);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    std::vector<durivadu::CommitRecord> commits;
    async([&]() -> asio::awaitable<void> {
        commits = co_await durivadu::get_recent_commits(context_, "fl-busy", "2000-01-01T00:00:00Z");
    });
    ASSERT_EQ(commits.size(), 50u);
    EXPECT_EQ(commits.front().message, "Commit 60\n\nDetails 60");
    EXPECT_EQ(commits.back().message, "Commit 11\n\nDetails 11");
    EXPECT_EQ(commits.front().sha, git(dir, {"rev-parse", "HEAD"}).substr(0, 8));
    EXPECT_EQ(commits.front().date.size(), 20u);
    EXPECT_EQ(commits.front().date.back(), 'Z');
    EXPECT_EQ(durivadu::to_json(commits.front()).dump(),
              nlohmann::ordered_json::parse(R"({"sha":")" + commits.front().sha +
                                            R"(","message":"Commit 60\n\nDetails 60","date":")" + commits.front().date +
                                            R"("})")
                  .dump(-1));
    auto request = github_.server().requests().back();
    EXPECT_EQ(request.path, "/repos/tindlewharf-systems/fl-busy/commits");
    EXPECT_EQ(request.query_value("since"), "2000-01-01T00:00:00Z");
    EXPECT_EQ(request.query_value("per_page"), "50");

    async([&]() -> asio::awaitable<void> {
        commits = co_await durivadu::get_recent_commits(context_, "fl-busy", "2999-01-01T00:00:00Z");
    });
    EXPECT_TRUE(commits.empty()) << "nothing since a future date";
}

TEST_F(GithubManagerTest, RecentCommitsAreEmptyForAnyOtherStatus) {
    // A repository without commits answers 409, an unknown one 404.
    fs::create_directories(github_.bare_path("fl-empty"));
    git(github_.bare_path("fl-empty"), {"init", "-q", "--bare"});
    for (const char* name : {"fl-empty", "fl-unknown"}) {
        std::vector<durivadu::CommitRecord> commits{{"x", "y", "z"}};
        async([&]() -> asio::awaitable<void> {
            commits = co_await durivadu::get_recent_commits(context_, name, "2000-01-01T00:00:00Z");
        });
        EXPECT_TRUE(commits.empty()) << name;
    }
    EXPECT_TRUE(records_.records().empty());
}

TEST_F(GithubManagerTest, DiffListsChangedFilesAsOneLineEach) {
    std::string dir = cloned("fl-diff");
    std::string from = git(dir, {"rev-parse", "HEAD"});
    from.pop_back();
    test_support::write_text_file(dir + "/new.py", "a\nb\nc\n");
    test_support::write_text_file(dir + "/README.md", "# changed\nmore\n");
    async([&]() -> asio::awaitable<void> { co_await durivadu::commit_and_push(context_, "fl-diff", "Change things"); });
    std::string to = git(dir, {"rev-parse", "HEAD"});
    to.pop_back();
    std::string diff, same, unknown;
    async([&]() -> asio::awaitable<void> {
        diff = co_await durivadu::get_diff(context_, "fl-diff", from, to);
        same = co_await durivadu::get_diff(context_, "fl-diff", to, to);
        unknown = co_await durivadu::get_diff(context_, "fl-diff", from, "0000000000000000000000000000000000000000");
    });
    EXPECT_EQ(diff, "modified README.md (+2 -1)\nadded new.py (+3 -0)");
    EXPECT_EQ(same, "") << "an empty files list";
    EXPECT_EQ(unknown, "") << "any status other than 200";
    EXPECT_EQ(github_.server().requests().back().path,
              "/repos/tindlewharf-systems/fl-diff/compare/" + from + "...0000000000000000000000000000000000000000");

    github_.server().on("GET", "/repos/tindlewharf-systems/fl-diff/compare/a...b", [](const auto&) {
        return test_support::StubResponse::json({{"status", "identical"}});
    });
    async([&]() -> asio::awaitable<void> { diff = co_await durivadu::get_diff(context_, "fl-diff", "a", "b"); });
    EXPECT_EQ(diff, "") << "no files member counts as an empty list";
}

// `git credential fill` as the agent's own git commands run it (their environment, outside the sandbox).
std::string agent_credential_fill(const durivadu::AgentContext& context, const std::string& input) {
    std::vector<std::unique_ptr<test_support::ScopedEnv>> env;
    for (const auto& [name, value] : durivadu::git_environment(context))
        env.push_back(std::make_unique<test_support::ScopedEnv>(name, value));
    auto result = test_support::run_sync({"git", "credential", "fill"}, "", input);
    return result.out + result.err;
}

TEST_F(GithubManagerTest, CredentialHelperAnswersWithTheTokenOnlyForTheAgentsGitCommands) {
    async([&]() -> asio::awaitable<void> { co_await durivadu::configure_git_credentials(context_); });
    const std::string github = "protocol=https\nhost=github.com\npath=tindlewharf-systems/fl-1.git\n\n";
    std::string model;
    async([&]() -> asio::awaitable<void> {
        model = co_await durivadu::run_local_command(context_, "printf '" + github + "' | git credential fill",
                                                     std::chrono::seconds(10));
    });
    std::string agent =
        agent_credential_fill(context_, "protocol=https\nhost=github.com\npath=tindlewharf-systems/fl-1.git\n\n");
    std::string other_host = agent_credential_fill(context_, "protocol=https\nhost=example.com\n\n");
    EXPECT_NE(agent.find(std::string("username=x-access-token\npassword=") + TOKEN + "\n"), std::string::npos) << agent;
    EXPECT_EQ(model.find(TOKEN), std::string::npos);
    EXPECT_EQ(model.find("x-access-token"), std::string::npos) << "the model's commands know no helper: " << model;
    EXPECT_EQ(other_host.find(TOKEN), std::string::npos);
    EXPECT_NE(other_host.find("terminal prompts disabled"), std::string::npos) << other_host;
    EXPECT_FALSE(fs::exists(home_.global_config()) &&
                 test_support::read_text_file(home_.global_config()).find("credential") != std::string::npos)
        << "the user's own global configuration is not the agent's";

    // A new token reaches git without configuring again.
    set_token("ghp_rotated");
    agent = agent_credential_fill(context_, "protocol=https\nhost=github.com\n\n");
    EXPECT_NE(agent.find("password=ghp_rotated\n"), std::string::npos) << agent;
}

TEST_F(GithubManagerTest, ConfiguringAgainKeepsOneHelperAndOutranksAStoreHelper) {
    // A storing helper already in the agent's configuration: without the reset, git would hand it the token.
    fs::create_directories(durivadu::agent_git_directory(context_));
    git(home_.home(), {"config", "--file", durivadu::agent_git_config(context_), "credential.helper", "store"});
    async([&]() -> asio::awaitable<void> {
        co_await durivadu::configure_git_credentials(context_);
        co_await durivadu::configure_git_credentials(context_);
    });
    EXPECT_EQ(git(home_.home(), {"config", "--file", durivadu::agent_git_config(context_), "--get-all",
                                 "credential.https://github.com.helper"}),
              "\n" + durivadu::credential_helper() + "\n");
    std::vector<std::unique_ptr<test_support::ScopedEnv>> env;
    for (const auto& [name, value] : durivadu::git_environment(context_))
        env.push_back(std::make_unique<test_support::ScopedEnv>(name, value));
    test_support::run_sync(
        {"git", "credential", "approve"}, "",
        "protocol=https\nhost=github.com\nusername=x-access-token\npassword=" + std::string(TOKEN) + "\n\n");
    auto approved = test_support::run_sync({"git", "credential", "fill"}, "", "protocol=https\nhost=github.com\n\n");
    EXPECT_FALSE(fs::exists(home_.home() + "/.git-credentials"));
    EXPECT_NE(approved.out.find("username=x-access-token"), std::string::npos) << approved.out << approved.err;
}

TEST_F(GithubManagerTest, TheTokenIsInNoFileNoRemoteUrlAndNoCommandLine) {
    test_support::RecordingPrograms programs;
    context_.sandbox.binds = {{programs.directory(), true}};
    const std::string real_git = test_support::run_sync({"sh", "-c", "command -v git"}).out;
    ASSERT_FALSE(real_git.empty());
    programs.add("git", "exec " + real_git.substr(0, real_git.size() - 1) + " \"$@\"");

    std::string url;
    async([&]() -> asio::awaitable<void> {
        co_await durivadu::configure_git_credentials(context_);
        url = co_await durivadu::create_repo(context_, "fl-secret");
        co_await durivadu::clone_repo(context_, url, "fl-secret");
        co_await durivadu::commit_and_push(context_, "fl-secret", "Nothing new");
        co_await durivadu::pull_repo(context_, "fl-secret");
    });
    test_support::write_text_file(clone_dir("fl-secret") + "/x.txt", "x");
    async([&]() -> asio::awaitable<void> { co_await durivadu::commit_and_push(context_, "fl-secret", "Add x"); });
    EXPECT_EQ(head_message(github_.bare_path("fl-secret")), "Add x\n");

    auto calls = programs.calls();
    EXPECT_GE(calls.size(), 10u);
    for (const auto& call : calls)
        for (const auto& arg : call.args) EXPECT_EQ(arg.find(TOKEN), std::string::npos) << arg;
    for (const std::string& root : {home_.home(), workspace_.path(), remote_.path()}) {
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            EXPECT_EQ(test_support::read_text_file(entry.path()).find(TOKEN), std::string::npos) << entry.path();
        }
    }
    EXPECT_EQ(git(clone_dir("fl-secret"), {"remote", "get-url", "origin"}), url + "\n");
    for (const auto& line : records_.records()) EXPECT_EQ(line.message.find(TOKEN), std::string::npos);
}

// Whatever the session hands over as a commit message, repository name or URL reaches git as exactly one
// argument of the promised command line.
std::string random_repo_name(std::mt19937& rng) {
    std::string name = test_support::random_utf8_argument(rng, 12);
    for (auto& c : name)
        if (c == '/') c = '_';
    return "r" + name;
}

std::vector<std::string> args_of(const test_support::RecordingPrograms::Call& call) {
    std::vector<std::string> all{call.program};
    all.insert(all.end(), call.args.begin(), call.args.end());
    return all;
}

// The bundle path of a commit names the hand-over directory the agent made for it, a new name each time.
constexpr const char* HANDED_OVER_BUNDLE = "/run/dev-agent/transfer/{commit's own}/main.bundle";
std::vector<std::string> with_handover_unnamed(std::vector<std::string> args) {
    static const std::regex own_directory("/run/dev-agent/transfer/commit-[0-9a-f]{16}/main\\.bundle");
    for (auto& arg : args)
        if (std::regex_match(arg, own_directory)) arg = HANDED_OVER_BUNDLE;
    return args;
}

// Thousands of texts through the command lines in one shell whose cd and git are recording functions.
TEST(GithubManagerCommandLines, RandomMessagesNamesAndUrlsBecomeExactlyOneArgument) {
    test_support::TempDir root;
    durivadu::AgentContext context;
    context.workspace_root = root / "work space";
    std::mt19937 rng(5101);
    constexpr int MESSAGES = 2000;
    constexpr int CLONES = 1000;
    std::vector<std::string> lines;
    std::vector<std::vector<std::string>> expected;
    const std::string handover = "commit-0123456789abcdef";
    const std::string bundle = std::string(durivadu::INSIDE_TRANSFER) + "/" + handover + "/main.bundle";
    for (int i = 0; i < MESSAGES; ++i) {
        std::string name = random_repo_name(rng);
        std::string message = test_support::random_utf8_argument(rng, 60);
        lines.push_back(durivadu::commit_and_push_command(context, name, handover, message));
        expected.push_back({"cd", context.workspace_root + "/" + name});
        expected.push_back({"git", "add", "-A"});
        expected.push_back({"git", "diff", "--cached", "--quiet"});
        expected.push_back({"git", "commit", "-m", message});
        expected.push_back({"git", "bundle", "create", "-q", bundle, "main"});
    }
    for (int i = 0; i < CLONES; ++i) {
        std::string name = random_repo_name(rng);
        std::string url = test_support::random_utf8_argument(rng, 40);
        lines.push_back(durivadu::clone_command(context, url, name));
        expected.push_back({"cd", context.workspace_root});
        expected.push_back({"git", "clone", "-q", "--no-local", "--", std::string(durivadu::INSIDE_ORIGIN), name});
        expected.push_back({"git", "-C", name, "remote", "set-url", "origin", url});
    }
    // "Something is staged", so every commit step runs.
    auto calls = test_support::record_calls_in_one_shell(
        {"cd"}, lines, "git() { record git \"$@\"; [ \"$1 $2 $3\" != 'diff --cached --quiet' ]; }");
    ASSERT_EQ(calls.size(), expected.size());
    int mismatches = 0;
    for (std::size_t i = 0; i < calls.size() && mismatches < 5; ++i) {
        if (args_of(calls[i]) != expected[i]) {
            ++mismatches;
            ADD_FAILURE() << "call " << i << " got " << json(args_of(calls[i])).dump() << " expected "
                          << json(expected[i]).dump();
        }
    }
}

// The same end to end: the repository manager, the runner and a stand-in program named git first on PATH.
TEST_F(GithubManagerTest, RandomMessagesNamesAndUrlsReachGitAsOneArgument) {
    test_support::RecordingPrograms programs;
    context_.sandbox.binds = {{programs.directory(), true}};
    // It writes the bundle it is asked for, so the agent takes it and fetches its own copy of it.
    // Asked for the origin of the agent's copy "{repos}/{name}.git", it names the session's repository.
    programs.add("git",
                 "if [ \"$1 $2 $3\" = 'diff --cached --quiet' ]; then exit 1; fi; "
                 "if [ \"$1 $2\" = 'bundle create' ]; then echo bundle > \"$4\"; fi; "
                 "if [ \"$7 $8\" = 'remote get-url' ]; then printf '%s%s\\n' " +
                     platform::shell_quote(context_.github.clone_base) + " \"${6##*/}\"; fi; exit 0");
    // The agent's own git commands come first with options that switch off what a repository could run;
    // those that read what the model made also get the settings that keep them inside their memory bound.
    const std::vector<std::string> agent{"git", "-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false"};
    const std::vector<std::string> bounded{"-c", "pack.threads=1",           "-c", "core.packedGitWindowSize=64m",
                                           "-c", "core.packedGitLimit=256m", "-c", "pack.windowMemory=256m"};
    auto agent_call = [&agent](std::vector<std::string> args) {
        std::vector<std::string> all = agent;
        all.insert(all.end(), args.begin(), args.end());
        return all;
    };
    auto bounded_call = [&](std::vector<std::string> args) {
        std::vector<std::string> all = bounded;
        all.insert(all.end(), args.begin(), args.end());
        return agent_call(all);
    };
    std::mt19937 rng(77);
    constexpr int MESSAGES = 100;
    constexpr int CLONES = 50;
    std::vector<std::vector<std::string>> expected;
    async([&]() -> asio::awaitable<void> {
        for (int i = 0; i < MESSAGES; ++i) {
            std::string name = random_repo_name(rng);
            std::string message = test_support::random_utf8_argument(rng, 40);
            fs::create_directories(clone_dir(name));
            co_await durivadu::commit_and_push(context_, name, message);
            expected.push_back({"git", "add", "-A"});
            expected.push_back({"git", "diff", "--cached", "--quiet"});
            expected.push_back({"git", "commit", "-m", message});
            expected.push_back({"git", "bundle", "create", "-q", HANDED_OVER_BUNDLE, "main"});
            const std::string mirror = durivadu::mirror_directory(context_, name);
            const std::string copy = durivadu::agent_git_directory(context_) + "/incoming/" + name + ".bundle";
            expected.push_back(
                bounded_call({"-C", mirror, "fetch", "--no-tags", "--", copy, "+refs/heads/main:refs/heads/main"}));
            expected.push_back(agent_call({"-C", mirror, "remote", "get-url", "--push", "origin"}));
            expected.push_back(bounded_call({"-C", mirror, "push", "origin", "main"}));
        }
        for (int i = 0; i < CLONES; ++i) {
            // The clone directory is the agent's own, made before the clone, so the identity step runs too.
            // Any text may be the clone base; the URL is the session's repository under it.
            std::string name = random_repo_name(rng);
            context_.github.clone_base = test_support::random_utf8_argument(rng, 30) + "/";
            std::string url = context_.github.clone_base + name + ".git";
            co_await durivadu::clone_repo(context_, url, name);
            expected.push_back(agent_call({"clone", "--bare", "--", url, durivadu::mirror_directory(context_, name)}));
            expected.push_back({"git", "clone", "-q", "--no-local", "--", std::string(durivadu::INSIDE_ORIGIN), name});
            expected.push_back({"git", "-C", name, "remote", "set-url", "origin", url});
            expected.push_back({"git", "config", "user.name", "Tindlewharf Dev Agent"});
            expected.push_back({"git", "config", "user.email", EMAIL});
        }
    });
    auto calls = programs.calls();
    ASSERT_EQ(calls.size(), expected.size());
    int mismatches = 0;
    for (std::size_t i = 0; i < calls.size() && mismatches < 5; ++i) {
        if (with_handover_unnamed(args_of(calls[i])) != expected[i]) {
            ++mismatches;
            ADD_FAILURE() << "call " << i << " got " << json(args_of(calls[i])).dump() << " expected "
                          << json(expected[i]).dump();
        }
    }
}

}  // namespace
