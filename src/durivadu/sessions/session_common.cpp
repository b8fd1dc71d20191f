/*
 * Carries out the steps that the session drivers and the model loop share. In each iteration the
 * loop builds its request from session_params, passes the answer to _log_response and, when the
 * model asks for tools, to tool_turn, which extends `state.messages` for the next request. The
 * drivers wrap that loop with the CLAUDE.md read, the status records, the clone's removal and
 * capture_failure. The model's tools can change the files in a clone, so reads and writes here go
 * through directory descriptors opened from the Workspace root down.
 */
#include "durivadu/sessions/session_common.hpp"

#include "durivadu/api_client.hpp"
#include "durivadu/github_manager.hpp"
#include "durivadu/tools.hpp"
#include "durivadu/vm_manager.hpp"
#include "platform/log.hpp"
#include "platform/messages_client.hpp"
#include "platform/redaction.hpp"
#include "platform/safe_file.hpp"
#include "platform/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace durivadu {

// Builds a fresh value for each call and leaves the conversation out; the loop passes that to the
// client separately.
platform::anthropic::MessageParams session_params(const std::string& system,
                                                  platform::anthropic::PromptCaching caching) {
    platform::anthropic::MessageParams params;
    params.model = std::string(MODEL);
    params.max_tokens = SESSION_MAX_TOKENS;
    params.system = system;
    params.tools = TOOLS();
    params.caching = caching;
    return params;
}

namespace {

platform::log::Logger& coder_log() { return platform::log::get_logger("durivadu.coder"); }

// The arrow of a tool-result log line: U+2192 with one blank on each side.
constexpr std::string_view RESULT_ARROW = " \xE2\x86\x92 ";

}  // namespace

void _log_response(boost::asio::any_io_executor executor, TindlewharfAPI& api,
                   const std::shared_ptr<DetachedTasks>& tasks, const std::string& session_id,
                   const platform::anthropic::Message& response) {
    for (const auto& block : response.content) {
        if (block.type != "text" || block.text.empty()) continue;
        // The entry may arrive after entries the session sends later; the session never waits for it, and a
        // failed send must not take the event loop down with it, so the handler keeps only a debug record.
        ++tasks->in_flight;
        // The count rises before the task is spawned, so it never misses one about to start. The
        // handler holds its own shared_ptr, which keeps the counter alive after the session has
        // ended.
        boost::asio::co_spawn(
            executor, api.log(session_id, LOG_THINKING, platform::redact_and_cut(block.text, TEXT_BLOCK_LOG_CHARS)),
            [tasks](std::exception_ptr error) {
                --tasks->in_flight;
                if (error && !is_cancellation(error)) {
                    coder_log().debug("Text block log entry failed: " + error_text(error));
                }
            });
    }
}

std::string _summarize_input(const nlohmann::ordered_json& input) {
    std::string out;
    if (!input.is_object()) return out;
    bool first = true;
    for (auto it = input.begin(); it != input.end(); ++it) {
        // dump() would put quotes and escapes into a text value, so strings are taken directly:
        // {"path":"a.txt","lines":5} gives "path=a.txt, lines=5".
        std::string value = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
        // Counted in code points, not bytes: 80 two-byte letters fill 160 bytes and still stay
        // whole, while a value of 81 is cut.
        if (platform::code_point_count(value) > SUMMARY_VALUE_CHARS) {
            value = platform::redact_and_cut(value, SUMMARY_VALUE_CHARS) + "...";
        }
        if (!first) out += ", ";
        first = false;
        out += it.key();
        out += '=';
        out += value;
    }
    return out;
}

void _write_local_file(const AgentContext& context, const std::string& path, std::string_view content) {
    const std::string& root = context.workspace_root;
    // Resolves ".." in the text alone, without touching the disk. With root "/w", "/w/a/../b.txt"
    // becomes "b.txt" relative to it, while "/w/../etc/x" becomes "../etc/x" and is refused below.
    const std::filesystem::path target = std::filesystem::path(path).lexically_normal();
    const std::string relative = target.lexically_relative(root).string();
    // `relative` is empty when a relative path meets an absolute root, and "." when the path is
    // the root itself. A path ending in a slash has no filename.
    if (relative.empty() || relative == "." || relative.starts_with("..") || target.filename().empty())
        throw std::invalid_argument("not a file under the Workspace root: " + path);
    auto root_fd = platform::safe_file::open_directory(root);
    // "a/b/c.txt" has the parent "a/b", whose directories are created as needed. For "c.txt" the
    // parent is empty and the root's own descriptor is used.
    const std::string parent = std::filesystem::path(relative).parent_path().string();
    auto dir =
        parent.empty() ? std::move(root_fd) : platform::safe_file::make_directories_beneath(root_fd.get(), parent);
    platform::safe_file::replace_file(dir.get(), target.filename().string(), content);
}

boost::asio::awaitable<std::string> read_claude_md(const AgentContext& context, std::string repo_name) {
    co_return claude_md_text(context, repo_name);
}

