#include "shared/db/database.hpp"

#include "support/pg_test_db.hpp"

#include <gtest/gtest.h>

namespace {

using namespace platform::sql;
namespace db = shared::db;

class RecordsTest : public ::testing::Test {
protected:
    RecordsTest() : engine(pg.url(), db::pool_options()) { db::create_tables(engine); }

    UnitOfWork unit() { return UnitOfWork(engine, db::schema()); }

    // A committed project, for the child rows of a test.
    std::string project(std::string title = "P") {
        auto u = unit();
        auto& p = u.add(db::Project{.title = std::move(title)});
        u.commit();
        return *p.id;
    }

    // The SQLSTATE with which committing `records` fails, or "" when it succeeds.
    template <class... R>
    std::string commit_error(R... records) {
        auto u = unit();
        (u.add(std::move(records)), ...);
        try {
            u.commit();
            return "";
        } catch (const pqxx::sql_error& e) {
            return e.sqlstate();
        }
    }

    long count(const std::string& table, const std::string& where = "true") {
        return pg.sql("SELECT count(*) FROM " + table + " WHERE " + where)[0][0].as<long>();
    }

    test_support::TestDatabase pg;
    Engine engine;
};

TEST_F(RecordsTest, ClientDefaultsComeFromTheLayerOnly) {
    auto pid = project();
    auto u = unit();
    auto* p = u.get<db::Project>(pid);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->source, "freelancer");
    EXPECT_EQ(p->bid_status, "discovered");
    EXPECT_EQ(p->managed_by, "pm_agent");
    EXPECT_EQ(p->attachments, nlohmann::json::array());
    EXPECT_EQ(p->completion_pct, 0);
    EXPECT_TRUE(p->created_at && p->updated_at && p->ref_number);

    auto& s = u.add(db::DevelopmentSession{.project_id = pid});
    auto& d = u.add(db::DeploymentPlan{.project_id = pid});
    auto& h = u.add(db::HumanDecision{.project_id = pid, .question = "Which?"});
    auto& i = u.add(db::AgentInstruction{.project_id = pid, .instruction = "Go"});
    auto& c = u.add(db::ReleaseChecklist{.project_id = pid});
    auto& plan = u.add(db::SmokeTestPlan{.project_id = pid, .name = "smoke"});
    auto& r = u.add(db::SmokeTestResult{.plan_id = plan.id, .project_id = pid});
    auto& a = u.add(db::DemoAccess{.project_id = pid});
    auto& b = u.add(db::ComponentHeartbeat{.instance_id = "dev-agent-h", .component_name = "dev-agent"});
    u.commit();
    EXPECT_EQ(s.status, "queued");
    EXPECT_EQ(s.iteration_count, 0);
    EXPECT_EQ(s.input_tokens, 0);
    EXPECT_EQ(s.output_tokens, 0);
    EXPECT_EQ(s.dev_plan_approved, false);
    EXPECT_EQ(d.status, "draft");
    EXPECT_EQ(d.requested_by, "pm_agent");
    EXPECT_EQ(d.created_by, "devops_agent");
    EXPECT_EQ(d.vm_zone, "asia-southeast1-b");
    EXPECT_EQ(h.timeout_minutes, 5);
    EXPECT_TRUE(h.notified_at.has_value());
    EXPECT_EQ(i.target_agent, "dev-agent");
    EXPECT_EQ(b.hostname, "");
    EXPECT_EQ(b.status, "online");
    EXPECT_NE(a.token, a.id);
    // What the database holds, not only what the records say.
    EXPECT_EQ(pg.sql("SELECT checklist::text FROM release_checklists WHERE id = $1", *c.id)[0][0].c_str(),
              std::string("{}"));
    EXPECT_EQ(pg.sql("SELECT errors::text FROM smoke_test_results WHERE id = $1", *r.id)[0][0].c_str(),
              std::string("[]"));
    // Plain SQL gets none of them: NOT NULL columns with client defaults refuse the row.
    EXPECT_EQ(pg.sql_error("INSERT INTO projects (id, title) VALUES (gen_random_uuid(), 'x')"), "23502");
    EXPECT_EQ(pg.sql_error("INSERT INTO development_sessions (id, project_id) VALUES (gen_random_uuid(), $1)", pid),
              "23502");
    pg.sql("INSERT INTO development_sessions (id, project_id, status) VALUES (gen_random_uuid(), $1, 'queued')", pid);
    EXPECT_EQ(count("development_sessions", "iteration_count IS NULL AND dev_plan_approved IS NULL"), 1);
}

