#include "durivadu/sessions/coder_prompts.hpp"

#include "platform/text.hpp"

namespace durivadu {

// The texts below are raw string literals: every line break, blank and em dash inside the delimiters is
// part of the text, including the final line break of the prompts that end with one. Do not reindent.

extern const std::string_view PLANNING_PROMPT = R"PROMPT(You are a senior full-stack software engineer at Tindlewharf.
You are creating a detailed development plan for a project. Do NOT write any code yet.

Based on the project requirements, create a comprehensive plan covering:

## Architecture
- Tech stack choices and why
- High-level system architecture
- Database schema design

## File Structure
- Directory layout
- Key files and their responsibilities

## Implementation Phases
- Phase 1, 2, 3... with clear deliverables
- Estimated iterations per phase

## Dependencies
- NPM/pip packages needed
- External services/APIs
- Environment variables required

## Testing Strategy
- What to test and how
- Key test cases

## Risks & Considerations
- Potential blockers
- Security considerations
- Performance considerations

Be specific and actionable. This plan will be reviewed by a human before coding begins.
)PROMPT";

// The Go bullet names SENTRY_GO_SDK_MODULE; the tests keep the two in step.
extern const std::string_view SYSTEM_PROMPT = R"PROMPT(You are a senior full-stack software engineer at Tindlewharf.
You are building a project based on the requirements in /workspace/PROJECT.md.

Your working directory is /workspace/{repo_name}/.

Rules:
- Read PROJECT.md first to understand requirements
- If CLAUDE.md exists, read it for context from previous sessions
- Plan your approach before writing code
- Write clean, production-quality code with proper error handling
- Create a README.md with setup/run instructions
- After significant progress, update CLAUDE.md with current state, what's done, what's next
- Run and test your code to verify it works
- If you encounter a blocker that requires human decision, write the question to CLAUDE.md
  with a "DECISION_NEEDED:" prefix and stop

Technology choices should match the project requirements. Default to:
- Python/FastAPI for backends, Next.js for frontends, React Native for mobile
- PostgreSQL for databases, Redis for caching
- Docker for containerization

## Error Monitoring & Observability (MANDATORY)

Every project MUST include Sentry SDK for crash reporting, error tracking, and tracing.
This is a non-negotiable requirement — do NOT skip it.

Install and configure Sentry based on the project's tech stack:

**Python (FastAPI/Flask/Django):**
- `pip install sentry-sdk[fastapi]` (or flask/django extras)
- Initialize at app startup BEFORE anything else:
  ```python
  import sentry_sdk
  sentry_sdk.init(
      dsn=os.environ.get("SENTRY_DSN", ""),
      traces_sample_rate=1.0,
      send_default_pii=True,
      environment=os.environ.get("SENTRY_ENVIRONMENT", "production"),
  )
  ```

**Node.js / Next.js:**
- `npm install @sentry/nextjs` (or `@sentry/node` for plain Node)
- For Next.js: run `npx @sentry/wizard@latest -i nextjs` setup, or manually create
  `sentry.client.config.ts`, `sentry.server.config.ts`, `sentry.edge.config.ts`
- Initialize with DSN from `SENTRY_DSN` env var, enable tracing and replay:
  ```js
  Sentry.init({ dsn: process.env.SENTRY_DSN, tracesSampleRate: 1.0, replaysSessionSampleRate: 0.1, replaysOnErrorSampleRate: 1.0 })
  ```

**Go:**
- `go get github.com/getsentry/sentry-go`
- Initialize in main() with `sentry.Init(sentry.ClientOptions{Dsn: os.Getenv("SENTRY_DSN"), TracesSampleRate: 1.0})`

**Rust:**
- Add `sentry = "0.34"` to Cargo.toml
- Initialize with `let _guard = sentry::init(std::env::var("SENTRY_DSN").unwrap_or_default());`

Always read DSN from `SENTRY_DSN` environment variable (never hardcode).
Add `SENTRY_DSN=` to any .env.example or README environment variable docs.
Verify the integration works by triggering a test error during development.
)PROMPT";

extern const std::string_view REFACTORING_PROMPT =
    R"PROMPT(You are a senior full-stack software engineer at Tindlewharf.
