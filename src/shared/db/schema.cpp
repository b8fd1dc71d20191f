/*
 * Builds the single in-memory description of the database: enum types, one sequence, and tables
 * whose columns are tied to members of the row structs. schema() starts an empty list, passes it
 * through project_tables, development_tables and delivery_tables in that order, and moves it into
 * a Schema together with the enum types. Small templates add the columns that many tables share.
 * Links between tables, enums and the sequence are plain strings, so a rename has to be made at
 * both ends. The result is built on first use and is then shared read-only.
 */
#include "shared/db/database.hpp"
#include "shared/token_costs.hpp"

namespace shared::db {
namespace {

using namespace platform::sql;

// Each entry pairs a type name with its allowed values. Columns pick a type by passing the same
// name to enumeration(), and a default on such a column has to be one of the words listed here:
// bid_status starts at "discovered", which bidstatus contains. A misspelled name still compiles,
// because both ends are only strings.
std::vector<EnumType> vocabularies() {
    return {
        {"projectsource", {"freelancer", "direct"}},
        {"bidstatus",
         {"discovered", "questions_sent", "answers_received", "plan_sent", "bid_placed", "awarded", "rejected",
          "completed", "intake_received", "scope_approved", "bug_discovered"}},
        {"messagesender", {"agent", "owner", "system"}},
        {"sessionstatus",
         {"queued", "planning", "plan_pending_review", "running", "paused_waiting_human", "completed", "failed"}},
        {"logtype", {"tool_call", "tool_result", "thinking", "error", "decision_needed"}},
        {"decisionstatus", {"pending", "answered", "timeout"}},
        {"instructionstatus", {"pending", "acknowledged", "completed"}},
        {"projectmilestone", {"project_awarded",          "code_committed",         "clarification_requested",
                              "clarification_received",   "code_complete",          "qa_start",
                              "smoke_test_complete",      "sent_to_launchpad",      "client_viewed_app",
                              "client_feedback_received", "changes_from_feedback",  "smoke_test_after_changes",
                              "resent_launchpad_link",    "client_logged_in_again", "project_approved",
                              "release_binaries_created", "shared_via_downloads",   "shared_source_code",
                              "project_complete",         "code_review_complete",   "deployment_plan_created",
                              "deployment_plan_approved"}},
        {"portfoliostatus", {"building", "built", "published", "failed"}},
        {"feedbackstatus", {"new", "acknowledged", "resolved"}},
        {"previewsessionstatus", {"starting", "running", "stopped", "failed"}},
        {"contributionstatus",
         {"researching", "analyzing", "forked", "implementing", "testing", "pr_opened", "pr_merged", "pr_closed",
          "failed"}},
        {"deploymentplanstatus",
         {"draft", "pending_review", "approved", "rejected", "provisioning", "provisioned_stopped", "test_approved",
          "running", "testing", "test_complete", "completed", "failed"}},
    };
}

// The columns most tables share.
template <class R>
void id_column(Table<R>& t) {
    // Taking &R::id makes the compiler demand an id member, so a row struct without one cannot go
    // through table().
    t.column(&R::id, "id", uuid()).key().default_uuid();
}
// Ties a row to one project: not_null rules out a row without an owner, and the index serves
// look-ups by project. A table whose rows exist without a project, such as portfolio_projects,
// leaves this helper out.
template <class R>
void project_column(Table<R>& t) {
    t.column(&R::project_id, "project_id", uuid()).not_null().indexed().references("projects");
}
template <class R>
void created_at(Table<R>& t) {
    t.column(&R::created_at, "created_at", timestamp()).not_null().server_now();
}
// Starts at the insert time like created_at, and on_update_now moves it on with later updates. A
// table that calls created_at alone, such as development_logs, keeps no time for later changes.
template <class R>
void updated_at(Table<R>& t) {
    t.column(&R::updated_at, "updated_at", timestamp()).not_null().server_now().on_update_now();
}

// Adds a table keyed by a uuid id and returns it for the caller to fill. Tables with another key,
// here config and component_heartbeats, bypass this and push themselves onto the list.
template <class R>
Table<R>& table(std::vector<std::unique_ptr<TableDef>>& all, const char* name, const char* class_name) {
    auto t = std::make_unique<Table<R>>(name, class_name);
    // The reference is taken before the move because t is null afterwards. It refers to the heap
    // object and not to the vector's slot, so it stays valid when a later push_back makes the
    // vector reallocate.
    auto& ref = *t;
    all.push_back(std::move(t));
    id_column(ref);
    return ref;
}

// Registers customers before projects, and projects before the tables that point at it. Across the
// three builders, the target of each references() is already in the list when it is named, so
// walking the list in order meets a parent before its children. cascade and set_null look the
// other way and name tables added later. Each block has its own scope so that t and the short
// aliases can be reused.
void project_tables(std::vector<std::unique_ptr<TableDef>>& all) {
    {
        auto& t = table<Customer>(all, "customers", "Customer");
        t.column(&Customer::full_name, "full_name", varchar(500)).not_null();
        // Two customers cannot share an address, so code that adds a customer has to look the
        // email up first or handle the conflict.
        t.column(&Customer::email, "email", varchar(500)).not_null().unique_indexed();
        t.column(&Customer::company, "company", varchar(500));
        t.column(&Customer::phone, "phone", varchar(100));
        t.column(&Customer::address, "address", text());
        t.column(&Customer::source, "source", varchar(50)).default_value("website");
        // Has an index but no references(), so the schema does not tie this id to a row in another
        // table.
        t.column(&Customer::crm_contact_id, "crm_contact_id", uuid()).indexed();
        t.column(&Customer::notes, "notes", text());
        created_at(t);
        updated_at(t);
        // Removing a customer keeps its projects and clears their customer_id. This depends on
        // projects.customer_id being nullable; adding not_null there would contradict this rule.
        t.set_null("projects", "projects", "customer_id");
    }
    {
        using P = Project;
        auto& t = table<P>(all, "projects", "Project");
        // The numbers come from project_ref_seq, which must also stand in the sequence list given
        // to Schema in schema(). Sequences commonly leave gaps, for instance after a rolled-back
        // insert, so the highest ref_number is not a count of projects.
        t.column(&P::ref_number, "ref_number", integer()).sequence("project_ref_seq").unique_indexed();
        t.column(&P::source, "source", enumeration("projectsource")).not_null().default_value("freelancer").indexed();
        // May be null, as for a project whose source is "direct". Under standard SQL uniqueness
        // nulls do not collide, so many such rows can coexist, while the same non-null id cannot
        // be stored twice.
        t.column(&P::freelancer_project_id, "freelancer_project_id", integer()).unique_indexed();
        t.column(&P::customer_id, "customer_id", uuid()).indexed().references("customers");
        t.column(&P::title, "title", varchar(500)).not_null();
        t.column(&P::project_type, "project_type", varchar(50));
        t.column(&P::description, "description", text());
        t.column(&P::project_md, "project_md", text());
        t.column(&P::questionnaire, "questionnaire", text());
        t.column(&P::owner_answers, "owner_answers", text());
        t.column(&P::delivery_plan, "delivery_plan", text());
        // Ten digits in all, two of them after the point, so the largest amount is 99999999.99. A
        // decimal column also keeps 0.10 exact, which a binary float would not.
        t.column(&P::bid_amount, "bid_amount", numeric(10, 2));
        t.column(&P::bid_description, "bid_description", text());
        // With not_null and a default together, a new project begins at the first bidstatus value
        // and code that filters on the status has no null to handle.
        t.column(&P::bid_status, "bid_status", enumeration("bidstatus"))
            .not_null()
            .default_value("discovered")
            .indexed();
        t.column(&P::bid_placed_at, "bid_placed_at", timestamp());
        t.column(&P::awarded_at, "awarded_at", timestamp());
        t.column(&P::github_repo_url, "github_repo_url", varchar(500));
        t.column(&P::docker_image_url, "docker_image_url", varchar(500));
        t.column(&P::docker_exposed_port, "docker_exposed_port", integer());
        // Forty characters hold a full SHA-1 in hex: 20 bytes at two digits each.
        t.column(&P::docker_build_commit_sha, "docker_build_commit_sha", varchar(40));
        t.column(&P::docker_build_log, "docker_build_log", text());
        t.column(&P::sentry_dsn, "sentry_dsn", varchar(500));
        t.column(&P::sentry_project_slug, "sentry_project_slug", varchar(200));
        t.column(&P::freelancer_owner_id, "freelancer_owner_id", integer()).indexed();
        t.column(&P::owner_username, "owner_username", varchar(200));
        t.column(&P::client_name, "client_name", varchar(500));
        t.column(&P::client_email, "client_email", varchar(500));
        t.column(&P::intake_session_id, "intake_session_id", varchar(100));
        // A default applies when an insert leaves the column out. Without not_null an explicit
        // null can still be stored, so readers should expect both null and an empty array. The
        // same holds for the other defaulted columns that lack not_null.
        t.column(&P::attachments, "attachments", json()).default_array();
        // Defaults are given as text whatever the column's type: "0" for an integer, "false" for a
        // boolean.
        t.column(&P::completion_pct, "completion_pct", integer()).default_value("0");
        t.column(&P::managed_by, "managed_by", varchar(30)).not_null().default_value("pm_agent").indexed();
        created_at(t);
        updated_at(t);
        // The second argument is the child table and the third is its column that points back
        // here; both must match the names used where that table is declared. The children's
        // project_id is not_null, so they have to go with the project and cannot merely be
        // unlinked. smoke_test_results is listed here and again under smoke_test_plans, because it
        // points at both parents.
        t.cascade("messages", "project_messages", "project_id");
        t.cascade("sessions", "development_sessions", "project_id");
        t.cascade("decisions", "human_decisions", "project_id");
        t.cascade("reports", "daily_reports", "project_id");
        t.cascade("time_entries", "time_entries", "project_id");
        t.cascade("features", "project_features", "project_id");
        t.cascade("tasks", "project_tasks", "project_id");
        t.cascade("smoke_test_plans", "smoke_test_plans", "project_id");
        t.cascade("smoke_test_results", "smoke_test_results", "project_id");
        t.cascade("deployment_plans", "deployment_plans", "project_id");
    }
    {
        auto& t = table<ProjectMessage>(all, "project_messages", "ProjectMessage");
        project_column(t);
        t.column(&ProjectMessage::sender, "sender", enumeration("messagesender")).not_null();
        t.column(&ProjectMessage::message_text, "message_text", text()).not_null();
        // A given non-null id can be stored once, so an import that runs again must skip the ids
        // it already has. Messages that have no such id leave it null.
        t.column(&ProjectMessage::freelancer_message_id, "freelancer_message_id", integer()).unique_constraint();
        created_at(t);
    }
    {
        using F = ProjectFeature;
        auto& t = table<F>(all, "project_features", "ProjectFeature");
        project_column(t);
        t.column(&F::name, "name", varchar(500)).not_null();
        t.column(&F::description, "description", text());
        // Each of the three confirmations is a flag and a time. The flag starts false and the time
        // null, and they are separate columns, so whoever sets the flag has to write the time in
        // the same update.
        t.column(&F::dev_confirmed, "dev_confirmed", boolean()).default_value("false");
        t.column(&F::dev_confirmed_at, "dev_confirmed_at", timestamp());
        t.column(&F::qa_confirmed, "qa_confirmed", boolean()).default_value("false");
        t.column(&F::qa_confirmed_at, "qa_confirmed_at", timestamp());
        t.column(&F::client_confirmed, "client_confirmed", boolean()).default_value("false");
        t.column(&F::client_confirmed_at, "client_confirmed_at", timestamp());
        created_at(t);
        updated_at(t);
    }
    {
        using T = ProjectTask;
        auto& t = table<T>(all, "project_tasks", "ProjectTask");
        project_column(t);
        t.column(&T::title, "title", varchar(500)).not_null();
        t.column(&T::description, "description", text());
        // Plain text and not an enum type, so a new state needs no change in vocabularies().
        // Writers and readers have to agree on the spelling themselves.
        t.column(&T::status, "status", varchar(50)).default_value("pending");
        t.column(&T::assigned_to, "assigned_to", varchar(50)).default_value("client");
        t.column(&T::created_by, "created_by", varchar(100));
        t.column(&T::blocking, "blocking", boolean()).default_value("false");
        t.column(&T::completed_at, "completed_at", timestamp());
        created_at(t);
        updated_at(t);
    }
    {
        // The setting's own name is the primary key, so table() with its uuid id does not fit.
        // There is one row per key, which makes changing a setting an update and not a second
        // insert. Columns must be added before push_back, since the move leaves t null.
        auto t = std::make_unique<Table<Config>>("config", "Config");
        t->column(&Config::key, "key", varchar(200)).key();
        t->column(&Config::value, "value", varchar(2000)).not_null();
        t->column(&Config::description, "description", varchar(500));
        all.push_back(std::move(t));
    }
    {
        using H = ComponentHeartbeat;
        auto t = std::make_unique<Table<H>>("component_heartbeats", "ComponentHeartbeat");
        // One row per instance: a second insert with the same instance_id conflicts, so a repeated
        // heartbeat has to update the existing row. Several instances may share a component_name,
        // which is indexed but not unique.
        t->column(&H::instance_id, "instance_id", varchar(200)).key();
        t->column(&H::component_name, "component_name", varchar(100)).not_null().indexed();
        t->column(&H::hostname, "hostname", varchar(100)).default_value("");
        t->column(&H::status, "status", varchar(50)).default_value("online");
        t->column(&H::current_task, "current_task", text());
        // Filled in at insert only. There is no on_update_now as in updated_at, so each later
        // heartbeat must write the time itself.
        t->column(&H::last_seen, "last_seen", timestamp()).not_null().server_now();
        all.push_back(std::move(t));
    }
}

// development_sessions stays first because development_logs and human_decisions refer to it here,
// and deployment_plans and qa_bug_reports do so in delivery_tables.
void development_tables(std::vector<std::unique_ptr<TableDef>>& all) {
    {
        using S = DevelopmentSession;
        auto& t = table<S>(all, "development_sessions", "DevelopmentSession");
        project_column(t);
        t.column(&S::status, "status", enumeration("sessionstatus")).not_null().default_value("queued").indexed();
        t.column(&S::compute_instance_id, "compute_instance_id", varchar(200));
        t.column(&S::iteration_count, "iteration_count", integer()).default_value("0");
        t.column(&S::claude_md, "claude_md", text());
        t.column(&S::dev_plan, "dev_plan", text());
        t.column(&S::dev_plan_approved, "dev_plan_approved", boolean()).default_value("false");
        t.column(&S::input_tokens, "input_tokens", integer()).default_value("0");
        t.column(&S::output_tokens, "output_tokens", integer()).default_value("0");
        // None of these four columns has a default, so a new session has no claimant and no times.
        // The table has no created_at either, which means a queued session carries no time unless
        // the writer supplies one.
        t.column(&S::claimed_by, "claimed_by", varchar(200));
        t.column(&S::claimed_at, "claimed_at", timestamp());
        t.column(&S::started_at, "started_at", timestamp());
        t.column(&S::ended_at, "ended_at", timestamp());
        // Logs go with the session, while decisions stay and lose only the link. Each rule fits
        // its child column: development_logs.session_id is not_null and could not be cleared,
        // human_decisions.session_id is nullable.
        t.cascade("logs", "development_logs", "session_id");
        t.set_null("decisions", "human_decisions", "session_id");
    }
    {
        using L = DevelopmentLog;
        auto& t = table<L>(all, "development_logs", "DevelopmentLog");
        t.column(&L::session_id, "session_id", uuid()).not_null().indexed().references("development_sessions");
        t.column(&L::log_type, "log_type", enumeration("logtype")).not_null();
        t.column(&L::content, "content", text()).not_null();
        created_at(t);
    }
    {
        using D = HumanDecision;
        auto& t = table<D>(all, "human_decisions", "HumanDecision");
        project_column(t);
        // Null for a decision raised outside a session or one whose session was removed. The
        // required project_id still says where it belongs.
        t.column(&D::session_id, "session_id", uuid()).references("development_sessions");
        t.column(&D::question, "question", text()).not_null();
        t.column(&D::answer, "answer", text());
        t.column(&D::status, "status", enumeration("decisionstatus")).not_null().default_value("pending").indexed();
        t.column(&D::notified_at, "notified_at", timestamp()).server_now();
        t.column(&D::answered_at, "answered_at", timestamp());
        // Together with notified_at, which defaults to the insert time, this allows a deadline to
        // be computed from the row: notified at 10:00 with the default 5 gives 10:05. The column
        // itself changes nothing when that time passes; moving status to "timeout" takes an
        // update.
        t.column(&D::timeout_minutes, "timeout_minutes", integer()).default_value("5");
    }
    {
        using R = DailyReport;
        auto& t = table<R>(all, "daily_reports", "DailyReport");
        project_column(t);
        t.column(&R::report_date, "report_date", date()).not_null();
        t.column(&R::commit_diff_summary, "commit_diff_summary", text());
        t.column(&R::claude_md_diff, "claude_md_diff", text());
        t.column(&R::artifact_links, "artifact_links", json()).default_array();
        created_at(t);
        // Columns are named by their SQL names, so the strings must match those given to column()
        // above. With project_id first, the index also serves look-ups by project alone.
        t.index("ix_daily_reports_project_date", {"project_id", "report_date"}, true);
    }
    {
        using E = TimeEntry;
        auto& t = table<E>(all, "time_entries", "TimeEntry");
        project_column(t);
        t.column(&E::milestone, "milestone", enumeration("projectmilestone")).not_null().indexed();
        t.column(&E::notes, "notes", text());
        t.column(&E::triggered_by, "triggered_by", varchar(100));
        created_at(t);
        // Serves a project's entries, with or without a given milestone. A search for one
        // milestone across projects has the single-column index on milestone instead.
        t.index("ix_time_entries_project_milestone", {"project_id", "milestone"});
    }
    {
        using A = AgentInstruction;
        auto& t = table<A>(all, "agent_instructions", "AgentInstruction");
        project_column(t);
        // Spelled with a hyphen, unlike "pm_agent" and "qa_agent" elsewhere. Code that selects
        // instructions by agent must compare with exactly this text.
        t.column(&A::target_agent, "target_agent", varchar(50)).not_null().default_value("dev-agent").indexed();
        t.column(&A::instruction, "instruction", text()).not_null();
        t.column(&A::response, "response", text());
        t.column(&A::status, "status", enumeration("instructionstatus")).not_null().default_value("pending").indexed();
        created_at(t);
        t.column(&A::acknowledged_at, "acknowledged_at", timestamp());
        t.column(&A::responded_at, "responded_at", timestamp());
    }
    {
        using U = AgentTokenUsage;
        auto& t = table<U>(all, "agent_token_usage", "AgentTokenUsage");
        project_column(t);
        t.column(&U::agent_name, "agent_name", varchar(50)).not_null();
        // A bare value without references(): a usage row can outlive its session, and removing the
        // session neither deletes the row nor clears the id.
        t.column(&U::session_id, "session_id", uuid());
        t.column(&U::input_tokens, "input_tokens", integer()).default_value("0");
        t.column(&U::output_tokens, "output_tokens", integer()).default_value("0");
        // The text is copied from AGENT_MODEL when the schema is built. A writer that used a
        // different model has to name it, or its tokens are counted under this one.
        t.column(&U::model, "model", varchar(100)).default_value(std::string(AGENT_MODEL));
        t.column(&U::operation, "operation", varchar(100));
        created_at(t);
        t.index("ix_agent_token_usage_project_agent", {"project_id", "agent_name"});
    }
}

// Relies on both earlier builders: project_column needs projects, and deployment_plans and
// qa_bug_reports need development_sessions. build_artifacts, portfolio_projects and
// opensource_contributions stand alone, without a project_id.
void delivery_tables(std::vector<std::unique_ptr<TableDef>>& all) {
    {
        using V = PreviewSession;
        auto& t = table<V>(all, "preview_sessions", "PreviewSession");
        project_column(t);
        t.column(&V::instance_name, "instance_name", varchar(200)).not_null();
        t.column(&V::instance_ip, "instance_ip", varchar(50));
        t.column(&V::target_url, "target_url", varchar(500)).not_null();
        t.column(&V::status, "status", enumeration("previewsessionstatus")).not_null().default_value("starting");
        t.column(&V::started_at, "started_at", timestamp());
        t.column(&V::last_activity, "last_activity", timestamp()).server_now();
        created_at(t);
        t.index("ix_preview_sessions_instance", {"instance_name"}, true);
    }
    {
        using A = DemoAccess;
        auto& t = table<A>(all, "demo_access", "DemoAccess");
        project_column(t);
        // Separate from the row's id although both are generated uuids, so a token can be replaced
        // without changing the key.
        t.column(&A::token, "token", uuid()).not_null().default_uuid().unique_indexed();
        t.column(&A::owner_email, "owner_email", varchar(500));
        created_at(t);
        // Null unless the writer sets it. In SQL a comparison with null is not true, so a query on
        // expiry has to treat null as a case of its own.
        t.column(&A::expires_at, "expires_at", timestamp());
    }
    {
        using F = DemoFeedback;
        auto& t = table<F>(all, "demo_feedback", "DemoFeedback");
        project_column(t);
        t.column(&F::feature_name, "feature_name", varchar(500));
        t.column(&F::comment, "comment", text()).not_null();
        t.column(&F::screenshot_url, "screenshot_url", varchar(500));
        t.column(&F::attachment_url, "attachment_url", varchar(500));
        t.column(&F::status, "status", enumeration("feedbackstatus")).not_null().default_value("new");
        created_at(t);
    }
    {
        using P = SmokeTestPlan;
        auto& t = table<P>(all, "smoke_test_plans", "SmokeTestPlan");
        project_column(t);
        t.column(&P::name, "name", varchar(200)).not_null();
        t.column(&P::plan_type, "plan_type", varchar(50)).default_value("smoke");
        t.column(&P::steps, "steps", json()).default_array();
        t.column(&P::base_url, "base_url", varchar(500));
        t.column(&P::approved, "approved", boolean()).default_value("false");
        t.column(&P::claimed_by, "claimed_by", varchar(200));
        t.column(&P::claimed_at, "claimed_at", timestamp());
        created_at(t);
        updated_at(t);
        t.cascade("results", "smoke_test_results", "plan_id");
    }
    {
        using R = SmokeTestResult;
        auto& t = table<R>(all, "smoke_test_results", "SmokeTestResult");
        // A result needs both its plan and its project. The project is stored again here, so
        // results can be found by project without a join, and the writer must give the same
        // project that the plan has.
        t.column(&R::plan_id, "plan_id", uuid()).not_null().indexed().references("smoke_test_plans");
        project_column(t);
        t.column(&R::passed, "passed", boolean()).default_value("false");
        // The counts are independent columns, all starting at 0 beside passed = false, so a row
        // inserted without them reads as not passed. A run of 10 steps with 2 failures needs 10, 8
        // and 2 written.
        t.column(&R::total_steps, "total_steps", integer()).default_value("0");
        t.column(&R::passed_steps, "passed_steps", integer()).default_value("0");
        t.column(&R::failed_steps, "failed_steps", integer()).default_value("0");
        t.column(&R::step_results, "step_results", json()).default_array();
        t.column(&R::screenshots, "screenshots", json()).default_array();
        t.column(&R::recording_url, "recording_url", varchar(500));
        t.column(&R::duration_ms, "duration_ms", integer()).default_value("0");
        t.column(&R::errors, "errors", json()).default_array();
        t.column(&R::run_at, "run_at", timestamp()).not_null().server_now();
    }
    {
        using D = DeploymentPlan;
        auto& t = table<D>(all, "deployment_plans", "DeploymentPlan");
        project_column(t);
        t.column(&D::session_id, "session_id", uuid()).references("development_sessions");
        t.column(&D::requested_by, "requested_by", varchar(100)).default_value("pm_agent");
        t.column(&D::created_by, "created_by", varchar(100)).default_value("devops_agent");
        t.column(&D::code_review_summary, "code_review_summary", text());
        t.column(&D::strategy, "strategy", text());
        t.column(&D::infrastructure_notes, "infrastructure_notes", text());
        t.column(&D::estimated_time_minutes, "estimated_time_minutes", integer());
        t.column(&D::status, "status", enumeration("deploymentplanstatus")).not_null().default_value("draft").indexed();
        // A column of its own, so an edited text need not overwrite strategy and both can be
        // compared.
        t.column(&D::edited_strategy, "edited_strategy", text());
        t.column(&D::reviewer_notes, "reviewer_notes", text());
        t.column(&D::reviewed_at, "reviewed_at", timestamp());
        t.column(&D::reviewed_by, "reviewed_by", varchar(200));
        t.column(&D::vm_instance_name, "vm_instance_name", varchar(200));
        t.column(&D::vm_zone, "vm_zone", varchar(100)).default_value("asia-southeast1-b");
        t.column(&D::test_url, "test_url", varchar(500));
        t.column(&D::vm_status, "vm_status", varchar(50));
        t.column(&D::claimed_by, "claimed_by", varchar(200));
        t.column(&D::claimed_at, "claimed_at", timestamp());
        created_at(t);
        updated_at(t);
    }
    {
        using Q = QAQuestion;
        auto& t = table<Q>(all, "qa_questions", "QAQuestion");
        project_column(t);
        t.column(&Q::question, "question", text()).not_null();
        t.column(&Q::context, "context", text());
        t.column(&Q::priority, "priority", varchar(10)).default_value("P2");
        t.column(&Q::answer, "answer", text());
        t.column(&Q::status, "status", varchar(20)).default_value("pending");
        t.column(&Q::asked_by, "asked_by", varchar(50)).default_value("qa_agent");
        t.column(&Q::answered_at, "answered_at", timestamp());
        created_at(t);
        updated_at(t);
    }
    {
        using B = QABugReport;
        auto& t = table<B>(all, "qa_bug_reports", "QABugReport");
        project_column(t);
        // A label beside the uuid id, with no uniqueness rule. Two projects may each hold the same
        // bug_id, so a look-up by it needs the project as well.
        t.column(&B::bug_id, "bug_id", varchar(20)).not_null();
        t.column(&B::title, "title", varchar(500)).not_null();
        t.column(&B::severity, "severity", varchar(20)).default_value("medium");
        t.column(&B::description, "description", text());
        t.column(&B::steps_to_reproduce, "steps_to_reproduce", text());
        t.column(&B::expected_result, "expected_result", text());
        t.column(&B::actual_result, "actual_result", text());
        t.column(&B::screenshot_url, "screenshot_url", varchar(500));
        t.column(&B::status, "status", varchar(20)).default_value("open");
        t.column(&B::assigned_to, "assigned_to", varchar(50));
        t.column(&B::fix_session_id, "fix_session_id", uuid()).references("development_sessions");
        t.column(&B::sentry_issue_id, "sentry_issue_id", varchar(50)).indexed();
        t.column(&B::component, "component", varchar(100));
        t.column(&B::root_cause, "root_cause", text());
        t.column(&B::fix_summary, "fix_summary", text());
        t.column(&B::pr_url, "pr_url", varchar(500));
        created_at(t);
        updated_at(t);
    }
    {
        using C = ReleaseChecklist;
        auto& t = table<C>(all, "release_checklists", "ReleaseChecklist");
        project_column(t);
        t.column(&C::version, "version", varchar(20));
        // Starts as an empty JSON object and not as an array, so readers address its entries by
        // key.
        t.column(&C::checklist, "checklist", json()).default_object();
        t.column(&C::release_notes, "release_notes", text());
        t.column(&C::status, "status", varchar(20)).default_value("in_progress");
        created_at(t);
        updated_at(t);
    }
    {
        using A = BuildArtifact;
        auto& t = table<A>(all, "build_artifacts", "BuildArtifact");
        t.column(&A::agent_slug, "agent_slug", varchar(100)).not_null().indexed();
        t.column(&A::agent_name, "agent_name", varchar(200)).not_null();
        t.column(&A::version, "version", varchar(100)).not_null();
        t.column(&A::filename, "filename", varchar(500)).not_null();
        t.column(&A::download_url, "download_url", varchar(1000)).not_null();
        t.column(&A::file_size, "file_size", integer()).default_value("0");
        t.column(&A::platform, "platform", varchar(50)).default_value("linux");
        t.column(&A::commit_sha, "commit_sha", varchar(50));
        // Defaults to the time the row is inserted. A build recorded later has to pass its real
        // time.
        t.column(&A::built_at, "built_at", timestamp()).not_null().server_now();
    }
    {
        using P = PortfolioProject;
        auto& t = table<P>(all, "portfolio_projects", "PortfolioProject");
        // One row per name across the whole table, so rebuilding a portfolio entry has to update
        // its row and not insert another.
        t.column(&P::name, "name", varchar(200)).not_null().unique_constraint();
        t.column(&P::title, "title", varchar(500)).not_null();
        t.column(&P::description, "description", text());
        t.column(&P::skill, "skill", varchar(200)).not_null();
        t.column(&P::tech_stack, "tech_stack", json()).default_array();
        t.column(&P::github_url, "github_url", varchar(500));
        t.column(&P::live_url, "live_url", varchar(500));
        t.column(&P::screenshot_url, "screenshot_url", varchar(500));
        t.column(&P::docker_image_url, "docker_image_url", varchar(500));
        t.column(&P::docker_exposed_port, "docker_exposed_port", integer());
        t.column(&P::docker_build_commit_sha, "docker_build_commit_sha", varchar(40));
        t.column(&P::status, "status", enumeration("portfoliostatus")).not_null().default_value("building").indexed();
        t.column(&P::build_log, "build_log", text());
        t.column(&P::error_message, "error_message", text());
        t.column(&P::instruction, "instruction", text());
        // Plain text and not the instructionstatus type, so its values are not limited to the
        // three words of that enum, and null is allowed.
        t.column(&P::instruction_status, "instruction_status", varchar(50));
        created_at(t);
        updated_at(t);
    }
    {
        using O = OpensourceContribution;
        auto& t = table<O>(all, "opensource_contributions", "OpensourceContribution");
        t.column(&O::repo_full_name, "repo_full_name", varchar(500)).not_null();
        t.column(&O::repo_url, "repo_url", varchar(500)).not_null();
        t.column(&O::repo_stars, "repo_stars", integer());
        t.column(&O::repo_language, "repo_language", varchar(100));
        t.column(&O::issue_number, "issue_number", integer()).not_null();
        t.column(&O::issue_title, "issue_title", varchar(1000)).not_null();
        t.column(&O::issue_url, "issue_url", varchar(500)).not_null();
        t.column(&O::issue_labels, "issue_labels", json()).default_array();
        t.column(&O::status, "status", enumeration("contributionstatus"))
            .not_null()
            .default_value("researching")
            .indexed();
        t.column(&O::fork_url, "fork_url", varchar(500));
        t.column(&O::fork_branch, "fork_branch", varchar(200));
        t.column(&O::pr_number, "pr_number", integer());
        t.column(&O::pr_url, "pr_url", varchar(500));
        t.column(&O::pr_title, "pr_title", varchar(500));
        t.column(&O::analysis_summary, "analysis_summary", text());
        t.column(&O::implementation_plan, "implementation_plan", text());
        t.column(&O::commit_log, "commit_log", text());
        t.column(&O::analysis_duration_seconds, "analysis_duration_seconds", integer());
        t.column(&O::implementation_duration_seconds, "implementation_duration_seconds", integer());
        t.column(&O::error_message, "error_message", text());
        created_at(t);
        updated_at(t);
        // Issue numbers repeat between repositories: number 12 can exist in many of them, so only
        // the repository name and the number together identify an issue. Both are not_null.
        t.index("ix_oss_repo_issue", {"repo_full_name", "issue_number"}, true);
    }
}

}  // namespace

// The function-local static is built by the first caller; C++ makes other threads wait until that
// is done. If building throws, nothing is kept and the next call tries again. The reference stays
// valid until static objects are destroyed at program exit.
const Schema& schema() {
    static const Schema instance = [] {
        std::vector<std::unique_ptr<TableDef>> tables;
        // The order matters: later builders refer to projects and development_sessions, which the
        // earlier ones add.
        project_tables(tables);
        development_tables(tables);
        delivery_tables(tables);
        // The list holds unique_ptr elements and cannot be copied, so it is moved and the Schema
        // becomes the owner. The sequence name must equal the one used by projects.ref_number.
        return Schema(vocabularies(), {"project_ref_seq"}, std::move(tables));
    }();
    return instance;
}

}  // namespace shared::db
