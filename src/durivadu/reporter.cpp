/*
 * Runs the daily report pass and builds its texts. generate_daily_reports fetches the project
 * list, then takes the projects one after the other through report_caught, which turns a failure
 * into a value so that the loop can log it and go on. For one project the order is duplicate
 * check, commits, file comparison, model request, store. Storing comes last, so a failure before
 * it leaves no report behind and a later pass on the same day tries that project again.
 */
#include "durivadu/reporter.hpp"

#include "platform/cancellation.hpp"
#include "platform/log.hpp"
#include "platform/messages_client.hpp"
#include "platform/text.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace durivadu {

namespace {

platform::log::Logger& logger() { return platform::log::get_logger("durivadu.reporter"); }

std::string format_date(const std::tm& tm) {
    // A four-digit year gives ten characters and the terminator, which fit in 16.
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &tm);
    return buffer;
}

// The project's title as text for log lines, whatever the backend sent.
std::string title_of(const json& project) {
    // Never throws for a missing or odd title, since the failure log line needs it too: a number 7
    // is shown as "7".
    if (!project.is_object() || !project.contains("title")) return "";
    const auto& title = project["title"];
    return title.is_string() ? title.get<std::string>() : title.dump();
}

// A missing field, one that is not a string and an empty one all raise the same error, so a
// returned text is never empty.
std::string text_field(const json& project, const char* name) {
    if (!project.is_object() || !project.contains(name) || !project[name].is_string() ||
        project[name].get<std::string>().empty())
        throw std::runtime_error(std::string("project has no ") + name);
    return project[name].get<std::string>();
}

std::string id_text(const json& project) {
    // Null is refused here because dump would turn it into the usable-looking id "null". A number
    // 42 and a string "42" both give 42.
    if (!project.is_object() || !project.contains("id") || project["id"].is_null())
        throw std::runtime_error("project has no id");
    const auto& id = project["id"];
    return id.is_string() ? id.get<std::string>() : id.dump();
}

}  // namespace

std::string local_report_date(platform::SystemTime t) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return format_date(local);
}

// Example: "2024-03-01" sets the day of the month to 0, which timegm turns into 29 February,
// giving "2024-02-29T00:00:00Z".
std::string report_since(std::string_view today) {
    std::tm tm{};
    int year = 0, month = 0, day = 0;
    std::string text(today);
    // The length is tested as well because sscanf stops after the third number: "2024-03-01T10"
    // would also yield 3.
    if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d", &year, &month, &day) != 3)
        throw std::invalid_argument("not a date: " + text);
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day - 1;  // timegm normalises the day before the first of a month
    // timegm and gmtime_r both work in UTC, so no daylight-saving change can shift the day; noon
    // keeps the moment well inside it.
    tm.tm_hour = 12;
    std::time_t t = ::timegm(&tm);
    std::tm before{};
    ::gmtime_r(&t, &before);
    return format_date(before) + "T00:00:00Z";
}

