/*
 * Checks how a long conversation is kept inside the model's token window: the estimate from byte
 * sizes, the elision of old tool output, and the rewriting of one message in place. Synthetic
 * conversations of known shape are compacted and compared block by block with a copy taken before.
 * The last test runs a full session through the harness and reads the same rules off the requests
 * that the model received.
 */
#include "durivadu/sessions/context_window.hpp"

#include "durivadu/sessions/coding_session.hpp"
#include "durivadu/sessions/session_limits.hpp"
#include "platform/conversation.hpp"
#include "support/session_harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using durivadu::ContextWindow;
using nlohmann::ordered_json;
using platform::anthropic::Conversation;
using test_support::ModelReply;
using test_support::SessionHarness;

// Text of `chars` characters in lines of 60, different for every seed.
std::string file_text(std::size_t chars, int seed) {
    // One character is added per step, so the length is exactly chars. The seed shifts the
    // alphabet and acts modulo 26; each line is 59 letters and a newline.
    std::string out;
    out.reserve(chars);
    for (std::size_t i = 0; out.size() < chars; ++i) {
        out += i % 60 == 59 ? '\n' : static_cast<char>('a' + (i + static_cast<std::size_t>(seed)) % 26);
    }
    return out;
}

ordered_json tool_use(const std::string& id, const std::string& name, ordered_json input) {
    return ModelReply::tool_use_block(id, name, std::move(input));
}

ordered_json tool_result(const std::string& id, std::string text) {
    return {{"type", "tool_result"}, {"tool_use_id", id}, {"content", std::move(text)}};
}

// The brief, then `turns` turns: a text block, a write_file and a read_file, and their results.
Conversation session_of(int turns, std::size_t chars) {
    // The brief is message 0 and turn t takes messages 2t+1 (calls) and 2t+2 (results), so ten
    // turns give 21 messages. The ids w<t> and r<t> tie a result to its call.
    Conversation c;
    c.append_text("user", "The brief: build the shop.");
    for (int t = 0; t < turns; ++t) {
        const std::string n = std::to_string(t);
        c.append({{"role", "assistant"},
                  {"content", ordered_json::array({ModelReply::text_block("Turn " + n + ": next module."),
                                                   tool_use("w" + n, "write_file",
                                                            {{"path", "/w/m" + n}, {"content", file_text(chars, t)}}),
                                                   tool_use("r" + n, "read_file", {{"path", "/w/r" + n}})})}});
        // The result of the write is empty and that of the read is large. The offset of 100 makes
        // the text read differ from the text written in the same turn.
        c.append({{"role", "user"},
                  {"content",
                   ordered_json::array({tool_result("w" + n, ""), tool_result("r" + n, file_text(chars, t + 100))})}});
    }
    return c;
}

TEST(ContextWindowEstimate, CountedRequestPlusAppendedBytesAtTheCountedRatio) {
    // The arguments are the window and the tokens reserved for the answer. The estimates below
    // leave the reserve out; needs_compaction adds it.
    ContextWindow window(200000, 8192);
    EXPECT_EQ(window.estimate(30000), 10000) << "before any count: three bytes a token";
    window.calibrate(12000, 30000);  // 2.5 bytes a token
    EXPECT_EQ(window.estimate(30000), 12000);
    // The counted 12000 plus 5000 more bytes at 2.5 bytes a token, which is 2000.
    EXPECT_EQ(window.estimate(35000), 14000);
    // The same sum with 5000 bytes fewer: 12000 - 2000.
    EXPECT_EQ(window.estimate(25000), 10000) << "a smaller request after elisions";
    window.calibrate(10, 30000);  // a count that claims 3000 bytes a token
    // With the ratio capped at four, 40000 bytes are 10000 tokens. Taken at its word, the count
    // would make them about 13 and compaction would never start.
    EXPECT_EQ(window.estimate(40000), 10000) << "never more than four bytes a token";
    window.calibrate(0, 30000);
    // The earlier calibration stays in force; falling back to three bytes a token would give
    // 13333.
    EXPECT_EQ(window.estimate(40000), 10000) << "a count of 0 teaches nothing";
    // 71000 + 8192 = 79192 stays below 80000, while 72000 + 8192 = 80192 in the next check is
    // above it.
    EXPECT_FALSE(ContextWindow(100000, 8192).needs_compaction(3 * 71000));
    EXPECT_TRUE(ContextWindow(100000, 8192).needs_compaction(3 * 72000)) << "input + max_tokens past 80%";
}