TEST_F(RecordsTest, ReferenceNumbersRiseAndARolledBackOneIsNotReused) {
    auto u = unit();
    auto& a = u.add(db::Project{.title = "a"});
    auto& b = u.add(db::Project{.title = "b"});
    u.commit();
    ASSERT_TRUE(a.ref_number && b.ref_number);
    EXPECT_LT(*a.ref_number, *b.ref_number);
    {
        auto lost = unit();
        lost.add(db::Project{.title = "lost"});
        lost.flush();
    }  // rolled back when the unit ends
    auto& c = u.add(db::Project{.title = "c"});
    u.commit();
    EXPECT_EQ(*c.ref_number, *b.ref_number + 2);
    EXPECT_EQ(count("projects"), 2 + 1);
}

TEST_F(RecordsTest, ConstraintsRefuseWhatTheSchemaForbids) {
    auto p1 = project("one"), p2 = project("two");
    const auto missing = new_uuid();
    struct Case {
        const char* name;
        std::function<std::string()> attempt;
        const char* sqlstate;
    };
    const Case cases[] = {
        {"customer email twice",
         [&] {
             return commit_error(db::Customer{.full_name = "A", .email = "a@x.io"},
                                 db::Customer{.full_name = "B", .email = "a@x.io"});
         },
         "23505"},
        {"customer emails differing in case",
         [&] {
             return commit_error(db::Customer{.full_name = "A", .email = "b@x.io"},
                                 db::Customer{.full_name = "B", .email = "B@x.io"});
         },
         ""},
        {"many projects without a marketplace id",
         [&] { return commit_error(db::Project{.title = "x"}, db::Project{.title = "y"}); }, ""},
        {"marketplace id twice",
         [&] {
             return commit_error(db::Project{.freelancer_project_id = 7, .title = "x"},
                                 db::Project{.freelancer_project_id = 7, .title = "y"});
         },
         "23505"},
        {"preview instance name across projects",
         [&] {
             return commit_error(db::PreviewSession{.project_id = p1, .instance_name = "vm", .target_url = "u"},
                                 db::PreviewSession{.project_id = p2, .instance_name = "vm", .target_url = "u"});
         },
         "23505"},
        {"demo token twice",
         [&] {
             auto t = new_uuid();
             return commit_error(db::DemoAccess{.project_id = p1, .token = t},
                                 db::DemoAccess{.project_id = p2, .token = t});
         },
         "23505"},
        {"report date twice for one project",
         [&] {
             return commit_error(db::DailyReport{.project_id = p1, .report_date = "2025-05-01"},
                                 db::DailyReport{.project_id = p1, .report_date = "2025-05-01"});
         },
         "23505"},
        {"report date once for each of two projects",
         [&] {
             return commit_error(db::DailyReport{.project_id = p1, .report_date = "2025-05-02"},
                                 db::DailyReport{.project_id = p2, .report_date = "2025-05-02"});
         },
         ""},
        {"code_committed twice",
         [&] {
             return commit_error(db::TimeEntry{.project_id = p1, .milestone = "code_committed"},
                                 db::TimeEntry{.project_id = p1, .milestone = "code_committed"});
         },
         ""},
        {"contribution twice for one issue",
         [&] {
             return commit_error(
                 db::OpensourceContribution{
                     .repo_full_name = "a/b", .repo_url = "u", .issue_number = 1, .issue_title = "t", .issue_url = "u"},
                 db::OpensourceContribution{.repo_full_name = "a/b",
                                            .repo_url = "u",
                                            .issue_number = 1,
                                            .issue_title = "t",
                                            .issue_url = "u"});
         },
         "23505"},
        {"same issue number in two repositories",
         [&] {
             return commit_error(
                 db::OpensourceContribution{
                     .repo_full_name = "a/c", .repo_url = "u", .issue_number = 1, .issue_title = "t", .issue_url = "u"},
                 db::OpensourceContribution{.repo_full_name = "a/d",
                                            .repo_url = "u",
                                            .issue_number = 1,
                                            .issue_title = "t",
                                            .issue_url = "u"});
         },
         ""},
        {"portfolio name twice",
         [&] {
             return commit_error(db::PortfolioProject{.name = "n", .title = "t", .skill = "s"},
                                 db::PortfolioProject{.name = "n", .title = "t", .skill = "s"});
         },
         "23505"},
        {"bug id twice",
         [&] {
             return commit_error(db::QABugReport{.project_id = p1, .bug_id = "B1", .title = "t"},
                                 db::QABugReport{.project_id = p1, .bug_id = "B1", .title = "t"});
         },
         ""},
        {"message of a missing project",
         [&] {
             return commit_error(db::ProjectMessage{.project_id = missing, .sender = "agent", .message_text = "m"});
         },
         "23503"},
        {"token usage naming no session",
         [&] { return commit_error(db::AgentTokenUsage{.project_id = p1, .agent_name = "a", .session_id = missing}); },
         ""},
        {"milestone outside the vocabulary",
         [&] { return commit_error(db::TimeEntry{.project_id = p1, .milestone = "code_shipped"}); }, "22P02"},
        {"file size beyond 32 bits",
         [&] {
             return commit_error(db::BuildArtifact{.agent_slug = "a",
                                                   .agent_name = "a",
                                                   .version = "1",
                                                   .filename = "f",
                                                   .download_url = "u",
                                                   .file_size = std::int64_t{1} << 31});
         },
         "22003"},
        {"token count beyond 32 bits",
         [&] { return commit_error(db::DevelopmentSession{.project_id = p1, .input_tokens = std::int64_t{1} << 32}); },
         "22003"},
        {"bid amount with 8 digits before the point",
         [&] { return commit_error(db::Project{.title = "x", .bid_amount = "99999999.99"}); }, ""},
        {"bid amount with 9 digits before the point",
         [&] { return commit_error(db::Project{.title = "x", .bid_amount = "100000000"}); }, "22003"},
        {"message text missing", [&] { return commit_error(db::ProjectMessage{.project_id = p1, .sender = "agent"}); },
         "23502"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.attempt(), c.sqlstate);
    }
}