std::string repo_name_from_url(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    auto slash = url.rfind('/');
    return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

std::string build_commit_log(const std::vector<CommitRecord>& commits) {
    std::string log;
    for (const auto& commit : commits) {
        // Each entry begins with "- ", so the log is empty only before the first one and no line
        // break leads or trails.
        if (!log.empty()) log += '\n';
        log += "- " + commit.sha + " " + platform::cut(commit.message, COMMIT_MESSAGE_CUT);
    }
    return log;
}

std::string build_report_prompt(std::string_view title, std::string_view commit_log, std::string_view file_summary) {
    // Put together piece by piece: a commit message may hold text that looks like a placeholder.
    std::string prompt;
    // The fixed wording is under 200 characters, so 256 spare ones let the appends run without
    // another allocation.
    prompt.reserve(title.size() + commit_log.size() + file_summary.size() + 256);
    prompt += "Project: ";
    prompt += title;
    prompt += "\n\nCommits today:\n";
    prompt += commit_log;
    prompt += "\n\nFiles changed:\n";
    prompt += file_summary;
    prompt +=
        "\n\nWrite a brief (3-5 sentences) progress summary for a non-technical stakeholder. Focus on what was "
        "accomplished, not implementation details.";
    return prompt;
}

std::string build_report_text(std::string_view summary, std::string_view commit_log) {
    std::string text(summary);
    text += "\n\n---\nCommits:\n";
    text += commit_log;
    return text;
}

asio::awaitable<void> _generate_report_for_project(TindlewharfAPI& api, const AgentContext& context,
                                                   platform::anthropic::MessagesClient& client, json project,
                                                   std::string today, std::string since) {
    const std::string title = title_of(project);
    // URL and id are read before the first request, so an unusable project record costs no network
    // call.
    const std::string repo_name = repo_name_from_url(text_field(project, "github_repo_url"));
    const std::string project_id = id_text(project);

    if (co_await api.report_exists(project_id, today)) {
        logger().info("Report already exists for " + title + " on " + today);
        co_return;
    }
    auto commits = co_await get_recent_commits(context, repo_name, since);
    // get_recent_commits also gives an empty list when GitHub refuses the request, so such a
    // repository ends here too, without a report or an error.
    if (commits.empty()) {
        logger().info("No commits for " + title + " since " + since);
        co_return;
    }
    std::string file_summary;
    // The list is newest first, so back() is the oldest commit and serves as the base. With a
    // single commit both ends would be the same, so the summary stays empty.
    if (commits.size() >= 2)
        file_summary = co_await get_diff(context, repo_name, commits.back().sha, commits.front().sha);

    // Used twice, in the prompt and under the stored summary, so the reader sees the very list the
    // model was given.
    const std::string commit_log = build_commit_log(commits);
    platform::anthropic::MessageParams params;
    params.model = std::string(REPORT_MODEL);
    params.max_tokens = REPORT_MAX_TOKENS;
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    messages.push_back({{"role", "user"}, {"content", build_report_prompt(title, commit_log, file_summary)}});
    auto answer = co_await client.create_message(params, messages);
    // Only the first block is used, so an answer that opens with another kind of block counts as a
    // failure.
    if (answer.content.empty() || answer.content.front().type != "text")
        throw std::runtime_error("model answer has no text block");

    co_await api.create_report(project_id, today, build_report_text(answer.content.front().text, commit_log),
                               file_summary);
    logger().info("Daily report generated for " + title);
}

namespace {

// One project's report with its failure caught: the failure is returned, cancellation passes through.
asio::awaitable<std::exception_ptr> report_caught(TindlewharfAPI& api, const AgentContext& context,
                                                  platform::anthropic::MessagesClient& client, json project,
                                                  std::string today, std::string since) {
    // Kept outside the handler because C++ forbids co_await inside a catch block, and the
    // cancellation test below needs one.
    std::exception_ptr failure;
    try {
        co_await _generate_report_for_project(api, context, client, std::move(project), std::move(today),
                                              std::move(since));
    } catch (...) {
        failure = std::current_exception();
    }
    // Cancellation ends the pass with the task; it is no project's failure.
    if (failure && co_await platform::was_cancelled()) std::rethrow_exception(failure);
    // Null means the project went through, whether a report was written or skipped.
    co_return failure;
}

}  // namespace

asio::awaitable<void> generate_daily_reports(TindlewharfAPI& api, const AgentContext& context,
                                             platform::anthropic::Endpoint model) {
    platform::anthropic::MessagesClient client(co_await asio::this_coro::executor, model.api_key, model.base_url);
    json projects = co_await api.get_projects_with_repos();
    if (!projects.is_array()) throw std::runtime_error("project list is not a list");
    // Day and period are fixed once, before the loop, so a pass that runs past midnight still
    // files its reports under one date.
    const std::string today = local_report_date(platform::now());
    const std::string since = report_since(today);
    for (std::size_t i = 0; i < projects.size(); ++i) {
        // The project is copied into the call, so projects[i] still holds its title for the log
        // line below.
        std::exception_ptr failure = co_await report_caught(api, context, client, projects[i], today, since);
        if (failure)
            logger().error("Report generation failed for " + title_of(projects[i]) + ": " +
                           platform::log::error_message(failure));
    }
}

}  // namespace durivadu
