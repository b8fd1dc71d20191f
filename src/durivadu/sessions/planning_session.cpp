/*
 * Drafts a development plan with a single model call and submits it to the backend for review.
 * run_planning_session reports the planning status, builds the request and system prompt, and
 * passes the answer through plan_from before storing it. An exception on that path is kept in a
 * local variable and handled after the try block, where it is either rethrown on cancellation or
 * reported as a failed session.
 */
#include "durivadu/sessions/planning_session.hpp"

#include "durivadu/api_client.hpp"
#include "durivadu/sessions/coder_prompts.hpp"
#include "durivadu/sessions/session_common.hpp"
#include "platform/cancellation.hpp"
#include "platform/log.hpp"
#include "platform/messages_client.hpp"
#include "platform/text.hpp"
#include "shared/agent_prompts.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace durivadu {

namespace {

namespace anthropic = platform::anthropic;

// The plan is the first content block's text; an answer that has none cannot be stored as a plan.
std::string plan_from(const anthropic::Message& response) {
    // Tested first because front() on an empty vector is undefined behaviour. Both throws here
    // land in the caller's catch block and end as a "Planning failed" entry.
    if (response.content.empty()) throw std::runtime_error("the model's answer holds no content block");
    const anthropic::ContentBlock& first = response.content.front();
    if (first.type != "text") {
        throw std::runtime_error("the first content block of the model's answer holds no text (type " + first.type +
                                 ")");
    }
    return first.text;
}

// The view points into the caller's string, so that optional must stay alive and unchanged while
// the view is in use.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

}  // namespace

asio::awaitable<void> run_planning_session(TindlewharfAPI& api, const AgentContext& context, QueuedSession queued,
                                           anthropic::Endpoint model_endpoint) {
    auto executor = co_await asio::this_coro::executor;
    // Made before the first status update, so a throw here leaves the backend session as it was.
    std::unique_ptr<anthropic::MessagesClient> client =
        std::make_unique<anthropic::MessagesClient>(executor, std::move(model_endpoint));
    const std::string session_id = queued.session_id;

    // Carries the exception out of the handler, because C++ does not allow co_await inside a catch
    // block and the reporting below needs it.
    std::exception_ptr failure;
    try {
        ordered_json planning = {{"status", "planning"}};
        co_await api.update_session(session_id, std::move(planning));
        co_await api.log(session_id, LOG_THINKING, "Generating development plan for review...");

        // Used twice: as input for choosing the specialist prompt and as the only user message of
        // the call.
        const std::string request = planning_request_message(queued);

        anthropic::MessageParams params;
        params.model = std::string(MODEL);
        params.max_tokens = PLANNING_MAX_TOKENS;
        params.system = std::string(PLANNING_PROMPT);
        const std::string specialist =
            shared::get_specialist_prompt(context.agents_dir, view_of(queued.project_type), request);
        // An empty specialist prompt means that none applies, and the planning prompt is then sent
        // alone.
        if (!specialist.empty()) *params.system += specialist_section(specialist);

        ordered_json message = {{"role", "user"}, {"content", request}};
        ordered_json messages = ordered_json::array();
        messages.push_back(std::move(message));
        // The stop reason is not looked at: a plan cut off at the token limit is still a plan to review.
        const anthropic::Message response = co_await client->create_message(params, messages);
        const std::string plan = plan_from(response);

        // The length is in code points, not bytes, so an accented letter that takes two bytes in
        // UTF-8 can count as one.
        co_await api.log(session_id, LOG_THINKING,
                         "Plan generated (" + std::to_string(platform::code_point_count(plan)) + " chars)");
        // Plan and status travel in one update, so the session does not show as pending review
        // without its plan.
        ordered_json submitted;
        submitted["dev_plan"] = plan;
        submitted["status"] = "plan_pending_review";
        co_await api.update_session(session_id, std::move(submitted));
        co_await api.log(session_id, LOG_THINKING, "Development plan submitted for review");
        // Success leaves here, so the code after the try block runs only with failure set.
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }

    // A run abandoned from outside (the process is replacing itself) is not a failed plan: the session keeps
    // the status the backend last received.
    if (co_await platform::was_cancelled()) std::rethrow_exception(failure);

    const std::string text = "Planning failed: " + platform::log::error_message(failure);
    // The local record is written before the two backend calls, so the error and its trace are
    // kept even if the backend refuses them.
    platform::log::get_logger("durivadu.coder").exception(text, failure);
    co_await api.log(session_id, LOG_ERROR, text);
    ordered_json failed = {{"status", "failed"}};
    co_await api.update_session(session_id, std::move(failed));
}

}  // namespace durivadu
