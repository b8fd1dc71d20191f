// What prompt caching saves on a whole coding session that outgrows the context window. A scripted
// 50-iteration session (each turn: a text block and three tool calls writing, reading and running code; tool
// results of realistic sizes; about 1.5 MB of conversation unmanaged, more than twice the window) is replayed
// twice, with caching off and on, through the session's own request building, Messages API client and
// context management, against the strict stand-in model, which refuses a request over the window and bills
// each request as the Messages API bills it.
//
// Prints the peak request in tokens, the compactions, and the billed input-token equivalents (plain x 1 +
// cache writes x 1.25 + cache reads x 0.1) of both runs and their ratio, and checks that the model saw the
// same content in both. Exits 1 when a request was refused, the peak passes COMPACT_AT of the window, the
// content differs, or caching costs more than MAX_RATIO of the run without it.
#include "durivadu/sessions/coder_prompts.hpp"
#include "durivadu/sessions/context_window.hpp"
#include "durivadu/sessions/session_common.hpp"
#include "durivadu/tools.hpp"
#include "platform/conversation.hpp"
#include "platform/messages_client.hpp"
#include "standins/prompt_cache_billing.hpp"
#include "standins/stub_model_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace {

using nlohmann::ordered_json;
using platform::anthropic::PromptCaching;

constexpr int ITERATIONS = 50;
constexpr double MAX_RATIO = 0.30;

// Code-like text of `bytes` bytes, different for every seed.
std::string code(std::size_t bytes, int seed) {
    std::string out;
    out.reserve(bytes + 64);
    for (int line = 0; out.size() < bytes; ++line) {
        out += "    const value_" + std::to_string(seed) + "_" + std::to_string(line) + " = compute(\"item\", " +
               std::to_string(line * 7 + seed) + ");\n";
    }
    out.resize(bytes);
    return out;
}

ordered_json tool_use(const std::string& id, const std::string& name, ordered_json input) {
    return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}

ordered_json tool_result(const std::string& id, std::string text) {
    return {{"type", "tool_result"}, {"tool_use_id", id}, {"content", std::move(text)}};
}

struct Run {
    double billed = 0;
    std::int64_t peak_tokens = 0;
    std::size_t refused = 0;
    int compactions = 0;
    int elided = 0;
    std::size_t unmanaged_bytes = 0;  // what the conversation would have grown to without compaction
    std::vector<std::size_t> seen;    // what the model saw of each request (a hash of it without cache markers)
};

Run replay(PromptCaching caching) {
    boost::asio::io_context io;
    test_support::StubModelServer model(io.get_executor());
    model.bill_like_the_api();
    platform::anthropic::MessagesClient client(io.get_executor(), "bench-key", model.base_url());
    const std::string system = durivadu::system_prompt("fl-42");
    // As the session loop counts it: the system text, the tool definitions and the envelope.
    const std::size_t fixed_bytes = system.size() + durivadu::TOOLS().dump().size() + 128;

    Run run;
    platform::anthropic::Conversation conversation;
    conversation.append_text("user", durivadu::coding_start_message(true));
    run.unmanaged_bytes = conversation.joined().size();
    durivadu::ContextWindow window(durivadu::DEFAULT_CONTEXT_WINDOW_TOKENS, durivadu::SESSION_MAX_TOKENS);
    std::exception_ptr failure;

    auto session = [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < ITERATIONS; ++i) {
            if (window.needs_compaction(fixed_bytes + conversation.joined().size())) {
                const auto done = window.compact(conversation, fixed_bytes, durivadu::ContextWindow::COMPACT_TO);
                run.compactions += done.elided > 0 ? 1 : 0;
                run.elided += done.elided;
            }
            const std::size_t sent = fixed_bytes + conversation.joined().size();
            const platform::anthropic::Message answer =
                co_await client.create_message(durivadu::session_params(system, caching), conversation);
            window.calibrate(answer.usage.all_input_tokens(), sent);

            // The model's turn and the tool results the session appends after it.
            const std::string n = std::to_string(i);
            ordered_json blocks = ordered_json::array();
            blocks.push_back(
                {{"type", "text"}, {"text", "Iteration " + n + ": writing the next module and its test."}});
            blocks.push_back(tool_use("w" + n, "write_file",
                                      {{"path", "/workspace/fl-42/src/m" + n + ".ts"}, {"content", code(10000, i)}}));
            blocks.push_back(tool_use("r" + n, "read_file", {{"path", "/workspace/fl-42/src/m" + n + ".ts"}}));
            blocks.push_back(tool_use("c" + n, "run_command", {{"command", "cd /workspace/fl-42 && npm test"}}));
            const ordered_json assistant = {{"role", "assistant"}, {"content", blocks}};
            ordered_json results = ordered_json::array();
            results.push_back(
                tool_result("w" + n, "Successfully wrote 10000 bytes to /workspace/fl-42/src/m" + n + ".ts"));
            results.push_back(tool_result("r" + n, code(10000, i)));
            results.push_back(tool_result("c" + n, code(5000, i + 1000)));
            const ordered_json user = {{"role", "user"}, {"content", results}};
            conversation.append(assistant);
            conversation.append(user);
            run.unmanaged_bytes += assistant.dump().size() + user.dump().size() + 2;
        }
    };
    // The stand-in keeps accepting: the loop runs until the session is over, not until it runs dry.
    boost::asio::co_spawn(io, session(), [&](std::exception_ptr e) {
        failure = e;
        io.stop();
    });
    io.run();
    if (failure) std::rethrow_exception(failure);

    run.billed = model.billed_input_equivalent();
    run.peak_tokens = model.peak_prompt_tokens();
    run.refused = model.refusals().size();
    for (std::size_t n = 0; n < model.requests().size(); ++n) {
        run.seen.push_back(std::hash<std::string>{}(test_support::without_cache_markers(model.request_json(n)).dump()));
    }
    return run;
}

}  // namespace

int main() {
    try {
        const Run plain = replay(PromptCaching::off);
        const Run cached = replay(PromptCaching::on);
        const double ratio = cached.billed / plain.billed;
        const std::int64_t window = durivadu::DEFAULT_CONTEXT_WINDOW_TOKENS;
        const auto peak_limit =
            static_cast<std::int64_t>(durivadu::ContextWindow::COMPACT_AT * static_cast<double>(window));
        const std::int64_t peak = std::max(plain.peak_tokens, cached.peak_tokens);
        const bool same_content = plain.seen == cached.seen;
        std::printf("conversation unmanaged: %zu bytes, %d model calls, context window %lld tokens\n",
                    plain.unmanaged_bytes, ITERATIONS, static_cast<long long>(window));
        std::printf("peak request: %lld tokens (at most %lld), refused requests: %zu\n", static_cast<long long>(peak),
                    static_cast<long long>(peak_limit), plain.refused + cached.refused);
        std::printf("compactions: %d (%d tool outputs elided) caching off, %d caching on\n", plain.compactions,
                    plain.elided, cached.compactions);
        std::printf("billed input-token equivalents: caching off %.0f, caching on %.0f\n", plain.billed, cached.billed);
        std::printf("on/off ratio: %.3f (at most %.2f)\n", ratio, MAX_RATIO);
        std::printf("model-visible content the same in both runs: %s\n", same_content ? "yes" : "no");
        const bool ok = plain.refused + cached.refused == 0 && peak <= peak_limit && same_content && ratio <= MAX_RATIO;
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "replay failed: %s\n", e.what());
        return 1;
    }
}
