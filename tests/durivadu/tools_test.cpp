#include "durivadu/tools.hpp"

#include "durivadu/vm_manager.hpp"
#include "platform/log.hpp"
#include "platform/sandbox_host.hpp"
#include "platform/timeout.hpp"
#include "support/async_test.hpp"
#include "support/captured_log.hpp"
#include "standins/workspace_sandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace log = platform::log;
using nlohmann::json;
using test_support::run_async;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class ToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = workspace_.path();
        context_.workspace_root = root_;
    }

    std::string tool(const std::string& name, json input) {
        std::string result;
        run_async(io_,
                  [&]() -> asio::awaitable<void> { result = co_await durivadu::execute_tool(context_, name, input); });
        return result;
    }
    std::string file(const std::string& relative, std::string_view content = "x") {
        test_support::write_text_file(workspace_ / relative, content);
        return workspace_ / relative;
    }

    asio::io_context io_;
    test_support::TempDir workspace_;
    std::string root_;
    test_support::CapturedLog records_{"durivadu.tools"};
    durivadu::AgentContext context_;
};

TEST_F(ToolsTest, WritesAndCommandsKeepOneSandboxEach) {
    // Each write stages its content in a file of its own; the sandbox must not be made anew for each.
    context_.sandbox.kind = platform::sandbox::Kind::bubblewrap;
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(tool("write_file",
                       {{"path", workspace_ / ("f" + std::to_string(i))}, {"content", "c" + std::to_string(i)}}),
                  "");
    EXPECT_EQ(tool("run_command", {{"command", "cat f0 f5"}}), "c0c5");
    EXPECT_EQ(tool("read_file", {{"path", "f3"}}), "c3");
    std::size_t idle = 0;
    run_async(io_, [&]() -> asio::awaitable<void> { idle = co_await platform::sandbox::idle_hosts(); });
    EXPECT_EQ(idle, 2u) << "one kept sandbox for the writes, one for the commands";
}

TEST(ToolsDefinitions, AreTheFiveToolsInTheirExactForm) {
    const std::string expected =
        R"j([{"name":"read_file","description":"Read the contents of a file at the given path",)j"
        R"j("input_schema":{"type":"object","properties":{"path":{"type":"string","description":"Absolute file path"}},"required":["path"]}},)j"
        R"j({"name":"write_file","description":"Write content to a file, creating directories as needed",)j"
        R"j("input_schema":{"type":"object","properties":{"path":{"type":"string","description":"Absolute file path"},)j"
        R"j("content":{"type":"string","description":"File content"}},"required":["path","content"]}},)j"
        R"j({"name":"run_command","description":"Run a shell command and return stdout/stderr. Use for building, testing, installing packages, etc.",)j"
        R"j("input_schema":{"type":"object","properties":{"command":{"type":"string","description":"Shell command to execute"}},"required":["command"]}},)j"
        R"j({"name":"list_directory","description":"List files and directories at the given path recursively (max 3 levels)",)j"
        R"j("input_schema":{"type":"object","properties":{"path":{"type":"string","description":"Directory path","default":"/workspace"}},"required":["path"]}},)j"
        R"j({"name":"search_files","description":"Search for files matching a glob pattern or containing text (grep)",)j"
        R"j("input_schema":{"type":"object","properties":{"pattern":{"type":"string","description":"Glob pattern or search text"},)j"
        R"j("path":{"type":"string","description":"Directory to search in","default":"/workspace"}},"required":["pattern"]}}])j";
    EXPECT_EQ(durivadu::TOOLS().dump(), expected);
}

TEST_F(ToolsTest, ReadFileReturnsTheContentOrCatsError) {
    file("src/app.py", "print('hi')\n");
    EXPECT_EQ(tool("read_file", {{"path", workspace_ / "src/app.py"}}), "print('hi')\n");
    EXPECT_EQ(tool("read_file", {{"path", "src/app.py"}}), "print('hi')\n") << "relative to the Workspace root";
    auto missing = tool("read_file", {{"path", "nope.txt"}});
    EXPECT_TRUE(missing.starts_with("\nSTDERR: cat: ")) << missing;
    EXPECT_NE(missing.find("No such file or directory"), std::string::npos);
    EXPECT_TRUE(records_.records().empty()) << "a failing command is not a failure of the tool";
}