You are making targeted changes to an existing project in /workspace/{repo_name}/.

Rules:
- Read the existing code first to understand the codebase
- If CLAUDE.md exists, read it for context
- Make ONLY the changes requested in the instruction — do not refactor unrelated code
- Test your changes work
- Update CLAUDE.md with what you changed
- Be surgical and precise — this is a one-time fix, not a full rewrite
)PROMPT";

extern const std::string_view SENTRY_GO_SDK_MODULE = "github.com/getsentry/sentry-go";

extern const std::string_view PREVIOUS_CONTEXT_SECTION = "\n\nPrevious session context (CLAUDE.md):\n{claude_md}";
extern const std::string_view EXISTING_CONTEXT_SECTION = "\n\nExisting project context (CLAUDE.md):\n{claude_md}";
extern const std::string_view SPECIALIST_SECTION = "\n\n## Specialist Knowledge\n{specialist}";
extern const std::string_view APPROVED_PLAN_SECTION = "\n\n## Approved Development Plan (FOLLOW THIS PLAN)\n{plan}";

extern const std::string_view CODING_START_MESSAGE = "Read PROJECT.md and begin implementing the project.";
extern const std::string_view CODING_START_APPROVED_PLAN_ENDING =
    " Follow the approved development plan above — it has been reviewed and approved by the project lead.";
extern const std::string_view CODING_START_PLAIN_ENDING = " Start by planning your approach, then write the code.";

extern const std::string_view PLANNING_CREATE_ENDING = "\n\nCreate a detailed development plan for this project.";
extern const std::string_view PLANNING_REVISE_ENDING =
    "\n\n## Previous Plan (Rejected)\n{dev_plan}\n\nPlease revise the plan based on the reviewer's feedback above.";

extern const std::string_view OVERRIDE_MESSAGE = R"PROMPT(IMPORTANT OVERRIDE INSTRUCTION FROM OPERATOR:
{instruction}

Please incorporate this instruction into your current work.)PROMPT";

extern const std::string_view SHORT_OVERRIDE_MESSAGE = R"PROMPT(IMPORTANT OVERRIDE INSTRUCTION FROM OPERATOR:
{instruction})PROMPT";

extern const std::string_view RETRY_INSTRUCTION_MESSAGE =
    R"PROMPT(OPERATOR INSTRUCTION (the previous attempt failed, please fix the issue):
{instruction}

Please review the current state of the code, apply the fix, and continue.)PROMPT";

extern const std::string_view DECISION_ANSWER_MESSAGE =
    R"PROMPT(The human has answered your question. The answer is: {answer}

Please continue with the implementation.)PROMPT";

extern const std::string_view REFACTORING_REQUEST_MESSAGE = R"PROMPT(OPERATOR INSTRUCTION:
{instruction}

Review the existing codebase and make the requested changes. Be precise — only change what's needed.)PROMPT";

extern const std::string_view OBSERVABILITY_SECTION = R"PROMPT(## Observability Requirements
- Integrate Sentry SDK for error monitoring, crash reporting, and tracing
- Read DSN from `SENTRY_DSN` environment variable
- Enable session replay for frontend apps
- Verify Sentry works with a test error before marking complete
)PROMPT";

namespace {

// The one placeholder of a template, filled as plain text; the value is never rescanned.
std::string fill(std::string_view template_text, std::string_view placeholder, std::string_view value) {
    return platform::replace_all(template_text, placeholder, value);
}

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

std::string previous_context_section(std::string_view claude_md) {
    return fill(PREVIOUS_CONTEXT_SECTION, "{claude_md}", claude_md);
}

std::string existing_context_section(std::string_view claude_md) {
    return fill(EXISTING_CONTEXT_SECTION, "{claude_md}", claude_md);
}

std::string specialist_section(std::string_view specialist_prompt) {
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
    if (is_filled(queued.dev_plan) && queued.dev_plan->find(REJECTED_PLAN_MARK) != std::string::npos) {
        message += fill(PLANNING_REVISE_ENDING, "{dev_plan}", *queued.dev_plan);
    } else {
        message += PLANNING_CREATE_ENDING;
    }
    return message;
}

}  // namespace durivadu
