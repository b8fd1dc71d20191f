// The planning session: before any code is written, the model drafts a development plan that a person
// reviews in the backend.
//
// `run_planning_session` makes one model call without tools (the planning prompt, plus specialist knowledge
// when a specialist prompt fits the project) and stores the text of the answer's first content block as the
// session's `dev_plan` with the status `plan_pending_review`. A QueuedSession whose earlier plan carries the
// reviewer's "REJECTED" mark gets that plan revised; any other gets a fresh one. The session goes
// `queued` → `planning` → `plan_pending_review`, or `failed`; the routine touches neither the workspace nor
// GitHub, sets no start or end time and counts no tokens.
//
// Failures: everything after the model client is made (backend calls, the model call, an answer without a
// text first block) is logged as "Planning failed: {error}" (an error record with the trace on
// `durivadu.coder` and a session log entry of type `error`) and leaves the session `failed`; the routine then
// returns normally. It throws only when making the model client fails, or when that failure handling itself
// fails (the log entry or the `failed` update is refused); the backend session then keeps its last status.
// Cancellation passes through untouched: an abandoned run reports nothing more.
//
// The model client is made for this run from the settings (`anthropic_api_key`, `anthropic_base_url`); the
// model call is not repeated on failure. `api` must outlive the call.
#pragma once

#include "durivadu/agent_context.hpp"
#include "durivadu/work_records.hpp"

#include "platform/messages_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace durivadu {

class TindlewharfAPI;

// Output-token limit of the planning call.
inline constexpr std::int64_t PLANNING_MAX_TOKENS = 4096;

boost::asio::awaitable<void> run_planning_session(TindlewharfAPI& api, const AgentContext& context,
                                                  QueuedSession queued, platform::anthropic::Endpoint model_endpoint);

}  // namespace durivadu