TEST_F(ToolsTest, FailuresOfTheToolBecomeErrorTextsAndOneRecord) {
    file("binary.dat", "ok\xff");
    file("blocker", "a file where a directory should be");
    struct Case {
        const char* name;
        const char* tool;
        json input;
    };
    const std::vector<Case> cases{
        {"output that is not UTF-8", "read_file", {{"path", "binary.dat"}}},
        {"read_file without path", "read_file", json::object()},
        {"write_file without content", "write_file", {{"path", "a.txt"}}},
        {"write_file below a file", "write_file", {{"path", "blocker/a.txt"}, {"content", "x"}}},
        {"write_file onto a directory", "write_file", {{"path", "."}, {"content", "x"}}},
        {"run_command without command", "run_command", json::object()},
        {"search_files without pattern", "search_files", {{"path", "."}}},
        {"a path that is not text", "list_directory", {{"path", 42}}},
        {"input that is not an object", "read_file", json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        records_.clear();
        auto result = tool(c.tool, c.input);
        ASSERT_TRUE(result.starts_with("ERROR: ")) << result;
        std::string error = result.substr(7);
        EXPECT_FALSE(error.empty());
        ASSERT_EQ(records_.records().size(), 1u);
        EXPECT_EQ(records_.records()[0].level, log::Level::error);
        EXPECT_EQ(records_.records()[0].message, std::string("Tool ") + c.tool + " failed: " + error);
    }
    // A wrong-typed input is named with the type the model sent, so that it can mend the call.
    EXPECT_EQ(tool("write_file", {{"path", "a.txt"}, {"content", json::array({"x"})}}),
              "ERROR: input 'content' must be a string, not array");
    EXPECT_EQ(tool("list_directory", {{"path", nullptr}}), "ERROR: input 'path' must be a string, not null");
}

TEST_F(ToolsTest, UnknownToolIsNamedAndNotLogged) {
    EXPECT_EQ(tool("delete_everything", {{"path", "/"}}), "Unknown tool: delete_everything");
    EXPECT_TRUE(records_.records().empty());
}

TEST_F(ToolsTest, WriteFileWritesExactlyTheContentAndMakesParents) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"deep/er/dirs/file.txt", "no line break added"},        {"empty.txt", ""},
        {"unicode.md", "gr\u00fc\u00dfe \u20ac \U0001F600\n\n"}, {"~/not-home.txt", "tilde is literal"},
        {"$HOME/not-expanded.txt", "dollar is literal"},         {"blank name; rm -rf x 'q' \"d\" `b`.txt", "odd name"},
    };
    for (const auto& [path, content] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(tool("write_file", {{"path", path}, {"content", content}}), "");
        EXPECT_EQ(test_support::read_text_file(workspace_ / path), content);
    }
    EXPECT_EQ(tool("write_file", {{"path", workspace_ / "deep/er/dirs/file.txt"}, {"content", "short"}}), "");
    EXPECT_EQ(test_support::read_text_file(workspace_ / "deep/er/dirs/file.txt"), "short") << "replaced whole";
    EXPECT_TRUE(records_.records().empty());
}

TEST_F(ToolsTest, WriteFileRefusesAPathWithANulByte) {
    auto result = tool("write_file", {{"path", std::string("a.txt\0.evil", 11)}, {"content", "x"}});
    EXPECT_TRUE(result.starts_with("ERROR: ")) << result;
    EXPECT_FALSE(std::filesystem::exists(workspace_ / "a.txt"));
}

