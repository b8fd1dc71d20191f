// One record struct per mapping class of the platform schema. Members are the table's columns in order;
// an empty member on insert means "not given" (the client default, else the database default, else NULL).
// Text-like columns (uuid, varchar, text, numeric, date, timestamp, enum) hold PostgreSQL's text form.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace shared::db {

using Str = std::optional<std::string>;
using Int = std::optional<std::int64_t>;
using Bool = std::optional<bool>;
using Json = std::optional<nlohmann::json>;

// Project records.
struct Customer {
    Str id, full_name, email, company, phone, address, source, crm_contact_id, notes, created_at, updated_at;
};

// Members of one type are split into several runs because they follow the column order; a new
// column belongs at its place in that order, not beside others of its type.
struct Project {
    Str id;
    Int ref_number;
    Str source;
    Int freelancer_project_id;
    Str customer_id, title, project_type, description, project_md, questionnaire, owner_answers, delivery_plan;
    // An amount such as "1250.50" is kept as text and so keeps its exact digits; arithmetic needs
    // a conversion first.
    Str bid_amount, bid_description, bid_status, bid_placed_at, awarded_at, github_repo_url, docker_image_url;
    Int docker_exposed_port;
    Str docker_build_commit_sha, docker_build_log, sentry_dsn, sentry_project_slug;
    Int freelancer_owner_id;
    Str owner_username, client_name, client_email, intake_session_id;
    // An empty optional means no value was given, whereas an optional holding a JSON null does
    // hold a value.
    Json attachments;
    // 0 is a given value, distinct from an empty member.
    Int completion_pct;
    Str managed_by, created_at, updated_at;
};

struct ProjectMessage {
    Str id, project_id, sender, message_text;
    Int freelancer_message_id;
    Str created_at;
};

// Three confirmations, each a flag with its own time. The struct does not tie them together, so
// code that sets a flag must set the matching time itself.
struct ProjectFeature {
    Str id, project_id, name, description;
    // Has three states: empty, false and true. Testing the optional itself only asks whether a
    // value is present, so one that holds false still passes `if (dev_confirmed)`; read the value
    // to learn the answer.
    Bool dev_confirmed;
    Str dev_confirmed_at;
    Bool qa_confirmed;
    Str qa_confirmed_at;
    Bool client_confirmed;
    Str client_confirmed_at, created_at, updated_at;
};

struct ProjectTask {
    Str id, project_id, title, description, status, assigned_to, created_by;
    Bool blocking;
    Str completed_at, created_at, updated_at;
};

// Has no `id` member: an entry is named by `key`. The value is text whatever it represents, so a
// reader parses numbers and flags itself.
struct Config {
    Str key, value, description;
};

// `instance_id` is separate from `component_name`, so several running instances of one component
// can be told apart.
struct ComponentHeartbeat {
    Str instance_id, component_name, hostname, status, current_task, last_seen;
};

// Development records.
struct DevelopmentSession {
    Str id, project_id, status, compute_instance_id;
    Int iteration_count;
    Str claude_md, dev_plan;
    Bool dev_plan_approved;
    // Either count may be empty, so a sum needs a substitute such as `value_or(0)` before adding.
    Int input_tokens, output_tokens;
    Str claimed_by, claimed_at, started_at, ended_at;
};

// Holds no project of its own; the project is reached through the session that `session_id` names.
struct DevelopmentLog {
    Str id, session_id, log_type, content, created_at;
};

struct HumanDecision {
    Str id, project_id, session_id, question, answer, status, notified_at, answered_at;
    // A length of time, not a moment: a deadline has to be worked out by adding it to a timestamp.
    Int timeout_minutes;
};

struct DailyReport {
    Str id, project_id, report_date, commit_diff_summary, claude_md_diff;
    Json artifact_links;
    Str created_at;
};

struct TimeEntry {
    Str id, project_id, milestone, notes, triggered_by, created_at;
};

struct AgentInstruction {
    Str id, project_id, target_agent, instruction, response, status, created_at, acknowledged_at, responded_at;
};

struct AgentTokenUsage {
    Str id, project_id, agent_name, session_id;
    Int input_tokens, output_tokens;
    Str model, operation, created_at;
};

// Delivery pipeline records.
struct PreviewSession {
    Str id, project_id, instance_name, instance_ip, target_url, status, started_at, last_activity, created_at;
};

struct DemoAccess {
    Str id, project_id, token, owner_email, created_at, expires_at;
};

struct DemoFeedback {
    Str id, project_id, feature_name, comment, screenshot_url, attachment_url, status, created_at;
};

struct SmokeTestPlan {
    Str id, project_id, name, plan_type;
    Json steps;
    Str base_url;
    Bool approved;
    Str claimed_by, claimed_at, created_at, updated_at;
};

// The counts are stored beside the detailed step results and nothing here checks that they agree,
// so whoever fills the record must keep them in step.
struct SmokeTestResult {
    Str id, plan_id, project_id;
    Bool passed;
    Int total_steps, passed_steps, failed_steps;
    Json step_results, screenshots;
    Str recording_url;
    // Milliseconds, so 1500 is one and a half seconds; the durations in OpensourceContribution are
    // in seconds.
    Int duration_ms;
    Json errors;
    Str run_at;
};

// `strategy` and `edited_strategy` are separate members, so an edited text can be stored without
// overwriting the first one.
struct DeploymentPlan {
    Str id, project_id, session_id, requested_by, created_by, code_review_summary, strategy, infrastructure_notes;
    Int estimated_time_minutes;
    Str status, edited_strategy, reviewer_notes, reviewed_at, reviewed_by, vm_instance_name, vm_zone, test_url;
    Str vm_status, claimed_by, claimed_at, created_at, updated_at;
};

struct QAQuestion {
    Str id, project_id, question, context, priority, answer, status, asked_by, answered_at, created_at, updated_at;
};

struct QABugReport {
    Str id, project_id, bug_id, title, severity, description, steps_to_reproduce, expected_result, actual_result;
    Str screenshot_url, status, assigned_to, fix_session_id, sentry_issue_id, component, root_cause, fix_summary;
    Str pr_url, created_at, updated_at;
};

struct ReleaseChecklist {
    Str id, project_id, version;
    Json checklist;
    Str release_notes, status, created_at, updated_at;
};

struct BuildArtifact {
    Str id, agent_slug, agent_name, version, filename, download_url;
    // The 64-bit type holds sizes beyond the 2147483647 limit of a 32-bit integer, such as
    // 3000000000.
    Int file_size;
    Str platform, commit_sha, built_at;
};

// Carries no `project_id`, so nothing in the record links it to a Project row.
struct PortfolioProject {
    Str id, name, title, description, skill;
    Json tech_stack;
    Str github_url, live_url, screenshot_url, docker_image_url;
    Int docker_exposed_port;
    Str docker_build_commit_sha, status, build_log, error_message, instruction, instruction_status;
    Str created_at, updated_at;
};

struct OpensourceContribution {
    Str id, repo_full_name, repo_url;
    Int repo_stars;
    Str repo_language;
    Int issue_number;
    Str issue_title, issue_url;
    Json issue_labels;
    Str status, fork_url, fork_branch;
    Int pr_number;
    Str pr_url, pr_title, analysis_summary, implementation_plan, commit_log;
    // Whole seconds, so a fraction of a second cannot be stored.
    Int analysis_duration_seconds, implementation_duration_seconds;
    Str error_message, created_at, updated_at;
};

}  // namespace shared::db
