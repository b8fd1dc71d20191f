/*
 * Drives one refactoring run from opening the backend session to removing its clone. The public
 * coroutine builds a SessionState and hands it to run_guarded, which clones, lets the model loop
 * work, pushes and reports completion. An exception from there goes to fail_session, which uses
 * the same state to report it and save the work. Both need the clone on disk, so the directory and
 * the sandbox are dropped only after them. A cancellation skips whatever steps are left.
 */
#include "durivadu/sessions/refactoring_session.hpp"

#include "durivadu/api_client.hpp"
#include "durivadu/sessions/coder_prompts.hpp"
#include "durivadu/sessions/coding_session.hpp"
#include "durivadu/sessions/completion.hpp"
#include "durivadu/agent_git.hpp"
#include "durivadu/github_manager.hpp"
#include "durivadu/sessions/session_common.hpp"
#include "durivadu/sessions/session_loop.hpp"
#include "platform/messages_client.hpp"
#include "durivadu/vm_manager.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <memory>

namespace durivadu {

namespace {

platform::log::Logger& coder_log() { return platform::log::get_logger("durivadu.coder"); }

constexpr std::string_view GIT_SUFFIX = ".git";

// Catches nothing itself: whatever a step throws ends the run and becomes the failure given to
// fail_session. Both references point into the caller's coroutine frame, which stays alive while
// this is awaited. The caller must have set `state.repo_name`.
boost::asio::awaitable<void> run_guarded(SessionState& state, const RefactoringRequest& request) {
    const std::string& repo_name = *state.repo_name;
    nlohmann::ordered_json running = nlohmann::ordered_json::object();
    running["status"] = "running";
    running["started_at"] = session_timestamp();
    co_await state.api.update_session(state.session_id, running);
    co_await state.api.log(state.session_id, LOG_THINKING,
                           "Refactoring: " + platform::cut(request.instruction, REFACTORING_ENTRY_INSTRUCTION_CHARS));
    co_await state.api.acknowledge_instruction(request.instruction_id);
    const AgentContext& context = state.agent_context;
    ensure_workspace(context);
    co_await configure_git_credentials(context);
    if (request.github_repo_url && !request.github_repo_url->empty()) {
        // git fetches outside the sandbox with the token: the backend's record may name only this session's
        // repository under the clone base, never a path, another host, owner or project.
        std::string url = *request.github_repo_url;
        require_session_repository(context.github, url, repo_name);
        // Both accepted spellings end up the same: "{base}app" becomes "{base}app.git", and
        // "{base}app.git" is not given a second suffix.
        if (!url.ends_with(GIT_SUFFIX)) url += GIT_SUFFIX;
        co_await replace_clone(context, std::move(url), repo_name);
    } else {
        co_await clone_repo(context, context.github.clone_base + repo_name + std::string(GIT_SUFFIX), repo_name);
    }
    co_await state.api.log(state.session_id, LOG_TOOL_CALL, "Repo cloned for refactoring");

    std::string existing_context = co_await read_claude_md(context, repo_name);
    state.system = refactoring_prompt(repo_name);
    // A missing or unreadable CLAUDE.md arrives as a single line break, which has_content rejects,
    // so the prompt gets no empty section.
    if (has_content(existing_context)) state.system += existing_context_section(existing_context);
    state.messages.append_text("user", refactoring_request_message(request.instruction));

    // The returned LoopEnd is not examined: running out of iterations or budget leads to the push
    // and `completed`, just as a finished turn does. An unexpected stop reason throws instead.
    co_await run_session_loop(state, REFACTORING_LOOP);

    co_await push_or_fail(context, repo_name,
                          "Refactoring: " + platform::cut(request.instruction, REFACTORING_COMMIT_INSTRUCTION_CHARS));
    // Read a second time because the model may have changed the notes, and before the caller
    // removes the clone.
    std::string claude_md = co_await read_claude_md(context, repo_name);
    nlohmann::ordered_json completed = session_status("completed", RunEnd::yes);
    completed["claude_md"] = claude_md;
    co_await state.api.update_session(state.session_id, completed);
    co_await state.api.log(state.session_id, LOG_THINKING, "Refactoring session completed");
    co_await state.api.complete_instruction(request.instruction_id);
}

boost::asio::awaitable<void> fail_session(SessionState& state, std::exception_ptr failure) {
    coder_log().exception("Refactoring session failed: " + error_text(failure), failure);
    co_await state.api.log(state.session_id, LOG_ERROR, "Refactoring failed: " + error_text(failure));
    // A failed save is dropped so that the `failed` update below is still sent.
    co_await capture_failure(save_work(state.agent_context, *state.repo_name, "WIP: refactoring failed, saving state"));
    nlohmann::ordered_json failed = session_status("failed", RunEnd::yes);
    co_await state.api.update_session(state.session_id, failed);
}

}  // namespace

boost::asio::awaitable<void> run_refactoring_session(TindlewharfAPI& api, const AgentContext& context,
                                                     RefactoringRequest refactoring,
                                                     platform::anthropic::Endpoint model_endpoint,
                                                     platform::anthropic::PromptCaching caching, SessionLimits limits) {
    auto executor = co_await boost::asio::this_coro::executor;
    // Declared before the state, which keeps only a reference to the client.
    auto model = std::make_unique<platform::anthropic::MessagesClient>(executor, std::move(model_endpoint));
    const std::string repository = repository_name(refactoring.freelancer_project_id, refactoring.project_id);
    nlohmann::json created = co_await api.create_session(refactoring.project_id);
    SessionState state{api, context, *model, created.at("id").get<std::string>(), refactoring.project_id};
    state.repo_name = repository;
    state.caching = caching;
    // Also rebuilds the context window; assigning `limits` alone would leave the default one in
    // place.
    state.set_limits(limits);

    std::exception_ptr escaped;
    if (std::exception_ptr failure = co_await capture_failure(run_guarded(state, refactoring))) {
        // Set only when reporting the failure fails too. The run's own failure ends here, and the
        // caller sees a normal return.
        escaped = co_await capture_failure(fail_session(state, failure));
    }
    // A failed removal is ignored, so the sandbox is still dropped and `escaped` still rethrown.
    co_await capture_failure(remove_clone(context, repository));
    co_await drop_session_sandbox(repository);
    if (escaped) std::rethrow_exception(escaped);
}

}  // namespace durivadu