TEST_F(ToolsTest, ListDirectoryFollowsFindsRules) {
    for (const char* f : {"proj/src/main.py", "proj/node_modules/lib/index.js", "proj/.git/HEAD",
                          "proj/__pycache__/main.cpython.pyc", "proj/a/b/c/too-deep.txt", "proj/a/b/level3.txt"})
        file(f);
    const std::string proj = workspace_ / "proj";
    auto lines = lines_of(tool("list_directory", {{"path", proj}}));
    std::vector<std::string> sorted = lines;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> expected{
        proj,          proj + "/.git",       proj + "/__pycache__",    proj + "/a",
        proj + "/a/b", proj + "/a/b/c",      proj + "/a/b/level3.txt", proj + "/node_modules",
        proj + "/src", proj + "/src/main.py"};
    EXPECT_EQ(sorted, expected);
    EXPECT_EQ(lines.front(), proj) << "the path itself comes first";

    EXPECT_EQ(tool("list_directory", {{"path", workspace_ / "missing"}}), "");
    EXPECT_EQ(tool("list_directory", {{"path", proj + "/node_modules"}}), proj + "/node_modules\n");
    EXPECT_EQ(tool("list_directory", {{"path", proj + "/node_modules/lib"}}), "")
        << "every line lies inside node_modules";
    EXPECT_EQ(lines_of(tool("list_directory", {{"path", "proj/src"}})),
              (std::vector<std::string>{"proj/src", "proj/src/main.py"}))
        << "lines begin with the path as given";
}

TEST_F(ToolsTest, ListDirectoryWithoutPathListsTheWorkspaceRoot) {
    file("only.txt");
    EXPECT_EQ(lines_of(tool("list_directory", json::object())), (std::vector<std::string>{root_, root_ + "/only.txt"}));
}

TEST_F(ToolsTest, ListDirectoryStopsAfter200Lines) {
    for (int i = 0; i < 250; ++i) file("many/f" + std::to_string(i));
    auto lines = lines_of(tool("list_directory", {{"path", "many"}}));
    EXPECT_EQ(lines.size(), 200u);
}

TEST_F(ToolsTest, SearchFilesListsNameMatchesThenContentMatches) {
    file("repo/app/needle.py", "nothing here\n");
    file("repo/app/other.py", "a needle in code\n");
    file("repo/app/notes.txt", "needle but not a searched type\n");
    file("repo/node_modules/pkg/needle.js", "needle inside node_modules\n");
    file("repo/.git/needle", "x");
    file("repo/__pycache__/needle", "x");
    auto lines = lines_of(tool("search_files", {{"pattern", "needle*"}, {"path", workspace_ / "repo"}}));
    const std::string repo = workspace_ / "repo";
    ASSERT_EQ(lines.size(), 4u);
    // Name matches first: .git and node_modules left out, __pycache__ kept.
    std::vector<std::string> names(lines.begin(), lines.begin() + 2);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{repo + "/__pycache__/needle", repo + "/app/needle.py"}));
    // Then content matches of the regular expression 'needle*': node_modules included, .txt not searched.
    std::vector<std::string> contents(lines.begin() + 2, lines.end());
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{repo + "/app/other.py", repo + "/node_modules/pkg/needle.js"}));

    lines = lines_of(tool("search_files", {{"pattern", "needle"}, {"path", "repo"}}));
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], "repo/__pycache__/needle");
    contents.assign(lines.begin() + 1, lines.end());
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"repo/app/other.py", "repo/node_modules/pkg/needle.js"}));

    EXPECT_EQ(tool("search_files", {{"pattern", "absent-everywhere"}, {"path", "repo"}}), "");
    EXPECT_EQ(tool("search_files", {{"pattern", "needle*"}, {"path", "repo/node_modules/pkg"}}),
              "repo/node_modules/pkg/needle.js\n")
        << "below node_modules only content matches remain";
}

TEST_F(ToolsTest, SearchFilesWithoutPathSearchesTheWorkspaceRoot) {
    file("deep/x/found.go", "package x\n");
    EXPECT_EQ(tool("search_files", {{"pattern", "found.go"}}), root_ + "/deep/x/found.go\n");
}

TEST_F(ToolsTest, SearchFilesCapsEachSearchAt50Lines) {
    // 60 names match the glob 'm*.py' and 60 contents ("happy") match the regular expression 'm*.py'.
    for (int i = 0; i < 60; ++i) file("cap/m" + std::to_string(i) + ".py", "happy\n");
    auto lines = lines_of(tool("search_files", {{"pattern", "m*.py"}, {"path", "cap"}}));
    EXPECT_EQ(lines.size(), 100u);
}

