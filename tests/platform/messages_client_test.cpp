/*
 * Drives a Messages API client against a stub HTTP server on one io_context and checks both
 * directions: the bytes of the request, and the Message or exception made from the answer. A test
 * queues a reply with model.push, runs call(), then looks at the recorded requests or rethrows the
 * failure it got back. Failures come in two kinds: ApiError for a refused or broken exchange, with
 * status 0 when no answer came, and ResponseError for a 200 whose body cannot be read. The
 * functions that build bodies and parse answers are also tested directly, without a server.
 */
#include "platform/messages_client.hpp"

#include "platform/text.hpp"
#include "support/async_test.hpp"
#include "standins/prompt_cache_billing.hpp"
#include "standins/stub_model_server.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <tuple>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using platform::anthropic::ApiError;
using platform::anthropic::Message;
using platform::anthropic::MessageParams;
using Client = platform::anthropic::MessagesClient;
using platform::anthropic::ResponseError;
using test_support::ModelReply;
using test_support::StubModelServer;

// Tests on failures search error texts for this value, so it has to be distinctive enough not to
// turn up there by chance.
constexpr const char* KEY = "sk-test-5ecret-key-0123456789";
constexpr const char* MODEL = "claude-sonnet-4-20250514";

// ordered_json keeps members in insertion order, so role stands before content in the serialised
// text and exact string comparisons stay stable.
ordered_json user_text(std::string text) { return {{"role", "user"}, {"content", std::move(text)}}; }

// The array is made explicitly and filled with push_back, since a braced list holding a single
// JSON value can be taken as a copy of that value instead of an array of one.
ordered_json one_message(std::string text) {
    ordered_json messages = ordered_json::array();
    messages.push_back(user_text(std::move(text)));
    return messages;
}

// nullopt leaves a parameter unset, which differs from an empty string: an unset system must not
// appear in the body, an empty one must. Caching stays at its default; the caching test switches
// it on afterwards.
MessageParams params_with(std::optional<std::string> system, std::optional<ordered_json> tools) {
    MessageParams params;
    params.model = MODEL;
    params.max_tokens = 4096;
    params.system = std::move(system);
    params.tools = std::move(tools);
    return params;
}

