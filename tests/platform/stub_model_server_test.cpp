#include "standins/stub_model_server.hpp"

#include "standins/prompt_cache_billing.hpp"

#include "platform/http_client.hpp"
#include "support/async_test.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;
using test_support::ModelReply;
using test_support::StubModelServer;

constexpr const char* VALID_BODY = R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":"hi"}]})";

class StubModelServerTest : public ::testing::Test {
protected:
    asio::io_context io;
    StubModelServer model{io.get_executor()};

    platform::http::Response post(std::optional<std::string> key, bool version, std::string body) {
        platform::http::Options options;
        options.base_url = model.base_url();
        platform::http::Client client(io.get_executor(), options);
        platform::http::Request request;
        request.method = "POST";
        request.target = "/v1/messages";
        if (key) request.headers.emplace_back("x-api-key", *key);
        if (version) request.headers.emplace_back("anthropic-version", "2023-06-01");
        request.body = std::move(body);
        platform::http::Response response;
        test_support::run_async(io, [&]() -> asio::awaitable<void> { response = co_await client.send(request); });
        return response;
    }
};

TEST_F(StubModelServerTest, RejectsWhatTheRealApiRejectsWithoutUsingTheScript) {
    struct Case {
        const char* name;
        std::optional<std::string> key;
        bool version;
        std::string body;
        int status;
        std::string error_type;
    };
    const std::vector<Case> cases = {
        {"no key", std::nullopt, true, VALID_BODY, 401, "authentication_error"},
        {"empty key", "", true, VALID_BODY, 401, "authentication_error"},
        {"no version", "k", false, VALID_BODY, 400, "invalid_request_error"},
        {"not JSON", "k", true, "model=m", 400, "invalid_request_error"},
        {"no model", "k", true, R"({"max_tokens":10,"messages":[]})", 400, "invalid_request_error"},
        {"max_tokens as text", "k", true, R"({"model":"m","max_tokens":"10","messages":[]})", 400,
         "invalid_request_error"},
        {"no messages", "k", true, R"({"model":"m","max_tokens":10})", 400, "invalid_request_error"},
    };
    model.push_text("scripted");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::http::Response response = post(c.key, c.version, c.body);
        EXPECT_EQ(response.status, c.status);
        ordered_json body = ordered_json::parse(response.body);
        EXPECT_EQ(body["type"], "error");
        EXPECT_EQ(body["error"]["type"], c.error_type);
        EXPECT_EQ(model.pending(), 1u);
    }
    EXPECT_EQ(model.requests().size(), cases.size());
}

