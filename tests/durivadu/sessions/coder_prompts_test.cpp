/*
 * Pins down the fixed prompt texts of the coding sessions and the functions that fill them in. The
 * constants are compared with data files and also with boundaries, dashes and indentation written
 * out here, so the two checks do not share one source. Later tests check that values go in
 * literally, then build a QueuedSession and compare the two texts made from it, the project brief
 * and the planning request. One table of cases drives both, and its expected texts leave out the
 * ending that each test adds.
 */
#include "durivadu/sessions/coder_prompts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace durivadu {
namespace {

// The golden data files hold each fixed text byte for byte, checked in beside this test.
std::string read_golden(std::string_view name) {
    // The path comes from __FILE__, so the source tree must be readable at run time under the path
    // the compiler was given.
    const auto path = std::filesystem::path(__FILE__).parent_path() / "golden" / (std::string(name) + ".txt");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing golden file " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The three UTF-8 bytes of U+2014. A hex escape takes in every hex digit after it, so where these
// bytes stand inside a longer literal, the next character must not be one; below it is a blank.
const std::string EM_DASH = "\xE2\x80\x94";

struct GoldenCase {
    const char* name;
    std::string_view text;
};

TEST(CoderPromptsGolden, ConstantsMatchTheirGoldenTextByteForByte) {
    const GoldenCase cases[] = {
        {"PLANNING_PROMPT", PLANNING_PROMPT},
        {"SYSTEM_PROMPT", SYSTEM_PROMPT},
        {"REFACTORING_PROMPT", REFACTORING_PROMPT},
        {"OVERRIDE_MESSAGE", OVERRIDE_MESSAGE},
        {"SHORT_OVERRIDE_MESSAGE", SHORT_OVERRIDE_MESSAGE},
        {"RETRY_INSTRUCTION_MESSAGE", RETRY_INSTRUCTION_MESSAGE},
        {"DECISION_ANSWER_MESSAGE", DECISION_ANSWER_MESSAGE},
        {"REFACTORING_REQUEST_MESSAGE", REFACTORING_REQUEST_MESSAGE},
        {"OBSERVABILITY_SECTION", OBSERVABILITY_SECTION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string golden = read_golden(c.name);
        // An empty golden file ends the test at once, since an empty constant would match it. A
        // differing text is only recorded, and the remaining cases still run.
        ASSERT_FALSE(golden.empty());
        EXPECT_EQ(std::string(c.text), golden);
    }
}

// The boundaries that compiled-in texts get wrong most easily, stated independently of the data files.
struct BoundaryCase {
    // The two edges may overlap: for SHORT_OVERRIDE_MESSAGE the colon and line break close the
    // first piece and open the second.
    const char* name;
    std::string_view text;
    std::string_view starts_with;
    std::string_view ends_with;
};

TEST(CoderPromptsGolden, TextsStartAndEndExactlyAsStated) {
    const BoundaryCase cases[] = {
        {"PLANNING_PROMPT", PLANNING_PROMPT, "You are a senior full-stack software engineer at Tindlewharf.\n",
         "reviewed by a human before coding begins.\n"},
        {"SYSTEM_PROMPT", SYSTEM_PROMPT, "You are a senior full-stack software engineer at Tindlewharf.\n",
         "by triggering a test error during development.\n"},
        {"REFACTORING_PROMPT", REFACTORING_PROMPT, "You are a senior full-stack software engineer at Tindlewharf.\n",
         "this is a one-time fix, not a full rewrite\n"},
        {"OVERRIDE_MESSAGE", OVERRIDE_MESSAGE, "IMPORTANT OVERRIDE INSTRUCTION FROM OPERATOR:\n{instruction}\n\n",
         "into your current work."},
        {"SHORT_OVERRIDE_MESSAGE", SHORT_OVERRIDE_MESSAGE, "IMPORTANT OVERRIDE INSTRUCTION FROM OPERATOR:\n",
         ":\n{instruction}"},
        {"RETRY_INSTRUCTION_MESSAGE", RETRY_INSTRUCTION_MESSAGE,
         "OPERATOR INSTRUCTION (the previous attempt failed, please fix the issue):\n{instruction}\n\n",
         "apply the fix, and continue."},
        {"DECISION_ANSWER_MESSAGE", DECISION_ANSWER_MESSAGE,
         "The human has answered your question. The answer is: {answer}\n\n",
         "\n\nPlease continue with the implementation."},
        {"REFACTORING_REQUEST_MESSAGE", REFACTORING_REQUEST_MESSAGE, "OPERATOR INSTRUCTION:\n{instruction}\n\n",
         "Be precise \xE2\x80\x94 only change what's needed."},
        {"OBSERVABILITY_SECTION", OBSERVABILITY_SECTION, "## Observability Requirements\n",
         "\n- Verify Sentry works with a test error before marking complete\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.text.starts_with(c.starts_with)) << c.text.substr(0, 80);
        // A failure shows the last 80 bytes. For a text of 30 bytes min gives 30 and the tail
        // starts at 0; without it the unsigned subtraction would wrap and substr would throw.
        EXPECT_TRUE(c.text.ends_with(c.ends_with))
            << c.text.substr(c.text.size() - std::min<std::size_t>(80, c.text.size()));
        // One final line break is allowed, an empty line after it is not. Carriage returns could
        // slip in through converted line ends, tabs through re-indented source.
        EXPECT_FALSE(c.text.ends_with("\n\n"));
        EXPECT_EQ(c.text.find('\r'), std::string_view::npos);
        EXPECT_EQ(c.text.find('\t'), std::string_view::npos);
    }
}

TEST(CoderPromptsGolden, EmDashesAreUnicodeEmDashesWhereTheTextsHaveThem) {
    auto count = [](std::string_view text) {
        std::size_t n = 0;
        for (auto pos = text.find(EM_DASH); pos != std::string_view::npos; pos = text.find(EM_DASH, pos + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(SYSTEM_PROMPT), 1u);
    EXPECT_NE(SYSTEM_PROMPT.find("non-negotiable requirement " + EM_DASH + " do NOT skip it."), std::string_view::npos);
    EXPECT_EQ(count(REFACTORING_PROMPT), 2u);
    EXPECT_EQ(count(REFACTORING_REQUEST_MESSAGE), 1u);
    EXPECT_EQ(count(CODING_START_APPROVED_PLAN_ENDING), 1u);
    EXPECT_EQ(count(PLANNING_PROMPT), 0u);
    // No hyphen stands in for a dash: " - " never occurs inside these texts' lines.
    for (std::string_view text : {SYSTEM_PROMPT, REFACTORING_PROMPT, REFACTORING_REQUEST_MESSAGE}) {
        // List bullets do not trip this, because their hyphen follows a line break and not a
        // blank.
        EXPECT_EQ(text.find(" - "), std::string_view::npos);
    }
}

// In Markdown the indent keeps a code block inside the bullet above it. Each closing fence is
// searched together with the heading after it, which pins the empty line between them as well.
TEST(CoderPromptsGolden, SystemPromptCodeFencesAreIndentedByTwoBlanks) {
    const std::string_view fences[] = {"\n  ```python\n", "\n  ```\n\n**Node.js", "\n  ```js\n", "\n  ```\n\n**Go:**"};
    for (auto fence : fences) {
        SCOPED_TRACE(std::string(fence));
        EXPECT_NE(SYSTEM_PROMPT.find(fence), std::string_view::npos);
    }
    EXPECT_EQ(SYSTEM_PROMPT.find("\n```"), std::string_view::npos);
    EXPECT_NE(SYSTEM_PROMPT.find("\n  with a \"DECISION_NEEDED:\" prefix and stop\n"), std::string_view::npos);
}

// The bullet is built from the constant, so prompt and constant have to change together; the last
// check then pins the constant itself.
TEST(CoderPromptsGolden, GoBulletNamesTheChosenSdkModule) {
    const std::string bullet =
        "**Go:**\n- `go get " + std::string(SENTRY_GO_SDK_MODULE) + "`\n- Initialize in main() with `sentry.Init(";
    EXPECT_NE(SYSTEM_PROMPT.find(bullet), std::string_view::npos);
    EXPECT_EQ(SENTRY_GO_SDK_MODULE, "github.com/getsentry/sentry-go");
}

// Exactly one token per prompt means that a single replacement is complete, which is how the next
// test builds its expected texts. PLANNING_PROMPT has no opening brace at all, so it has nothing
// to fill in.
TEST(CoderPromptsRepoName, EachPromptHoldsTheTokenOnce) {
    for (std::string_view text : {SYSTEM_PROMPT, REFACTORING_PROMPT}) {
        const auto first = text.find(REPO_NAME_PLACEHOLDER);
        ASSERT_NE(first, std::string_view::npos);
        EXPECT_EQ(text.find(REPO_NAME_PLACEHOLDER, first + 1), std::string_view::npos);
    }
    EXPECT_EQ(PLANNING_PROMPT.find('{'), std::string_view::npos);
}

TEST(CoderPromptsRepoName, SubstitutionNamesTheCloneDirectoryAndKeepsOtherBraces) {
    const std::string system = system_prompt("fl-42");
    EXPECT_NE(system.find("\nYour working directory is /workspace/fl-42/.\n"), std::string::npos);
    EXPECT_EQ(system.find("{repo_name}"), std::string::npos);
    EXPECT_NE(system.find("Sentry.init({ dsn: process.env.SENTRY_DSN, tracesSampleRate: 1.0, "
                          "replaysSessionSampleRate: 0.1, replaysOnErrorSampleRate: 1.0 })"),
              std::string::npos);
    EXPECT_NE(system.find("sentry.Init(sentry.ClientOptions{Dsn: os.Getenv(\"SENTRY_DSN\"), TracesSampleRate: 1.0})"),
              std::string::npos);
    // Only the token changed: the rest is byte-identical.
    std::string expected(SYSTEM_PROMPT);
    // 11 is the length of the token: nine characters of name and two braces. If the token were
    // missing, find would return npos and replace would throw.
    expected.replace(expected.find("{repo_name}"), 11, "fl-42");
    EXPECT_EQ(system, expected);

    const std::string refactoring = refactoring_prompt("fl-abcdef12");
    EXPECT_NE(
        refactoring.find("\nYou are making targeted changes to an existing project in /workspace/fl-abcdef12/.\n"),
        std::string::npos);
    std::string expected_refactoring(REFACTORING_PROMPT);
    expected_refactoring.replace(expected_refactoring.find("{repo_name}"), 11, "fl-abcdef12");
    EXPECT_EQ(refactoring, expected_refactoring);
}

struct FillCase {
    const char* name;
    std::string actual;
    std::string expected;
};

TEST(CoderPromptsFill, EveryTemplateTakesItsValueLiterally) {
    // Holds placeholder names, a positional field, a printf field, and a backslash followed by n
    // rather than a line break. A fill that scanned its own result again, or used the value as a
    // format, would change it.
    const std::string tricky = "{instruction} {answer} {claude_md} {plan} {specialist} {repo_name} {0} %s \\n";
    // Values are neither trimmed nor given a line break: the first row ends in the break its value
    // brought, the specialist row ends without one. The rows with tricky use the {instruction} and
    // {answer} templates, so the value contains the very token it replaces.
    const FillCase cases[] = {
        {"previous context", previous_context_section("# Notes\nDone: A\n"),
         "\n\nPrevious session context (CLAUDE.md):\n# Notes\nDone: A\n"},
        {"previous context untrimmed", previous_context_section("  x  \n\n"),
         "\n\nPrevious session context (CLAUDE.md):\n  x  \n\n"},
        {"existing context", existing_context_section("state"), "\n\nExisting project context (CLAUDE.md):\nstate"},
        {"specialist", specialist_section("Use Next.js."), "\n\n## Specialist Knowledge\nUse Next.js."},
        {"approved plan", approved_plan_section("1. Build\n2. Ship\n"),
         "\n\n## Approved Development Plan (FOLLOW THIS PLAN)\n1. Build\n2. Ship\n"},
        {"override", override_message("Use port 8080"),
         "IMPORTANT OVERRIDE INSTRUCTION FROM OPERATOR:\nUse port 8080\n\n"
         "Please incorporate this instruction into your current work."},
        {"short override", short_override_message("Use port 8080"),
         "IMPORTANT OVERRIDE INSTRUCTION FROM OPERATOR:\nUse port 8080"},
        {"retry", retry_instruction_message("Fix the import"),
         "OPERATOR INSTRUCTION (the previous attempt failed, please fix the issue):\nFix the import\n\n"
         "Please review the current state of the code, apply the fix, and continue."},
        {"decision answer", decision_answer_message("Use Stripe"),
         "The human has answered your question. The answer is: Use Stripe\n\n"
         "Please continue with the implementation."},
        {"refactoring request", refactoring_request_message("Rename foo"),
         "OPERATOR INSTRUCTION:\nRename foo\n\nReview the existing codebase and make the requested changes. "
         "Be precise \xE2\x80\x94 only change what's needed."},
        {"override with placeholder-like value", override_message(tricky),
         "IMPORTANT OVERRIDE INSTRUCTION FROM OPERATOR:\n" + tricky +
             "\n\nPlease incorporate this instruction into your current work."},
        {"answer with placeholder-like value", decision_answer_message(tricky),
         "The human has answered your question. The answer is: " + tricky +
             "\n\nPlease continue with the implementation."},
        {"empty value", short_override_message(""), "IMPORTANT OVERRIDE INSTRUCTION FROM OPERATOR:\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.expected);
    }
}

// The flag picks the second sentence. The approved ending speaks of a plan above, so it fits only
// where the text from approved_plan_section comes earlier in what the model reads.
TEST(CoderPromptsFill, CodingStartMessageEndings) {
    EXPECT_EQ(coding_start_message(true),
              "Read PROJECT.md and begin implementing the project. Follow the approved development plan above "
              "\xE2\x80\x94 it has been reviewed and approved by the project lead.");
    EXPECT_EQ(coding_start_message(false),
              "Read PROJECT.md and begin implementing the project. Start by planning your approach, then write "
              "the code.");
}

// The limit covers the value alone, not the heading, and the cut leaves no mark. 4000 two-byte
// letters are 8000 bytes and all stay, while character 4001 goes whether it takes one byte or two.
TEST(CoderPromptsFill, SpecialistPromptIsCutAt4000CodePoints) {
    // Two-byte characters make a byte cut and a code-point cut differ.
    const std::string e_acute = "\xC3\xA9";
    std::string exact;
    for (int i = 0; i < 4000; ++i) exact += e_acute;
    const std::string header = "\n\n## Specialist Knowledge\n";
    EXPECT_EQ(specialist_section(exact), header + exact);
    EXPECT_EQ(specialist_section(exact + "Z"), header + exact);
    EXPECT_EQ(specialist_section(exact + e_acute), header + exact);
    EXPECT_EQ(specialist_section(std::string(4001, 'a')), header + std::string(4000, 'a'));
    // An empty prompt still yields the heading, so a caller that wants no section has to skip the
    // call.
    EXPECT_EQ(specialist_section(""), header);
}

QueuedSession session(std::string title) {
    QueuedSession q;
    q.session_id = "s-1";
    q.project_id = "p-1";
    q.title = std::move(title);
    return q;
}

struct BriefCase {
    const char* name;
    std::optional<std::string> description;
    std::optional<std::string> project_md;
    std::optional<std::string> delivery_plan;
    std::optional<std::string> owner_answers;
    std::optional<std::string> questionnaire;
    // Each section closes with an empty line, the last one too, so the observability section can
    // follow directly.
    std::string expected_brief;     // without the observability section
    // Sections are separated by an empty line, with none after the last; the ending brings its
    // own.
    std::string expected_planning;  // without the ending
};

// The line breaks need careful counting. For a questionnaire of two line breaks the brief has five
// in a row: one ends the heading, two are the value and two close the section. The planning text
// has only the first three. The specification that ends in a break likewise gives three in a row
// before the next heading.
std::vector<BriefCase> brief_cases() {
    const std::nullopt_t none = std::nullopt;
    return {
        {"title only", none, none, none, none, none, "# Shop\n\n", "# Shop"},
        {"empty description is no section", "", none, none, none, none, "# Shop\n\n", "# Shop"},
        {"blank description is a section", " ", none, none, none, none, "# Shop\n\n## Description\n \n\n",
         "# Shop\n\n## Description\n "},
        {"line breaks only count as filled", none, none, none, none, "\n\n",
         "# Shop\n\n## Original Questions Asked\n\n\n\n\n", "# Shop\n\n## Questions Asked\n\n\n"},
        {"all fields in order", "A store.", "# Spec\nPages: 3\n", "M1: cart", "Yes, Stripe.", "Q1? Q2?",
         "# Shop\n\n"
         "## Description\nA store.\n\n"
         "## Full Project Specification\n# Spec\nPages: 3\n\n\n"
         "## Delivery Plan\nM1: cart\n\n"
         "## Client Answers to Clarifying Questions\nYes, Stripe.\n\n"
         "## Original Questions Asked\nQ1? Q2?\n\n",
         "# Shop\n\n"
         "## Description\nA store.\n\n"
         "## Project Specification\n# Spec\nPages: 3\n\n\n"
         "## Delivery Plan\nM1: cart\n\n"
         "## Client Answers\nYes, Stripe.\n\n"
         "## Questions Asked\nQ1? Q2?"},
        {"gaps keep the order", none, "spec", none, "answers", "",
         "# Shop\n\n## Full Project Specification\nspec\n\n## Client Answers to Clarifying Questions\nanswers\n\n",
         "# Shop\n\n## Project Specification\nspec\n\n## Client Answers\nanswers"},
        {"texts are not trimmed or escaped", "  <b>{x}</b> \"q\"  ", none, none, none, none,
         "# Shop\n\n## Description\n  <b>{x}</b> \"q\"  \n\n", "# Shop\n\n## Description\n  <b>{x}</b> \"q\"  "},
    };
}

// The title is fixed because the expected texts in the table start with "# Shop". dev_plan stays
// unset, so planning requests from these cases get the ending for a new plan.
QueuedSession from_case(const BriefCase& c) {
    QueuedSession q = session("Shop");
    q.description = c.description;
    q.project_md = c.project_md;
    q.delivery_plan = c.delivery_plan;
    q.owner_answers = c.owner_answers;
    q.questionnaire = c.questionnaire;
    return q;
}

TEST(CoderPromptsBrief, SectionsForFilledFieldsThenObservability) {
    const std::string observability = read_golden("OBSERVABILITY_SECTION");
    for (const auto& c : brief_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(_build_project_context(from_case(c)), c.expected_brief + observability);
    }
}

// Spelled out without the data file, so it shows independently that the brief ends with a single
// line break.
TEST(CoderPromptsBrief, TitleOnlyEndsWithTheObservabilitySectionsLineBreak) {
    const std::string brief = _build_project_context(session("T"));
    EXPECT_EQ(brief,
              "# T\n\n## Observability Requirements\n"
              "- Integrate Sentry SDK for error monitoring, crash reporting, and tracing\n"
              "- Read DSN from `SENTRY_DSN` environment variable\n"
              "- Enable session replay for frontend apps\n"
              "- Verify Sentry works with a test error before marking complete\n");
}

// The plan carries the mark that makes the planning request include it, and still leaves no trace
// in the brief.
TEST(CoderPromptsBrief, DevPlanAndTypeNeverReachTheBrief) {
    QueuedSession q = session("T");
    q.dev_plan = "REJECTED plan";
    q.project_type = "react-nextjs";
    EXPECT_EQ(_build_project_context(q), _build_project_context(session("T")));
}

TEST(CoderPromptsPlanning, SectionsForFilledFieldsThenCreateEnding) {
    for (const auto& c : brief_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(planning_request_message(from_case(c)),
                  c.expected_planning + "\n\nCreate a detailed development plan for this project.");
    }
}

struct EndingCase {
    const char* name;
    std::optional<std::string> dev_plan;
    // May be true only where dev_plan has a value, since the expected text then dereferences it.
    bool revise;
};

// The mark is found by a case-sensitive search for REJECTED anywhere in the plan, not as a whole
// word: UNREJECTEDNESS counts, Rejected does not.
TEST(CoderPromptsPlanning, RevisesOnlyAPlanMarkedRejected) {
    const EndingCase cases[] = {
        {"absent", std::nullopt, false},
        {"empty", "", false},
        {"blank", " ", false},
        {"approved-looking plan", "## Plan\n1. Build it", false},
        {"lower case only", "rejected: needs more detail", false},
        {"mixed case", "Rejected", false},
        {"upper case at start", "REJECTED: add tests\n\n## Plan\n1. Build", true},
        {"inside another word", "Status: UNREJECTEDNESS", true},
        {"at the very end", "plan text\nREJECTED", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueuedSession q = session("Shop");
        q.description = "A store.";
        q.dev_plan = c.dev_plan;
        const std::string head = "# Shop\n\n## Description\nA store.";
        // A plan without the mark is left out altogether, so the approved-looking plan gives the
        // same message as no plan. A marked one goes in whole, mark included, after the project's
        // own sections.
        const std::string expected = c.revise ? head + "\n\n## Previous Plan (Rejected)\n" + *c.dev_plan +
                                                    "\n\nPlease revise the plan based on the reviewer's feedback above."
                                              : head + "\n\nCreate a detailed development plan for this project.";
        EXPECT_EQ(planning_request_message(q), expected);
    }
}

TEST(CoderPromptsPlanning, RejectedPlanIsInsertedLiterally) {
    QueuedSession q = session("T");
    // The names in braces are not looked up. The plan's own final break and the two that open the
    // closing request make the three line breaks expected below.
    q.dev_plan = "REJECTED {dev_plan} {title}\n";
    EXPECT_EQ(planning_request_message(q),
              "# T\n\n## Previous Plan (Rejected)\nREJECTED {dev_plan} {title}\n\n\n"
              "Please revise the plan based on the reviewer's feedback above.");
}

// A value must be present and at least one character long, with no trimming first. The sections
// above follow the same rule: a description of " " gets one, "" does not.
TEST(CoderPromptsPlanning, FilledRuleCountsBlanksAsFilled) {
    EXPECT_FALSE(is_filled(std::nullopt));
    EXPECT_FALSE(is_filled(std::string()));
    EXPECT_TRUE(is_filled(std::string(" ")));
    EXPECT_TRUE(is_filled(std::string("\n")));
    EXPECT_TRUE(is_filled(std::string("x")));
}

}  // namespace
}  // namespace durivadu