TEST_F(ToolsTest, PathsWithShellCharactersReachTheProgramsUnchanged) {
    const std::vector<std::string> names{"with blank.py",   "single'quote.py", "dollar$HOME.py",   "semi;colon.py",
                                         "back`tick`.py",   "new\nline.py",    "-leading-dash.py", "!",
                                         "star*and?mark.py"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const std::string dir = "odd " + std::to_string(&name - names.data());
        file(dir + "/" + name, "needle\n");
        EXPECT_EQ(tool("read_file", {{"path", dir + "/" + name}}), "needle\n");
        EXPECT_EQ(tool("write_file", {{"path", dir + "/" + name}, {"content", "written"}}), "");
        EXPECT_EQ(test_support::read_text_file(workspace_ / (dir + "/" + name)), "written");
        auto listing = tool("list_directory", {{"path", dir}});
        EXPECT_EQ(listing, dir + "\n" + dir + "/" + name + "\n");
        file(dir + "/" + name, "needle\n");
    }
    // Relative paths that look like options or find expressions name the same files.
    for (const std::string& name : {std::string("-leading-dash.py"), std::string("!")}) {
        SCOPED_TRACE(name);
        file(name, "needle\n");
        EXPECT_EQ(tool("read_file", {{"path", name}}), "needle\n");
        EXPECT_EQ(tool("list_directory", {{"path", name}}), "./" + name + "\n");
    }
    EXPECT_EQ(tool("search_files", {{"pattern", "-leading-dash.py"}, {"path", "odd 6"}}), "odd 6/-leading-dash.py\n");
    EXPECT_EQ(tool("search_files", {{"pattern", "-v"}, {"path", "odd 6"}}), "") << "a pattern is never an option";
}

TEST_F(ToolsTest, RunCommandReturnsTheRunnersResultWithoutTheAgentsSecrets) {
    test_support::ScopedEnv token("GITHUB_TOKEN", "ghp_must_not_leak");
    test_support::ScopedEnv key("ANTHROPIC_API_KEY", "sk_must_not_leak");
    EXPECT_EQ(tool("run_command", {{"command", "echo out; echo err >&2; exit 5"}}), "out\n\nSTDERR: err\n");
    auto env = tool("run_command", {{"command", "env"}});
    EXPECT_EQ(env.find("must_not_leak"), std::string::npos);
    EXPECT_NE(env.find("PATH="), std::string::npos);
}

TEST_F(ToolsTest, ACancelledCallStopsTheSessionInsteadOfBecomingAToolFailure) {
    bool timed_out = false;
    run_async(io_, [&]() -> asio::awaitable<void> {
        json input{{"command", "echo $$ > shell.pid; sleep 30"}};
        try {
            co_await platform::with_timeout(durivadu::execute_tool(context_, "run_command", input),
                                            std::chrono::milliseconds(300));
        } catch (const platform::TimeoutError&) {
            timed_out = true;
        }
    });
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(records_.records().empty()) << records_.records()[0].message;
    EXPECT_TRUE(test_support::wait_until_group_gone(std::stoi(test_support::read_text_file(workspace_ / "shell.pid"))));
}

// The property that matters most: whatever the model sends as a path or pattern reaches cat, find and grep
// as exactly the one argument the command line promises, never split, expanded or read as an option. A
// relative path that would read as an option or a find expression is passed with "./" in front.
std::string operand(const std::string& path) {
    return path.starts_with('-') || path == "!" || path == "(" ? "./" + path : path;
}

std::vector<std::vector<std::string>> expected_calls(const std::string& read_path, const std::string& list_path,
                                                     const std::string& pattern, const std::string& search_path) {
    const std::vector<std::string> excluded{"-not", "-path", "*/node_modules/*", "-not", "-path", "*/.git/*"};
    std::vector<std::string> find{"find", operand(search_path), "-name", pattern};
    find.insert(find.end(), excluded.begin(), excluded.end());
    return {{"cat", operand(read_path)},
            {"find", operand(list_path), "-maxdepth", "3", "-not", "-path", "*/node_modules/*", "-not", "-path",
             "*/.git/*", "-not", "-path", "*/__pycache__/*"},
            {"head", "-200"},
            find,
            {"head", "-50"},
            {"grep", "-rl", "-e", pattern, operand(search_path), "--include=*.py", "--include=*.js", "--include=*.ts",
             "--include=*.jsx", "--include=*.tsx", "--include=*.go", "--include=*.rs", "--include=*.java"},
            {"head", "-50"}};
}

