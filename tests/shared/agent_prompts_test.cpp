/*
 * Pins down how agent prompts are read from Markdown files, chosen for a project and joined
 * together. The fixture gives each test a fresh prompt directory and a captured log, and the
 * prompts it adds hold just their own name as body, so the text a getter returns shows which file
 * was picked. Selection tries an explicit type first, then the detection rules in order, then a
 * fallback, and the tests fix which failures are logged and skipped and which reach the caller.
 * The last tests leave the scratch directory and read the prompt files copied by the build, so
 * they need an environment variable.
 */
#include "shared/agent_prompts.hpp"

#include "platform/log.hpp"
#include "platform/text.hpp"
#include "standins/workspace_sandbox.hpp"
#include "support/captured_log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shared {
namespace {

namespace fs = std::filesystem;
using platform::log::Level;

// The thirteen prompt names the library asks for; the program ships a prompt file for each.
const std::vector<std::string> SHIPPED_NAMES = {
    "react-nextjs",  "nodejs-backend",  "python-backend",    "flutter-dart", "android-kotlin", "ios-swift",
    "wordpress-php", "blockchain-web3", "shopify-ecommerce", "react-native", "gcp-infra",      "devops-docker",
    "code-reviewer", "release"};

void write_file(const fs::path& path, std::string_view content) {
    // An ofstream creates no directories, so the parents come first; this lets a test write
    // `sub/inner.md` in one call.
    fs::create_directories(path.parent_path());
    // Binary mode keeps CRLF, lone CR and invalid UTF-8 bytes as given. Opening truncates, so a
    // second write to the same path replaces the old content.
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// A fresh prompt directory, and the library's records from DEBUG up.
class AgentPrompts : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(dir_); }

    // A prompt whose body is its own name, behind a frontmatter block.
    void add_prompt(const std::string& name) {
        // The name stands in the frontmatter and again in the body. The loader must drop the first
        // and trim the blank line and newline around the second, so the file for `release` loads
        // as exactly `release`.
        write_file(dir_ / (name + ".md"), "-----\nname: " + name + "\ndescription: test\n-----\n\n" + name + "\n");
    }

    void add_all_detection_prompts() {
        // Names come from the library's own rule table, so a new rule gets its prompt here without
        // an edit. The table includes python-backend, which is why tests that detect nothing still
        // find the fallback file.
        for (const auto& rule : DETECTION_RULES) add_prompt(std::string(rule.agent_name));
    }

    std::string path_of(const std::string& name) const { return (dir_ / (name + ".md")).string(); }

    // Members are constructed in declared order, and each path is built from the member above it:
    // keep scratch_, root_ and dir_ in this sequence.
    test_support::TempDir scratch_;
    fs::path root_{scratch_.path()};
    fs::path dir_{root_ / "agents"};
    test_support::CapturedLog records_{"shared.agent_prompts"};
};

// ---- Frontmatter -----------------------------------------------------------------------------------------

struct StripCase {
    const char* name;
    std::string text;
    std::string expected;
};

