#include "durivadu/reporter.hpp"

#include "platform/log.hpp"
#include "durivadu/github_manager.hpp"
#include "standins/stub_github.hpp"
#include "standins/stub_http_server.hpp"
#include "standins/stub_model_server.hpp"
#include "support/async_test.hpp"
#include "support/captured_log.hpp"
#include "standins/workspace_sandbox.hpp"

#include <boost/asio/this_coro.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

namespace asio = boost::asio;
namespace log = platform::log;
using nlohmann::json;
using nlohmann::ordered_json;
using test_support::git;
using test_support::ModelReply;
using test_support::RecordedRequest;
using test_support::StubResponse;

const std::string REPORTS = "/api/v1/durivadu/reports";

TEST(ReporterPieces, DatesRepositoryNamesAndTexts) {
    // The period starts at midnight UTC on the day before the report date, so the step back must
    // cross month and year ends: 2025-03-01 gives February 28, and 2024-01-01 gives December 31 of
    // 2023.
    EXPECT_EQ(durivadu::report_since("2025-05-02"), "2025-05-01T00:00:00Z");
    EXPECT_EQ(durivadu::report_since("2025-03-01"), "2025-02-28T00:00:00Z");
    EXPECT_EQ(durivadu::report_since("2024-01-01"), "2023-12-31T00:00:00Z");
    EXPECT_THROW(durivadu::report_since("May 2"), std::invalid_argument);

    // All trailing slashes go before the last path segment is taken; dropping just one of the two
    // here would leave an empty name.
    EXPECT_EQ(durivadu::repo_name_from_url("https://github.com/someone/fl-123//"), "fl-123");
    EXPECT_EQ(durivadu::repo_name_from_url("https://github.com/someone/fl-123"), "fl-123");

    // The accented letter is code point 100 and takes two bytes in UTF-8. The expected text keeps
    // it whole and drops the rest, which shows a limit of 100 code points; a cut at 100 bytes
    // would split it.
    const std::string long_message = std::string(99, 'a') + "\u00e9" + std::string(50, 'b');  // 150 code points
    std::vector<durivadu::CommitRecord> commits{{"abcdef12", long_message, ""}, {"12345678", "two\nlines", ""}};
    EXPECT_EQ(durivadu::build_commit_log(commits),
              "- abcdef12 " + std::string(99, 'a') + "\u00e9\n- 12345678 two\nlines");

    // Placeholder-looking text inside a commit message is left alone.
    EXPECT_EQ(durivadu::build_report_prompt("T", "- x {file summary}", ""),
              "Project: T\n\nCommits today:\n- x {file summary}\n\nFiles changed:\n\n\nWrite a brief (3-5 sentences) "
              "progress summary for a non-technical stakeholder. Focus on what was accomplished, not implementation "
              "details.");
    EXPECT_EQ(durivadu::build_report_text("Summary.", "- a b"), "Summary.\n\n---\nCommits:\n- a b");
}

// A pass over stand-in projects: a backend on loopback, a GitHub backed by real bare repositories, a model.
class ReportPass : public ::testing::Test {
protected:
    void SetUp() override {
        context_.github = {.api_url = github_.api_url(), .token = "ghp_reporter_token"};

        // The handlers read the fixture's members when a request arrives, so projects and existing
        // reports added after SetUp still count.
        backend_.on("GET", "/api/v1/durivadu/projects-with-repos",
                    [this](const RecordedRequest&) { return StubResponse::json(projects_); });
        backend_.on("GET", REPORTS + "/check", [this](const RecordedRequest& r) {
            std::string id = r.query_value("project_id").value_or("");
            if (id == "p-backend-down") return StubResponse::text("down", 503);
            return StubResponse::json({{"exists", existing_.count(id) > 0}});
        });
        backend_.on("POST", REPORTS, [](const RecordedRequest& r) { return StubResponse::json(r.json(), 201); });
    }

    // Commits `count` files to `name` (created when missing) with the given commit date.
    void commit(const std::string& name, int count, const std::string& date = "") {
        if (!github_.has_repo(name)) {
            std::filesystem::create_directories(github_.bare_path(name));
            git(github_.bare_path(name), {"init", "-q", "--bare", "--initial-branch=main"});
        }
        test_support::TempDir work;
        git(work.path(), {"clone", "-q", github_.clone_url(name), "w"});
        // Declared outside the if so that the variables stay set until the commits below are made;
        // git takes both dates from them. With no date given, the commits get the current time and
        // fall inside the report period.
        std::optional<test_support::ScopedEnv> author, committer;
        if (!date.empty()) {
            author.emplace("GIT_AUTHOR_DATE", date);
            committer.emplace("GIT_COMMITTER_DATE", date);
        }
        // One commit per file, so file i arrives in commit i and the expected file summary can be
        // worked out. A second call for the same repository would write the same contents and
        // leave git nothing to commit.
        for (int i = 0; i < count; ++i) {
            test_support::write_text_file(work / ("w/file" + std::to_string(i) + ".txt"), "content " + name);
            git(work / "w", {"add", "-A"});
            git(work / "w", {"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m",
                             "Change " + std::to_string(i) + " of " + name});
        }
        git(work / "w", {"push", "-q", "origin", "HEAD:main"});
    }

