// The daily report pass: for every project that has a GitHub repository, the commits since the start of
// the day before, a summary of the files they changed, and a few sentences from the model for a
// non-technical reader, stored in the projects backend as that day's report.
//
// The report day is the machine's local calendar date when the pass starts; the period starts at midnight
// of the day before, written as UTC ("{date}T00:00:00Z"), so the previous day's commits are reported again.
// A project whose report for the day exists is skipped before GitHub is asked, which makes a second pass on
// the same day (after a restart, say) cheap and harmless.
//
// Failures: a failure while reporting one project (backend, GitHub, model, a project without
// `github_repo_url`) is logged as "Report generation failed for {title}: {error}" and costs only that
// project's report. Only a project list that cannot be fetched, or a model client that cannot be made, ends
// the pass by raising. Log records go to `durivadu.reporter`.
//
// Model access comes in as plain values; one Messages API client serves the whole pass and lives for it.
// Token usage of report calls is not reported to the backend.
#pragma once

#include "durivadu/api_client.hpp"
#include "durivadu/github_manager.hpp"
#include "platform/clock.hpp"
#include "platform/messages_client.hpp"
#include "shared/token_costs.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::anthropic {
class MessagesClient;
}

namespace durivadu {

inline constexpr std::string_view REPORT_MODEL = shared::AGENT_MODEL;
inline constexpr std::int64_t REPORT_MAX_TOKENS = 1024;
inline constexpr std::size_t COMMIT_MESSAGE_CUT = 100;

// One pass over all projects (see the file comment).
// GitHub is reached through `context`, which must outlive the pass.
asio::awaitable<void> generate_daily_reports(TindlewharfAPI& api, const AgentContext& context,
                                             platform::anthropic::Endpoint model);

// Reports one project; raises on any failure.
asio::awaitable<void> _generate_report_for_project(TindlewharfAPI& api, const AgentContext& context,
                                                   platform::anthropic::MessagesClient& client, json project,
                                                   std::string today, std::string since);

// --- pure pieces ---

// "YYYY-MM-DD": the machine's local calendar date at `t`.
std::string local_report_date(platform::SystemTime t);
// "{the day before `today`}T00:00:00Z" for `today` written YYYY-MM-DD; throws std::invalid_argument otherwise.
std::string report_since(std::string_view today);
// The last path segment of the URL after trailing "/" characters are removed.
std::string repo_name_from_url(std::string_view url);
// "- {sha} {first 100 characters of the message}" per commit, joined by line breaks.
std::string build_commit_log(const std::vector<CommitRecord>& commits);
// The prompt of the model request.
std::string build_report_prompt(std::string_view title, std::string_view commit_log, std::string_view file_summary);
// The text stored as `commit_diff_summary`.
std::string build_report_text(std::string_view summary, std::string_view commit_log);

}  // namespace durivadu
