// What it costs to turn a long coding conversation into a Messages API request body, as a session does on
// every call (the conversation kept serialised, the text before it kept while the parameters stay), measured
// against the floor: copying the same number of bytes once. Both run in one process; the ratio is printed at the end
// (and is what to watch: the absolute times depend on the machine).
#include "platform/messages_client.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <unistd.h>

namespace {

using nlohmann::ordered_json;

constexpr int TURNS = 50;
constexpr std::size_t TOTAL_TEXT_BYTES = 1'500'000;

// Source-code-like text: line breaks, quotes and backslashes that the serialiser must escape, and some
// non-ASCII, as real tool results and model answers hold.
std::string code_text(std::size_t bytes, int seed) {
    static const std::string lines[] = {
        "    if (value == \"ready\") {\n",
        "        return path.replace(\"\\\\\", \"/\");  // Windows paths\n",
        "\tconst total = items.reduce((a, b) => a + b.price, 0);\n",
        "# Überblick: Gezeitentabellen für kleine Häfen — Stand 2025\n",
        "SELECT id, name FROM harbours WHERE region = 'north' ORDER BY name;\n",
    };
    std::string out;
    out.reserve(bytes + 100);
    for (int i = seed; out.size() < bytes; ++i) out += lines[i % 5];
    out.resize(bytes);
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    return out;
}

// 50 turns: the start message, then assistant turns (text and a tool call) and user turns (tool results),
// holding TOTAL_TEXT_BYTES of text between them.
ordered_json conversation() {
    const std::size_t per_turn = TOTAL_TEXT_BYTES / TURNS;
    ordered_json messages = ordered_json::array();
    for (int turn = 0; turn < TURNS; ++turn) {
        ordered_json message;
        if (turn == 0) {
            message = {{"role", "user"}, {"content", code_text(per_turn, turn)}};
        } else if (turn % 2 == 1) {
            ordered_json text = {{"type", "text"}, {"text", code_text(per_turn / 2, turn)}};
            ordered_json input = {{"path", "src/app/page.tsx"}, {"content", code_text(per_turn / 2, turn + 1)}};
            ordered_json tool = {{"type", "tool_use"},
                                 {"id", "toolu_" + std::to_string(turn)},
                                 {"name", "write_file"},
                                 {"input", input}};
            message = {{"role", "assistant"}, {"content", ordered_json::array({text, tool})}};
        } else {
            ordered_json result = {{"type", "tool_result"},
                                   {"tool_use_id", "toolu_" + std::to_string(turn - 1)},
                                   {"content", code_text(per_turn, turn)}};
            message = {{"role", "user"}, {"content", ordered_json::array({result})}};
        }
        messages.push_back(std::move(message));
    }
    return messages;
}

const platform::anthropic::Conversation& fixture() {
    static const platform::anthropic::Conversation messages = [] {
        platform::anthropic::Conversation c;
        for (const auto& m : conversation()) c.append(m);
        return c;
    }();
    return messages;
}

platform::anthropic::MessageParams params() {
    platform::anthropic::MessageParams p;
    p.model = "claude-sonnet-4-20250514";
    p.max_tokens = 8192;
    p.system = code_text(20'000, 7);
    p.tools = ordered_json::array({{{"name", "read_file"}, {"input_schema", {{"type", "object"}}}}});
    return p;
}

void BM_BuildRequestBody(benchmark::State& state) {
    const auto p = params();
    platform::anthropic::RequestBuilder builder;
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string body = builder.build(p, fixture());
        bytes = body.size();
        benchmark::DoNotOptimize(body.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_CopyBodyBytesOnce(benchmark::State& state) {
    const std::string source = platform::anthropic::build_request_body(params(), fixture());
    for (auto _ : state) {
        std::string copy = source;
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

BENCHMARK(BM_BuildRequestBody)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyBodyBytesOnce)->Unit(benchmark::kMillisecond);

struct Timing {
    double wall = 0;  // seconds per iteration
    double cpu = 0;
};

// Keeps the mean time per iteration of each benchmark so that main can print the ratio. The CPU ratio is
// the steadier one on a machine that is busy with other work.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                const auto n = static_cast<double>(run.iterations);
                timings_[run.benchmark_name()] = {run.real_accumulated_time / n, run.cpu_accumulated_time / n};
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, Timing> timings_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto build = reporter.timings_.find("BM_BuildRequestBody");
    auto copy = reporter.timings_.find("BM_CopyBodyBytesOnce");
    if (build != reporter.timings_.end() && copy != reporter.timings_.end() && copy->second.wall > 0 &&
        copy->second.cpu > 0) {
        const Timing& b = build->second;
        const Timing& c = copy->second;
        std::printf("request body: build %.3f ms wall / %.3f ms CPU, copy once %.3f ms wall / %.3f ms CPU\n",
                    b.wall * 1e3, b.cpu * 1e3, c.wall * 1e3, c.cpu * 1e3);
        std::printf("build/copy ratio: %.1f (wall), %.1f (CPU)\n", b.wall / c.wall, b.cpu / c.cpu);
    }
    return 0;
}
