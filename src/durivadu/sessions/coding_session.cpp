#include "durivadu/sessions/coding_session.hpp"

#include "durivadu/api_client.hpp"
#include "durivadu/sessions/coder_prompts.hpp"
#include "durivadu/sessions/completion.hpp"
#include "durivadu/agent_git.hpp"
#include "durivadu/github_manager.hpp"
#include "durivadu/sessions/session_common.hpp"
#include "durivadu/sessions/session_loop.hpp"
#include "platform/messages_client.hpp"
#include "durivadu/vm_manager.hpp"
#include "platform/safe_file.hpp"
#include "platform/text.hpp"
#include "shared/agent_prompts.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <filesystem>
#include <memory>

namespace durivadu {

namespace {

// The host of the repositories' web addresses.
constexpr std::size_t REPO_DESCRIPTION_TITLE_CHARS = 200;
constexpr std::size_t REPO_NAME_PROJECT_ID_CHARS = 8;

bool filled(const std::optional<std::string>& field) { return field && !field->empty(); }

// The brief lives in the agent's own state directory, which the session's sandbox shows read-only as
// PROJECT.md in its Workspace root; no command can turn it into a link to one of the agent's files. Without
// a sandbox there is no such view, so it is also written into the Workspace root (replaced, never followed).
void write_brief(const AgentContext& context, const std::string& repo_name, const std::string& brief) {
    const SessionPlaces places = session_places(context, repo_name);
    std::filesystem::create_directories(places.brief_directory);
    auto dir = platform::safe_file::open_directory(places.brief_directory);
    platform::safe_file::replace_file(dir.get(), BRIEF_NAME, brief);
    if (context.sandbox.kind == platform::sandbox::Kind::none)
        _write_local_file(context, context.workspace_root + "/" + std::string(BRIEF_NAME), brief);
}

// Set-up, loop and completion: everything whose failure goes to failure recovery.
boost::asio::awaitable<void> run_guarded(SessionState& state, const QueuedSession& queued,
                                         const std::string& repository) {
    nlohmann::ordered_json running = nlohmann::ordered_json::object();
    running["status"] = "running";
    running["started_at"] = session_timestamp();
    co_await state.api.update_session(state.session_id, running);
    co_await state.api.log(state.session_id, LOG_THINKING, "Starting coding session");
    const AgentContext& context = state.agent_context;
    ensure_workspace(context);
    co_await state.api.log(state.session_id, LOG_TOOL_CALL, "Local workspace ready");
    co_await configure_git_credentials(context);

    state.repo_name = repository;
    const std::string& repo_name = *state.repo_name;
    std::string clone_url = co_await create_repo(
        context, repo_name, "Freelancer project: " + platform::cut(queued.title, REPO_DESCRIPTION_TITLE_CHARS));
    co_await clone_repo(context, clone_url, repo_name);
    co_await state.api.log(state.session_id, LOG_TOOL_CALL, "Repo cloned: " + clone_url);
    if (!filled(queued.github_repo_url)) {
        nlohmann::ordered_json project = nlohmann::ordered_json::object();
        project["github_repo_url"] = repository_web_url(repo_name);
        co_await state.api.update_project(state.project_id, project);
    }
    write_brief(context, repo_name, _build_project_context(queued));
    co_await state.api.log(state.session_id, LOG_TOOL_CALL, "Wrote PROJECT.md to workspace");

    std::string previous_context = co_await read_claude_md(context, repo_name);
    state.system = system_prompt(repo_name);
    if (has_content(previous_context)) state.system += previous_context_section(previous_context);
    std::optional<std::string_view> project_context = std::string_view();
    if (filled(queued.project_md)) {
        project_context = *queued.project_md;
    } else if (filled(queued.description)) {
        project_context = *queued.description;
    }
    std::optional<std::string_view> project_type;
    if (queued.project_type) project_type = *queued.project_type;
    std::string specialist = shared::get_specialist_prompt(context.agents_dir, project_type, project_context);
    if (!specialist.empty()) state.system += specialist_section(specialist);
    const std::string plan = queued.dev_plan.value_or("");
    const bool follows_plan = !plan.empty() && queued.dev_plan_approved;
    if (follows_plan) state.system += approved_plan_section(plan);
    state.messages = Conversation();
    state.messages.append_text("user", coding_start_message(follows_plan));
    state.plan_captured = false;
    state.total_input_tokens = 0;
    state.total_output_tokens = 0;
    state.cache_write_tokens = 0;
    state.cache_read_tokens = 0;

    if (co_await run_session_loop(state, CODING_LOOP) == LoopEnd::paused) co_return;
    co_await complete_session(state);
}

}  // namespace

std::string repository_name(const std::optional<std::int64_t>& freelancer_project_id, const std::string& project_id) {
    if (freelancer_project_id && *freelancer_project_id != 0) return "fl-" + std::to_string(*freelancer_project_id);
    return "fl-" + platform::cut(project_id, REPO_NAME_PROJECT_ID_CHARS);
}

boost::asio::awaitable<void> run_coding_session(TindlewharfAPI& api, const AgentContext& context, QueuedSession queued,
                                                platform::anthropic::Endpoint model_endpoint,
                                                platform::anthropic::PromptCaching caching, SessionLimits limits) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto model = std::make_unique<platform::anthropic::MessagesClient>(executor, std::move(model_endpoint));
    SessionState state{api, context, *model, queued.session_id, queued.project_id};
    state.caching = caching;
    state.set_limits(limits);
    // The name is formed now but becomes the run's repo_name only at its set-up step, so that failure
    // recovery leaves the clone alone when the failure came earlier.
    const std::string repository = repository_name(queued.freelancer_project_id, queued.project_id);

    std::exception_ptr failure = co_await capture_failure(run_guarded(state, queued, repository));
    std::exception_ptr escaped;
    if (failure) escaped = co_await capture_failure(recover_from_failure(state, failure));
    // Nothing a session's commands left in its sandbox outlives the run, however it ended.
    co_await drop_session_sandbox(repository);
    if (escaped) std::rethrow_exception(escaped);
}

}  // namespace durivadu
