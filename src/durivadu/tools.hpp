// The five tools the model may call during coding, retry and refactoring sessions, and the one operation
// that carries a tool call out in the workspace and turns its outcome into the text the model sees.
//
// Every value from the model (a path, a pattern) reaches `cat`, `find` or `grep` as exactly one literal
// argument; only `run_command` hands the model's command line to the shell unchanged. A relative path that
// a program would take for an option or an expression ("-x", "!", "(") is passed as "./" followed by the
// path, which names the same file, and a grep pattern is passed after `-e`. Every tool, writing included,
// acts through the command sandbox (see vm_manager.hpp), and every result is redacted.
#pragma once

#include "durivadu/vm_manager.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace durivadu {

namespace asio = boost::asio;

// The tool definitions sent with every model call: read_file, write_file, run_command, list_directory
// and search_files, in the Messages API's form (members in the order name, description, input_schema).
// Built once; never changes.
const nlohmann::ordered_json& TOOLS();

// The time-outs of the tools that run a command.
inline constexpr std::chrono::seconds READ_FILE_TIMEOUT{10};
inline constexpr std::chrono::seconds RUN_COMMAND_TIMEOUT{120};
inline constexpr std::chrono::seconds LIST_DIRECTORY_TIMEOUT{15};
inline constexpr std::chrono::seconds SEARCH_FILES_TIMEOUT{30};
inline constexpr std::chrono::seconds WRITE_FILE_TIMEOUT{30};

// Carries out one tool call and returns its result text: the command's result (see vm_manager.hpp), the
// empty text after a write, "Unknown tool: {tool_name}" for a name outside TOOLS, or "ERROR: {error}"
// when the tool itself failed (a required input missing, output that is not UTF-8, a file that cannot be
// written), which is also logged at ERROR on durivadu.tools as "Tool {tool_name} failed: {error}".
// Never throws for a failure of the tool; cancellation of the awaiting coroutine propagates.
// A session's calls name its scope: they run in that session's sandbox (see vm_manager.hpp), which shows
// only its own clone and the brief under the Workspace root.
// `context` must outlive the call.
asio::awaitable<std::string> execute_tool(const AgentContext& context, std::string tool_name, nlohmann::json tool_input,
                                          CommandScope scope);
// The agent's own call (an empty scope).
asio::awaitable<std::string> execute_tool(const AgentContext& context, std::string tool_name,
                                          nlohmann::json tool_input);

// The command lines behind read_file, list_directory and search_files for the given model values.
std::string read_file_command(std::string_view path);
std::string list_directory_command(std::string_view path);
std::string search_files_command(std::string_view pattern, std::string_view path);

}  // namespace durivadu
