/*
 * Brings a session run to its end: the success path pushes the work, reports it and removes the
 * clone, while the failure path saves what it can, waits for an operator's instruction and makes
 * at most one retry before marking the session failed. Both work on one SessionState, so the retry
 * continues the conversation of the failed run. Steps that may fail without harm run under
 * capture_failure, which hands the exception back as a value; the others throw to the caller. A
 * push comes before a "completed" status, and the clone goes only after the last step that reads
 * it.
 */
#include "durivadu/sessions/completion.hpp"

#include "durivadu/api_client.hpp"
#include "durivadu/sessions/coder_prompts.hpp"
#include "durivadu/agent_git.hpp"
#include "durivadu/sessions/session_loop.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/messages_client.hpp"
#include "platform/text.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace durivadu {

namespace {

platform::log::Logger& coder_log() { return platform::log::get_logger("durivadu.coder"); }

constexpr std::int64_t COMPLETION_PCT = 60;
constexpr const char* MILESTONE_CODE_COMMITTED = "code_committed";
constexpr const char* USAGE_AGENT_NAME = "durivadu";
constexpr const char* USAGE_OPERATION = "coding";

// The three parts of the run's input and what the cache saved against sending it all as plain input
// (cache writes bill at 1.25x, reads at 0.1x).
std::string caching_summary(const SessionState& state) {
    // The input total includes both cache parts. With 100000 in total, 20000 written and 70000
    // read, plain is 10000, billed is 10000 + 25000 + 7000 = 42000 and the saving 58.0%. A run
    // that only writes to the cache shows -25.0%.
    const std::int64_t plain = state.total_input_tokens - state.cache_write_tokens - state.cache_read_tokens;
    const double billed = static_cast<double>(plain) + 1.25 * static_cast<double>(state.cache_write_tokens) +
                          0.1 * static_cast<double>(state.cache_read_tokens);
    // Without input tokens the division would be 0/0 and print as not-a-number.
    const double saved =
        state.total_input_tokens > 0 ? 100.0 * (1.0 - billed / static_cast<double>(state.total_input_tokens)) : 0.0;
    char saving[32];
    std::snprintf(saving, sizeof saving, "%.1f", saved);
    return "Prompt caching: " + std::to_string(plain) + " plain + " + std::to_string(state.cache_write_tokens) +
           " cache-write + " + std::to_string(state.cache_read_tokens) + " cache-read input tokens, billed as " +
           std::to_string(std::llround(billed)) + " (" + saving + "% saved)";
}

boost::asio::awaitable<void> report_usage(SessionState& state) {
    co_await state.api.report_token_usage(state.project_id, USAGE_AGENT_NAME, state.total_input_tokens,
                                          state.total_output_tokens, std::string(MODEL), USAGE_OPERATION,
                                          state.session_id);
}

// The completion's clone removal: announced, done, and confirmed in the records and the session log.
boost::asio::awaitable<void> clean_up_workspace(SessionState& state) {
    // Needs repo_name to be set, as it is once set-up has reached the repository step; completion
    // runs only after that.
    const std::string clone = clone_directory(state.agent_context, *state.repo_name);
    coder_log().info("Cleaning up workspace " + clone);
    co_await remove_clone(state.agent_context, *state.repo_name);
    coder_log().info("Workspace " + clone + " cleaned up successfully");
    co_await state.api.log(state.session_id, LOG_TOOL_CALL, "Cleaned up workspace " + clone);
}

// Takes the ids by value so that the coroutine's own frame holds them across its suspensions;
// `api` is a reference and must outlive the call.
boost::asio::awaitable<void> confirm_features(TindlewharfAPI& api, std::string project_id, std::string session_id) {
    nlohmann::json features = co_await api.get_project_features(project_id);
    if (!features.is_array() || features.empty()) co_return;
    int count = 0;
    for (const auto& feature : features) {
        auto confirmed = feature.find("dev_confirmed");
        // Comparing with the JSON value true, rather than converting to bool, lets a null or a
        // value of another type count as unconfirmed instead of throwing. Of three features with
        // true, null and no mark, two are confirmed here.
        if (confirmed != feature.end() && *confirmed == true) continue;
        co_await api.confirm_feature(feature.at("id").get<std::string>(), "dev");
        ++count;
    }
    if (count > 0) {
        co_await api.log(session_id, LOG_TOOL_CALL, "Marked " + std::to_string(count) + " features as dev_confirmed");
        coder_log().info("Confirmed " + std::to_string(count) + " features for project " + project_id);
    }
}

// Takes the first pending instruction, if any: acknowledged, completed and announced before it is returned.
boost::asio::awaitable<std::optional<std::string>> look_for_instruction(TindlewharfAPI& api,
                                                                        const std::string& project_id,
                                                                        const std::string& session_id) {
    nlohmann::json pending = co_await api.get_pending_instructions(project_id);
    if (!pending.is_array() || pending.empty()) co_return std::nullopt;
    const nlohmann::json& first = pending.front();
    // Both fields are read before the backend is told anything, so a record lacking one throws
    // while the instruction is still unacknowledged.
    std::string id = first.at("id").get<std::string>();
    std::string text = first.at("instruction").get<std::string>();
    co_await api.acknowledge_instruction(id);
    // Completed on receipt, not after the retry: the mark says that the instruction was taken, not
    // that it worked.
    co_await api.complete_instruction(id);
    co_await api.log(session_id, LOG_THINKING, "Instruction received: " + platform::cut(text, ECHO_CHARS));
    co_return text;
}

// Adapts the instruction look for capture_failure, keeping its result.
boost::asio::awaitable<void> look_into(TindlewharfAPI& api, std::string project_id, std::string session_id,
                                       std::optional<std::string>& found) {
    // capture_failure yields only the exception, so the result travels through `found`, which the
    // caller must keep alive until this finishes.
    found = co_await look_for_instruction(api, project_id, session_id);
}

// One look of the instruction wait: a failed look is a debug record and counts as finding nothing.
boost::asio::awaitable<std::optional<std::string>> absorbing_look(TindlewharfAPI& api, std::string project_id,
                                                                  std::string session_id) {
    std::optional<std::string> found;
    if (auto failure = co_await capture_failure(look_into(api, project_id, session_id, found))) {
        coder_log().debug("Instruction poll failed: " + error_text(failure));
        co_return std::nullopt;
    }
    co_return found;
}

}  // namespace

