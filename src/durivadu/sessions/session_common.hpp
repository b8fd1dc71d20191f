// What the three agentic sessions (coding, its retry, refactoring) share: the module constants, the run
// state, and the small operations every session performs (`_log_response`, `_summarize_input`,
// `_write_local_file`, the CLAUDE.md read, the tool turn).
//
// Everything here runs on the one event loop. Failures are exceptions unless a function says otherwise.
// Cancellation (the update task ending the process) always passes through: no guard in the session engine
// swallows it, so an abandoned run reports nothing more.
#pragma once

#include "durivadu/agent_context.hpp"
#include "durivadu/sessions/context_window.hpp"
#include "durivadu/sessions/session_limits.hpp"
#include "durivadu/vm_manager.hpp"
#include "platform/cancellation.hpp"
#include "platform/clock.hpp"
#include "platform/conversation.hpp"
#include "shared/token_costs.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace platform::anthropic {
struct Message;
struct MessageParams;
class MessagesClient;
enum class PromptCaching;
}  // namespace platform::anthropic

namespace durivadu {

class TindlewharfAPI;
using platform::anthropic::Conversation;

// Model identifier of every session call.
inline constexpr std::string_view MODEL = shared::AGENT_MODEL;
// Iterations of the coding loop, and of the retry loop.
inline constexpr int MAX_ITERATIONS = 50;
// A checkpoint commit follows every iteration whose 0-based index is a positive multiple of this.
inline constexpr int COMMIT_INTERVAL = 10;
// Iterations of the refactoring loop.
inline constexpr int MAX_REFACTORING_ITERATIONS = 15;
// Output-token limit of every session call.
inline constexpr std::int64_t SESSION_MAX_TOKENS = 8192;

// Cuts (code points) of what a session step adds to the backend and the conversation.
inline constexpr std::size_t TEXT_BLOCK_LOG_CHARS = 2000;
inline constexpr std::size_t TOOL_RESULT_LOG_CHARS = 300;
inline constexpr std::size_t STREAMED_OUTPUT_CHARS = 5000;
inline constexpr std::size_t TOOL_RESULT_MODEL_CHARS = 10000;
inline constexpr std::size_t ECHO_CHARS = 200;          // instructions, answers, descriptions in echoes
inline constexpr std::size_t SUMMARY_VALUE_CHARS = 80;  // one tool input value in a tool call's log line
inline constexpr std::size_t PLAN_MIN_CHARS = 100;      // a text block longer than this is the plan

// Log types (LogType).
inline constexpr const char* LOG_TOOL_CALL = "tool_call";
inline constexpr const char* LOG_TOOL_RESULT = "tool_result";
inline constexpr const char* LOG_THINKING = "thinking";
inline constexpr const char* LOG_ERROR = "error";
inline constexpr const char* LOG_DECISION_NEEDED = "decision_needed";

// The state of one session run. `repo_name`, `system` and `messages` are handed to failure recovery as they
// stand when a failure happens; the token totals serve only the completion of the coding run. `api`,
// `agent_context` and `model` must outlive the run.
struct SessionState {
    SessionState(TindlewharfAPI& api_, const AgentContext& agent_context_, platform::anthropic::MessagesClient& model_,
                 std::string session_id_, std::string project_id_)
        : api(api_),
          agent_context(agent_context_),
          model(model_),
          session_id(std::move(session_id_)),
          project_id(std::move(project_id_)) {}

    TindlewharfAPI& api;
    const AgentContext& agent_context;
    platform::anthropic::MessagesClient& model;
    std::string session_id;
    std::string project_id;
    std::optional<std::string> repo_name;
    std::string system;
    Conversation messages;
    bool plan_captured = false;
    platform::anthropic::PromptCaching caching{};
    // Every input token processed (plain, cache writes, cache reads), and the two cache parts of it.
    std::int64_t total_input_tokens = 0;
    std::int64_t total_output_tokens = 0;
    std::int64_t cache_write_tokens = 0;
    std::int64_t cache_read_tokens = 0;