void expect_calls(const std::vector<test_support::RecordingPrograms::Call>& calls,
                  const std::vector<std::vector<std::string>>& expected) {
    ASSERT_EQ(calls.size(), expected.size());
    int mismatches = 0;
    for (std::size_t i = 0; i < calls.size() && mismatches < 5; ++i) {
        std::vector<std::string> got{calls[i].program};
        got.insert(got.end(), calls[i].args.begin(), calls[i].args.end());
        if (got != expected[i]) {
            ++mismatches;
            ADD_FAILURE() << "call " << i << " got " << json(got).dump() << " expected " << json(expected[i]).dump();
        }
    }
}

// Thousands of random texts through the command lines, all in one shell whose cat, find, grep and head
// are recording functions: the shell parses each line as it would for the real programs.
TEST(ToolsCommandLines, RandomPathsAndPatternsBecomeExactlyOneArgument) {
    std::mt19937 rng(20250501);
    constexpr int ROUNDS = 600;  // four random texts per round
    std::vector<std::string> lines;
    std::vector<std::vector<std::string>> expected;
    for (int i = 0; i < ROUNDS; ++i) {
        auto read_path = test_support::random_utf8_argument(rng);
        auto list_path = test_support::random_utf8_argument(rng);
        auto pattern = test_support::random_utf8_argument(rng);
        auto search_path = test_support::random_utf8_argument(rng);
        lines.push_back(durivadu::read_file_command(read_path));
        lines.push_back(durivadu::list_directory_command(list_path));
        lines.push_back(durivadu::search_files_command(pattern, search_path));
        auto calls = expected_calls(read_path, list_path, pattern, search_path);
        expected.insert(expected.end(), calls.begin(), calls.end());
    }
    auto calls = test_support::record_calls_in_one_shell({"cat", "find", "grep", "head"}, lines);
    // Within a pipeline both sides run at once, so a `head` may be recorded before its `find`; compare the
    // calls of each program in order.
    for (const char* program : {"cat", "find", "grep", "head"}) {
        SCOPED_TRACE(program);
        std::vector<test_support::RecordingPrograms::Call> got;
        for (const auto& c : calls)
            if (c.program == program) got.push_back(c);
        std::vector<std::vector<std::string>> want;
        for (const auto& e : expected)
            if (e[0] == program) want.push_back(e);
        expect_calls(got, want);
    }
}

// The same end to end: execute_tool, the runner and stand-in programs named cat, find and grep first on PATH.
TEST_F(ToolsTest, RandomPathsAndPatternsReachTheProgramsAsOneArgument) {
    test_support::RecordingPrograms programs;
    context_.sandbox.binds = {{programs.directory(), true}};
    for (const char* name : {"cat", "find", "grep"}) programs.add(name);
    std::mt19937 rng(7);
    constexpr int ROUNDS = 100;
    std::vector<std::vector<std::string>> expected;
    run_async(
        io_,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < ROUNDS; ++i) {
                auto read_path = test_support::random_utf8_argument(rng);
                auto list_path = test_support::random_utf8_argument(rng);
                auto pattern = test_support::random_utf8_argument(rng);
                auto search_path = test_support::random_utf8_argument(rng);
                json read_input{{"path", read_path}};
                EXPECT_EQ(co_await durivadu::execute_tool(context_, "read_file", read_input), "");
                json list_input{{"path", list_path}};
                EXPECT_EQ(co_await durivadu::execute_tool(context_, "list_directory", list_input), "");
                json search_input{{"pattern", pattern}, {"path", search_path}};
                EXPECT_EQ(co_await durivadu::execute_tool(context_, "search_files", search_input), "");
                for (auto& call : expected_calls(read_path, list_path, pattern, search_path))
                    if (call[0] != "head") expected.push_back(std::move(call));
            }
        },
        std::chrono::seconds(120));
    expect_calls(programs.calls(), expected);
    EXPECT_TRUE(records_.records().empty());
}

}  // namespace