std::string claude_md_text(const AgentContext& context, const std::string& repo_name) {
    // Serves only the warnings; the file itself is reached through the descriptors below.
    const std::string clone = clone_directory(context, repo_name);
    try {
        auto root = platform::safe_file::open_directory(context.workspace_root);
        auto dir = platform::safe_file::open_directory_beneath(root.get(), repo_name);
        std::optional<std::string> text = platform::safe_file::read_regular(dir.get(), CLAUDE_MD, MAX_CLAUDE_MD_BYTES);
        if (!text) return "\n";
        // Thrown only to reach the handler below, which logs the warning and falls through to the
        // line break.
        if (!platform::is_valid_utf8(*text)) throw std::runtime_error("CLAUDE.md is not valid UTF-8");
        return std::move(*text);
    } catch (const std::system_error& e) {
        // A Workspace root or clone that does not exist is treated like a missing file, without a
        // warning. This handler has to come first: std::system_error derives from
        // std::runtime_error, so the next one would otherwise catch it and warn.
        if (e.code() == std::errc::no_such_file_or_directory) return "\n";
        coder_log().warning("CLAUDE.md of " + clone + " cannot be read: " + std::string(e.what()));
    } catch (const std::runtime_error& e) {
        coder_log().warning("CLAUDE.md of " + clone + " cannot be read: " + std::string(e.what()));
    }
    return "\n";
}

// A tab counts as content; "" and "\r\n" do not.
bool has_content(std::string_view text) { return text.find_first_not_of(" \r\n") != std::string_view::npos; }

// The name is taken by value so that the coroutine frame owns it, even when the awaitable is
// created first and awaited later, as capture_failure does.
boost::asio::awaitable<void> remove_clone(const AgentContext& context, std::string repo_name) {
    co_await run_local_command(context, remove_tree_command(clone_directory(context, repo_name)));
}

// Tools run one after another, and the conversation is left alone until the last has finished. If
// a step throws midway, `state.messages` therefore holds no tool call without its result, which
// the Messages API would refuse.
boost::asio::awaitable<void> tool_turn(SessionState& state, const platform::anthropic::Message& response) {
    nlohmann::ordered_json results = nlohmann::ordered_json::array();
    for (const auto& block : response.content) {
        if (block.type != "tool_use") continue;
        co_await state.api.log(state.session_id, LOG_TOOL_CALL, block.name + "(" + _summarize_input(block.input) + ")");
        CommandScope scope(state.repo_name.value_or(""));
        std::string result =
            co_await execute_tool(state.agent_context, block.name, nlohmann::json(block.input), std::move(scope));
        // Each of the three uses cuts the full result anew: of 12000 characters the log gets 300,
        // the stream 5000 and the model 10000.
        co_await state.api.log(
            state.session_id, LOG_TOOL_RESULT,
            block.name + std::string(RESULT_ARROW) + platform::redact_and_cut(result, TOOL_RESULT_LOG_CHARS));
        co_await state.api.stream_output(
            state.session_id, "[" + block.name + "] " + platform::redact_and_cut(result, STREAMED_OUTPUT_CHARS));
        nlohmann::ordered_json tool_result = nlohmann::ordered_json::object();
        tool_result["type"] = "tool_result";
        // Ties the result to its call, which matters when one answer holds several.
        tool_result["tool_use_id"] = block.id;
        tool_result["content"] = platform::redact_and_cut(result, TOOL_RESULT_MODEL_CHARS);
        results.push_back(std::move(tool_result));
    }
    nlohmann::ordered_json assistant = nlohmann::ordered_json::object();
    assistant["role"] = "assistant";
    // The content goes back as received, so blocks this function does not handle are kept too.
    assistant["content"] = response.raw_content;
    state.messages.append(assistant);
    nlohmann::ordered_json user = nlohmann::ordered_json::object();
    user["role"] = "user";
    user["content"] = std::move(results);
    state.messages.append(user);
}

std::string session_timestamp() { return platform::timestamp_naive_utc(platform::now()); }

nlohmann::ordered_json session_status(const char* status, RunEnd ends_run) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    fields["status"] = status;
    // With RunEnd::no the key is left out altogether, not sent as null.
    if (ends_run == RunEnd::yes) fields["ended_at"] = session_timestamp();
    return fields;
}

std::string repository_web_url(std::string_view repo_name) {
    return "https://github.com/" + std::string(ORG) + "/" + std::string(repo_name);
}

std::string error_text(const std::exception_ptr& error) { return platform::log::error_message(error); }

// Turns a failure into a value so that the caller can await further steps after it, such as a
// report or a cleanup; C++ does not allow co_await inside a catch block.
boost::asio::awaitable<std::exception_ptr> capture_failure(boost::asio::awaitable<void> step) {
    std::exception_ptr failure;
    try {
        // An awaitable does not start until it is awaited, so the step's body runs inside this
        // try. What throws while the caller builds the argument is not caught here.
        co_await std::move(step);
    } catch (...) {
        failure = std::current_exception();
    }
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    co_return failure;
}

}  // namespace durivadu