TEST(AgentPromptsFrontmatter, StripsUpToTheSecondDelimiter) {
    // A delimiter is a line of exactly five hyphens once the blanks around it are removed. Without
    // one the text comes back byte for byte, outer blanks included. With one, the result is what
    // follows it; with two or more, what follows the second. Trimming happens just in those latter
    // cases and touches the ends alone, so `intro`, a delimiter and `  Body\nmore  ` give
    // `Body\nmore`.
    const StripCase cases[] = {
        {"no delimiter: unchanged, untrimmed", "  \nBody text\n\n", "  \nBody text\n\n"},
        {"empty text", "", ""},
        {"three hyphens are no delimiter", "---\nname: x\n---\nBody\n", "---\nname: x\n---\nBody\n"},
        {"six hyphens are no delimiter", "------\nBody", "------\nBody"},
        {"one delimiter: everything after it, trimmed", "intro\n-----\n\n  Body\nmore  \n\n", "Body\nmore"},
        {"block at the start", "-----\nname: x\ndescription: y\n-----\n\n# Title\n\nText\n", "# Title\n\nText"},
        {"delimiters with blanks around them", "  -----  \nname: x\n\t-----\t\nBody", "Body"},
        {"paragraph before the block is dropped", "Preface\n\n-----\nname: x\n-----\nBody\n", "Body"},
        {"third delimiter stays in the body", "-----\na\n-----\nBody\n-----\nTail\n", "Body\n-----\nTail"},
        {"nothing after the block", "-----\nname: x\n-----\n", ""},
        {"delimiter inside a line is none", "a ----- b\nBody", "a ----- b\nBody"},
        {"inner blank lines are kept", "-----\n-----\nA\n\n\nB", "A\n\n\nB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(_strip_frontmatter(c.text), c.expected);
    }
}

// ---- Loading ---------------------------------------------------------------------------------------------

TEST_F(AgentPrompts, LoadReturnsTheFileWithoutFrontmatter) {
    write_file(dir_ / "react-nextjs.md", "-----\nname: react-nextjs\n-----\n\n# Next.js\n\nUse the App Router.\n");
    EXPECT_EQ(load_agent_prompt(dir_, "react-nextjs"), "# Next.js\n\nUse the App Router.");
}

TEST_F(AgentPrompts, LoadReadsTheFileAgainOnEveryCall) {
    // The same path is rewritten between the two loads, so a cache keyed by name would return
    // `first` twice and fail here.
    write_file(dir_ / "release.md", "first");
    EXPECT_EQ(load_agent_prompt(dir_, "release"), "first");
    write_file(dir_ / "release.md", "second");
    EXPECT_EQ(load_agent_prompt(dir_, "release"), "second");
}

TEST_F(AgentPrompts, LoadTreatsOtherLineEndingsAsLineBreaks) {
    // CRLF and a lone CR each become one newline: `Line two\rLine three` must load as two lines,
    // and the CRLF delimiters must still be recognised.
    write_file(dir_ / "release.md", "-----\r\nname: release\r\n-----\r\n\r\nLine one\r\nLine two\rLine three\r\n");
    EXPECT_EQ(load_agent_prompt(dir_, "release"), "Line one\nLine two\nLine three");
}

TEST_F(AgentPrompts, MissingFileIsNotFoundWithItsFullPath) {
    // The message is checked as well as the type, hence try and catch instead of EXPECT_THROW.
    // FAIL records the failure and returns, so a call that does not throw cannot pass silently.
    try {
        load_agent_prompt(dir_, "no-such-prompt");
        FAIL() << "expected AgentPromptNotFound";
    } catch (const AgentPromptNotFound& e) {
        EXPECT_EQ(std::string(e.what()), "Agent prompt not found: " + path_of("no-such-prompt"));
    }
}

TEST_F(AgentPrompts, NamesThatAreNotPlainFileNamesNameNoPrompt) {
    // Real files wait at every place these names could reach, so only the refusal keeps them out.
    write_file(root_ / "secret.md", "outside the prompt directory");
    write_file(dir_ / "sub" / "inner.md", "in a subdirectory");
    // With the suffix appended, the empty name becomes `.md` and the name `..` becomes `...md`,
    // both ordinary files inside the directory.
    write_file(dir_ / ".md", "hidden");
    write_file(dir_ / "...md", "dots");
    write_file(dir_ / "sub\\inner.md", "backslash name");
    write_file(dir_ / "nul.md", "what the name holds before its NUL byte");
    // The explicit length 7 keeps the NUL byte in the name; built from the literal alone, the
    // string would end at `nul.md`. A system call given the full path would stop at that NUL and
    // open `nul.md`, ignoring the suffix.
    const std::string names[] = {
        "../secret",
        "sub/inner",
        "/etc/hostname",
        "",
        ".",
        "..",
        "sub\\inner",
        std::string("nul.md\0", 7),
        (root_ / "secret").string(),
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_THROW(load_agent_prompt(dir_, name), AgentPromptNotFound);
    }
}

TEST_F(AgentPrompts, UnreadableFilesFailWithAReadingError) {
    // 0xE9 opens a three-byte UTF-8 sequence, but a newline follows it, so the file exists and is
    // not valid UTF-8.
    write_file(dir_ / "bad-utf8.md", "caf\xE9\n");
    // A directory under the prompt's file name is the second failure: the path exists but has no
    // text to read.
    fs::create_directories(dir_ / "folder.md");
    for (const char* name : {"bad-utf8", "folder"}) {
        SCOPED_TRACE(name);
        // Handlers are tried in order, so the missing-prompt type has to stand before the general
        // one. The distinction matters to selection, which moves on when an explicit type has no
        // prompt but passes a reading error to the caller.
        try {
            load_agent_prompt(dir_, name);
            FAIL() << "expected a reading error";
        } catch (const AgentPromptNotFound&) {
            FAIL() << "a reading error must not look like a missing prompt";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(path_of(name)), std::string::npos) << e.what();
        }
    }
}