boost::asio::awaitable<void> push_or_fail(const AgentContext& context, std::string repo_name, std::string message) {
    // Awaited into a named value: g++ 12 miscompiles a co_await inside the condition of an if.
    const bool pushed = co_await commit_and_push(context, repo_name, message);
    // A false result has to become an exception: otherwise the session would be marked completed
    // and its clone deleted while the last changes existed only there.
    if (!pushed)
        throw std::runtime_error("the work did not reach GitHub: commit and push of \"" + message + "\" failed");
}

boost::asio::awaitable<void> save_work(const AgentContext& context, std::string repo_name, std::string message) {
    // The result is dropped on purpose, unlike in push_or_fail: this is a best effort made after a
    // failure. Exceptions still pass, so the caller wraps it in capture_failure.
    co_await commit_and_push(context, std::move(repo_name), std::move(message));
}

boost::asio::awaitable<void> complete_session(SessionState& state) {
    co_await push_or_fail(state.agent_context, *state.repo_name, "Implementation complete");
    // Must be read before clean_up_workspace removes the clone that holds it.
    std::string claude_md = co_await read_claude_md(state.agent_context, *state.repo_name);
    nlohmann::ordered_json completed = session_status("completed", RunEnd::yes);
    completed["claude_md"] = claude_md;
    completed["input_tokens"] = state.total_input_tokens;
    completed["output_tokens"] = state.total_output_tokens;
    co_await state.api.update_session(state.session_id, completed);
    co_await state.api.log(state.session_id, LOG_THINKING,
                           "Session completed successfully (" + std::to_string(state.total_input_tokens) + " in / " +
                               std::to_string(state.total_output_tokens) + " out tokens)");

    if (state.caching == platform::anthropic::PromptCaching::on) coder_log().info(caching_summary(state));

    if (auto failure = co_await capture_failure(report_usage(state))) {
        coder_log().debug("Token usage reporting failed (non-fatal): " + error_text(failure));
    }
    co_await state.api.record_time_entry(state.project_id, MILESTONE_CODE_COMMITTED,
                                         std::string("Implementation complete"));
    co_await state.api.update_completion(state.project_id, COMPLETION_PCT);
    co_await _confirm_all_features(state.api, state.project_id, state.session_id);
    // Comes last because the push and the CLAUDE.md read need the clone; a failure here merely
    // leaves it on disk, which must not turn a completed session into a failed one.
    if (auto failure = co_await capture_failure(clean_up_workspace(state))) {
        coder_log().warning("Workspace cleanup failed (non-fatal): " + error_text(failure));
    }
}

