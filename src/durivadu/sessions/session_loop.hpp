// The agentic loop shared by the coding session, the retry after a failed coding session and the
// refactoring session. The three loops have one shape: take in operator overrides, count the iteration,
// ask the model, log its text, then act on the stop reason; some iterations end with a checkpoint commit.
// They differ only in the details a `LoopFlavour` names, so the differences stay visible in one table
// instead of three copies.
//
// Every stop reason has one answer, and no request is sent twice unchanged except as a repeat after an API
// error:
//  - "tool_use": the tool turn (and, in the coding loop, the decision check); "end_turn": the loop ends.
//  - "max_tokens", "model_context_window_exceeded": the answer is kept; each tool call in it is answered,
//    without being run, by the error CUT_TOOL_CALL_RESULT; an answer of text alone is followed by
//    CUT_ANSWER_MESSAGE.
//  - "pause_turn": the answer is kept and the model called again.
//  - "refusal" and anything else: StopReasonError, which the callers' failure paths take.
//
// The requests are kept inside the context window (context_window.hpp): compaction before a call that would
// pass its threshold, and a harder one with an immediate resend after the API refused a prompt as too long.
// After every model call the run's cost is compared with its budget; once reached, the loop ends as if its
// iterations had run out, with the entry "Session budget reached: ${spent} of ${cap}".
#pragma once

#include "durivadu/sessions/session_common.hpp"

#include <boost/asio/awaitable.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace durivadu {

enum class OverrideStep {
    none,    // no look for operator instructions
    logged,  // entry "Override instruction received: {text}", OVERRIDE_MESSAGE; a failure leaves a debug record
    silent,  // no entry, SHORT_OVERRIDE_MESSAGE; a failure ends the step without any record
};

// What sets one loop apart; a flag left out is off, a text left out is empty.
struct LoopFlavour {
    int max_iterations = 0;
    OverrideStep overrides = OverrideStep::none;
    std::string_view iteration_entry;  // followed by " {n}/{max}"
    bool retry_api_errors = false;     // three further attempts after 2, 4 and 8 s, else propagate
    bool count_tokens = false;
    bool capture_plan = false;
    bool decision_check = false;         // after every tool turn
    std::string_view end_entry;          // logged when the model ends its turn
    std::string_view end_commit;         // followed by "{n}"; empty: no commit at the end of the turn
    std::string_view checkpoint_entry;   // followed by "{i}"; empty: no entry
    std::string_view checkpoint_commit;  // followed by "{i}"; empty: no checkpoints at all
};

inline constexpr LoopFlavour CODING_LOOP{
    .max_iterations = MAX_ITERATIONS,
    .overrides = OverrideStep::logged,
    .iteration_entry = "Iteration",
    .retry_api_errors = true,
    .count_tokens = true,
    .capture_plan = true,
    .decision_check = true,
    .end_entry = "Claude finished implementation",
    .end_commit = "Progress: iteration ",
    .checkpoint_entry = "Checkpoint commit at iteration ",
    .checkpoint_commit = "WIP: iteration ",
};

inline constexpr LoopFlavour RETRY_LOOP{
    .max_iterations = MAX_ITERATIONS,
    .overrides = OverrideStep::silent,
    .iteration_entry = "Retry iteration",
    .end_entry = "Claude finished (retry)",
    .end_commit = "Fix: retry iteration ",
    .checkpoint_commit = "WIP: retry iteration ",
};

inline constexpr LoopFlavour REFACTORING_LOOP{
    .max_iterations = MAX_REFACTORING_ITERATIONS,
    .overrides = OverrideStep::none,
    .iteration_entry = "Refactoring iteration",
    .end_entry = "Refactoring complete",
};

// Waits before the further attempts of a model call that failed with an API error. A `retry-after` that
// asks for longer is honoured, up to RETRY_AFTER_CAP.
inline constexpr std::chrono::seconds API_RETRY_WAITS[] = {std::chrono::seconds(2), std::chrono::seconds(4),
                                                           std::chrono::seconds(8)};
inline constexpr std::chrono::minutes RETRY_AFTER_CAP{5};

// The tool result of a tool call in an answer cut at the output limit, and the user message after a cut
// answer of text alone.
inline constexpr std::string_view CUT_TOOL_CALL_RESULT =
    "ERROR: your answer was cut at the output limit before this call was complete; write large files in several "
    "smaller steps";
inline constexpr std::string_view CUT_ANSWER_MESSAGE =
    "Your answer was cut at the output limit; continue from where it stopped.";

// A model answer with a stop reason the loop cannot go on from ("refusal", or one it does not know); its
// message names the stop reason.
class StopReasonError : public std::runtime_error {
public:
    explicit StopReasonError(const std::string& stop_reason);
    const std::string& stop_reason() const { return stop_reason_; }

private:
    std::string stop_reason_;
};

enum class LoopEnd {
    ended_turn,  // the model ended its turn
    ran_out,     // every iteration ran, or the session's budget was reached
    paused,      // a decision went unanswered; the session is paused and the run must return at once
};

// Runs the loop on `state`. Every failure propagates (the callers' guards decide what it means), except
// those of an override step, which that step absorbs as its flavour says.
boost::asio::awaitable<LoopEnd> run_session_loop(SessionState& state, const LoopFlavour& flavour);

}  // namespace durivadu
