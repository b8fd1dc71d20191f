// How a coding session run ends: the completion after its loop, and the failure recovery that takes every
// failure of the run's guarded block (set-up, loop or completion).
//
// Failure recovery saves the work in a WIP commit, gives an operator INSTRUCTION_WAIT_TIMEOUT to send an
// instruction through the backend and, when one comes, resumes the agentic loop with it (the retry loop,
// which continues the failed run's conversation). Otherwise, or when the retry fails too, it removes the
// clone and marks the session `failed`.
//
// What escapes to the caller (the poll loop) is a failure of the recovery's own reporting: the "Session
// failed" entry, the first entry of the instruction wait, the "No instructions received" entry, the
// "Retrying with instruction" entry or the `running` update, the "Retry failed" entry, and the `failed`
// update. The backend session then keeps the status it last received; the clone stays except after the last
// of these.
#pragma once

#include "durivadu/sessions/session_common.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <string>

namespace durivadu {

// How long failure recovery waits for an operator instruction, and how often it looks.
inline constexpr std::chrono::seconds INSTRUCTION_WAIT_TIMEOUT{600};
inline constexpr std::chrono::seconds INSTRUCTION_POLL_STEP{10};

// Completion steps 1-9 after the coding loop. Steps 1-4 (final commit, CLAUDE.md read, `completed` update,
// completion entry) raise; the usage report, time entry, completion percentage, feature confirmation and
// clone removal never do.
boost::asio::awaitable<void> complete_session(SessionState& state);

// The final commit and push of a completion: a push that did not reach GitHub (refused, failed, or a
// commit that could not be handed over) throws, so the session goes to failure recovery instead of being
// reported `completed`.
boost::asio::awaitable<void> push_or_fail(const AgentContext& context, std::string repo_name, std::string message);

// A commit and push whose outcome does not decide anything (a WIP commit on the way to a failure).
boost::asio::awaitable<void> save_work(const AgentContext& context, std::string repo_name, std::string message);

// Failure recovery for `failure`, a failure of the run's guarded block. Returns when the session is
// completed by a retry or marked `failed`; throws what escapes (see above).
boost::asio::awaitable<void> recover_from_failure(SessionState& state, std::exception_ptr failure);

// Waits for an operator instruction: the first look after INSTRUCTION_POLL_STEP, sixty looks in all. Takes
// the first pending instruction only (acknowledged and completed before it is returned, whole). nullopt
// after the last look. A failed look leaves a debug record and the wait goes on.
boost::asio::awaitable<std::optional<std::string>> _wait_for_instruction(TindlewharfAPI& api, std::string project_id,
                                                                         std::string session_id);

// The retry loop and its completion, continuing `state.messages`. Needs `state.repo_name`. Throws on any
// failure that its steps do not absorb.
boost::asio::awaitable<void> _retry_with_instruction(SessionState& state, std::string instruction);

// Marks every feature of the project that development has not confirmed yet. Never throws (cancellation
// aside): a failure leaves a warning "Feature confirmation failed (non-fatal): {error}".
boost::asio::awaitable<void> _confirm_all_features(TindlewharfAPI& api, std::string project_id, std::string session_id);

}  // namespace durivadu