boost::asio::awaitable<void> _confirm_all_features(TindlewharfAPI& api, std::string project_id,
                                                   std::string session_id) {
    if (auto failure = co_await capture_failure(confirm_features(api, project_id, session_id))) {
        coder_log().warning("Feature confirmation failed (non-fatal): " + error_text(failure));
    }
}

boost::asio::awaitable<std::optional<std::string>> _wait_for_instruction(TindlewharfAPI& api, std::string project_id,
                                                                         std::string session_id) {
    // The escapes are the UTF-8 bytes of a dash. The blank after them matters, since a hex escape
    // swallows any hex digits that follow. The "s" after the number holds only while the time-out
    // constant counts seconds.
    co_await api.log(session_id, LOG_ERROR,
                     "Session failed \xE2\x80\x94 waiting " + std::to_string(INSTRUCTION_WAIT_TIMEOUT.count()) +
                         "s for operator instructions. Send instructions via the project view to retry.");
    std::optional<std::string> instruction = co_await look_every(
        INSTRUCTION_POLL_STEP, INSTRUCTION_WAIT_TIMEOUT, [&] { return absorbing_look(api, project_id, session_id); });
    // Tests presence, not content: an empty instruction also ends the wait, and
    // recover_from_failure then treats it as no instruction.
    if (instruction) co_return instruction;
    co_await api.log(session_id, LOG_THINKING, "No instructions received, marking session as failed");
    co_return std::nullopt;
}

boost::asio::awaitable<void> _retry_with_instruction(SessionState& state, std::string instruction) {
    // Added to the existing conversation, so the model sees the instruction after the work and
    // tool results already recorded there.
    state.messages.append_text("user", retry_instruction_message(instruction));
    co_await run_session_loop(state, RETRY_LOOP);

    co_await push_or_fail(state.agent_context, *state.repo_name, "Implementation complete (after retry)");
    std::string claude_md = co_await read_claude_md(state.agent_context, *state.repo_name);
    nlohmann::ordered_json completed = session_status("completed", RunEnd::yes);
    completed["claude_md"] = claude_md;
    co_await state.api.update_session(state.session_id, completed);
    co_await state.api.log(state.session_id, LOG_THINKING, "Session completed successfully (after retry)");
    co_await state.api.record_time_entry(state.project_id, MILESTONE_CODE_COMMITTED,
                                         std::string("Implementation complete (retry)"));
    co_await state.api.update_completion(state.project_id, COMPLETION_PCT);
    co_await _confirm_all_features(state.api, state.project_id, state.session_id);
    // The failure is discarded because the session is already completed; letting it out would make
    // recover_from_failure report the retry as failed.
    co_await capture_failure(remove_clone(state.agent_context, *state.repo_name));
}

boost::asio::awaitable<void> recover_from_failure(SessionState& state, std::exception_ptr failure) {
    coder_log().exception("Coding session failed: " + error_text(failure), failure);
    co_await state.api.log(state.session_id, LOG_ERROR, "Session failed: " + error_text(failure));
    // repo_name is empty when the run failed before its set-up step; then there is no clone to
    // save. Saving comes before the wait so that the work need not sit unpushed while an operator
    // decides.
    if (state.repo_name)
        co_await capture_failure(save_work(state.agent_context, *state.repo_name, "WIP: session failed, saving state"));

    std::optional<std::string> instruction =
        co_await _wait_for_instruction(state.api, state.project_id, state.session_id);

    // Without a repository name a retry has nothing to push, so even a real instruction leads to
    // the failed status.
    if (instruction && !instruction->empty() && state.repo_name) {
        co_await state.api.log(state.session_id, LOG_THINKING,
                               "Retrying with instruction: " + platform::cut(*instruction, ECHO_CHARS));
        nlohmann::ordered_json running = session_status("running", RunEnd::no);
        co_await state.api.update_session(state.session_id, running);
        std::exception_ptr retry_failure = co_await capture_failure(_retry_with_instruction(state, *instruction));
        // The retry has already set the completed status and tried to remove the clone, so nothing
        // below may run.
        if (!retry_failure) co_return;
        coder_log().exception("Retry also failed: " + error_text(retry_failure), retry_failure);
        co_await state.api.log(state.session_id, LOG_ERROR, "Retry failed: " + error_text(retry_failure));
    }

    // Reached without a usable instruction or after a failed retry. A removal error is dropped so
    // that the failed status is still sent.
    if (state.repo_name) co_await capture_failure(remove_clone(state.agent_context, *state.repo_name));
    nlohmann::ordered_json failed = session_status("failed", RunEnd::yes);
    co_await state.api.update_session(state.session_id, failed);
}

}  // namespace durivadu
