// Every fixed text that the development sessions send to the model, and the project brief that a coding
// session writes to /workspace/PROJECT.md. Pure text assembly: nothing here touches the network, the
// workspace or the backend, and nothing throws except on allocation failure.
//
// Placeholders ("{repo_name}", "{instruction}", ...) are filled by plain text replacement, never by a
// formatting engine: the prompts carry braces of their own (the Sentry code samples) that must reach the
// model unchanged. The constants below hold the raw templates; the functions beside them fill them. The
// long ones are text files in sessions/prompts/, compiled in byte for byte.
// A value that itself contains a placeholder token is inserted literally and never rescanned.
#pragma once

#include "durivadu/work_records.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace durivadu {

// ---- System texts -------------------------------------------------------------------------------------

// System text of the planning call, used unchanged. Ends with one line break.
extern const std::string_view PLANNING_PROMPT;

// Base of the system text of coding sessions and their retry. Holds the token "{repo_name}" once, in the
// line "Your working directory is /workspace/{repo_name}/."; fill it with `system_prompt`. Ends with one
// line break.
extern const std::string_view SYSTEM_PROMPT;

// Base of the system text of refactoring sessions. Holds "{repo_name}" once, in its second line; fill it
// with `refactoring_prompt`. Ends with one line break.
extern const std::string_view REFACTORING_PROMPT;

// The module path of Sentry's Go SDK that SYSTEM_PROMPT tells the model to `go get`.
extern const std::string_view SENTRY_GO_SDK_MODULE;

// The placeholder token of SYSTEM_PROMPT and REFACTORING_PROMPT.
inline constexpr std::string_view REPO_NAME_PLACEHOLDER = "{repo_name}";

// SYSTEM_PROMPT with every "{repo_name}" replaced by `repo_name` (the session's Repository name).
std::string system_prompt(std::string_view repo_name);
// REFACTORING_PROMPT with every "{repo_name}" replaced by `repo_name`.
std::string refactoring_prompt(std::string_view repo_name);

// ---- System-text sections ------------------------------------------------------------------------------
// Each is appended directly to the end of a system text: it starts with two line breaks and adds no line
// break after its content.

// "\n\nPrevious session context (CLAUDE.md):\n{claude_md}"
extern const std::string_view PREVIOUS_CONTEXT_SECTION;
// "\n\nExisting project context (CLAUDE.md):\n{claude_md}"
extern const std::string_view EXISTING_CONTEXT_SECTION;
// "\n\n## Specialist Knowledge\n{specialist}"
extern const std::string_view SPECIALIST_SECTION;
// "\n\n## Approved Development Plan (FOLLOW THIS PLAN)\n{plan}"
extern const std::string_view APPROVED_PLAN_SECTION;

// How much of a specialist prompt reaches the system text, in code points.
inline constexpr std::size_t SPECIALIST_PROMPT_MAX_CHARS = 4000;

// Fills {claude_md} with the clone's CLAUDE.md text exactly as read (untrimmed).
std::string previous_context_section(std::string_view claude_md);
// Fills {claude_md} with the clone's CLAUDE.md text exactly as read (untrimmed).
std::string existing_context_section(std::string_view claude_md);
// Fills {specialist} with the first SPECIALIST_PROMPT_MAX_CHARS code points of `specialist_prompt`.
std::string specialist_section(std::string_view specialist_prompt);
// Fills {plan} with the whole approved plan.
std::string approved_plan_section(std::string_view plan);

// ---- User messages -------------------------------------------------------------------------------------

// First message of a coding conversation: CODING_START_MESSAGE followed directly by one of the endings
// (each begins with a blank). No line break anywhere.
extern const std::string_view CODING_START_MESSAGE;
extern const std::string_view CODING_START_APPROVED_PLAN_ENDING;
extern const std::string_view CODING_START_PLAIN_ENDING;
// CODING_START_MESSAGE with the approved-plan ending when `follows_approved_plan`, else the plain ending.
std::string coding_start_message(bool follows_approved_plan);

// The templates below hold one placeholder each and end without a line break.
extern const std::string_view OVERRIDE_MESSAGE;             // {instruction}
extern const std::string_view SHORT_OVERRIDE_MESSAGE;       // {instruction}
extern const std::string_view RETRY_INSTRUCTION_MESSAGE;    // {instruction}
extern const std::string_view DECISION_ANSWER_MESSAGE;      // {answer}
extern const std::string_view REFACTORING_REQUEST_MESSAGE;  // {instruction}

// Operator override inside the coding loop; {instruction} = the instruction's whole text.
std::string override_message(std::string_view instruction);
// Operator override inside the retry loop; {instruction} = the instruction's whole text.
std::string short_override_message(std::string_view instruction);
// Opens the retry loop; {instruction} = the instruction's whole text.
std::string retry_instruction_message(std::string_view instruction);
// Hands a human answer to the model; {answer} = the whole answer.
std::string decision_answer_message(std::string_view answer);
// First message of a refactoring conversation; {instruction} = the instruction's whole text.
std::string refactoring_request_message(std::string_view instruction);

// ---- Project brief and planning request ----------------------------------------------------------------

// The fixed last section of the project brief. Ends with one line break.
extern const std::string_view OBSERVABILITY_SECTION;

// PLANNING_REQUEST_MESSAGE has no template of its own: it is assembled from the QueuedSession by
// `planning_request_message` below. These are its two possible endings.
// "\n\nCreate a detailed development plan for this project."
extern const std::string_view PLANNING_CREATE_ENDING;
// "\n\n## Previous Plan (Rejected)\n{dev_plan}\n\nPlease revise the plan based on the reviewer's feedback
// above."; {dev_plan} = the whole rejected plan.
extern const std::string_view PLANNING_REVISE_ENDING;
// The mark of a rejected plan: case-sensitive, anywhere in `dev_plan`, even inside another word.
inline constexpr std::string_view REJECTED_PLAN_MARK = "REJECTED";

// A brief field counts as filled when it is present and not the empty text; blanks and line breaks alone
// still count as filled.
bool is_filled(const std::optional<std::string>& field);

// The project brief (the text of PROJECT.md): "# {title}", then one section per filled field
// (description, project_md, delivery_plan, owner_answers, questionnaire), then OBSERVABILITY_SECTION;
// pieces separated by one empty line, ending with a single line break. Field texts are inserted as they
// are. The title is required: QueuedSession::from_json already refuses a record without one.
std::string _build_project_context(const QueuedSession& queued);

// The one user message of a planning call: "# {title}" and one section per filled field, separated by
// empty lines, then the revise ending when `dev_plan` is filled and contains "REJECTED" (the whole rejected
// plan and a request to revise it), else the create ending. No line break at the end.
std::string planning_request_message(const QueuedSession& queued);

}  // namespace durivadu