// Parsed from text so that the brackets decide what is an array and what is an object; with
// initialiser lists nlohmann::json guesses, and takes a list of pairs that start with a string for
// an object.
ordered_json sample_tools() {
    return ordered_json::parse(R"([{"name":"read_file","description":"Read a file","input_schema":
        {"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}}])");
}

class MessagesClient : public ::testing::Test {
protected:
    // Declared before model, whose initialiser needs its executor. Members are destroyed in
    // reverse order, so the server goes before the loop it runs on.
    asio::io_context io;
    StubModelServer model{io.get_executor()};

    // Sends one request and returns the answer, or the exception it ended with.
    std::exception_ptr call(Client& client, const MessageParams& params, const ordered_json& messages,
                            Message* out = nullptr) {
        // Stays null when the request succeeds, so tests compare the result with nullptr for
        // success and rethrow it to examine a failure.
        std::exception_ptr failure;
        // The coroutine captures locals and parameters by reference, so run_async has to drive it
        // to its end before returning. The exception is caught inside and carried out as a
        // pointer, which keeps its exact type for the catch clauses of the tests.
        test_support::run_async(io, [&]() -> asio::awaitable<void> {
            try {
                Message message = co_await client.create_message(params, messages);
                // Reached only after a complete answer: on failure the caller's Message keeps what
                // it held before.
                if (out) *out = std::move(message);
            } catch (...) {
                failure = std::current_exception();
            }
        });
        return failure;
    }
};

// Sends one request per combination of the optional parameters and checks the order of the
// top-level members, not just their presence.
TEST_F(MessagesClient, RequestCarriesHeadersAndBodyMembersInOrder) {
    struct Case {
        const char* name;
        std::optional<std::string> system;
        std::optional<ordered_json> tools;
        std::vector<std::string> members;
    };
    const std::vector<Case> cases = {
        {"neither", std::nullopt, std::nullopt, {"model", "max_tokens", "messages"}},
        {"system only", "You plan.", std::nullopt, {"model", "max_tokens", "system", "messages"}},
        {"tools only", std::nullopt, sample_tools(), {"model", "max_tokens", "tools", "messages"}},
        {"both", "You code.", sample_tools(), {"model", "max_tokens", "system", "tools", "messages"}},
        {"empty system is still sent", "", std::nullopt, {"model", "max_tokens", "system", "messages"}},
    };
    Client client(io.get_executor(), KEY, model.base_url());
    // Quotes, a line break and non-ASCII letters make the comparison of messages below cover
    // escaping as well.
    const ordered_json messages = one_message("Plan the project \"Ünïcode\" — with\nlines");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Fatal on failure: without a recorded request, back() below would be called on an empty
        // list, which is undefined.
        ASSERT_EQ(call(client, params_with(c.system, c.tools), messages), nullptr);
        // Recorded requests pile up over the loop: 1 after the first case, 5 after the fifth. A
        // call that sent nothing, or sent twice, would break the equality.
        ASSERT_EQ(model.requests().size(), i + 1);
        const test_support::RecordedRequest request = model.requests().back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/v1/messages");
        EXPECT_EQ(request.header("x-api-key"), KEY);
        EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
        ASSERT_TRUE(request.header("content-type"));
        // rfind with start 0 can match only at the very beginning, so this is a prefix test that
        // still allows a parameter such as a charset after the media type. The ASSERT above guards
        // the dereference.
        EXPECT_EQ(request.header("content-type")->rfind("application/json", 0), 0u);

        const ordered_json body = request.json();
        std::vector<std::string> members;
        // The order means something only because body is an ordered_json; the plain json type
        // would list the names alphabetically.
        for (const auto& [name, value] : body.items()) members.push_back(name);
        EXPECT_EQ(members, c.members);
        EXPECT_EQ(body["model"], MODEL);
        EXPECT_EQ(body["max_tokens"], 4096);
        EXPECT_EQ(body["messages"], messages);
        // Asks whether the optional is set, not whether its text is empty, so the last case also
        // checks that the member arrived as "".
        if (c.system) {
            EXPECT_EQ(body["system"], *c.system);
        }
        if (c.tools) {
            EXPECT_EQ(body["tools"], *c.tools);
        }
        // Non-ASCII travels as UTF-8, not as \u escapes.
        EXPECT_NE(request.body.find("Ünïcode"), std::string::npos);
    }
}