TEST(ContextWindowCompaction, OldestToolOutputGivesWayAndTheRestStays) {
    struct Case {
        const char* name;
        int turns;
        std::int64_t window;
        int elided;  // -1: some, and the estimate ends under the target
    };
    // Three turns hold 36000 characters of file text. With the 5000 other bytes that is over 13600
    // tokens, and with the answer's 8192 more than the window of 20000. Still nothing is elided,
    // because the last three turns are protected even when the target cannot be met.
    const std::vector<Case> cases = {
        {"window large enough: nothing to do", 10, 10000000, 0},
        {"a tight window elides oldest first", 10, 60000, -1},
        {"three turns are all kept", 3, 20000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Conversation messages = session_of(c.turns, 6000);
        const Conversation original = messages;
        ContextWindow window(c.window, 8192);
        // 5000 stands for the request's bytes outside the messages; the estimate is made on the
        // sum of both.
        const ContextWindow::Compaction done = window.compact(messages, 5000, ContextWindow::COMPACT_TO);
        if (c.elided == 0) {
            EXPECT_EQ(done.elided, 0);
            // Comparing the serialized text also catches a rewrite that changes nothing but the
            // form.
            EXPECT_EQ(messages.joined(), original.joined()) << "nothing elidable: byte for byte as before";
            continue;
        }
        EXPECT_GT(done.elided, 0);
        EXPECT_LT(done.after, done.before);
        // The target covers the answer's reserved tokens as well as the prompt.
        EXPECT_LT(static_cast<double>(done.after + 8192), ContextWindow::COMPACT_TO * static_cast<double>(c.window));
        EXPECT_EQ(done.after, window.estimate(5000 + messages.joined().size()));

        // Compaction shortens blocks but removes no message, so calls and results stay paired.
        ASSERT_EQ(messages.size(), original.size());
        EXPECT_EQ(messages.message(0), original.message(0)) << "the brief";
        // A turn is two messages, so with 21 messages those from index 15 on must be unchanged.
        const std::size_t kept_from = messages.size() - 6;  // the last three turns
        // Set at the first elidable block found intact. An elided block after that would mean that
        // newer output was given up before older.
        bool newer_untouched_seen = false;
        for (std::size_t i = 1; i < messages.size(); ++i) {
            SCOPED_TRACE(i);
            const ordered_json now = messages.message(i);
            const ordered_json was = original.message(i);
            if (i >= kept_from) {
                EXPECT_EQ(now, was);
                continue;
            }
            ASSERT_EQ(now["content"].size(), was["content"].size());
            for (std::size_t b = 0; b < now["content"].size(); ++b) {
                const ordered_json& block = now["content"][b];
                const ordered_json& before = was["content"][b];
                // A write_file call has no content at its top level, so the default "x" keeps it
                // out of the empty case. The empty results of the writes do fall into it.
                if (block["type"] == "text" || (block["type"] == "tool_use" && block["name"] == "read_file") ||
                    before.value("content", "x").empty()) {
                    EXPECT_EQ(block, before) << "text blocks, other calls and short results stay";
                } else if (block["type"] == "tool_use") {
                    if (block["input"] == before["input"]) {
                        newer_untouched_seen = true;
                        continue;
                    }
                    EXPECT_FALSE(newer_untouched_seen) << "oldest first";
                    // The path survives, so the model can still see which file it wrote; the text
                    // gives way to a marker with its length.
                    EXPECT_EQ(block["input"]["path"], before["input"]["path"]);
                    EXPECT_EQ(block["input"]["content"], durivadu::elided_content_marker(6000));
                } else {
                    if (block == before) {
                        newer_untouched_seen = true;
                        continue;
                    }
                    EXPECT_FALSE(newer_untouched_seen) << "oldest first";
                    EXPECT_EQ(block["tool_use_id"], before["tool_use_id"]);
                    // A result block carries just the id of its call, so the tool's name in this
                    // marker has to come from the matching tool_use block.
                    EXPECT_EQ(block["content"],
                              "[output of read_file elided to save context: 6000 characters; call the tool again if "
                              "you need it]");
                }
            }
        }
        // A second compaction at the same target has nothing left to do; elided output is never elided again.
        const std::string once = messages.joined();
        EXPECT_EQ(window.compact(messages, 5000, ContextWindow::COMPACT_TO).elided, 0);
        EXPECT_EQ(messages.joined(), once);
    }
}

TEST(ContextWindowConversation, ReplaceRewritesOneMessageAndKeepsTheOthersBytes) {
    Conversation c = session_of(3, 100);
    const ordered_json last = c.message(c.size() - 1);
    ordered_json changed = c.message(2);
    // Message 2 holds the results of turn 0, and block 1 is the text that was read. It shrinks
    // from 100 characters to 5, which moves all messages behind it.
    changed["content"][1]["content"] = "short";
    c.replace(2, changed);
    EXPECT_EQ(c.message(2), changed);
    EXPECT_EQ(c.message(c.size() - 1), last);
    EXPECT_EQ(c.to_json().size(), c.size());
    EXPECT_EQ(c.newest(), last);
    // The offset of the newest message has to follow the shift, or the slice would start in the
    // wrong place.
    EXPECT_EQ(c.joined().substr(c.newest_offset()), last.dump());
    // An index equal to size() is refused and does not append.
    EXPECT_THROW(c.replace(c.size(), changed), std::out_of_range);
}

// A coding session of 45 tool turns that each read three files of 10000 characters (about 10000 tokens a
// turn, more than twice the window unmanaged) against the stand-in model, which refuses what the real
// service refuses. Judged from what the model received.
TEST(ContextWindowSession, FortyFiveLargeToolTurnsCompleteInsideTheWindow) {
    constexpr int TURNS = 45;
    constexpr std::size_t FILE_CHARS = 10000;
    struct Case {
        const char* name;
        bool honest_usage;  // false: every answer reports 1 input token
    };
    for (const Case c : {Case{"usage counts the request", true}, Case{"usage that undercounts", false}}) {
        SCOPED_TRACE(c.name);
        SessionHarness h;
        h.make_remote("fl-42");
        std::vector<std::string> files;
        for (int k = 0; k < 3; ++k) {
            // The three seeds give three different files, so results handed back in the wrong
            // order would be noticed.
            files.push_back(file_text(FILE_CHARS, k));
            h.push_file("fl-42", "src/f" + std::to_string(k) + ".txt", files.back());
        }
        for (int t = 0; t < TURNS; ++t) {
            ordered_json calls = ordered_json::array();
            for (int k = 0; k < 3; ++k) {
                // The ids are unique over the whole session, so a result can belong to just one
                // call.
                calls.push_back(tool_use("toolu_" + std::to_string(t) + "_" + std::to_string(k), "read_file",
                                         {{"path", h.clone_path("fl-42") + "/src/f" + std::to_string(k) + ".txt"}}));
            }
            ModelReply reply = ModelReply::blocks(calls, "tool_use");
            // One token for a large request would suggest an enormous number of bytes per token.
            // The four-byte cap limits the error, but the estimate can still be too low.
            if (!c.honest_usage) reply.with_usage(1, 50);
            h.model.push(reply);
        }
        h.model.push(ModelReply::text("All three files read, every time.", "end_turn"));

        EXPECT_EQ(h.run_coding(h.queued_session(), std::chrono::seconds(240)), nullptr);

        EXPECT_EQ(h.backend.session_status("sess-1"), "completed");
        const std::size_t refused = h.model.refused_over_window();
        EXPECT_EQ(h.model.refusals().size(), refused) << "no other refusal";
        // With real counts the prompt stays at or below 160000 of 200000 tokens. With the false
        // ones no such bound is checked, and a refusal followed by compaction may have to help.
        if (c.honest_usage) {
            EXPECT_LE(refused, 1u);
            EXPECT_LE(h.model.peak_prompt_tokens(), static_cast<std::int64_t>(0.8 * 200000));
        }
        EXPECT_EQ(h.model.requests().size(), TURNS + 1 + refused) << "a refused request is sent once more, compacted";

        const ordered_json first = h.model.request_json(0);
        const std::vector<test_support::RecordedRequest> requests = h.model.requests();
        std::size_t rewritten = 0;
        // Starts at 1 because request 0 has no tool results yet and no request before it.
        for (std::size_t n = 1; n < requests.size(); ++n) {
            SCOPED_TRACE(n);
            const ordered_json request = h.model.request_json(n);
            EXPECT_EQ(request["system"], first["system"]);
            EXPECT_EQ(request["messages"][0], first["messages"][0]) << "the brief";
            const ordered_json& newest = request["messages"].back()["content"];
            ASSERT_EQ(newest.size(), 3u);
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(newest[k]["content"], files[static_cast<std::size_t>(k)]) << "newest results whole";
            // Between compactions the conversation only grows: the previous request is a prefix.
            const std::string& before = requests[n - 1].body;
            const std::string& now = requests[n].body;
            // The last two bytes close the message array and the request object. A longer
            // conversation has a comma there, so they are left out of the prefix comparison.
            if (now.compare(0, before.size() - 2, before, 0, before.size() - 2) != 0) ++rewritten;
        }
        std::vector<std::string> compactions;
        for (const auto& e : h.backend.log_contents("thinking")) {
            if (e.starts_with("Context compacted: ")) compactions.push_back(e);
        }
        EXPECT_GE(compactions.size(), 2u);
        EXPECT_LE(compactions.size(), 12u) << "compaction is rare";
        // A refused request that is sent again after compaction counts here too, since its body
        // differs from the one before.
        EXPECT_EQ(rewritten, compactions.size()) << "only a compaction rewrites the conversation";
        // The bytes E2 86 92 are an arrow in UTF-8. MatchesRegex matches the whole string, so no
        // text may follow the closing parenthesis.
        EXPECT_THAT(compactions[0],
                    ::testing::MatchesRegex(
                        "Context compacted: [0-9]+ tool results elided \\([0-9]+ \xE2\x86\x92 [0-9]+ tokens\\)"));
        // Each true comparison adds 1. The total must equal the backend's entries, so each
        // compaction is reported in both places.
        std::size_t info = 0;
        for (const auto& r : h.coder_records().records()) {
            info += r.level == platform::log::Level::info && r.message.starts_with("Context compacted: ");
        }
        EXPECT_EQ(info, compactions.size());
    }
}

}  // namespace
