// What prompt caching saves on a whole coding session. A scripted 50-iteration session (each turn: a text
// block and three tool calls writing, reading and running code; tool results of realistic sizes; about
// 1.5 MB of conversation by the end) is replayed twice through the session's own request building, with
// caching off and on, and each request is billed as the Messages API bills it (the stand-in model's biller).
// Prints the billed input-token equivalents (plain x 1 + cache writes x 1.25 + cache reads x 0.1) of both
// runs and their ratio, and checks that the model saw the same content in both. Exits 1 when the content
// differs or caching costs more than MAX_RATIO of the run without it.
#include "durivadu/sessions/coder_prompts.hpp"
#include "durivadu/sessions/session_common.hpp"
#include "platform/conversation.hpp"
#include "platform/messages_client.hpp"
#include "standins/prompt_cache_billing.hpp"

#include <cstdio>
#include <string>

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
        out += "    const value_" + std::to_string(seed) + "_" + std::to_string(line) +
               " = compute(\"item\", " + std::to_string(line * 7 + seed) + ");\n";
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

}  // namespace

int main() {
    const std::string system = durivadu::system_prompt("fl-42");
    platform::anthropic::Conversation conversation;
    conversation.append_text("user", durivadu::coding_start_message(true));

    platform::anthropic::RequestBuilder plain_builder;
    platform::anthropic::RequestBuilder cached_builder;
    test_support::PromptCacheBilling plain_biller;
    test_support::PromptCacheBilling cached_biller;
    double plain_billed = 0;
    double cached_billed = 0;
    std::int64_t reads = 0;
    std::int64_t writes = 0;
    int differing = 0;

    for (int i = 0; i < ITERATIONS; ++i) {
        const std::string plain_body = plain_builder.build(durivadu::session_params(system, PromptCaching::off), conversation);
        const std::string cached_body = cached_builder.build(durivadu::session_params(system, PromptCaching::on), conversation);
        const ordered_json plain = ordered_json::parse(plain_body);
        const ordered_json cached = ordered_json::parse(cached_body);
        if (test_support::without_cache_markers(cached) != test_support::without_cache_markers(plain)) ++differing;
        plain_billed += plain_biller.bill(plain).billed_equivalent();
        const test_support::BilledInput billed = cached_biller.bill(cached);
        cached_billed += billed.billed_equivalent();
        reads += billed.cache_read_input_tokens;
        writes += billed.cache_creation_input_tokens;

        // The model's turn and the tool results the session appends after it.
        const std::string n = std::to_string(i);
        ordered_json blocks = ordered_json::array();
        blocks.push_back({{"type", "text"}, {"text", "Iteration " + n + ": writing the next module and its test."}});
        blocks.push_back(tool_use("w" + n, "write_file", {{"path", "/workspace/fl-42/src/m" + n + ".ts"}, {"content", code(10000, i)}}));
        blocks.push_back(tool_use("r" + n, "read_file", {{"path", "/workspace/fl-42/src/m" + n + ".ts"}}));
        blocks.push_back(tool_use("c" + n, "run_command", {{"command", "cd /workspace/fl-42 && npm test"}}));
        conversation.append({{"role", "assistant"}, {"content", blocks}});
        ordered_json results = ordered_json::array();
        results.push_back(tool_result("w" + n, "Successfully wrote 10000 bytes to /workspace/fl-42/src/m" + n + ".ts"));
        results.push_back(tool_result("r" + n, code(10000, i)));
        results.push_back(tool_result("c" + n, code(5000, i + 1000)));
        conversation.append({{"role", "user"}, {"content", results}});
    }

    const double ratio = cached_billed / plain_billed;
    std::printf("conversation at the end: %zu bytes, %d model calls\n", conversation.joined().size(), ITERATIONS);
    std::printf("billed input-token equivalents: caching off %.0f, caching on %.0f (%lld written, %lld read)\n",
                plain_billed, cached_billed, static_cast<long long>(writes), static_cast<long long>(reads));
    std::printf("on/off ratio: %.3f (at most %.2f)\n", ratio, MAX_RATIO);
    std::printf("requests whose model-visible content differs between the runs: %d\n", differing);
    return differing == 0 && ratio <= MAX_RATIO ? 0 : 1;
}
