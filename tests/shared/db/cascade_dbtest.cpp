/*
 * Checks against PostgreSQL what deleting a record does to the rows that refer to it: some are
 * deleted with it, some lose their reference, and others make the delete fail. Changes go through
 * a unit of work and take effect, or fail on a foreign key, at commit. The outcome is then mostly
 * counted with direct SQL, so it reflects the tables and not the loaded records.
 */
#include "shared/db/database.hpp"

#include "support/pg_test_db.hpp"

#include <gtest/gtest.h>

namespace {

using namespace platform::sql;
namespace db = shared::db;

class CascadeTest : public ::testing::Test {
protected:
    CascadeTest() : engine(pg.url(), db::pool_options()) { db::create_tables(engine); }

    UnitOfWork unit() { return UnitOfWork(engine, db::schema()); }

    // A table name cannot be bound as a query parameter, so it is joined into the text; callers
    // pass fixed names.
    long count(const std::string& table) { return pg.sql("SELECT count(*) FROM " + table)[0][0].as<long>(); }

    // A project with one row in each of its ten collections (a session with a log, a plan with a result),
    // and a second project with a session, so that a walk that goes too far shows.
    struct Ids {
        std::string project, other_project, session, plan;
    };
    Ids populate() {
        auto u = unit();
        // Records have their id as soon as they are added, which lets the rows below name their
        // parents before anything is committed. The returned references are also used after
        // further adds, so they must stay valid while the unit grows.
        auto& p = u.add(db::Project{.title = "P"});
        auto& q = u.add(db::Project{.title = "Q"});
        auto& s = u.add(db::DevelopmentSession{.project_id = p.id});
        u.add(db::DevelopmentSession{.project_id = q.id});
        u.add(db::DevelopmentLog{.session_id = s.id, .log_type = "thinking", .content = "c"});
        u.add(db::HumanDecision{.project_id = p.id, .session_id = s.id, .question = "?"});
        u.add(db::ProjectMessage{.project_id = p.id, .sender = "owner", .message_text = "m"});
        u.add(db::DailyReport{.project_id = p.id, .report_date = "2025-05-01"});
        u.add(db::TimeEntry{.project_id = p.id, .milestone = "code_committed"});
        u.add(db::ProjectFeature{.project_id = p.id, .name = "f"});
        u.add(db::ProjectTask{.project_id = p.id, .title = "t"});
        auto& plan = u.add(db::SmokeTestPlan{.project_id = p.id, .name = "n"});
        u.add(db::SmokeTestResult{.plan_id = plan.id, .project_id = p.id});
        u.add(db::SmokeTestResult{.plan_id = plan.id, .project_id = p.id});
        // Names the session of its project: deleting the project must remove it before the session.
        u.add(db::DeploymentPlan{.project_id = p.id, .session_id = s.id});
        u.commit();
        // The ids are copied out as strings because the unit and its records end with this
        // function.
        return {*p.id, *q.id, *s.id, *plan.id};
    }