    void add_project(std::string id, std::string title, std::optional<std::string> url) {
        json p = {{"id", id}, {"title", title}};
        if (url) p["github_repo_url"] = *url;
        projects_.push_back(p);
    }

    std::vector<RecordedRequest> created() const { return backend_.requests_to("POST", REPORTS); }

    // Runs one whole pass on the fixture's io_context, with a limit of 60 seconds. An exception
    // from the pass comes out of this call, which the last test relies on.
    void run_pass() {
        test_support::run_async(
            io_,
            [this]() -> asio::awaitable<void> {
                durivadu::TindlewharfAPI api(co_await asio::this_coro::executor, backend_.base_url(), "agent-key");
                co_await durivadu::generate_daily_reports(api, context_, {"model-key", model_.base_url()});
            },
            std::chrono::seconds(60));
    }

    asio::io_context io_;
    test_support::IsolatedGitHome home_;
    test_support::TempDir repos_;
    test_support::StubGitHub github_{io_.get_executor(), repos_.path(), "tindlewharf-systems"};
    test_support::StubHttpServer backend_{io_.get_executor()};
    test_support::StubModelServer model_{io_.get_executor()};
    json projects_ = json::array();
    std::set<std::string> existing_;
    test_support::CapturedLog records_{"durivadu.reporter", log::Level::info};
    durivadu::AgentContext context_;
};

