#include "durivadu/sessions/session_loop.hpp"

#include "durivadu/api_client.hpp"
#include "durivadu/sessions/coder_prompts.hpp"
#include "durivadu/sessions/decisions.hpp"
#include "durivadu/github_manager.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/messages_client.hpp"
#include "platform/text.hpp"

#include <boost/asio/this_coro.hpp>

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

bool is_api_error(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const anthropic::ApiError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// One model call; with `retry_api_errors`, an API error is logged once and the call is made up to three
// more times after the waits of API_RETRY_WAITS. Only API errors are repeated; the last one propagates.
boost::asio::awaitable<anthropic::Message> call_model(SessionState& state, bool retry_api_errors) {
    if (!retry_api_errors) co_return co_await state.model.create_message(session_params(state.system, state.caching), state.messages);
    std::exception_ptr failure;
    try {
        co_return co_await state.model.create_message(session_params(state.system, state.caching), state.messages);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!is_api_error(failure)) std::rethrow_exception(failure);
    co_await state.api.log(state.session_id, LOG_ERROR, "Claude API error: " + error_text(failure));
    for (auto wait : API_RETRY_WAITS) {
        co_await platform::sleep_for(wait);
        try {
            co_return co_await state.model.create_message(session_params(state.system, state.caching), state.messages);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!is_api_error(failure)) std::rethrow_exception(failure);
    }
    std::rethrow_exception(failure);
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
        if (flavour.count_tokens) {
            state.total_input_tokens += response.usage.all_input_tokens();
            state.total_output_tokens += response.usage.output_tokens;
            state.cache_write_tokens += response.usage.cache_creation_input_tokens;
            state.cache_read_tokens += response.usage.cache_read_input_tokens;
        }
        _log_response(executor, state.api, state.session_id, response);
        if (flavour.capture_plan && !state.plan_captured) co_await capture_plan(state, response);

        if (response.stop_reason == "tool_use") {
            co_await tool_turn(state, response);
            if (flavour.decision_check && co_await decision_check(state) == DecisionOutcome::paused) {
                co_return LoopEnd::paused;
            }
        } else if (response.stop_reason == "end_turn") {
            co_await state.api.log(state.session_id, LOG_THINKING, std::string(flavour.end_entry));
            if (!flavour.end_commit.empty()) {
                co_await commit_and_push(*state.repo_name, std::string(flavour.end_commit) + n);
            }
            co_return LoopEnd::ended_turn;
        }

        if (!flavour.checkpoint_commit.empty() && i > 0 && i % COMMIT_INTERVAL == 0) {
            const std::string index = std::to_string(i);
            if (!flavour.checkpoint_entry.empty()) {
                co_await state.api.log(state.session_id, LOG_TOOL_CALL, std::string(flavour.checkpoint_entry) + index);
            }
            co_await commit_and_push(*state.repo_name, std::string(flavour.checkpoint_commit) + index);
        }
    }
    co_return LoopEnd::ran_out;
}

}  // namespace durivadu