// ---- Detection -------------------------------------------------------------------------------------------

TEST(AgentPromptsScan, FileLinesAndDependencyMarks) {
    // Each line is trimmed, and empty lines and those starting with `#` or `---` are left out of
    // the file lines. Dependency marks are looked for in the whole text without regard to case, so
    // `# next.config.js` yields the mark `next` although it is no file line.
    const auto scan = scan_project_context(
        "# next.config.js\n"
        "  pubspec.yaml  \n"
        "--- a separator\n"
        "\n"
        "---\n"
        "We use Express and FastAPI.\n"
        "App.xcodeproj\n");
    EXPECT_EQ(scan.file_lines,
              (std::set<std::string, std::less<>>{"pubspec.yaml", "We use Express and FastAPI.", "App.xcodeproj"}));
    EXPECT_EQ(scan.dependencies, (std::set<std::string_view, std::less<>>{"next", "express", "fastapi"}));
}

// The expected value is a prompt name, which is also the whole body of that prompt in these tests.
struct DetectionCase {
    const char* name;
    std::string context;
    std::string expected;
};

TEST_F(AgentPrompts, DetectionRulesInOrder) {
    add_all_detection_prompts();
    // Where several rules match, the earlier one wins: `A react-native app; next we add payments.`
    // carries both marks and gives react-nextjs. Marks match inside other words and in any case,
    // so `NEXTGEN` counts as next. File tests compare a whole trimmed line, or its ending for the
    // Xcode names, and do respect case, so `Pubspec.yaml` matches nothing and ends at the
    // python-backend fallback.
    const DetectionCase cases[] = {
        {"next.config.js file line", "next.config.js", "react-nextjs"},
        {"next.config.ts file line", "  next.config.ts  ", "react-nextjs"},
        {"next.config.mjs file line", "next.config.mjs", "react-nextjs"},
        {"heading still marks next", "# next.config.js", "react-nextjs"},
        {"next inside another word", "Build a dashboard. NEXTGEN widgets.", "react-nextjs"},
        {"react-native and next", "A react-native app; next we add payments.", "react-nextjs"},
        {"prose marks next and express", "Next, an express checkout.", "react-nextjs"},
        {"express", "Server: Express 4", "nodejs-backend"},
        {"fastify", "uses fastify", "nodejs-backend"},
        {"fastapi", "API in FastAPI", "python-backend"},
        {"flask", "A Flask app", "python-backend"},
        {"django", "django admin", "python-backend"},
        {"pubspec", "pubspec.yaml\nlib/main.dart", "flutter-dart"},
        {"pubspec inside a sentence is no file line", "See pubspec.yaml for details", "python-backend"},
        {"build.gradle", "build.gradle", "android-kotlin"},
        {"build.gradle.kts", "build.gradle.kts", "android-kotlin"},
        {"xcodeproj ending", "Shop.xcodeproj", "ios-swift"},
        {"xcworkspace ending", "ios/Shop.xcworkspace", "ios-swift"},
        {"xcodeproj not at the end", "Shop.xcodeproj/project.pbxproj", "python-backend"},
        {"wp-content file line", "wp-content", "wordpress-php"},
        {"wordpress mark", "A WordPress theme", "wordpress-php"},
        {"hardhat ts", "hardhat.config.ts", "blockchain-web3"},
        {"hardhat js", "hardhat.config.js", "blockchain-web3"},
        {"truffle", "truffle-config.js", "blockchain-web3"},
        {"file tests are case-sensitive", "Pubspec.yaml", "python-backend"},
        {"shopify polaris", "\"@shopify/polaris\": \"^12\"", "shopify-ecommerce"},
        {"shopify api", "@Shopify/Shopify-API", "shopify-ecommerce"},
        {"react-native alone", "A React-Native app", "react-native"},
        {"nothing detected falls back", "A CLI tool in Rust", "python-backend"},
        {"headings and separators are no file lines", "## pubspec.yaml\n---pubspec.yaml", "python-backend"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get_specialist_prompt(dir_, std::nullopt, c.context), c.expected);
    }
}

