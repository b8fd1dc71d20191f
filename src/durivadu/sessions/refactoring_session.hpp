// The refactoring session: a targeted change to a project that already has a repository, asked for by an
// operator instruction.
//
// `run_refactoring_session` opens a backend session of its own, clones the recorded repository (which must
// be the session's own, "{clone base}{Repository name}" with or without ".git"; any other address fails the
// run and is never cloned) or else "{clone base}{Repository name}.git", runs at most
// MAX_REFACTORING_ITERATIONS model turns with the refactoring prompt, commits "Refactoring: {instruction}" (its first
// 60 characters) and closes the session (`completed`) and the instruction. Lighter than a coding session: no overrides,
// plan capture, decision check, checkpoints, token totals or API-error repeats.
//
// Failures inside the run: an error record and entry, a WIP commit when possible, and the session `failed`
// with its end time; the instruction stays `acknowledged`. The clone directory is removed as the very last
// step whatever happened. Throws only: before the session exists (the model client cannot be made,
// `create_session` fails or answers without `id`; nothing is marked or cloned), and when the failure path's
// entry or `failed` update is refused (after the clone is removed). Cancellation passes through.
// `api` must outlive the run and the detached log tasks it starts.
//
// `limits` bound the run: the context window its requests keep inside, and what its model calls may cost
// (reaching it ends the loop as if its iterations had run out); see session_loop.hpp.
#pragma once

#include "durivadu/agent_context.hpp"
#include "durivadu/sessions/session_limits.hpp"
#include "durivadu/work_records.hpp"

#include "platform/messages_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace durivadu {

class TindlewharfAPI;

// How much of the instruction goes into the final commit message and the first log entry.
inline constexpr std::size_t REFACTORING_COMMIT_INSTRUCTION_CHARS = 60;
inline constexpr std::size_t REFACTORING_ENTRY_INSTRUCTION_CHARS = 500;

boost::asio::awaitable<void> run_refactoring_session(TindlewharfAPI& api, const AgentContext& context,
                                                     RefactoringRequest refactoring,
                                                     platform::anthropic::Endpoint model_endpoint,
                                                     platform::anthropic::PromptCaching caching = {},
                                                     SessionLimits limits = {});

}  // namespace durivadu
