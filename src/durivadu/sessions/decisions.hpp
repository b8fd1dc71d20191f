// The human decision hand-off. The model raises a question by writing it into the clone's CLAUDE.md after
// the marker "DECISION_NEEDED:"; after every tool turn of the coding loop the agent looks for the marker,
// creates a decision in the backend and waits up to DECISION_TIMEOUT for a person to answer it. An answer is
// written to DECISION_ANSWER.md in the clone and handed to the model; without one the session is saved,
// paused (`paused_waiting_human`) and handed back to the poll loop, with its clone left in place.
//
// Nothing here absorbs a failure: a refused backend call, a failed look or a failed answer write propagates
// into the coding session's failure recovery. The check remembers nothing between tool turns: a marker
// still in CLAUDE.md after an answer raises a new decision at the next turn.
#pragma once

#include "durivadu/sessions/session_common.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace durivadu {

inline constexpr std::string_view DECISION_MARKER = "DECISION_NEEDED:";
// How long the agent waits for an answer (the backend is told the same with every new decision), and how
// often it looks.
inline constexpr std::chrono::minutes DECISION_TIMEOUT{5};
inline constexpr std::chrono::seconds DECISION_POLL_STEP{10};
inline constexpr std::string_view DECISION_ANSWER_FILE = "DECISION_ANSWER.md";

enum class DecisionOutcome {
    none,      // no marker: the loop goes on
    answered,  // the answer was written and appended to the conversation: the loop goes on
    paused,    // no answer in time: the session is paused and the run must return at once
};

// The question in the output of the marker grep: the text after the last marker, trimmed at both ends;
// nullopt when the output holds no marker.
std::optional<std::string> decision_question(std::string_view grep_output);

// The content of DECISION_ANSWER.md: "# Decision Answer", an empty line, the whole answer, no final line break.
std::string decision_answer_file(std::string_view answer);

// The check after a tool turn. Needs `state.repo_name`.
boost::asio::awaitable<DecisionOutcome> decision_check(SessionState& state);

// Creates the decision, waits for it (thirty looks, DECISION_POLL_STEP apart, the first after one step) and
// returns the answer, or nullopt after setting the decision to `timeout`. An answer counts only when the
// status is "answered" and the answer is a non-empty text.
boost::asio::awaitable<std::optional<std::string>> _handle_decision(TindlewharfAPI& api, std::string project_id,
                                                                    std::string session_id, std::string question);

}  // namespace durivadu