TEST_F(AgentPrompts, ExplicitTypeWinsWhenItsPromptExists) {
    add_all_detection_prompts();
    // The context alone would select react-nextjs, so this result shows that the explicit type was
    // used.
    EXPECT_EQ(get_specialist_prompt(dir_, "flutter-dart", "next.config.js"), "flutter-dart");
    EXPECT_TRUE(records_.records().empty());
}

TEST_F(AgentPrompts, SoftwareOrAbsentTypeGoesStraightToDetection) {
    add_all_detection_prompts();
    // A real prompt named `software` exists, so looking the type up would return `software`.
    // Getting flutter-dart shows that this value is not treated as a prompt name.
    add_prompt("software");
    for (std::optional<std::string_view> type : {std::optional<std::string_view>(), std::optional<std::string_view>(""),
                                                 std::optional<std::string_view>("software")}) {
        EXPECT_EQ(get_specialist_prompt(dir_, type, "pubspec.yaml"), "flutter-dart");
    }
    EXPECT_TRUE(records_.messages(Level::warning).empty());
}

TEST_F(AgentPrompts, MissingExplicitTypeWarnsAndFallsThroughToDetection) {
    add_all_detection_prompts();
    EXPECT_EQ(get_specialist_prompt(dir_, "unity-game", "pubspec.yaml"), "flutter-dart");
    EXPECT_EQ(records_.messages(Level::warning),
              std::vector<std::string>{"No agent prompt for project_type=unity-game"});
}

TEST_F(AgentPrompts, ExplicitTypeThatIsAPathIsRefusedAndFallsThrough) {
    add_all_detection_prompts();
    // This is the file that `../secret` would reach from the prompt directory; following the path
    // would return `outside` instead of the detected prompt.
    write_file(root_ / "secret.md", "outside");
    EXPECT_EQ(get_specialist_prompt(dir_, "../secret", "A Flask app"), "python-backend");
    EXPECT_TRUE(records_.contains("No agent prompt for project_type=../secret"));
}

TEST_F(AgentPrompts, UnreadableExplicitPromptReachesTheCaller) {
    add_all_detection_prompts();
    // Neither 0xFF nor 0xFE can occur in UTF-8. The context would lead to python-backend, so the
    // exception shows that a reading error on an explicit type does not fall through to detection.
    write_file(dir_ / "broken.md", "\xFF\xFE");
    EXPECT_THROW(get_specialist_prompt(dir_, "broken", "A Flask app"), std::runtime_error);
}