// Holds build_request_body to what a single dump() of the complete object gives. Strings are
// compared, not parsed JSON, so member order, spacing and the choice of escapes all count.
TEST_F(MessagesClient, SameBytesAsSerialisingTheWholeObject) {
    ordered_json messages = ordered_json::array();
    // The space after \x01 also ends the hex escape, which would otherwise swallow a directly
    // following e as one more hex digit.
    messages.push_back(user_text("quote \" backslash \\ tab \t control \x01 emoji 🚀"));
    // The input names z before a, so a serialiser that sorted members would produce different
    // bytes.
    ordered_json assistant = {{"role", "assistant"}, {"content", ordered_json::parse(R"([{"type":"text","text":"ok"},
                                  {"type":"tool_use","id":"t1","name":"write_file","input":{"z":1,"a":[true,null,2.5]}}])")}};
    messages.push_back(assistant);
    const MessageParams params = params_with("sys \"x\"\n", sample_tools());

    // The order of these assignments becomes the order of the members in the dump, so it has to
    // match the order of the request body.
    ordered_json whole;
    whole["model"] = params.model;
    whole["max_tokens"] = params.max_tokens;
    whole["system"] = *params.system;
    whole["tools"] = *params.tools;
    whole["messages"] = messages;
    EXPECT_EQ(platform::anthropic::build_request_body(params, messages), whole.dump());
}

// nlohmann's dump() throws type_error on invalid UTF-8 by default. The test wants that exception
// unchanged, not wrapped in an ApiError, and the empty request list shows that serialising comes
// before sending.
TEST_F(MessagesClient, InvalidUtf8IsRefusedBeforeAnythingIsSent) {
    Client client(io.get_executor(), KEY, model.base_url());
    // The byte 0xFF cannot occur anywhere in valid UTF-8.
    const ordered_json messages = one_message("bad \xff byte");
    std::exception_ptr failure = call(client, params_with(std::nullopt, std::nullopt), messages);
    ASSERT_NE(failure, nullptr);
    EXPECT_THROW(std::rethrow_exception(failure), nlohmann::json::type_error);
    EXPECT_TRUE(model.requests().empty());
}

TEST_F(MessagesClient, LargeConversationArrivesWhole) {
    ordered_json messages = ordered_json::array();
    for (int turn = 0; turn < 50; ++turn) {
        // Each turn has 30000 equal letters and 6 more bytes, so 50 turns make 1500300 bytes of
        // text before escaping. The letter changes from turn to turn, which makes a lost or
        // swapped stretch visible, and the quotes at the end need escaping.
        ordered_json m = {{"role", turn % 2 == 0 ? "user" : "assistant"},
                          {"content", std::string(30000, static_cast<char>('a' + turn % 26)).append("\n\"end\"")}};
        messages.push_back(std::move(m));
    }
    // About 500 000 tokens: the transport is under test here, not the context window.
    model.set_context_window(1000000);
    Client client(io.get_executor(), KEY, model.base_url());
    const MessageParams params = params_with("system", sample_tools());
    ASSERT_EQ(call(client, params, messages), nullptr);
    ASSERT_EQ(model.requests().size(), 1u);
    // The expected body is built again from the same input, so this checks the transport alone;
    // SameBytesAsSerialisingTheWholeObject covers what the body should contain.
    EXPECT_EQ(model.requests()[0].body, platform::anthropic::build_request_body(params, messages));
}

// Follows one reply into both forms a Message offers: typed blocks with fields of their own, and
// raw_content, which must also keep members that the typed checks do not look at, such as the
// signature of the thinking block.
TEST_F(MessagesClient, ParsesBlocksStopReasonUsageAndKeepsRawContent) {
    ordered_json content = ordered_json::array();
    content.push_back(ModelReply::text_block("Let me look."));
    content.push_back(ModelReply::tool_use_block("toolu_1", "run_command", {{"command", "ls"}, {"cwd", "/"}}));
    // A block that is neither text nor tool_use must be kept in its place with its type, not
    // refused or skipped; the count of 4 below depends on it.
    content.push_back({{"type", "thinking"}, {"thinking", "hm"}, {"signature", "s"}});
    // zeta before alpha and b before a are against the alphabet, so sorting anywhere between the
    // server and the Message would show in the dumps.
    content.push_back(
        ModelReply::tool_use_block("toolu_2", "read_file", {{"zeta", 1}, {"alpha", {{"b", 2}, {"a", 1}}}}));
    // Queued before the call, so that it is waiting when the request arrives. with_usage takes the
    // input count first, then the output count.
    model.push(ModelReply::blocks(content, "tool_use").with_usage(1234, 56));

    Client client(io.get_executor(), KEY, model.base_url());
    Message message;
    ASSERT_EQ(call(client, params_with(std::nullopt, std::nullopt), one_message("hi"), &message), nullptr);

    // Fatal on a wrong count, since the lines below index up to content[3].
    ASSERT_EQ(message.content.size(), 4u);
    EXPECT_EQ(message.content[0].type, "text");
    EXPECT_EQ(message.content[0].text, "Let me look.");
    EXPECT_EQ(message.content[1].type, "tool_use");
    EXPECT_EQ(message.content[1].id, "toolu_1");
    EXPECT_EQ(message.content[1].name, "run_command");
    EXPECT_EQ(message.content[1].input.dump(), R"({"command":"ls","cwd":"/"})");
    EXPECT_EQ(message.content[2].type, "thinking");
    EXPECT_EQ(message.content[3].input.dump(), R"({"zeta":1,"alpha":{"b":2,"a":1}})");
    EXPECT_EQ(message.stop_reason, "tool_use");
    EXPECT_EQ(message.usage.input_tokens, 1234);
    EXPECT_EQ(message.usage.output_tokens, 56);
    // Byte for byte as received, member order included, ready to go back into the conversation.
    EXPECT_EQ(message.raw_content.dump(), content.dump());
}

// A null stop_reason reads as an empty string, whereas a missing one is an error, as the table of
// malformed answers shows. With no blocks, raw_content must still be an array and not null.
TEST_F(MessagesClient, AcceptsNullStopReasonAndEmptyContent) {
    Message m = platform::anthropic::parse_message(
        R"({"content":[],"stop_reason":null,"usage":{"input_tokens":1,"output_tokens":0}})");
    EXPECT_TRUE(m.content.empty());
    EXPECT_EQ(m.stop_reason, "");
    EXPECT_TRUE(m.raw_content.is_array());
}

TEST_F(MessagesClient, MalformedAnswersAreResponseErrors) {
    // After the first three rows, each body departs from a valid answer in one place, so a failing
    // row points to one check. In "usage count text", for instance, the 1 stands in quotes and
    // must be refused, not converted.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"not JSON", "<html>OK</html>"},
        {"empty", ""},
        {"array", "[]"},
        {"no content", R"({"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})"},
        {"content not array",
         R"({"content":"hi","stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})"},
        {"no stop_reason", R"({"content":[],"usage":{"input_tokens":1,"output_tokens":1}})"},
        {"stop_reason number", R"({"content":[],"stop_reason":3,"usage":{"input_tokens":1,"output_tokens":1}})"},
        {"no usage", R"({"content":[],"stop_reason":"end_turn"})"},
        {"usage without output", R"({"content":[],"stop_reason":"end_turn","usage":{"input_tokens":1}})"},
        {"usage count text",
         R"({"content":[],"stop_reason":"end_turn","usage":{"input_tokens":"1","output_tokens":1}})"},
        {"block not object",
         R"({"content":["x"],"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})"},
        {"block without type",
         R"({"content":[{"text":"x"}],"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})"},
        {"text block without text",
         R"({"content":[{"type":"text"}],"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})"},
        {"tool_use without id",
         R"({"content":[{"type":"tool_use","name":"n","input":{}}],"stop_reason":"tool_use","usage":{"input_tokens":1,"output_tokens":1}})"},
        {"tool_use without input",
         R"({"content":[{"type":"tool_use","id":"i","name":"n"}],"stop_reason":"tool_use","usage":{"input_tokens":1,"output_tokens":1}})"},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(platform::anthropic::parse_message(body), ResponseError);
    }
}

