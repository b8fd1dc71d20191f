#include "durivadu/tools.hpp"

#include "durivadu/vm_manager.hpp"
#include "platform/file_io.hpp"
#include "platform/log.hpp"
#include "platform/redaction.hpp"
#include "platform/text.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace durivadu {

namespace {

using nlohmann::ordered_json;

platform::log::Logger& logger() { return platform::log::get_logger("durivadu.tools"); }

// The default path the tool definitions announce to the model.
constexpr std::string_view DEFAULT_PATH_TEXT = "/workspace";

struct Property {
    const char* name;
    const char* description;
    const char* default_value;  // nullptr: none
};

ordered_json tool(const char* name, const char* description, std::initializer_list<Property> properties,
                  std::initializer_list<const char*> required) {
    ordered_json props = ordered_json::object();
    for (const auto& p : properties) {
        ordered_json prop;
        prop["type"] = "string";
        prop["description"] = p.description;
        if (p.default_value) prop["default"] = p.default_value;
        props[p.name] = std::move(prop);
    }
    ordered_json schema;
    schema["type"] = "object";
    schema["properties"] = std::move(props);
    schema["required"] = ordered_json::array();
    for (const char* r : required) schema["required"].push_back(r);
    ordered_json t;
    t["name"] = name;
    t["description"] = description;
    t["input_schema"] = std::move(schema);
    return t;
}

ordered_json build_tools() {
    const std::string default_path(DEFAULT_PATH_TEXT);
    ordered_json tools = ordered_json::array();
    tools.push_back(tool("read_file", "Read the contents of a file at the given path",
                         {{"path", "Absolute file path", nullptr}}, {"path"}));
    tools.push_back(tool("write_file", "Write content to a file, creating directories as needed",
                         {{"path", "Absolute file path", nullptr}, {"content", "File content", nullptr}},
                         {"path", "content"}));
    tools.push_back(tool("run_command",
                         "Run a shell command and return stdout/stderr. Use for building, testing, installing "
                         "packages, etc.",
                         {{"command", "Shell command to execute", nullptr}}, {"command"}));
    tools.push_back(tool("list_directory", "List files and directories at the given path recursively (max 3 levels)",
                         {{"path", "Directory path", default_path.c_str()}}, {"path"}));
    tools.push_back(tool(
        "search_files", "Search for files matching a glob pattern or containing text (grep)",
        {{"pattern", "Glob pattern or search text", nullptr}, {"path", "Directory to search in", default_path.c_str()}},
        {"pattern"}));
    return tools;
}

// The model's path as one shell word that the program takes as a file operand. `find` reads a leading
// "-", "!" or "(" as the start of its expression and `cat`/`grep` read a leading "-" as an option (or "-"
// alone as standard input), so such a relative path gets "./" in front, which names the same file.
std::string path_operand(std::string_view path) {
    if (path.starts_with('-') || path == "!" || path == "(") return platform::shell_quote("./" + std::string(path));
    return platform::shell_quote(path);
}

// Every input of the tools is text. The message names the input, so that the model can mend its call.
std::string text_input(const nlohmann::json& input, const char* key) {
    const nlohmann::json& value = input.at(key);
    if (!value.is_string())
        throw std::invalid_argument(std::string("input '") + key + "' must be a string, not " + value.type_name());
    return value.get<std::string>();
}

std::string required_string(const nlohmann::json& input, const char* key) {
    if (!input.is_object() || !input.contains(key))
        throw std::invalid_argument(std::string("missing required input '") + key + "'");
    return text_input(input, key);
}

std::string optional_path(const AgentContext& context, const nlohmann::json& input) {
    if (!input.is_object() || !input.contains("path")) return context.workspace_root;
    return text_input(input, "path");
}

// The write happens in the sandbox, as the model's own commands do, so a path (or a link in the Workspace)
// can reach nothing the sandbox does not show. The content travels as a file of the agent's that the
// sandbox sees read-only: no size limit of a command line, no byte changed. The sandbox is shown the
// staging directory rather than the one file, so every write shares one kept sandbox instead of starting
// its own; the directory holds nothing but contents of writes in progress.
asio::awaitable<void> write_whole_file(const AgentContext& context, const CommandScope& scope, std::string path,
                                       std::string content) {
    if (path.find('\0') != std::string::npos) throw std::invalid_argument("the path holds a NUL byte");
    // A session's sandbox shows its own staging directory under a neutral name; the agent's own commands
    // see the shared one at its place.
    const bool session = !scope.repo_name.empty();
    const std::string input_dir =
        session ? session_places(context, scope.repo_name).tool_input : agent_git_directory(context) + "/tool-input";
    std::filesystem::create_directories(input_dir);
    std::string input = input_dir + "/write-XXXXXX";
    const std::string cannot_stage = "cannot stage the content of " + path;
    platform::UniqueFd fd(::mkstemp(input.data()));
    if (fd.get() < 0) platform::throw_errno(errno, cannot_stage);
    struct RemoveInput {
        std::string path;
        ~RemoveInput() { ::unlink(path.c_str()); }
    } remove_input{input};
    platform::write_all(fd.get(), content, cannot_stage);
    platform::close_or_throw(fd, cannot_stage);

    const std::string target = platform::shell_quote(path);
    const std::string inside = session ? std::string(INSIDE_INPUT) + input.substr(input.rfind('/')) : input;
    CommandExtras extras;
    extras.scope = scope;
    if (!session) extras.binds.push_back({input_dir, false});
    auto result = co_await run_workspace_command(
        context,
        "mkdir -p -- \"$(dirname -- " + target + ")\" && cat -- " + platform::shell_quote(inside) + " > " + target,
        WRITE_FILE_TIMEOUT, std::move(extras));
    if (result.succeeded) co_return;
    std::string why = result.text;
    if (auto at = why.find("STDERR: "); at != std::string::npos) why = why.substr(at + 8);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    throw std::runtime_error("cannot write " + path + ": " + why);
}

bool is_known_tool(const std::string& name) {
    for (const auto& t : TOOLS())
        if (t["name"] == name) return true;
    return false;
}

asio::awaitable<std::string> carry_out(const AgentContext& context, const std::string& tool_name,
                                       const nlohmann::json& input, const CommandScope& scope) {
    if (tool_name == "read_file") {
        co_return co_await run_scoped_command(context, scope, read_file_command(required_string(input, "path")),
                                              READ_FILE_TIMEOUT);
    }
    if (tool_name == "write_file") {
        auto path = required_string(input, "path");
        co_await write_whole_file(context, scope, path, required_string(input, "content"));
        co_return std::string();
    }
    if (tool_name == "run_command") {
        co_return co_await run_scoped_command(context, scope, required_string(input, "command"), RUN_COMMAND_TIMEOUT);
    }
    if (tool_name == "list_directory") {
        co_return co_await run_scoped_command(context, scope, list_directory_command(optional_path(context, input)),
                                              LIST_DIRECTORY_TIMEOUT);
    }
    // search_files
    auto pattern = required_string(input, "pattern");
    co_return co_await run_scoped_command(context, scope, search_files_command(pattern, optional_path(context, input)),
                                          SEARCH_FILES_TIMEOUT);
}

}  // namespace

