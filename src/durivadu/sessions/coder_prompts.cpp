/*
 * Fills prompt templates and assembles a queued session's fields into finished strings for the
 * model. Each template function swaps one token for one value and returns a new string, which
 * callers append to a system text or send as a user message. The project brief and the planning
 * request walk one shared field table instead, so both skip unfilled fields and keep the same
 * order. Nothing here changes shared state, so calls may come in any order.
 */
#include "durivadu/sessions/coder_prompts.hpp"

#include "coder_prompt_texts.hpp"

#include "platform/text.hpp"

namespace durivadu {

// The long texts live in prompts/, one text file each, compiled in byte for byte (see cmake/Prompts.cmake).

extern const std::string_view PLANNING_PROMPT = generated::PLANNING_PROMPT_TEXT;

// The Go bullet names SENTRY_GO_SDK_MODULE; the tests keep the two in step.
extern const std::string_view SYSTEM_PROMPT = generated::SYSTEM_PROMPT_TEXT;

extern const std::string_view REFACTORING_PROMPT = generated::REFACTORING_PROMPT_TEXT;

extern const std::string_view SENTRY_GO_SDK_MODULE = "github.com/getsentry/sentry-go";

// Appended to SYSTEM_PROMPT, which ends with one line break, a section's two leading breaks give
// two empty lines; after a section whose value ends without a break they give one.
extern const std::string_view PREVIOUS_CONTEXT_SECTION = "\n\nPrevious session context (CLAUDE.md):\n{claude_md}";
extern const std::string_view EXISTING_CONTEXT_SECTION = "\n\nExisting project context (CLAUDE.md):\n{claude_md}";
extern const std::string_view SPECIALIST_SECTION = "\n\n## Specialist Knowledge\n{specialist}";
extern const std::string_view APPROVED_PLAN_SECTION = "\n\n## Approved Development Plan (FOLLOW THIS PLAN)\n{plan}";

extern const std::string_view CODING_START_MESSAGE = "Read PROJECT.md and begin implementing the project.";
// Speaks of a plan above, so it fits only when approved_plan_section went into the same
// conversation's system text; run_coding_session derives both from one flag.
extern const std::string_view CODING_START_APPROVED_PLAN_ENDING =
    " Follow the approved development plan above — it has been reviewed and approved by the project lead.";
extern const std::string_view CODING_START_PLAIN_ENDING = " Start by planning your approach, then write the code.";

extern const std::string_view PLANNING_CREATE_ENDING = "\n\nCreate a detailed development plan for this project.";
extern const std::string_view PLANNING_REVISE_ENDING =
    "\n\n## Previous Plan (Rejected)\n{dev_plan}\n\nPlease revise the plan based on the reviewer's feedback above.";

extern const std::string_view OVERRIDE_MESSAGE = generated::OVERRIDE_MESSAGE_TEXT;
extern const std::string_view SHORT_OVERRIDE_MESSAGE = generated::SHORT_OVERRIDE_MESSAGE_TEXT;
extern const std::string_view RETRY_INSTRUCTION_MESSAGE = generated::RETRY_INSTRUCTION_MESSAGE_TEXT;
extern const std::string_view DECISION_ANSWER_MESSAGE = generated::DECISION_ANSWER_MESSAGE_TEXT;
extern const std::string_view REFACTORING_REQUEST_MESSAGE = generated::REFACTORING_REQUEST_MESSAGE_TEXT;
extern const std::string_view OBSERVABILITY_SECTION = generated::OBSERVABILITY_SECTION_TEXT;

namespace {

// The one placeholder of a template, filled as plain text; the value is never rescanned.
std::string fill(std::string_view template_text, std::string_view placeholder, std::string_view value) {
    // A template without the token comes back unchanged and without an error, so a token renamed
    // in a prompt text must be renamed in its function here too.
    return platform::replace_all(template_text, placeholder, value);
}

// A row names its field by pointer to member, so the loops can read it from whichever session they
// are given. A new row adds a section to both texts, at its place in the table.
struct BriefField {
    const std::optional<std::string> QueuedSession::*field;
    std::string_view brief_heading;
    std::string_view planning_heading;
};

// The brief and the planning request read the same fields in the same order; three headings differ.
constexpr BriefField BRIEF_FIELDS[] = {
    {&QueuedSession::description, "## Description", "## Description"},
    {&QueuedSession::project_md, "## Full Project Specification", "## Project Specification"},
    {&QueuedSession::delivery_plan, "## Delivery Plan", "## Delivery Plan"},
    {&QueuedSession::owner_answers, "## Client Answers to Clarifying Questions", "## Client Answers"},
    {&QueuedSession::questionnaire, "## Original Questions Asked", "## Questions Asked"},
};

}  // namespace

std::string system_prompt(std::string_view repo_name) { return fill(SYSTEM_PROMPT, REPO_NAME_PLACEHOLDER, repo_name); }

std::string refactoring_prompt(std::string_view repo_name) {
    return fill(REFACTORING_PROMPT, REPO_NAME_PLACEHOLDER, repo_name);
}

// An empty text would still produce the heading, so run_coding_session calls this only when
// has_content accepts the file's text.
std::string previous_context_section(std::string_view claude_md) {
    return fill(PREVIOUS_CONTEXT_SECTION, "{claude_md}", claude_md);
}

std::string existing_context_section(std::string_view claude_md) {
    return fill(EXISTING_CONTEXT_SECTION, "{claude_md}", claude_md);
}

std::string specialist_section(std::string_view specialist_prompt) {
    // The cut comes before the fill, so the limit covers the specialist text alone: 5000 code
    // points shrink to 4000, and the heading is added on top.
    return fill(SPECIALIST_SECTION, "{specialist}", platform::cut(specialist_prompt, SPECIALIST_PROMPT_MAX_CHARS));
}

std::string approved_plan_section(std::string_view plan) { return fill(APPROVED_PLAN_SECTION, "{plan}", plan); }

std::string coding_start_message(bool follows_approved_plan) {
    std::string message(CODING_START_MESSAGE);
    message += follows_approved_plan ? CODING_START_APPROVED_PLAN_ENDING : CODING_START_PLAIN_ENDING;
    return message;
}

std::string override_message(std::string_view instruction) {
    return fill(OVERRIDE_MESSAGE, "{instruction}", instruction);
}

std::string short_override_message(std::string_view instruction) {
    return fill(SHORT_OVERRIDE_MESSAGE, "{instruction}", instruction);
}

std::string retry_instruction_message(std::string_view instruction) {
    return fill(RETRY_INSTRUCTION_MESSAGE, "{instruction}", instruction);
}

std::string decision_answer_message(std::string_view answer) {
    return fill(DECISION_ANSWER_MESSAGE, "{answer}", answer);
}

std::string refactoring_request_message(std::string_view instruction) {
    return fill(REFACTORING_REQUEST_MESSAGE, "{instruction}", instruction);
}

bool is_filled(const std::optional<std::string>& field) { return field.has_value() && !field->empty(); }

// For the title "Shop" and only the description "Sell tea" the text is "# Shop\n\n##
// Description\nSell tea\n\n" followed by OBSERVABILITY_SECTION; with no field filled it is "#
// Shop\n\n" and that section.
std::string _build_project_context(const QueuedSession& queued) {
    // Every piece ends with a line break and one more separates consecutive pieces.
    std::string brief = "# " + queued.title + "\n";
    for (const auto& f : BRIEF_FIELDS) {
        const auto& value = queued.*(f.field);
        if (!is_filled(value)) continue;
        brief += "\n";
        brief += f.brief_heading;
        brief += "\n";
        brief += *value;
        brief += "\n";
    }
    brief += "\n";
    brief += OBSERVABILITY_SECTION;
    return brief;
}

std::string planning_request_message(const QueuedSession& queued) {
    // Pieces carry no line break of their own and are joined by an empty line.
    std::string message = "# " + queued.title;
    for (const auto& f : BRIEF_FIELDS) {
        const auto& value = queued.*(f.field);
        if (!is_filled(value)) continue;
        message += "\n\n";
        message += f.planning_heading;
        message += "\n";
        message += *value;
    }
    // A filled dev_plan without the mark gets the create ending and is itself left out of the
    // request.
    if (is_filled(queued.dev_plan) && queued.dev_plan->find(REJECTED_PLAN_MARK) != std::string::npos) {
        // Only the ending is filled, before it is appended; filling the whole message would also
        // replace a "{dev_plan}" that a client's field happens to contain.
        message += fill(PLANNING_REVISE_ENDING, "{dev_plan}", *queued.dev_plan);
    } else {
        message += PLANNING_CREATE_ENDING;
    }
    return message;
}

}  // namespace durivadu