TEST_F(MessagesClient, EveryFailureOfTheExchangeIsAnApiError) {
    struct Case {
        const char* name;
        ModelReply reply;
        // 0 stands for an exchange that ended without an HTTP status, as in the last two rows.
        int status;
        // Empty where the body lacks the API's error shape: the 502 row with "detail" must yield
        // no type, yet keep the body's text in the message.
        std::string error_type;
        // Looked for as a substring. An empty string is found in any text, so the 503 row asks
        // nothing of the message.
        std::string message_part;
        // Rows that leave this out check that no wait is reported, because the comparison below
        // runs for them too.
        std::optional<std::chrono::seconds> retry_after = std::nullopt;
    };
    const std::vector<Case> cases = {
        {"400 with error JSON", ModelReply::error(400, "invalid_request_error", "max_tokens: too large"), 400,
         "invalid_request_error", "max_tokens: too large"},
        {"401", ModelReply::error(401, "authentication_error", "invalid x-api-key"), 401, "authentication_error",
         "invalid x-api-key"},
        {"413 not JSON", ModelReply::raw(413, "<html><body>Request Entity Too Large</body></html>", "text/html"), 413,
         "", "Request Entity Too Large"},
        {"429 with retry-after",
         ModelReply::error(429, "rate_limit_error", "Number of request tokens has exceeded your limit")
             .with_header("retry-after", "17"),
         429, "rate_limit_error", "exceeded your limit", std::chrono::seconds(17)},
        {"500", ModelReply::error(500, "api_error", "Internal server error"), 500, "api_error",
         "Internal server error"},
        {"529", ModelReply::error(529, "overloaded_error", "Overloaded"), 529, "overloaded_error", "Overloaded"},
        {"503 empty body", ModelReply::raw(503, "", "text/plain"), 503, "", ""},
        {"error JSON of another shape", ModelReply::raw(502, R"({"detail":"bad gateway"})"), 502, "", "bad gateway"},
        {"dropped connection", ModelReply::dropped(), 0, "", "127.0.0.1"},
        {"time-out", ModelReply::text("late").with_delay(1500ms), 0, "", "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh client each time: a connection dropped on reuse is legitimately tried again by the HTTP
        // layer, which is not the failure this case is about.
        Client client(io.get_executor(), KEY, model.base_url(), 300ms);
        // The client's 300 ms limit is what turns the reply delayed by 1500 ms into a failure; the
        // other rows have no delay.
        model.push(c.reply);
        std::exception_ptr failure = call(client, params_with(std::nullopt, std::nullopt), one_message("hi"));
        // rethrow_exception on a null pointer is undefined, so the test has to stop here if the
        // call succeeded.
        ASSERT_NE(failure, nullptr);
        try {
            std::rethrow_exception(failure);
        } catch (const ApiError& e) {
            EXPECT_EQ(e.status(), c.status);
            EXPECT_EQ(e.error_type(), c.error_type);
            EXPECT_NE(e.message().find(c.message_part), std::string::npos) << e.message();
            EXPECT_EQ(e.retry_after(), c.retry_after);
            const std::string what = e.what();
            // what() has two forms. With a status it starts with the number and holds the type, as
            // in "Messages API error 429" with rate_limit_error; without one it starts with the
            // words for a failed request.
            if (c.status != 0) {
                EXPECT_EQ(what.rfind("Messages API error " + std::to_string(c.status), 0), 0u) << what;
                EXPECT_NE(what.find(c.error_type), std::string::npos) << what;
            } else {
                EXPECT_EQ(what.rfind("Messages API request failed: ", 0), 0u) << what;
            }
            EXPECT_EQ(what.find(KEY), std::string::npos) << what;
        } catch (const std::exception& e) {
            // Catching the wrong type here records the failure and lets the loop go on to the
            // remaining rows.
            ADD_FAILURE() << "not an ApiError: " << e.what();
        }
    }
}

// Needs no fixture: the functions get all their input as arguments, the current time included, so
// neither server nor event loop is involved.
TEST(MessagesClientErrors, RetryAfterAndContextOverflowAreReadFromTheAnswer) {
    using std::chrono::seconds;
    // A fixed clock makes the date rows exact: 07:28:45 less 07:28:00 is 45 s, while 07:00:00 lies
    // 28 minutes back and gives 0 instead of a negative wait.
    const auto now = std::chrono::system_clock::from_time_t(1792135680);  // Fri, 16 Oct 2026 07:28:00 GMT
    const std::vector<std::tuple<const char*, std::string, std::optional<seconds>>> waits = {
        {"seconds", "20", seconds(20)},
        {"blanks around", " 3 ", seconds(3)},
        {"HTTP date ahead", "Fri, 16 Oct 2026 07:28:45 GMT", seconds(45)},
        {"HTTP date past", "Fri, 16 Oct 2026 07:00:00 GMT", seconds(0)},
        {"negative", "-5", std::nullopt},
        {"fraction", "1.5", std::nullopt},
        {"words", "soon", std::nullopt},
        {"date with a zone other than GMT", "Fri, 16 Oct 2026 07:28:45 CET", std::nullopt},
    };
    for (const auto& [name, value, wait] : waits) {
        SCOPED_TRACE(name);
        EXPECT_EQ(platform::anthropic::parse_retry_after(value, now), wait);
    }

    // The expected count is the prompt size named in the text, not the limit or a sum: 201663 from
    // "201663 tokens > 199999", and 188240 from "188240 + 21333 > 200000".
    const std::vector<std::tuple<const char*, ApiError, bool, std::optional<std::int64_t>>> overflows = {
        {"prompt too long",
         ApiError(400, "invalid_request_error", "prompt is too long: 201663 tokens > 199999 maximum"), true, 201663},
        {"input and max_tokens",
         ApiError(
             400, "invalid_request_error",
             "input length and `max_tokens` exceed context limit: 188240 + 21333 > 200000, decrease input length or "
             "`max_tokens` and try again"),
         true, 188240},
        {"another 400", ApiError(400, "invalid_request_error", "max_tokens: Field required"), false, std::nullopt},
        {"not a 400", ApiError(413, "request_too_large", "Request exceeds the maximum allowed number of bytes"), false,
         std::nullopt},
    };
    for (const auto& [name, error, overflow, counted] : overflows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(error.is_context_overflow(), overflow);
        // The count is asked for only where the error is an overflow.
        if (overflow) {
            EXPECT_EQ(error.counted_prompt_tokens(), counted);
        }
    }
    // Checks the whole path: the header text "30" goes into error_from_status together with now
    // and comes out as 30 s on the error.
    const ApiError from_answer = platform::anthropic::error_from_status(
        529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", std::string("30"), now);
    EXPECT_EQ(from_answer.retry_after(), seconds(30));
}

TEST_F(MessagesClient, UnreachableServerIsAnApiErrorWithoutStatus) {
    // Read before the stop, so the test does not depend on what base_url returns for a stopped
    // server.
    const std::string url = model.base_url();
    model.http().stop();
    Client client(io.get_executor(), KEY, url);
    std::exception_ptr failure = call(client, params_with(std::nullopt, std::nullopt), one_message("hi"));
    ASSERT_NE(failure, nullptr);
    // Another type of exception would pass this catch, leave the test body and be reported by
    // GoogleTest as a failure.
    try {
        std::rethrow_exception(failure);
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status(), 0);
        EXPECT_EQ(std::string(e.what()).find(KEY), std::string::npos);
    }
}

// With status 200 the exchange itself succeeded, so an unusable body must come out as a
// ResponseError. Callers can then tell a refused request from an answer they cannot read.
TEST_F(MessagesClient, UnreadableSuccessIsNotAnApiError) {
    const std::vector<std::pair<const char*, ModelReply>> cases = {
        {"HTML page", ModelReply::raw(200, "<html>Service moved</html>", "text/html")},
        {"JSON without content", ModelReply::raw(200, R"({"type":"message","stop_reason":"end_turn"})")},
    };
    // One client can serve both rows, as neither reply drops the connection.
    Client client(io.get_executor(), KEY, model.base_url());
    for (const auto& [name, reply] : cases) {
        SCOPED_TRACE(name);
        model.push(reply);
        std::exception_ptr failure = call(client, params_with(std::nullopt, std::nullopt), one_message("hi"));
        ASSERT_NE(failure, nullptr);
        try {
            std::rethrow_exception(failure);
        } catch (const ApiError& e) {
            ADD_FAILURE() << "an ApiError: " << e.what();
        } catch (const ResponseError&) {}
    }
}

TEST_F(MessagesClient, KeyEchoedByTheServerIsRedactedFromErrorTexts) {
    const std::string echo = std::string("invalid x-api-key ") + KEY;
    // The key comes back in the message, in the error type, in a body that is not JSON and in a
    // 200 answer, because each of these reaches the error text in its own way.
    const std::vector<std::pair<const char*, ModelReply>> cases = {
        {"error JSON", ModelReply::error(401, "authentication_error", echo)},
        {"error type", ModelReply::error(401, KEY, "bad key")},
        {"plain body", ModelReply::raw(403, echo, "text/plain")},
        {"unreadable success", ModelReply::raw(200, echo, "text/plain")},
    };
    Client client(io.get_executor(), KEY, model.base_url());
    for (const auto& [name, reply] : cases) {
        SCOPED_TRACE(name);
        model.push(reply);
        std::exception_ptr failure = call(client, params_with(std::nullopt, std::nullopt), one_message("hi"));
        ASSERT_NE(failure, nullptr);
        try {
            std::rethrow_exception(failure);
        } catch (const ApiError& e) {
            // The full text, the message and the type are checked separately, since a caller may
            // log one of them alone.
            EXPECT_EQ(std::string(e.what()).find(KEY), std::string::npos) << e.what();
            EXPECT_EQ(e.message().find(KEY), std::string::npos);
            EXPECT_EQ(e.error_type().find(KEY), std::string::npos);
            // The marker has to be present, which shows that the key was replaced and the server's
            // text was not simply dropped.
            EXPECT_NE(std::string(e.what()).find("[redacted]"), std::string::npos) << e.what();
        } catch (const ResponseError& e) {
            EXPECT_EQ(std::string(e.what()).find(KEY), std::string::npos) << e.what();
        }
    }
}

TEST_F(MessagesClient, ExcerptOfAForeignBodyIsBoundedAndPrintable) {
    // 0xFF and 0xFE are invalid in UTF-8, and the page is 5002 bytes long, about ten times the 500
    // allowed. The excerpt must therefore be both shortened and cleaned up.
    const std::string page = "\xff\xfe" + std::string(5000, 'x');
    ApiError e = platform::anthropic::error_from_status(413, page);
    EXPECT_EQ(e.status(), 413);
    EXPECT_LE(e.message().size(), 500u);
    EXPECT_TRUE(platform::is_valid_utf8(e.message()));
}

}  // namespace