const nlohmann::ordered_json& TOOLS() {
    static const ordered_json tools = build_tools();
    return tools;
}

std::string read_file_command(std::string_view path) { return "cat " + path_operand(path); }

std::string list_directory_command(std::string_view path) {
    return "find " + path_operand(path) +
           " -maxdepth 3 -not -path '*/node_modules/*' -not -path '*/.git/*' -not -path '*/__pycache__/*' | head -200";
}

std::string search_files_command(std::string_view pattern, std::string_view path) {
    const std::string p = path_operand(path);
    const std::string q = platform::shell_quote(pattern);
    // `-e` keeps a pattern that starts with "-" from being read as an option of grep.
    return "find " + p + " -name " + q +
           " -not -path '*/node_modules/*' -not -path '*/.git/*' 2>/dev/null | head -50; grep -rl -e " + q + " " + p +
           " --include='*.py' --include='*.js' --include='*.ts' --include='*.jsx' --include='*.tsx' --include='*.go'"
           " --include='*.rs' --include='*.java' 2>/dev/null | head -50";
}

asio::awaitable<std::string> execute_tool(const AgentContext& context, std::string tool_name,
                                          nlohmann::json tool_input) {
    return execute_tool(context, std::move(tool_name), std::move(tool_input), CommandScope());
}

asio::awaitable<std::string> execute_tool(const AgentContext& context, std::string tool_name, nlohmann::json tool_input,
                                          CommandScope scope) {
    if (!is_known_tool(tool_name)) co_return "Unknown tool: " + tool_name;
    std::string error;
    try {
        co_return co_await carry_out(context, tool_name, tool_input, scope);
    } catch (const boost::system::system_error& e) {
        // A cancelled session must stop here, not hand the model a cancellation as a tool failure.
        if (e.code() == asio::error::operation_aborted) throw;
        error = e.what();
    } catch (const std::exception& e) {
        error = e.what();
    }
    error = platform::redact(error);
    logger().error("Tool " + tool_name + " failed: " + error);
    co_return "ERROR: " + error;
}

}  // namespace durivadu
