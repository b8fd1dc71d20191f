/*
 * Turns a question found in the clone's CLAUDE.md into a backend decision and acts on the result.
 * decision_check reads the file through grep, decision_question cuts out the question, and
 * _handle_decision creates the decision and polls it through answer_of. Its optional result picks
 * the branch in decision_check: an answer goes into a file and the conversation, while nullopt
 * leads to a WIP commit and the paused status.
 */
#include "durivadu/sessions/decisions.hpp"

#include "durivadu/api_client.hpp"
#include "durivadu/sessions/coder_prompts.hpp"
#include "durivadu/agent_git.hpp"
#include "durivadu/vm_manager.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"

namespace durivadu {

namespace {

// One look at a decision: its answer once it is answered with a non-empty text.
boost::asio::awaitable<std::optional<std::string>> answer_of(TindlewharfAPI& api, std::string decision_id) {
    nlohmann::json look = co_await api.get_decision(decision_id);
    auto status = look.find("status");
    auto answer = look.find("answer");
    // The type is checked before the text is read, because get<std::string>() throws on a null or
    // other non-string answer. Whatever fails this test counts as not answered yet.
    if (status != look.end() && *status == "answered" && answer != look.end() && answer->is_string() &&
        !answer->get<std::string>().empty()) {
        co_return answer->get<std::string>();
    }
    co_return std::nullopt;
}

}  // namespace

std::optional<std::string> decision_question(std::string_view grep_output) {
    // Searching from the end makes the newest question win: "DECISION_NEEDED: A? DECISION_NEEDED:
    // B? " yields "B?". Lines that follow the marker in the grep output belong to the question
    // too.
    auto at = grep_output.rfind(DECISION_MARKER);
    if (at == std::string_view::npos) return std::nullopt;
    return std::string(platform::trim(grep_output.substr(at + DECISION_MARKER.size())));
}

std::string decision_answer_file(std::string_view answer) { return "# Decision Answer\n\n" + std::string(answer); }

boost::asio::awaitable<DecisionOutcome> decision_check(SessionState& state) {
    const AgentContext& context = state.agent_context;
    const std::string clone = clone_directory(context, *state.repo_name);
    // In the session's own sandbox, never in the agent; "-D skip" passes over a pipe or a device the model
    // put at the name instead of waiting on it.
    CommandScope scope(*state.repo_name);
    // The -A5 option brings up to five lines after a match, so a question may span lines. When the
    // file is missing or has no match, the echo supplies a blank line and a zero exit status,
    // which decision_question reads as no marker.
    std::string output =
        co_await run_scoped_command(context, std::move(scope),
                                    "grep -D skip -A5 'DECISION_NEEDED:' " +
                                        platform::shell_quote(clone + "/CLAUDE.md") + " 2>/dev/null || echo ''");
    std::optional<std::string> question = decision_question(output);
    if (!question) co_return DecisionOutcome::none;

    std::optional<std::string> answer =
        co_await _handle_decision(state.api, state.project_id, state.session_id, std::move(*question));
    if (answer) {
        _write_local_file(context, clone + "/" + std::string(DECISION_ANSWER_FILE), decision_answer_file(*answer));
        state.messages.append_text("user", decision_answer_message(*answer));
        co_return DecisionOutcome::answered;
    }

    // The paused status is sent last, so a throw from the log entry or the commit leaves the
    // session not yet marked as paused.
    co_await state.api.log(state.session_id, LOG_THINKING, "Decision timed out, pausing session");
    co_await commit_and_push(context, *state.repo_name, "WIP: paused awaiting human decision");
    nlohmann::ordered_json paused = session_status("paused_waiting_human", RunEnd::yes);
    co_await state.api.update_session(state.session_id, paused);
    co_return DecisionOutcome::paused;
}

boost::asio::awaitable<std::optional<std::string>> _handle_decision(TindlewharfAPI& api, std::string project_id,
                                                                    std::string session_id, std::string question) {
    nlohmann::json decision = co_await api.create_decision(project_id, session_id, question, DECISION_TIMEOUT);
    // The id is needed for every later look and for the timeout update; at() throws if the
    // backend's reply lacks it, before any waiting starts.
    const std::string decision_id = decision.at("id").get<std::string>();
    co_await api.log(session_id, LOG_DECISION_NEEDED, "Decision needed: " + question);

    std::optional<std::string> answer =
        co_await look_every(DECISION_POLL_STEP, DECISION_TIMEOUT, [&] { return answer_of(api, decision_id); });
    if (answer) {
        // Only the log entry is shortened; the caller gets the whole answer.
        co_await api.log(session_id, LOG_THINKING, "Decision answered: " + platform::cut(*answer, ECHO_CHARS));
        co_return answer;
    }
    // The decision is closed in the backend before nullopt is returned, so a caller that sees
    // nullopt knows the timeout update did not throw.
    nlohmann::ordered_json timeout = nlohmann::ordered_json::object();
    timeout["status"] = "timeout";
    co_await api.update_decision(decision_id, timeout);
    co_return std::nullopt;
}

}  // namespace durivadu