    // Must be declared before the engine, which takes its URL from it. Destruction runs in
    // reverse, so the engine is gone before the test database is.
    test_support::TestDatabase pg;
    Engine engine;
};

TEST_F(CascadeTest, DeletingAProjectDeletesEveryCollectionAndNothingElse) {
    auto ids = populate();
    auto u = unit();
    u.remove(*u.get<db::Project>(ids.project));
    u.commit();
    // Not all of these rows hang directly on the project: the log is reached through its session,
    // so a zero there shows that the delete goes down two levels.
    for (const char* table :
         {"project_messages", "development_logs", "human_decisions", "daily_reports", "time_entries",
          "project_features", "project_tasks", "smoke_test_plans", "smoke_test_results", "deployment_plans"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(count(table), 0);
    }
    // What remains is the second project and its session; a count of 0 would mean the delete had
    // reached rows of another project.
    EXPECT_EQ(count("projects"), 1);
    EXPECT_EQ(count("development_sessions"), 1);
}

TEST_F(CascadeTest, RowsWithoutACollectionKeepTheirProjectAlive) {
    struct Case {
        const char* table;
        // Adds one row of the case's type for the given project id, leaving the commit to the
        // loop.
        std::function<void(UnitOfWork&, const std::string&)> add;
    };
    // These types refer to a project but are not deleted along with it, so the database's foreign
    // key refuses the project's removal while such a row exists.
    const Case cases[] = {
        {"agent_instructions",
         [](auto& u, auto& p) { u.add(db::AgentInstruction{.project_id = p, .instruction = "i"}); }},
        {"preview_sessions",
         [](auto& u, auto& p) { u.add(db::PreviewSession{.project_id = p, .instance_name = "v", .target_url = "u"}); }},
        {"demo_access", [](auto& u, auto& p) { u.add(db::DemoAccess{.project_id = p}); }},
        {"demo_feedback", [](auto& u, auto& p) { u.add(db::DemoFeedback{.project_id = p, .comment = "c"}); }},
        {"qa_questions", [](auto& u, auto& p) { u.add(db::QAQuestion{.project_id = p, .question = "q"}); }},
        {"qa_bug_reports",
         [](auto& u, auto& p) { u.add(db::QABugReport{.project_id = p, .bug_id = "b", .title = "t"}); }},
        {"release_checklists", [](auto& u, auto& p) { u.add(db::ReleaseChecklist{.project_id = p}); }},
        {"agent_token_usage", [](auto& u, auto& p) { u.add(db::AgentTokenUsage{.project_id = p, .agent_name = "a"}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        std::string pid;
        {
            // The rows are committed in a unit of their own, so the delete below starts from a new
            // unit that loads the project itself.
            auto u = unit();
            pid = *u.add(db::Project{.title = "P"}).id;
            c.add(u, pid);
            u.commit();
        }
        auto u = unit();
        u.remove(*u.get<db::Project>(pid));
        // Marking the project for removal succeeds; the violation appears when the commit sends
        // the delete.
        EXPECT_THROW(u.commit(), pqxx::foreign_key_violation);
        u.rollback();
        EXPECT_EQ(count(c.table), 1);
        // The referring rows have to go first, or deleting the projects would break the same
        // foreign key. Emptying both tables lets each case start clean.
        pg.sql("DELETE FROM " + std::string(c.table));
        pg.sql("DELETE FROM projects");
    }
}

TEST_F(CascadeTest, DeletingASessionDeletesItsLogsAndUnlinksItsDecisions) {
    auto ids = populate();
    // The deployment plan names this session and would block its removal, which is the subject of
    // the next test.
    pg.sql("DELETE FROM deployment_plans");
    auto u = unit();
    // Loaded through the same unit before the removal, so the last check can see whether the
    // record in memory loses its session id along with the row.
    auto* decision = u.find<db::HumanDecision>("session_id", ids.session).at(0);
    u.remove(*u.get<db::DevelopmentSession>(ids.session));
    u.commit();
    EXPECT_EQ(count("development_logs"), 0);
    EXPECT_EQ(pg.sql("SELECT count(*) FROM human_decisions WHERE session_id IS NULL")[0][0].as<long>(), 1);
    EXPECT_FALSE(decision->session_id.has_value());  // the loaded record follows
}

TEST_F(CascadeTest, ASessionNamedByAPlanOrABugReportCannotBeDeleted) {
    auto ids = populate();
    {
        auto u = unit();
        u.remove(*u.get<db::DevelopmentSession>(ids.session));
        EXPECT_THROW(u.commit(), pqxx::foreign_key_violation);
    }
    // With the plan gone, the bug report inserted next is the one remaining blocker, so the second
    // failure is due to it alone.
    pg.sql("DELETE FROM deployment_plans");
    pg.sql(
        "INSERT INTO qa_bug_reports (id, project_id, bug_id, title, fix_session_id, created_at, updated_at) "
        "VALUES (gen_random_uuid(), $1, 'b', 't', $2, now(), now())",
        ids.project, ids.session);
    auto u = unit();
    u.remove(*u.get<db::DevelopmentSession>(ids.session));
    EXPECT_THROW(u.commit(), pqxx::foreign_key_violation);
}

TEST_F(CascadeTest, DeletingAPlanDeletesItsResults) {
    auto ids = populate();
    auto u = unit();
    u.remove(*u.get<db::SmokeTestPlan>(ids.plan));
    u.commit();
    // Both results of the plan are gone, while the two projects show that the delete does not
    // travel up to the parent.
    EXPECT_EQ(count("smoke_test_results"), 0);
    EXPECT_EQ(count("projects"), 2);
}

TEST_F(CascadeTest, DeletingACustomerUnlinksItsProjects) {
    auto u = unit();
    auto& c = u.add(db::Customer{.full_name = "C", .email = "c@x.io"});
    u.add(db::Project{.customer_id = c.id, .title = "P"});
    u.commit();
    // Moves the timestamp far into the past, so a value after 2001 can only come from the update
    // that clears customer_id. This shows that unlinking also refreshes updated_at.
    pg.sql("UPDATE projects SET updated_at = '2000-01-01'");
    u.remove(c);
    u.commit();
    EXPECT_EQ(pg.sql("SELECT count(*) FROM projects WHERE customer_id IS NULL AND updated_at > '2001-01-01'")[0][0]
                  .as<long>(),
              1);
    EXPECT_EQ(count("customers"), 0);
}

}  // namespace