// Nine projects go through one pass. The failing ones stand before Zeta, so Zeta's report shows
// that the pass went on after each failure.
TEST_F(ReportPass, ProjectsWithAndWithoutCommitsAndFailuresContained) {
    commit("fl-alpha", 3);
    commit("fl-beta", 1);
    commit("fl-gamma", 2, "2020-01-01T00:00:00Z");  // only commits long before the period
    commit("fl-zeta", 2);
    commit("fl-epsilon", 2);
    add_project("p-alpha", "Alpha", "https://github.com/elsewhere/fl-alpha/");
    add_project("p-beta", "Beta", "https://github.com/tindlewharf-systems/fl-beta");
    add_project("p-gamma", "Gamma", "https://github.com/tindlewharf-systems/fl-gamma");
    // fl-nobody is never created: a repository that GitHub does not know counts as one without
    // commits.
    add_project("p-unknown", "Unknown", "https://github.com/tindlewharf-systems/fl-nobody");
    add_project("p-delta", "Delta", "https://github.com/tindlewharf-systems/fl-delta");
    add_project("p-broken", "Broken", std::nullopt);
    add_project("p-backend-down", "Down", "https://github.com/tindlewharf-systems/fl-zeta");
    add_project("p-epsilon", "Epsilon", "https://github.com/tindlewharf-systems/fl-epsilon");
    add_project("p-zeta", "Zeta", "https://github.com/tindlewharf-systems/fl-zeta");
    existing_.insert("p-delta");
    // Replies are used in the order queued, one for each project that reaches the model: Alpha,
    // Beta, Epsilon, Zeta. Another project with commits placed between them would shift the
    // replies after it.
    model_.push_text("Alpha went well.");
    model_.push_text("Beta went well.");
    model_.push_error(500, "api_error", "Internal error");
    model_.push_text("Zeta went well.");

    run_pass();

    const std::string today = durivadu::local_report_date(std::chrono::system_clock::now());
    const std::string since = durivadu::report_since(today);

    struct Expected {
        std::string project;
        std::string log_line;
        bool report;
    };
    const std::vector<Expected> table = {
        {"p-alpha", "Daily report generated for Alpha", true},
        {"p-beta", "Daily report generated for Beta", true},
        {"p-gamma", "No commits for Gamma since " + since, false},
        {"p-unknown", "No commits for Unknown since " + since, false},
        {"p-delta", "Report already exists for Delta on " + today, false},
        {"p-broken", "Report generation failed for Broken: project has no github_repo_url", false},
        {"p-backend-down", "Report generation failed for Down: ", false},
        {"p-epsilon", "Report generation failed for Epsilon: Messages API error 500 api_error: Internal error", false},
        {"p-zeta", "Daily report generated for Zeta", true},
    };
    std::map<std::string, ordered_json> reports;
    for (const auto& r : created()) reports[r.json()["project_id"].get<std::string>()] = r.json();
    const auto messages = records_.messages();
    for (const auto& row : table) {
        SCOPED_TRACE(row.project);
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                                [&](const std::string& m) { return m.starts_with(row.log_line); }))
            << row.log_line << "\n"
            << ::testing::PrintToString(messages);
        EXPECT_EQ(reports.count(row.project), row.report ? 1u : 0u);
    }
    EXPECT_EQ(reports.size(), 3u);

    // One model request per project with commits, in project order, each as the pass sends it.
    auto requests = model_.requests();
    // Four requests against three reports: Epsilon's failed call counts too, and is not repeated.
    // ASSERT stops the test here because request 0 is read further down.
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& request : requests) {
        auto body = request.json();
        EXPECT_EQ(body["model"], "claude-sonnet-4-20250514");
        EXPECT_EQ(body["max_tokens"], 1024);
        EXPECT_FALSE(body.contains("system"));
        EXPECT_FALSE(body.contains("tools"));
        ASSERT_EQ(body["messages"].size(), 1u);
        EXPECT_EQ(body["messages"][0]["role"], "user");
    }

    // Alpha: three commits, newest first; the file summary runs from the oldest listed commit to the newest.
    const std::string alpha_prompt = model_.request_json(0)["messages"][0]["content"].get<std::string>();
    // %x20 stands for the blank, so the unquoted format stays one word of the command. The eight
    // hash digits match the length the report shows.
    auto shas = test_support::run_sync("git -C '" + github_.bare_path("fl-alpha") +
                                       "' log --format=%h%x20%s -n 3 --abbrev=8 main");
    std::string alpha_log;
    // Turns each output line into a "- " entry, with line breaks only between entries. After a
    // final line break pos equals size() and the loop ends; without one, nl is npos and substr
    // stops at the end of the text.
    for (std::size_t pos = 0; pos < shas.size();) {
        auto nl = shas.find('\n', pos);
        if (!alpha_log.empty()) alpha_log += '\n';
        alpha_log += "- " + shas.substr(pos, nl - pos);
        pos = nl == std::string::npos ? shas.size() : nl + 1;
    }
    EXPECT_THAT(alpha_prompt,
                ::testing::StartsWith("Project: Alpha\n\nCommits today:\n" + alpha_log + "\n\nFiles changed:\n"));
    // operator[] adds an entry for an absent key, so this lookup must come after the count and
    // size checks on the map.
    const auto& alpha = reports["p-alpha"];
    EXPECT_EQ(alpha["report_date"], today);
    EXPECT_EQ(alpha["commit_diff_summary"], "Alpha went well.\n\n---\nCommits:\n" + alpha_log);
    // Commits 1 and 2 after the oldest added file1 and file2.
    EXPECT_EQ(alpha["claude_md_diff"], "added file1.txt (+1 -0)\nadded file2.txt (+1 -0)");
    EXPECT_EQ(alpha["artifact_links"], ordered_json::array());
    EXPECT_THAT(
        alpha_prompt,
        ::testing::HasSubstr("\n\nFiles changed:\nadded file1.txt (+1 -0)\nadded file2.txt (+1 -0)\n\nWrite a brief"));

    // Beta: one commit, an empty file summary, and no compare asked of GitHub.
    EXPECT_EQ(reports["p-beta"]["claude_md_diff"], "");
    // With a single commit the oldest and the newest are the same, so there is no range to
    // compare.
    for (const auto& r : github_.server().requests()) {
        EXPECT_EQ(r.path.find("/repos/tindlewharf-systems/fl-beta/compare"), std::string::npos);
        EXPECT_EQ(r.path.find("fl-delta"), std::string::npos);  // an existing report is skipped before GitHub
        if (r.path.ends_with("/commits")) {
            EXPECT_EQ(r.query_value("since"), since);
        }
    }
    // The organisation is always ours, whatever owner the URL names.
    EXPECT_EQ(github_.server().requests_to("GET", "/repos/tindlewharf-systems/fl-alpha/commits").size(), 1u);
    for (const auto& r : backend_.requests_to("GET", REPORTS + "/check")) EXPECT_EQ(r.query_value("date"), today);
}

// An empty list ends the pass after the first backend call. A failure to get the list leaves the
// pass as an exception, unlike the failure of one project, which is logged and passed over.
TEST_F(ReportPass, EmptyListMakesNoCallsAndAnUnreachableListRaises) {
    run_pass();
    EXPECT_TRUE(model_.requests().empty());
    EXPECT_TRUE(github_.server().requests().empty());

    backend_.on("GET", "/api/v1/durivadu/projects-with-repos",
                [](const RecordedRequest&) { return StubResponse::text("down", 500); });
    EXPECT_THROW(run_pass(), platform::http::Error);
    EXPECT_TRUE(model_.requests().empty());
}

}  // namespace