TEST_F(AgentPrompts, MissingDetectedPromptTriesTheNextMatchingRule) {
    add_all_detection_prompts();
    // The context carries both `next` and `express`. With the first match's file gone, the rule
    // for nodejs-backend supplies the text, and the miss is recorded at debug level, not as a
    // warning.
    fs::remove(dir_ / "react-nextjs.md");
    EXPECT_EQ(get_specialist_prompt(dir_, std::nullopt, "next steps: an Express API"), "nodejs-backend");
    EXPECT_EQ(records_.messages(Level::debug),
              std::vector<std::string>{"Detection rule for react-nextjs failed: Agent prompt not found: " +
                                       path_of("react-nextjs")});
}

TEST_F(AgentPrompts, UnreadableDetectedPromptIsSkippedToo) {
    add_all_detection_prompts();
    // 0xC3 needs a continuation byte and has none. Unlike with an explicit type, a reading error
    // here costs just the one rule, and the pubspec.yaml line then selects flutter-dart.
    write_file(dir_ / "react-nextjs.md", "\xC3");
    EXPECT_EQ(get_specialist_prompt(dir_, std::nullopt, "pubspec.yaml\nnext"), "flutter-dart");
    ASSERT_EQ(records_.messages(Level::debug).size(), 1u);
    EXPECT_TRUE(records_.messages(Level::debug)[0].starts_with("Detection rule for react-nextjs failed: "));
}

TEST_F(AgentPrompts, NoPromptAtAllYieldsTheEmptyText) {
    // The directory holds no files, so even the fallback is missing. The answer is then empty
    // text, not an exception, also when a rule matches as in the third call.
    EXPECT_EQ(get_specialist_prompt(dir_, std::nullopt, std::nullopt), "");
    EXPECT_EQ(get_specialist_prompt(dir_, std::nullopt, ""), "");
    EXPECT_EQ(get_specialist_prompt(dir_, "software", "next.config.js"), "");
}

TEST_F(AgentPrompts, FallbackIsPythonBackendAndItsReadErrorsReachTheCaller) {
    add_prompt("python-backend");
    EXPECT_EQ(get_specialist_prompt(dir_, std::nullopt, std::nullopt), "python-backend");
    // A lone continuation byte replaces the good prompt. No rule stands behind the fallback to
    // take over, so its reading error is passed on.
    write_file(dir_ / "python-backend.md", "\x80");
    EXPECT_THROW(get_specialist_prompt(dir_, std::nullopt, "plain text"), std::runtime_error);
}

// ---- The other getters -----------------------------------------------------------------------------------