    // The run's bounds, and what the loops keep to hold them: the context window's calibration and what the
    // model calls of the run (its retry loop included) have cost so far.
    void set_limits(const SessionLimits& bounds) {
        limits = bounds;
        context = ContextWindow(bounds.context_window_tokens, SESSION_MAX_TOKENS);
    }
    SessionLimits limits;
    ContextWindow context{DEFAULT_CONTEXT_WINDOW_TOKENS, SESSION_MAX_TOKENS};
    double spent_usd = 0;
};

// The parameters of every session call: model MODEL, SESSION_MAX_TOKENS output tokens, `system` (sent even
// when empty), the tool definitions and the run's prompt caching.
platform::anthropic::MessageParams session_params(const std::string& system,
                                                  platform::anthropic::PromptCaching caching);

// For each non-empty text block of `response`, in order, starts a detached task that sends the log entry
// (`thinking`, the block's first 2000 characters). Returns at once; nobody waits for those tasks, but each
// is counted in `tasks` until it has finished. A failed send reaches no session record: the task's
// completion handler leaves only a DEBUG record on `durivadu.coder`. `api` must outlive the tasks (it lives
// as long as the process).
void _log_response(boost::asio::any_io_executor executor, TindlewharfAPI& api,
                   const std::shared_ptr<DetachedTasks>& tasks, const std::string& session_id,
                   const platform::anthropic::Message& response);

// "key=value, key=value" in the input's member order; a text value as it is, any other value as compact
// JSON; a value text longer than 80 characters becomes its first 80 followed by "...". "" for an empty input.
std::string _summarize_input(const nlohmann::ordered_json& input);

// The model's notes in a clone, and the most of them the agent reads.
inline constexpr std::string_view CLAUDE_MD = "CLAUDE.md";
inline constexpr std::size_t MAX_CLAUDE_MD_BYTES = std::size_t{1024} * 1024;

// Writes `content` to `path`, a file below the Workspace root, creating its missing parent directories
// and replacing any earlier file. Nothing on the way is followed: every directory is opened below the
// Workspace root without links, and the file is replaced atomically (see platform/safe_file.hpp), so a
// link, a pipe or a device the model planted at the name is replaced, never written through or waited
// on. Blocking for the duration of a small write. Throws std::invalid_argument for a path outside the
// Workspace root, std::system_error otherwise (a link on the way, a directory at the name).
void _write_local_file(const AgentContext& context, const std::string& path, std::string_view content);

// The clone's CLAUDE.md as the agent reads it: opened below the Workspace root without following links,
// only a regular file of at most MAX_CLAUDE_MD_BYTES that is valid UTF-8; its text, or a single line
// break when it is missing or cannot be read (a link, a pipe, a device, a directory, too large, not
// UTF-8: each also a WARNING on durivadu.coder). Never waits on anything the model made.
boost::asio::awaitable<std::string> read_claude_md(const AgentContext& context, std::string repo_name);
std::string claude_md_text(const AgentContext& context, const std::string& repo_name);

// True when the text holds anything but blanks and line breaks.
bool has_content(std::string_view text);

// "rm -rf {clone directory}" through the command runner; the result is not examined. Throws only what the
// runner throws.
boost::asio::awaitable<void> remove_clone(const AgentContext& context, std::string repo_name);

// The tool turn: for each tool_use block in order, logs the call, executes the tool, logs the result
// ("{name} → {result}", first 300 characters), streams "[{name}] {result}" (first 5000) and collects the
// tool result (first 10000); then appends the assistant message with the response's content blocks as
// received and the user message with the tool results in block order.
boost::asio::awaitable<void> tool_turn(SessionState& state, const platform::anthropic::Message& response);

// The current time as the backend's session timestamps want it (naive UTC).
std::string session_timestamp();

// `{"status": status}`, followed by `"ended_at": session_timestamp()` for a status that ends a run.
enum class RunEnd { no, yes };
nlohmann::ordered_json session_status(const char* status, RunEnd ends_run);

// The repository's page on GitHub: "https://github.com/{ORG}/{repo_name}".
std::string repository_web_url(std::string_view repo_name);

// Looks `limit / step` times, `step` apart (each wait before its look), and returns the first text a look
// gives; nullopt when none did. A look's failure propagates (wrap the look to absorb it).
template <typename Look>
boost::asio::awaitable<std::optional<std::string>> look_every(std::chrono::seconds step, std::chrono::seconds limit,
                                                              Look look) {
    for (auto elapsed = std::chrono::seconds(0); elapsed < limit; elapsed += step) {
        co_await platform::sleep_for(step);
        if (std::optional<std::string> found = co_await look()) co_return found;
    }
    co_return std::nullopt;
}

using platform::is_cancellation;

// The failure's message text, for "{error}" in log texts.
std::string error_text(const std::exception_ptr& error);

// Awaits `step` and hands back its failure instead of throwing it (nullptr on success). Cancellation is
// never handed back: it propagates.
boost::asio::awaitable<std::exception_ptr> capture_failure(boost::asio::awaitable<void> step);

}  // namespace durivadu
