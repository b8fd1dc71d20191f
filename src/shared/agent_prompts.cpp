/*
 * Finds and loads agent prompts, which are Markdown files in one directory. Each load goes through
 * `load_agent_prompt`, which checks the name, reads the file, checks its encoding, unifies line
 * endings and strips the frontmatter. The getters on top choose names and decide what stands in
 * for a missing file: another prompt, a built-in text or an empty string. A missing file is kept
 * apart from one that cannot be read, because only the former leads to a substitute everywhere;
 * detection from the project context alone tolerates both.
 */
#include "shared/agent_prompts.hpp"

#include "default_reviewer_prompt.hpp"

#include "platform/file_io.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

#include <cstring>
#include <system_error>
#include <vector>

namespace shared {

namespace {

namespace fs = std::filesystem;

platform::log::Logger& logger() { return platform::log::get_logger("shared.agent_prompts"); }

constexpr std::string_view FRONTMATTER_DELIMITER = "-----";
constexpr std::string_view DEVOPS_SEPARATOR = "\n\n---\n\n";
constexpr std::string_view FALLBACK_PROMPT = "python-backend";
constexpr std::string_view GENERIC_PROJECT_TYPE = "software";

// The pieces are views into `text`, which must outlive them. There is one piece more than there
// are newlines: "a\n" gives "a" and "", and an empty text gives one empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    lines.push_back(text.substr(start));
    return lines;
}

// Prompt names come from outside (a project's type), so only a plain file name may reach the file system:
// nothing that could leave the prompt directory or be cut short by the operating system.
bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The length is given explicitly because the set contains a NUL, at which a plain C string
    // would end.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

[[noreturn]] void throw_not_found(const std::string& path) {
    throw AgentPromptNotFound("Agent prompt not found: " + path);
}

[[noreturn]] void throw_read_error(const std::string& path, int error) {
    throw std::runtime_error("Cannot read agent prompt " + path + ": " + std::strerror(error));
}

std::string read_prompt_file(const std::string& path) {
    try {
        return platform::read_whole_file(path);
    } catch (const std::system_error& e) {
        throw_read_error(path, e.code().value());
    }
}

// Prompt files are read as text: "\r\n" and a lone "\r" become "\n", so that a file saved with other line
// endings strips and reads the same.
std::string normalise_line_endings(std::string_view text) {
    if (text.find('\r') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            // Skips the "\n" of a pair so that it yields one newline: "a\r\nb\rc" becomes
            // "a\nb\nc".
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The prompt of that name, or nullopt when it is not found; other failures propagate.
std::optional<std::string> load_if_present(const fs::path& agents_dir, std::string_view name) {
    try {
        return load_agent_prompt(agents_dir, name);
    } catch (const AgentPromptNotFound&) {
        return std::nullopt;
    }
}

// Tests only the suffix, for entries whose first part differs from project to project, such as
// Xcode bundles.
bool any_file_line_ends_with(const ProjectContextScan& scan, std::string_view ending) {
    for (const auto& line : scan.file_lines) {
        if (line.ends_with(ending)) return true;
    }
    return false;
}

}  // namespace

fs::path resolve_agents_dir(const fs::path& executable_dir, const fs::path& installed_data_dir) {
    if (!executable_dir.empty()) {
        std::error_code ec;
        fs::path beside = executable_dir / "agents";
        // The error code overload makes a missing or inaccessible directory simply false instead
        // of throwing. The installed directory is then returned without checking that it exists.
        if (fs::is_directory(beside, ec)) return beside;
    }
    return installed_data_dir / "agents";
}

fs::path agents_dir_beside_program() {
    std::error_code ec;
    const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read, the result is relative and so depends on the working directory.
    return ec ? fs::path("agents") : executable.parent_path() / "agents";
}

// A const at namespace scope has internal linkage by default; `extern` makes it visible to other
// translation units.
extern const std::string_view DEFAULT_REVIEWER_PROMPT = generated::DEFAULT_REVIEWER_PROMPT_TEXT;

// Returns the text after the second delimiter line, trimmed. For the lines "-----", "name: x",
// "-----", "Body", `first` is 0, `second` is 2 and the body starts at 3. Further delimiter lines
// stay in the body.
std::string _strip_frontmatter(std::string_view text) {
    const auto lines = split_lines(text);
    auto is_delimiter = [](std::string_view line) { return platform::trim(line) == FRONTMATTER_DELIMITER; };

    std::size_t first = 0;
    while (first < lines.size() && !is_delimiter(lines[first])) ++first;
    // Without a delimiter the text comes back as it is, not even trimmed.
    if (first == lines.size()) return std::string(text);

    std::size_t second = first + 1;
    while (second < lines.size() && !is_delimiter(lines[second])) ++second;
    // With a single delimiter the body starts right after it: for "Intro", "-----", "Body" that is
    // index 2. What stands before the first delimiter is dropped in both cases.
    const std::size_t body_start = (second == lines.size() ? first : second) + 1;

    std::string body;
    for (std::size_t i = body_start; i < lines.size(); ++i) {
        if (i > body_start) body += '\n';
        body += lines[i];
    }
    return std::string(platform::trim(body));
}

std::string load_agent_prompt(const fs::path& agents_dir, std::string_view name) {
    const std::string file_name = std::string(name) + ".md";
    // Checked before the name becomes part of a path. A refused name is reported like a missing
    // file, so callers with a substitute carry on with it.
    if (!is_plain_file_name(name)) throw_not_found(agents_dir.string() + "/" + file_name);

    const fs::path path = agents_dir / file_name;
    const std::string path_text = path.string();
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // This test must come before the one on `ec`, which may also be set for a missing file; the
    // other way round, a missing prompt would be reported as a read error.
    if (status.type() == fs::file_type::not_found) throw_not_found(path_text);
    if (ec) throw_read_error(path_text, ec.value());

    const std::string content = read_prompt_file(path_text);
    if (!platform::is_valid_utf8(content)) {
        throw std::runtime_error("Cannot read agent prompt " + path_text + ": not valid UTF-8");
    }
    // Line endings come first because the frontmatter search splits at "\n" only and would miss
    // delimiters separated by a lone "\r".
    return _strip_frontmatter(normalise_line_endings(content));
}

// Looks at each line in two ways. Blank lines, headings and lines starting with "---" are left out
// of `file_lines`, but dependency names are searched in every line, regardless of case and also
// inside longer words.
ProjectContextScan scan_project_context(std::string_view context) {
    ProjectContextScan scan;
    for (std::string_view line : split_lines(context)) {
        const std::string_view trimmed = platform::trim(line);
        if (!trimmed.empty() && !trimmed.starts_with("#") && !trimmed.starts_with("---")) {
            scan.file_lines.emplace(trimmed);
        }
        const std::string lower = platform::to_lower(line);
        for (std::string_view dependency : DEPENDENCY_NAMES) {
            if (lower.find(dependency) != std::string::npos) scan.dependencies.insert(dependency);
        }
    }
    return scan;
}

// Order matters: the first rule that holds and whose prompt loads wins. A context that satisfies
// both the Flutter and the Android rule gets "flutter-dart". The name in each rule is the prompt's
// file name without ".md".
extern const std::array<DetectionRule, 10> DETECTION_RULES = {{
    {"react-nextjs",
     [](const ProjectContextScan& s) {
         return s.has_file_line("next.config.js") || s.has_file_line("next.config.ts") ||
                s.has_file_line("next.config.mjs") || s.marked("next");
     }},
    {"nodejs-backend", [](const ProjectContextScan& s) { return s.marked("express") || s.marked("fastify"); }},
    {"python-backend",
     [](const ProjectContextScan& s) { return s.marked("fastapi") || s.marked("flask") || s.marked("django"); }},
    {"flutter-dart", [](const ProjectContextScan& s) { return s.has_file_line("pubspec.yaml"); }},
    {"android-kotlin",
     [](const ProjectContextScan& s) {
         return s.has_file_line("build.gradle") || s.has_file_line("build.gradle.kts");
     }},
    {"ios-swift",
     [](const ProjectContextScan& s) {
         return any_file_line_ends_with(s, ".xcodeproj") || any_file_line_ends_with(s, ".xcworkspace");
     }},
    {"wordpress-php",
     [](const ProjectContextScan& s) { return s.has_file_line("wp-content") || s.marked("wordpress"); }},
    {"blockchain-web3",
     [](const ProjectContextScan& s) {
         return s.has_file_line("hardhat.config.ts") || s.has_file_line("hardhat.config.js") ||
                s.has_file_line("truffle-config.js");
     }},
    {"shopify-ecommerce",
     [](const ProjectContextScan& s) { return s.marked("@shopify/polaris") || s.marked("@shopify/shopify-api"); }},
    {"react-native", [](const ProjectContextScan& s) { return s.marked("react-native"); }},
}};

std::string get_specialist_prompt(const fs::path& agents_dir, std::optional<std::string_view> project_type,
                                  std::optional<std::string_view> project_context) {
    // The generic type says nothing about the technology, so it is treated like no type and
    // detection decides.
    if (project_type && !project_type->empty() && *project_type != GENERIC_PROJECT_TYPE) {
        // Only a missing prompt moves on to detection. A file that exists but is unreadable or not
        // valid UTF-8 throws out of this function.
        if (auto prompt = load_if_present(agents_dir, *project_type)) return std::move(*prompt);
        logger().warning("No agent prompt for project_type=" + std::string(*project_type));
    }

    if (project_context && !project_context->empty()) {
        const ProjectContextScan scan = scan_project_context(*project_context);
        for (const auto& rule : DETECTION_RULES) {
            // A detected prompt that cannot be loaded, for whatever reason, only passes the turn on.
            try {
                // The load is inside the try block, so a rule that holds but has no usable prompt
                // gives way to the next one.
                if (rule.holds(scan)) return load_agent_prompt(agents_dir, rule.agent_name);
            } catch (const std::exception&) {
                logger().debug("Detection rule for " + std::string(rule.agent_name) +
                               " failed: " + platform::log::error_message(std::current_exception()));
            }
        }
    }

    // An empty string means that the fallback file is missing too; a fallback that exists but
    // cannot be read throws.
    return load_if_present(agents_dir, FALLBACK_PROMPT).value_or(std::string());
}

std::string get_devops_prompt(const fs::path& agents_dir) {
    std::string joined;
    bool first = true;
    for (std::string_view name : {std::string_view("gcp-infra"), std::string_view("devops-docker")}) {
        auto prompt = load_if_present(agents_dir, name);
        if (!prompt) {
            logger().warning("Missing agent prompt: " + std::string(name));
            continue;
        }
        // The separator goes only between prompts that were found, so one missing file leaves no
        // stray rule in the text. `first` is tracked separately because a prompt that was found
        // may itself be empty.
        if (!first) joined += DEVOPS_SEPARATOR;
        joined += *prompt;
        first = false;
    }
    return joined;
}

std::string get_reviewer_prompt(const fs::path& agents_dir) {
    // The built-in text replaces only a missing file. An existing file that strips to nothing
    // gives an empty prompt, and an unreadable one throws.
    return load_if_present(agents_dir, "code-reviewer").value_or(std::string(DEFAULT_REVIEWER_PROMPT));
}

std::string get_release_prompt(const fs::path& agents_dir) {
    return load_if_present(agents_dir, "release").value_or(std::string());
}

}  // namespace shared