TEST_F(AgentPrompts, DevopsJoinsWhatExistsAndWarnsForTheRest) {
    struct Case {
        const char* name;
        std::vector<std::string> present;
        std::string expected;
        std::vector<std::string> warnings;
    };
    // The separator appears only between two existing parts, and the warnings keep the join order:
    // gcp-infra before devops-docker.
    const Case cases[] = {
        {"both", {"gcp-infra", "devops-docker"}, "gcp-infra\n\n---\n\ndevops-docker", {}},
        {"only devops-docker", {"devops-docker"}, "devops-docker", {"Missing agent prompt: gcp-infra"}},
        {"only gcp-infra", {"gcp-infra"}, "gcp-infra", {"Missing agent prompt: devops-docker"}},
        {"neither", {}, "", {"Missing agent prompt: gcp-infra", "Missing agent prompt: devops-docker"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one fixture, so files from the previous row must go. Removing a file that
        // does not exist returns false without throwing, which covers the first row.
        fs::remove(dir_ / "gcp-infra.md");
        fs::remove(dir_ / "devops-docker.md");
        for (const auto& name : c.present) add_prompt(name);
        // Dropping earlier records keeps the warnings of one row out of the next comparison.
        records_.clear();
        EXPECT_EQ(get_devops_prompt(dir_), c.expected);
        EXPECT_EQ(records_.messages(Level::warning), c.warnings);
    }
}

TEST_F(AgentPrompts, ReviewerPromptFallsBackToTheBuiltInText) {
    // The built-in text is kept in a file of its own; the agent must say exactly that, with nothing around it.
    const std::string built_in = test_support::read_text_file(DEV_AGENT_REVIEWER_PROMPT_FILE);
    // The reference is checked before it is used: a truncated file, or one with a trailing
    // newline, fails here and not just in the comparison below.
    EXPECT_TRUE(built_in.starts_with("You are a senior project manager at Tindlewharf reviewing completed dev work. "))
        << built_in;
    EXPECT_TRUE(built_in.ends_with("how to best demo this to the client.")) << built_in;
    EXPECT_EQ(get_reviewer_prompt(dir_), built_in);
    add_prompt("code-reviewer");
    EXPECT_EQ(get_reviewer_prompt(dir_), "code-reviewer");
}

TEST_F(AgentPrompts, ReleasePromptOrTheEmptyText) {
    EXPECT_EQ(get_release_prompt(dir_), "");
    add_prompt("release");
    EXPECT_EQ(get_release_prompt(dir_), "release");
}

// ---- The prompt directory and the shipped prompts --------------------------------------------------------

TEST_F(AgentPrompts, DirectoryBesideTheExecutableComesFirst) {
    const fs::path installed = root_ / "share";
    const fs::path bin = root_ / "bin";
    fs::create_directories(bin);
    // The `bin` directory exists but has no `agents` in it, so the installed path is returned,
    // even though nothing has created that directory either.
    EXPECT_EQ(resolve_agents_dir(bin, installed), installed / "agents");
    EXPECT_EQ(resolve_agents_dir(fs::path(), installed), installed / "agents");
    fs::create_directories(bin / "agents");
    EXPECT_EQ(resolve_agents_dir(bin, installed), bin / "agents");
}

// The build copies the prompt files beside the test program, so the directory fixed at start is that copy.
class AgentPromptsShipped : public ::testing::Test {
protected:
    // Skipping in SetUp keeps the test body from running, so build_agents_ is not used while
    // empty.
    void SetUp() override {
        const char* build_dir = std::getenv("DEV_AGENT_BUILD_DIR");
        if (!build_dir) GTEST_SKIP() << "DEV_AGENT_BUILD_DIR is set when the tests run under ctest";
        build_agents_ = fs::path(build_dir) / "agents";
    }

    fs::path build_agents_;
};

TEST_F(AgentPromptsShipped, AgentsDirIsTheCopyBesideTheProgram) {
    // Both sides are resolved first, so symbolic links or `..` in one spelling of the path do not
    // make equal directories differ.
    EXPECT_EQ(fs::weakly_canonical(agents_dir_beside_program()), fs::weakly_canonical(build_agents_));
}

TEST_F(AgentPromptsShipped, EveryNamedPromptShipsWithItsFrontmatterStripped) {
    for (const auto& name : SHIPPED_NAMES) {
        SCOPED_TRACE(name);
        std::string prompt;
        ASSERT_NO_THROW(prompt = load_agent_prompt(build_agents_, name));
        EXPECT_GT(prompt.size(), 500u);
        // Three traces of an unstripped block are looked for: its key at the very start, the name
        // line further down, and a bare delimiter line. The last check also means a shipped prompt
        // cannot use a line of five hyphens in its body, although the loader would keep it.
        EXPECT_FALSE(prompt.starts_with("name:"));
        EXPECT_EQ(prompt.find("\nname: " + name + "\n"), std::string::npos);
        EXPECT_EQ(prompt.find("\n-----\n"), std::string::npos);
    }
    // The sessions pass on only the first 4000 characters of a specialist prompt: keep them whole.
    for (const auto& rule : DETECTION_RULES) {
        SCOPED_TRACE(std::string(rule.agent_name));
        // The limit counts code points, not bytes, so a multi-byte character counts once.
        EXPECT_LE(platform::code_point_count(load_agent_prompt(build_agents_, rule.agent_name)), 4000u);
    }
}

}  // namespace
}  // namespace shared