TEST_F(RecordsTest, AFailedUnitMustBeRolledBackBeforeItIsUsedAgain) {
    auto u = unit();
    u.add(db::Project{.source = "elsewhere", .title = "x"});
    EXPECT_THROW(u.flush(), pqxx::data_exception);
    EXPECT_THROW(u.get<db::Project>(new_uuid()), NeedsRollback);
    u.rollback();
    u.add(db::Project{.title = "y"});
    u.commit();
    EXPECT_EQ(count("projects"), 1);
}

TEST_F(RecordsTest, NothingIsWrittenBeforeFlushAndNothingKeptWithoutCommit) {
    {
        auto u = unit();
        u.add(db::Project{.title = "x"});
        EXPECT_TRUE(u.find<db::Project>("title", std::string("x")).empty());  // no autoflush
        EXPECT_EQ(count("projects"), 0);
        u.flush();
        EXPECT_EQ(count("projects"), 0);  // flushed, not committed: other sessions see nothing
        EXPECT_EQ(u.find<db::Project>("title", std::string("x")).size(), 1u);
    }
    EXPECT_EQ(count("projects"), 0);
    EXPECT_THROW(db::get_db([](UnitOfWork&) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
}

TEST_F(RecordsTest, UpdateStampsMoveOnLayerUpdatesOnly) {
    auto pid = project();
    pg.sql("UPDATE projects SET updated_at = '2000-01-01' WHERE id = $1", pid);
    pg.sql("INSERT INTO component_heartbeats (instance_id, component_name, last_seen) VALUES ('i', 'c', '2000-01-01')");
    {
        auto u = unit();
        u.get<db::Project>(pid)->completion_pct = 60;
        u.get<db::ComponentHeartbeat>("i")->status = "busy";
        u.commit();
    }
    EXPECT_EQ(count("projects", "completion_pct = 60 AND updated_at > '2001-01-01'"), 1);
    EXPECT_EQ(count("component_heartbeats", "status = 'busy' AND last_seen = '2000-01-01'"), 1);

    pg.sql("UPDATE projects SET updated_at = '2000-01-01' WHERE id = $1", pid);
    {
        auto u = unit();
        u.get<db::Project>(pid);  // read, unchanged: no update is written
        u.commit();
    }
    pg.sql("UPDATE projects SET completion_pct = 70 WHERE id = $1", pid);
    EXPECT_EQ(count("projects", "updated_at = '2000-01-01'"), 1);
}

}  // namespace
