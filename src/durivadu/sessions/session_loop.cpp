#include "durivadu/sessions/session_loop.hpp"

#include "durivadu/api_client.hpp"
#include "durivadu/sessions/coder_prompts.hpp"
#include "durivadu/sessions/decisions.hpp"
#include "durivadu/agent_git.hpp"
#include "durivadu/tools.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/messages_client.hpp"
#include "platform/text.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

namespace durivadu {

namespace anthropic = platform::anthropic;

namespace {

platform::log::Logger& coder_log() { return platform::log::get_logger("durivadu.coder"); }

// The operator instructions the backend lists as pending, each acknowledged, handed to the model and
// completed in turn. A failure ends the step: what was handled stays handled, the instruction in hand may
// stay acknowledged, and the rest waits for the next look.
boost::asio::awaitable<void> take_overrides(SessionState& state, OverrideStep step) {
    nlohmann::json instructions = co_await state.api.get_pending_instructions(state.project_id);
    for (const auto& instruction : instructions) {
        std::string id = instruction.at("id").get<std::string>();
        co_await state.api.acknowledge_instruction(id);
        std::string text = instruction.at("instruction").get<std::string>();
        if (step == OverrideStep::logged) {
            co_await state.api.log(state.session_id, LOG_THINKING,
                                   "Override instruction received: " + platform::cut(text, ECHO_CHARS));
            state.messages.append_text("user", override_message(text));
        } else {
            state.messages.append_text("user", short_override_message(text));
        }
        co_await state.api.complete_instruction(id);
    }
}

boost::asio::awaitable<void> override_step(SessionState& state, OverrideStep step) {
    std::exception_ptr failure;
    try {
        co_await take_overrides(state, step);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    if (step == OverrideStep::logged) coder_log().debug("Instruction check failed: " + error_text(failure));
}

std::optional<anthropic::ApiError> api_error_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const anthropic::ApiError& e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

// What every request carries besides the conversation: the system text, the tool definitions and the
// envelope around them. Only the context estimate reads it, so a close figure does.
std::size_t fixed_request_bytes(const SessionState& state) {
    static const std::size_t tools_bytes = TOOLS().dump().size();
    constexpr std::size_t ENVELOPE_BYTES = 128;
    return state.system.size() + tools_bytes + ENVELOPE_BYTES;
}

std::size_t request_bytes(const SessionState& state) {
    return fixed_request_bytes(state) + state.messages.joined().size();
}

// Elides old tool output down to `target` of the window; reports it when anything was elided.
boost::asio::awaitable<int> compact(SessionState& state, double target) {
    const ContextWindow::Compaction done = state.context.compact(state.messages, fixed_request_bytes(state), target);
    if (done.elided == 0) co_return 0;
    const std::string text = "Context compacted: " + std::to_string(done.elided) + " tool results elided (" +
                             std::to_string(done.before) + " \xE2\x86\x92 " + std::to_string(done.after) + " tokens)";
    coder_log().info(text);
    co_await state.api.log(state.session_id, LOG_THINKING, text);
    co_return done.elided;
}

// The wait before further attempt `attempt` (0-based): the loop's own wait, or longer when the answer's
// `retry-after` asked for more on a rate limit, an overload or a server error; never past RETRY_AFTER_CAP.
platform::Duration retry_wait(std::size_t attempt, const anthropic::ApiError& error) {
    platform::Duration wait = API_RETRY_WAITS[attempt];
    const int status = error.status();
    if (error.retry_after() && (status == 429 || status == 529 || status >= 500)) {
        wait = std::max<platform::Duration>(wait, *error.retry_after());
    }
    return std::min<platform::Duration>(wait, RETRY_AFTER_CAP);
}

// One model call. Before it, the conversation is compacted when the request would pass the window's
// threshold. A refusal for a prompt too long for the window compacts harder and sends again at once (not
// an API-error repeat); with nothing left to elide it propagates. With `retry_api_errors`, any other API
// error is logged once and the call is made up to three more times after the waits of retry_wait. Only API
// errors are repeated; the last one propagates.
boost::asio::awaitable<anthropic::Message> call_model(SessionState& state, bool retry_api_errors) {
    if (state.context.needs_compaction(request_bytes(state))) co_await compact(state, ContextWindow::COMPACT_TO);
    std::size_t repeats = 0;
    bool logged = false;
    for (;;) {
        const std::size_t sent_bytes = request_bytes(state);
        std::exception_ptr failure;
        try {
            anthropic::Message response =
                co_await state.model.create_message(session_params(state.system, state.caching), state.messages);
            state.context.calibrate(response.usage.all_input_tokens(), sent_bytes);
            co_return response;
        } catch (...) {
            failure = std::current_exception();
        }
        std::optional<anthropic::ApiError> error = api_error_of(failure);
        if (!error) std::rethrow_exception(failure);
        if (error->is_context_overflow()) {
            if (auto counted = error->counted_prompt_tokens()) state.context.calibrate(*counted, sent_bytes);
            if (co_await compact(state, ContextWindow::HARD_COMPACT_TO) == 0) std::rethrow_exception(failure);
            continue;
        }
        if (!retry_api_errors || repeats == std::size(API_RETRY_WAITS)) std::rethrow_exception(failure);
        if (!logged) {
            co_await state.api.log(state.session_id, LOG_ERROR, "Claude API error: " + error_text(failure));
            logged = true;
        }
        co_await platform::sleep_for(retry_wait(repeats, *error));
        ++repeats;
    }
}

// The answer as the next assistant message, unless it has no content (which the API would refuse).
void append_answer(SessionState& state, const anthropic::Message& response) {
    if (response.raw_content.empty()) return;
    nlohmann::ordered_json assistant = nlohmann::ordered_json::object();
    assistant["role"] = "assistant";
    assistant["content"] = response.raw_content;
    state.messages.append(assistant);
}

// An answer cut at the output limit: kept, with every tool call in it answered as cut (not run: its input
// may be incomplete), or, for text alone, a request to go on.
void answer_cut_response(SessionState& state, const anthropic::Message& response) {
    append_answer(state, response);
    nlohmann::ordered_json results = nlohmann::ordered_json::array();
    for (const auto& block : response.content) {
        if (block.type != "tool_use") continue;
        nlohmann::ordered_json result = nlohmann::ordered_json::object();
        result["type"] = "tool_result";
        result["tool_use_id"] = block.id;
        result["content"] = std::string(CUT_TOOL_CALL_RESULT);
        result["is_error"] = true;
        results.push_back(std::move(result));
    }
    if (results.empty()) {
        state.messages.append_text("user", CUT_ANSWER_MESSAGE);
        return;
    }
    nlohmann::ordered_json user = nlohmann::ordered_json::object();
    user["role"] = "user";
    user["content"] = std::move(results);
    state.messages.append(user);
}

std::string dollars(double amount) {
    char text[32];
    std::snprintf(text, sizeof text, "$%.2f", amount);
    return text;
}

// Stores the first text block over PLAN_MIN_CHARS characters as the plan, once per run; the flag is set
// whether or not the backend takes it.
boost::asio::awaitable<void> capture_plan(SessionState& state, const anthropic::Message& response) {
    for (const auto& block : response.content) {
        if (block.type != "text" || platform::code_point_count(block.text) <= PLAN_MIN_CHARS) continue;
        co_await state.api.store_plan(state.session_id, block.text);
        state.plan_captured = true;
        co_return;
    }
}

}  // namespace

StopReasonError::StopReasonError(const std::string& stop_reason)
    : std::runtime_error(stop_reason.empty() ? std::string("Model answer without a stop reason")
                                             : "Model stopped with stop reason \"" + stop_reason + "\""),
      stop_reason_(stop_reason) {}

boost::asio::awaitable<LoopEnd> run_session_loop(SessionState& state, const LoopFlavour& flavour) {
    auto executor = co_await boost::asio::this_coro::executor;
    const std::string max_text = std::to_string(flavour.max_iterations);
    for (int i = 0; i < flavour.max_iterations; ++i) {
        const std::string n = std::to_string(i + 1);
        if (i > 0 && flavour.overrides != OverrideStep::none) co_await override_step(state, flavour.overrides);

        nlohmann::ordered_json count = nlohmann::ordered_json::object();
        count["iteration_count"] = i + 1;
        co_await state.api.update_session(state.session_id, count);
        co_await state.api.log(state.session_id, LOG_THINKING,
                               std::string(flavour.iteration_entry) + " " + n + "/" + max_text);

        anthropic::Message response = co_await call_model(state, flavour.retry_api_errors);
        const anthropic::Usage& usage = response.usage;
        state.spent_usd += model_call_cost_usd(MODEL, usage.input_tokens, usage.cache_creation_input_tokens,
                                               usage.cache_read_input_tokens, usage.output_tokens);
        if (flavour.count_tokens) {
            state.total_input_tokens += response.usage.all_input_tokens();
            state.total_output_tokens += response.usage.output_tokens;
            state.cache_write_tokens += response.usage.cache_creation_input_tokens;
            state.cache_read_tokens += response.usage.cache_read_input_tokens;
        }
        _log_response(executor, state.api, state.agent_context.detached_log_tasks, state.session_id, response);
        if (flavour.capture_plan && !state.plan_captured) co_await capture_plan(state, response);

        if (response.stop_reason == "tool_use") {
            co_await tool_turn(state, response);
            if (flavour.decision_check && co_await decision_check(state) == DecisionOutcome::paused) {
                co_return LoopEnd::paused;
            }
        } else if (response.stop_reason == "end_turn") {
            co_await state.api.log(state.session_id, LOG_THINKING, std::string(flavour.end_entry));
            if (!flavour.end_commit.empty()) {
                co_await commit_and_push(state.agent_context, *state.repo_name, std::string(flavour.end_commit) + n);
            }
            co_return LoopEnd::ended_turn;
        } else if (response.stop_reason == "max_tokens" || response.stop_reason == "model_context_window_exceeded") {
            answer_cut_response(state, response);
        } else if (response.stop_reason == "pause_turn") {
            append_answer(state, response);
        } else {
            throw StopReasonError(response.stop_reason);
        }

        if (state.limits.budget_usd && state.spent_usd >= *state.limits.budget_usd) {
            co_await state.api.log(
                state.session_id, LOG_THINKING,
                "Session budget reached: " + dollars(state.spent_usd) + " of " + dollars(*state.limits.budget_usd));
            co_return LoopEnd::ran_out;
        }

        if (!flavour.checkpoint_commit.empty() && i > 0 && i % COMMIT_INTERVAL == 0) {
            const std::string index = std::to_string(i);
            if (!flavour.checkpoint_entry.empty()) {
                co_await state.api.log(state.session_id, LOG_TOOL_CALL, std::string(flavour.checkpoint_entry) + index);
            }
            co_await commit_and_push(state.agent_context, *state.repo_name,
                                     std::string(flavour.checkpoint_commit) + index);
        }
    }
    co_return LoopEnd::ran_out;
}

}  // namespace durivadu