namespace {

// Searching resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

// Builds two requests as the conversation grows and checks where the cache markers stand in each,
// and that they are the only difference from a request without caching.
TEST(MessagesRequestCaching, MarksSystemToolsAndOnlyTheNewestMessage) {
    platform::anthropic::Conversation conversation;
    conversation.append(user_text("Build it."));
    conversation.append(
        ordered_json{{"role", "assistant"}, {"content", ordered_json::parse(R"([{"type":"text","text":"ok"},
                                         {"type":"tool_use","id":"t1","name":"read_file","input":{"path":"a"}}])")}});
    MessageParams params = params_with("You code.", sample_tools());
    // Built while caching is still at its default, as the reference that the marked request must
    // equal once its markers are removed.
    const std::string plain = platform::anthropic::build_request_body(params, conversation);
    params.caching = platform::anthropic::PromptCaching::on;
    // The same builder makes both requests, so whatever it keeps from the first must not leave an
    // old marker in the second.
    platform::anthropic::RequestBuilder builder;
    const ordered_json first = ordered_json::parse(builder.build(params, conversation));

    EXPECT_EQ(first["system"],
              ordered_json::parse(R"([{"type":"text","text":"You code.","cache_control":{"type":"ephemeral"}}])"));
    EXPECT_EQ(first["tools"].back()["cache_control"], (ordered_json{{"type", "ephemeral"}}));
    EXPECT_FALSE(first["messages"][0]["content"].is_array()) << "older messages stay as they were";
    // The marker belongs on the last block of the newest message, here the tool_use at index 1;
    // the text block at index 0 stays bare.
    EXPECT_EQ(first["messages"][1]["content"][1]["cache_control"], (ordered_json{{"type", "ephemeral"}}));
    EXPECT_FALSE(first["messages"][1]["content"][0].contains("cache_control"));
    // Without the markers the model sees exactly the request that caching off sends.
    EXPECT_EQ(test_support::without_cache_markers(first), ordered_json::parse(plain));

    // The breakpoint moves with the newest message; a text content becomes one marked text block.
    conversation.append(user_text("Next."));
    const std::string second_text = builder.build(params, conversation);
    const ordered_json second = ordered_json::parse(second_text);
    // One marker each for system, tools and the newest message. If the marker on the earlier
    // tool_use block had stayed, there would be 4.
    EXPECT_EQ(count_of(second_text, "cache_control"), 3u);
    EXPECT_FALSE(second["messages"][1]["content"][1].contains("cache_control"));
    EXPECT_EQ(second["messages"][2]["content"],
              ordered_json::parse(R"([{"type":"text","text":"Next.","cache_control":{"type":"ephemeral"}}])"));
}

TEST(MessagesRequestCaching, CacheCountsAreReadAndOptional) {
    const auto with_cache = platform::anthropic::parse_message(
        R"({"content":[],"stop_reason":"end_turn","usage":{"input_tokens":10,"output_tokens":2,
            "cache_creation_input_tokens":300,"cache_read_input_tokens":4000}})");
    EXPECT_EQ(with_cache.usage.cache_creation_input_tokens, 300);
    EXPECT_EQ(with_cache.usage.cache_read_input_tokens, 4000);
    // The three input counts add up: 10 + 300 + 4000 = 4310. Output tokens are left out.
    EXPECT_EQ(with_cache.usage.all_input_tokens(), 4310);
    const auto without = platform::anthropic::parse_message(
        R"({"content":[],"stop_reason":"end_turn","usage":{"input_tokens":10,"output_tokens":2,
            "cache_read_input_tokens":null}})");
    // One cache count is missing and the other is null; both count as 0, which leaves the 10 input
    // tokens.
    EXPECT_EQ(without.usage.all_input_tokens(), 10);
    // Unlike null, a value that is present but not a number makes the answer unreadable.
    EXPECT_THROW(platform::anthropic::parse_message(
                     R"({"content":[],"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1,
                         "cache_read_input_tokens":"many"}})"),
                 ResponseError);
}
