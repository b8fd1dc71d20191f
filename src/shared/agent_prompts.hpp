// The platform's specialist prompt library: role prompts stored as Markdown files (`{name}.md`) in the
// `agents` directory shipped beside the program, loaded by name with their frontmatter removed, and the
// choice of a specialist prompt for a project (explicit type first, then technology detection from a text
// about the project, then a fallback).
//
// Every call is synchronous and reads its files again on the calling thread (a few small files; nothing is
// cached, so a prompt changed on disk takes effect at the next call). Records go to the logger
// "shared.agent_prompts", which lies outside "durivadu" and so stays local.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace shared {

// A prompt name that names no prompt file: the file is missing, or the name is not a plain file name.
class AgentPromptNotFound : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Every loader reads the prompt directory it is given: the program that owns the process chooses it once at
// start-up and hands it down (the agent uses `resolve_agents_dir` with its installed data directory).

// `agents` beside the running executable (/proc/self/exe), or the relative `agents` when that link cannot
// be read.
std::filesystem::path agents_dir_beside_program();

// The agent's prompt directory: `{executable_dir}/agents` when it is a directory, else
// `{installed_data_dir}/agents` (also when neither exists, so that a missing prompt names that path).
std::filesystem::path resolve_agents_dir(const std::filesystem::path& executable_dir,
                                         const std::filesystem::path& installed_data_dir);

// The built-in reviewer prompt, used when no `code-reviewer` prompt file exists.
extern const std::string_view DEFAULT_REVIEWER_PROMPT;

// The text without its frontmatter. Delimiters are lines that read "-----" once trimmed ("---" is none).
// Without any delimiter the text comes back unchanged (not even trimmed); with one, everything after it;
// with two or more, everything after the second; the last two cases are trimmed at both ends. Anything
// before the first delimiter is dropped with the frontmatter. Lines are split at "\n".
std::string _strip_frontmatter(std::string_view text);

// The prompt `{agents_dir}/{name}.md` without its frontmatter.
// Throws AgentPromptNotFound "Agent prompt not found: {path}" when no file exists there, and also when
// `name` is not a plain file name (empty, ".", "..", or holding "/", "\" or a NUL byte), so that a name
// from outside (a project type) can never reach a file outside the prompt directory.
// Throws std::runtime_error (not AgentPromptNotFound) when the file exists but cannot be read or is not
// valid UTF-8.
std::string load_agent_prompt(const std::filesystem::path& agents_dir, std::string_view name);

// ---- Technology detection -----------------------------------------------------------------------------

// Dependency names looked for, case-insensitively, as substrings of every line of a project context.
inline constexpr std::array<std::string_view, 10> DEPENDENCY_NAMES = {
    "next",   "express",      "fastify",   "fastapi",          "flask",
    "django", "react-native", "wordpress", "@shopify/polaris", "@shopify/shopify-api"};

// What detection sees in a project context.
struct ProjectContextScan {
    // Trimmed lines that are not empty and start neither with "#" nor with "---" (possible file names).
    std::set<std::string, std::less<>> file_lines;
    // The DEPENDENCY_NAMES that occur in some lower-cased line, prose and headings included.
    std::set<std::string_view, std::less<>> dependencies;

    bool has_file_line(std::string_view line) const { return file_lines.contains(line); }
    bool marked(std::string_view dependency) const { return dependencies.contains(dependency); }
};

// Splits `context` at "\n" and gathers its file lines and dependency marks.
ProjectContextScan scan_project_context(std::string_view context);

// One detection rule: when `holds` is true for a scan, the prompt `agent_name` is tried.
struct DetectionRule {
    std::string_view agent_name;
    bool (*holds)(const ProjectContextScan& scan);
};

// The ten rules, tried in this order (the first whose prompt loads wins): react-nextjs, nodejs-backend,
// python-backend, flutter-dart, android-kotlin, ios-swift, wordpress-php, blockchain-web3,
// shopify-ecommerce, react-native.
extern const std::array<DetectionRule, 10> DETECTION_RULES;

// ---- Getters --------------------------------------------------------------------------------------------

// A specialist prompt for a project, or "" when none can be loaded.
//  1. A `project_type` other than absent, "" and "software" loads the prompt of that name; when it is not
//     found, WARNING "No agent prompt for project_type={project_type}" and detection follows.
//  2. A non-empty `project_context` is scanned: trimmed lines that are not empty and start neither with
//     "#" nor "---" are file lines; every line, lower-cased, marks the dependency names it contains. The
//     first of ten ordered rules that holds has its prompt loaded; a load failure of any kind is logged at
//     DEBUG "Detection rule for {agent_name} failed: {error}" and the next rule is tried.
//  3. Fallback: `python-backend`, or "" when it is not found.
// Read failures other than not-found from steps 1 and 3 reach the caller.
std::string get_specialist_prompt(const std::filesystem::path& agents_dir, std::optional<std::string_view> project_type,
                                  std::optional<std::string_view> project_context);

// `gcp-infra` and `devops-docker` joined by "\n\n---\n\n"; each missing one is left out with WARNING
// "Missing agent prompt: {name}". "" when neither exists.
std::string get_devops_prompt(const std::filesystem::path& agents_dir);

// `code-reviewer`, or DEFAULT_REVIEWER_PROMPT when it is not found.
std::string get_reviewer_prompt(const std::filesystem::path& agents_dir);

// `release`, or "" when it is not found.
std::string get_release_prompt(const std::filesystem::path& agents_dir);

}  // namespace shared
