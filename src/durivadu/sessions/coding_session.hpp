// The coding session: the agentic loop in which the model builds a project in a local clone of its GitHub
// repository.
//
// `run_coding_session` prepares the workspace, the repository (created when needed) and its clone, writes
// the project brief to PROJECT.md, assembles the system text (the fixed prompt, the previous CLAUDE.md, a
// specialist prompt and the approved plan) and runs up to MAX_ITERATIONS model turns. Each turn takes in
// operator overrides, asks the model, runs the requested tools and reports every step to the backend; after
// each tool turn it looks for a question for a human, and the iterations with the 0-based index 10, 20, 30
// and 40 end with a checkpoint commit. Completion follows the loop; every failure from the first session
// update to the end of completion goes to failure recovery (completion.hpp), a clone URL from GitHub that is
// not the session's repository under the clone base among them (see agent_git.hpp). A human decision that is not
// answered in time pauses the session and ends the run at once, leaving the clone in place.
//
// Throws only: when the model client cannot be made (before anything is sent), and what escapes failure
// recovery (its own reporting refused by the backend; the session keeps its last status). Cancellation
// passes through untouched. The caller only calls it for approved plans; it does not check
// `dev_plan_approved` itself. `api` must outlive the run and the detached log tasks it starts.
//
// `limits` bound the run: the context window its requests keep inside, and what its model calls may cost
// (reaching it ends the loop as if its iterations had run out); see session_loop.hpp.
#pragma once

#include "durivadu/agent_context.hpp"
#include "durivadu/sessions/session_limits.hpp"
#include "durivadu/work_records.hpp"

#include "platform/messages_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace durivadu {

class TindlewharfAPI;

boost::asio::awaitable<void> run_coding_session(TindlewharfAPI& api, const AgentContext& context, QueuedSession queued,
                                                platform::anthropic::Endpoint model_endpoint,
                                                platform::anthropic::PromptCaching caching = {},
                                                SessionLimits limits = {});

// The Repository name: "fl-" and the marketplace id when it is filled (present and not 0), else the first
// 8 characters of the project id.
std::string repository_name(const std::optional<std::int64_t>& freelancer_project_id, const std::string& project_id);

}  // namespace durivadu