// What the real service refuses in a request's content, with its 400 texts; none of these takes a reply
// from the script.
TEST_F(StubModelServerTest, RefusesWhatTheRealServiceRefusesWithItsTexts) {
    auto use = [](const char* id) { return ModelReply::tool_use_block(id, "read_file", {{"path", "a"}}); };
    auto result = [](const char* id) {
        return ordered_json{{"type", "tool_result"}, {"tool_use_id", id}, {"content", "x"}};
    };
    auto user = [](ordered_json content) { return ordered_json{{"role", "user"}, {"content", std::move(content)}}; };
    auto assistant = [](ordered_json content) {
        return ordered_json{{"role", "assistant"}, {"content", std::move(content)}};
    };
    const ordered_json marked_text = {{"type", "text"}, {"text", "t"}, {"cache_control", {{"type", "ephemeral"}}}};
    struct Case {
        const char* name;
        ordered_json messages;
        std::int64_t max_tokens;
        std::string message;  // "" when the request passes; "{n}" stands for the tokens counted
    };
    const std::vector<Case> cases = {
        {"a paired tool call", {user("hi"), assistant({use("toolu_1")}), user({result("toolu_1")})}, 10, ""},
        {"a final assistant message without content", {user("hi"), assistant(ordered_json::array())}, 10, ""},
        {"tool_use without its result",
         {user("hi"), assistant({use("toolu_1"), use("toolu_2")}), user({result("toolu_1")})},
         10,
         "messages.1: `tool_use` ids were found without `tool_result` blocks immediately after: toolu_2. Each "
         "`tool_use` block must have a corresponding `tool_result` block in the next message."},
        {"tool_use as the last message",
         {user("hi"), assistant({use("toolu_1")})},
         10,
         "messages.1: `tool_use` ids were found without `tool_result` blocks immediately after: toolu_1. Each "
         "`tool_use` block must have a corresponding `tool_result` block in the next message."},
        {"orphan tool_result",
         {user("hi"), assistant({ModelReply::text_block("ok")}), user({result("toolu_7")})},
         10,
         "messages.2.content.0: unexpected `tool_use_id` found in `tool_result` blocks: toolu_7. Each `tool_result` "
         "block must have a corresponding `tool_use` block in the previous message."},
        {"empty text block",
         {user("hi"), assistant({ModelReply::text_block("")}), user("go on")},
         10,
         "messages.1.content.0: text content blocks must be non-empty"},
        {"empty user message",
         {user("")},
         10,
         "messages.0: all messages must have non-empty content except for the optional final assistant message"},
        {"first message from the assistant",
         {assistant({ModelReply::text_block("hi")})},
         10,
         "messages: first message must use the \"user\" role"},
        {"five cache breakpoints",
         {user(ordered_json::array({marked_text, marked_text, marked_text, marked_text, marked_text}))},
         10,
         "A maximum of 4 blocks with cache_control may be provided. Found 5."},
        {"prompt over the window",
         {user(std::string(3 * 1000, 'a'))},
         10,
         "prompt is too long: {n} tokens > 999 maximum"},
        {"prompt and max_tokens over the window",
         {user(std::string(3 * 900, 'a'))},
         200,
         "input length and `max_tokens` exceed context limit: {n} + 200 > 1000, decrease input length or `max_tokens` "
         "and try again"},
    };
    model.set_context_window(1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (model.pending() == 0) model.push_text("scripted");
        const ordered_json request = {{"model", "m"}, {"max_tokens", c.max_tokens}, {"messages", c.messages}};
        platform::http::Response response = post("k", true, request.dump());
        if (c.message.empty()) {
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(ordered_json::parse(response.body)["usage"]["input_tokens"], test_support::prompt_tokens(request))
                << "usage reports what was counted";
            continue;
        }
        std::string message = c.message;
        if (auto at = message.find("{n}"); at != std::string::npos) {
            message.replace(at, 3, std::to_string(test_support::prompt_tokens(request)));
        }
        EXPECT_EQ(response.status, 400);
        EXPECT_EQ(
            ordered_json::parse(response.body),
            (ordered_json{{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", message}}}}));
        EXPECT_EQ(model.pending(), 1u);
    }
    EXPECT_EQ(model.refused_over_window(), 2u);
}

TEST_F(StubModelServerTest, AnswersFromTheScriptInOrderThenTheDefault) {
    model.push_tool_use("toolu_9", "read_file", {{"path", "a"}});
    model.push(ModelReply::text("second", "max_tokens").with_usage(7, 3));

    ordered_json first = ordered_json::parse(post("k", true, VALID_BODY).body);
    EXPECT_EQ(first["id"], "msg_stub_1");
    EXPECT_EQ(first["model"], "m");
    EXPECT_EQ(first["stop_reason"], "tool_use");
    EXPECT_EQ(first["content"][0]["id"], "toolu_9");
    EXPECT_EQ(first["content"][0]["input"]["path"], "a");

    ordered_json second = ordered_json::parse(post("k", true, VALID_BODY).body);
    EXPECT_EQ(second["content"][0]["text"], "second");
    EXPECT_EQ(second["stop_reason"], "max_tokens");
    EXPECT_EQ(second["usage"]["input_tokens"], 7);
    EXPECT_EQ(second["usage"]["output_tokens"], 3);

    ordered_json third = ordered_json::parse(post("k", true, VALID_BODY).body);
    EXPECT_EQ(third["content"][0]["text"], "Done.");
    EXPECT_EQ(third["stop_reason"], "end_turn");
    EXPECT_EQ(model.pending(), 0u);
    EXPECT_EQ(model.request_json(2)["model"], "m");
}

TEST_F(StubModelServerTest, ErrorRepliesCarryStatusHeadersAndTheErrorJson) {
    model.push(ModelReply::error(429, "rate_limit_error", "slow down").with_header("retry-after", "12"));
    platform::http::Response response = post("k", true, VALID_BODY);
    EXPECT_EQ(response.status, 429);
    EXPECT_EQ(response.header("retry-after"), "12");
    EXPECT_EQ(ordered_json::parse(response.body),
              ordered_json::parse(R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})"));
}

}  // namespace

namespace {

// A request of `messages` user texts of `bytes` bytes each; the newest carries the cache breakpoint.
ordered_json cached_request(int messages, std::size_t bytes) {
    ordered_json request = {{"model", "m"}, {"max_tokens", 10}};
    request["system"] = ordered_json::parse(R"([{"type":"text","text":"sys","cache_control":{"type":"ephemeral"}}])");
    request["messages"] = ordered_json::array();
    for (int i = 0; i < messages; ++i) {
        ordered_json block = {{"type", "text"}, {"text", std::string(bytes, static_cast<char>('a' + i))}};
        if (i == messages - 1) block["cache_control"] = {{"type", "ephemeral"}};
        request["messages"].push_back({{"role", "user"}, {"content", ordered_json::array({block})}});
    }
    return request;
}

}  // namespace

TEST(PromptCacheBilling, WritesThenReadsTheGrowingPrefixUntilItExpires) {
    test_support::InstalledStepClock clock;
    test_support::PromptCacheBilling billing;
    const auto first = billing.bill(cached_request(1, 8000));
    EXPECT_EQ(first.cache_read_input_tokens, 0);
    EXPECT_GT(first.cache_creation_input_tokens, 2000);
    EXPECT_EQ(first.input_tokens, 0);

    const auto second = billing.bill(cached_request(2, 8000));
    EXPECT_EQ(second.cache_read_input_tokens, first.cache_creation_input_tokens) << "the first request's prefix";
    EXPECT_GT(second.cache_creation_input_tokens, 1900);
    test_support::PromptCacheBilling cold;
    EXPECT_LT(second.billed_equivalent(), cold.bill(cached_request(2, 8000)).billed_equivalent())
        << "the read prefix bills at a tenth";

    asio::io_context io;  // six minutes later: past the cache's life
    test_support::run_async(io, [&]() -> asio::awaitable<void> { co_await clock->sleep_for(std::chrono::minutes(6)); });
    const auto third = billing.bill(cached_request(3, 8000));
    EXPECT_EQ(third.cache_read_input_tokens, 0);

    // Short prompts are never cached; requests without breakpoints are plain input.
    const auto tiny = billing.bill(cached_request(1, 100));
    EXPECT_EQ(tiny.cache_creation_input_tokens, 0);
    EXPECT_GT(tiny.input_tokens, 0);
    ordered_json unmarked = test_support::without_cache_markers(cached_request(2, 8000));
    const auto plain = billing.bill(unmarked);
    EXPECT_EQ(plain.cache_read_input_tokens + plain.cache_creation_input_tokens, 0);
}
