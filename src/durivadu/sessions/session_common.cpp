#include "durivadu/sessions/session_common.hpp"

#include "durivadu/api_client.hpp"
#include "durivadu/github_manager.hpp"
#include "durivadu/tools.hpp"
#include "durivadu/vm_manager.hpp"
#include "platform/log.hpp"
#include "platform/messages_client.hpp"
#include "platform/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace durivadu {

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

std::size_t log_tasks_in_flight = 0;

}  // namespace

std::size_t detached_log_tasks_in_flight() { return log_tasks_in_flight; }

void _log_response(boost::asio::any_io_executor executor, TindlewharfAPI& api, const std::string& session_id,
                   const platform::anthropic::Message& response) {
    for (const auto& block : response.content) {
        if (block.type != "text" || block.text.empty()) continue;
        // The entry may arrive after entries the session sends later; the session never waits for it, and a
        // failed send must not take the event loop down with it, so the handler keeps only a debug record.
        ++log_tasks_in_flight;
        boost::asio::co_spawn(executor, api.log(session_id, LOG_THINKING, platform::cut(block.text, TEXT_BLOCK_LOG_CHARS)),
                              [](std::exception_ptr error) {
                                  --log_tasks_in_flight;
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
        std::string value = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
        if (platform::code_point_count(value) > SUMMARY_VALUE_CHARS) {
            value = platform::cut(value, SUMMARY_VALUE_CHARS) + "...";
        }
        if (!first) out += ", ";
        first = false;
        out += it.key();
        out += '=';
        out += value;
    }
    return out;
}

void _write_local_file(const std::string& path, std::string_view content) {
    std::filesystem::path target(path);
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error("Cannot open " + path + " for writing");
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    file.close();
    if (!file) throw std::runtime_error("Cannot write " + path);
}

boost::asio::awaitable<std::string> read_claude_md(std::string repo_name) {
    std::string path = clone_directory(repo_name) + "/CLAUDE.md";
    co_return co_await run_local_command("cat " + platform::shell_quote(path) + " 2>/dev/null || echo ''");
}

bool has_content(std::string_view text) {
    return text.find_first_not_of(" \r\n") != std::string_view::npos;
}

boost::asio::awaitable<void> remove_clone(std::string repo_name) {
    co_await run_local_command("rm -rf " + platform::shell_quote(clone_directory(repo_name)));
}

boost::asio::awaitable<void> tool_turn(SessionState& state, const platform::anthropic::Message& response) {
    nlohmann::ordered_json results = nlohmann::ordered_json::array();
    for (const auto& block : response.content) {
        if (block.type != "tool_use") continue;
        co_await state.api.log(state.session_id, LOG_TOOL_CALL, block.name + "(" + _summarize_input(block.input) + ")");
        std::string result = co_await execute_tool(block.name, nlohmann::json(block.input));
        co_await state.api.log(state.session_id, LOG_TOOL_RESULT,
                               block.name + std::string(RESULT_ARROW) + platform::cut(result, TOOL_RESULT_LOG_CHARS));
        co_await state.api.stream_output(state.session_id,
                                         "[" + block.name + "] " + platform::cut(result, STREAMED_OUTPUT_CHARS));
        nlohmann::ordered_json tool_result = nlohmann::ordered_json::object();
        tool_result["type"] = "tool_result";
        tool_result["tool_use_id"] = block.id;
        tool_result["content"] = platform::cut(result, TOOL_RESULT_MODEL_CHARS);
        results.push_back(std::move(tool_result));
    }
    nlohmann::ordered_json assistant = nlohmann::ordered_json::object();
    assistant["role"] = "assistant";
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
    if (ends_run == RunEnd::yes) fields["ended_at"] = session_timestamp();
    return fields;
}

std::string repository_web_url(std::string_view repo_name) {
    return "https://github.com/" + std::string(ORG) + "/" + std::string(repo_name);
}

std::string error_text(const std::exception_ptr& error) { return platform::log::error_message(error); }

boost::asio::awaitable<std::exception_ptr> capture_failure(boost::asio::awaitable<void> step) {
    std::exception_ptr failure;
    try {
        co_await std::move(step);
    } catch (...) {
        failure = std::current_exception();
    }
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    co_return failure;
}

}  // namespace durivadu
