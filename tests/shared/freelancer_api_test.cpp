#include "shared/freelancer/freelancer_api.hpp"

#include "platform/log.hpp"
#include "shared/config.hpp"
#include "shared/sentry.hpp"
#include "standins/stub_marketplace.hpp"
#include "standins/stub_sentry.hpp"
#include "support/async_test.hpp"
#include "support/captured_log.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fl = shared::freelancer;
using fl::FreelancerAnswerError;
using fl::FreelancerAPIError;
using fl::FreelancerClient;
using fl::FreelancerRetryError;
using nlohmann::ordered_json;
using std::chrono::milliseconds;
using test_support::RecordedRequest;
using test_support::StubResponse;
using Query = std::vector<std::pair<std::string, std::string>>;

// Distinctive enough that a plain substring search finds it in a log line, span value, URL or
// body. TearDown relies on that, so the value must not also occur in ordinary test data.
constexpr const char* TOKEN = "oauth-secret-7f3a";

// A flat copy of one span that outlives the span itself, so assertions can run after the call has
// finished. The data is a vector rather than a map because the order of the keys is part of what
// is checked.
struct RecordedSpan {
    std::string op;
    std::string description;
    std::vector<std::pair<std::string, ordered_json>> data;
    // Stays empty when no status was set, which is the expected outcome for unreadable answers and
    // transport failures, as opposed to a status of "internal_error".
    std::optional<std::string> status;
    bool closed = false;

    // Gives the keys in the order they were set. A key set twice appears twice, so comparing the
    // whole list also catches repeats.
    std::vector<std::string> keys() const {
        std::vector<std::string> k;
        for (const auto& [key, value] : data) k.push_back(key);
        return k;
    }
    // Returns the first match, or JSON null when the key is absent. A missing key therefore fails
    // a comparison with a number or string instead of throwing.
    ordered_json value(const std::string& key) const {
        for (const auto& [k, v] : data)
            if (k == key) return v;
        return nullptr;
    }
};

// Keeps every span the client opens, in order, and notes when each one closes.
class RecordingTracer final : public fl::Tracer {
public:
    // The returned Span remembers its position rather than a pointer to the record, because a
    // later push_back may move the records to new memory. Status and closed keep their defaults
    // here: unset and false.
    std::unique_ptr<fl::TraceSpan> start_span(std::string op, std::string description) override {
        spans.push_back({std::move(op), std::move(description)});
        return std::make_unique<Span>(*this, spans.size() - 1);
    }
    std::vector<RecordedSpan> spans;

private:
    // Writes through to the tracer's record, so the tracer must outlive each span it hands out.
    // The destructor is the only place that marks a record closed, which makes a span that was
    // leaked or is still held visible in TearDown.
    class Span final : public fl::TraceSpan {
    public:
        Span(RecordingTracer& tracer, std::size_t index) : tracer_(tracer), index_(index) {}
        ~Span() override { tracer_.spans[index_].closed = true; }
        void set_data(std::string key, ordered_json value) override {
            // Appends without looking for an earlier entry, unlike set_status, where the last call
            // wins.
            tracer_.spans[index_].data.emplace_back(std::move(key), std::move(value));
        }
        void set_status(std::string status) override { tracer_.spans[index_].status = std::move(status); }

    private:
        RecordingTracer& tracer_;
        std::size_t index_;
    };
};

// Wraps a result in the marketplace's success envelope. Without `remaining` this helper adds no
// ratelimit-remaining header, so a test can also cover an answer that says nothing about the
// allowance.
StubResponse success(ordered_json result, std::optional<int> remaining = std::nullopt) {
    auto response = StubResponse::json({{"status", "success"}, {"result", std::move(result)}});
    if (remaining) response.headers.emplace_back("ratelimit-remaining", std::to_string(*remaining));
    return response;
}

// The order of the members matters. The io_context comes first because the market and the clients
// are built on its executor, and the clients come last so that they are destroyed before
// everything they use.
class FreelancerApi : public ::testing::Test {
protected:
    FreelancerApi() : market(io.get_executor()) {}

    // Runs while the members are still alive, so the raw tracer pointers are valid here. Logs and
    // requests are checked as they stand after the last clear, while the spans of each client from
    // make_client are checked in full.
    void TearDown() override {
        // Whatever a test did, the token went out in its header only.
        for (const auto& r : logs.records()) EXPECT_EQ(r.message.find(TOKEN), std::string::npos) << r.message;
        for (const auto* tracer : tracers)
            for (const auto& span : tracer->spans) {
                // A span left open would mean the client let go of a request without ending its
                // span, on success or on failure.
                EXPECT_TRUE(span.closed) << span.description;
                for (const auto& [key, value] : span.data)
                    EXPECT_EQ(value.dump().find(TOKEN), std::string::npos) << key;
            }
        for (const auto& request : market.requests()) {
            EXPECT_EQ(request.target.find(TOKEN), std::string::npos);
            EXPECT_EQ(request.body.find(TOKEN), std::string::npos);
            // The header must be present with the exact token on each recorded request, so a
            // client that a test builds by hand against this market has to use TOKEN as well.
            EXPECT_EQ(request.header("Freelancer-OAuth-V1"), std::optional<std::string>(TOKEN));
        }
    }

    // A fresh client; the fixture keeps it (and its spans) until the test has been checked.
    FreelancerClient* make_client(fl::UserId user_id = std::int64_t{4242}, milliseconds timeout = fl::REQUEST_TIMEOUT) {
        // The raw pointer is stored before ownership moves into the client. It stays usable
        // because the client is kept in `clients` until the fixture is destroyed. Each new client
        // also starts with a fresh rate estimate and no earlier request to keep its distance from,
        // so table-driven tests make one per case.
        auto tracer = std::make_unique<RecordingTracer>();
        tracers.push_back(tracer.get());
        // The default user id 4242 is the one that appears as bidder, owner and first thread
        // member in the expected queries and bodies.
        fl::FreelancerConfig config{
            .base_url = market.api_url(), .token = TOKEN, .user_id = std::move(user_id), .timeout = timeout};
        clients.push_back(std::make_unique<FreelancerClient>(io.get_executor(), std::move(config), std::move(tracer)));
        return clients.back().get();
    }
    // Needs at least one earlier make_client call, since back() on an empty vector is undefined.
    // Clients built directly in a test are not seen here.
    RecordingTracer& last_tracer() { return *tracers.back(); }

    void run(std::function<asio::awaitable<void>()> body, milliseconds cap = std::chrono::seconds(30)) {
        test_support::run_async(io, std::move(body), cap);
    }

    // Runs `call` and returns its failure (nullptr when it succeeded).
    std::exception_ptr failure_of(std::function<asio::awaitable<void>()> call) {
        // The exception is caught inside the coroutine and carried out as a pointer, so run itself
        // ends normally. Capturing by reference works because run returns only after the body has
        // finished.
        std::exception_ptr failure;
        run([&]() -> asio::awaitable<void> {
            try {
                co_await call();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        return failure;
    }

    // Keeps only the info lines with the throttle prefix, in order, so other info messages from
    // the client do not disturb the comparisons.
    std::vector<std::string> throttle_logs() const {
        std::vector<std::string> lines;
        for (const auto& m : logs.messages(platform::log::Level::info))
            if (m.starts_with("Rate limit throttle")) lines.push_back(m);
        return lines;
    }

    asio::io_context io;
    // Replaces the platform clock and lists each platform sleep, including those a test makes
    // itself. Socket time-outs do not go through it, which is why the time-out case uses a short
    // real limit.
    test_support::InstalledStepClock clock;
    test_support::StubMarketplace market;
    test_support::CapturedLog logs{"shared.freelancer_api", platform::log::Level::info};
    // Not owning: each pointer refers to a tracer held by the client at the same position in
    // `clients`.
    std::vector<RecordingTracer*> tracers;
    std::vector<std::unique_ptr<FreelancerClient>> clients;
};

// One expected request. The query is an ordered list of decoded pairs, so the comparison covers
// parameter order and repeated names. The path includes the "/api" prefix, which comes from the
// base URL.
struct WireCase {
    const char* name;
    std::function<asio::awaitable<void>(FreelancerClient&)> call;
    const char* method;
    const char* path;
    Query query;
    const char* body;  // exact JSON text; nullptr when no body may be sent
};

// Pins the wire form of the operations one by one, including defaults. The text of a budget
// follows the argument: the default goes out as "50", 50.0 as "50.0" and 99.5 as "99.5".
TEST_F(FreelancerApi, EveryOperationSendsItsMethodPathQueryAndBody) {
    const std::string intro(shared::BID_INTRO);
    // dump() yields the introduction already quoted and escaped, so it can be spliced into the
    // expected JSON text as it is.
    const std::string intro_json = ordered_json(intro).dump();
    const std::vector<WireCase> cases = {
        {"search_projects with defaults",
         [](FreelancerClient& c) -> asio::awaitable<void> { co_await c.search_projects("react native app"); },
         "GET",
         "/api/projects/0.1/projects/active/",
         {{"query", "react native app"},
          {"limit", "20"},
          {"full_description", "true"},
          {"job_details", "true"},
          {"min_budget", "50"},
          {"project_types[]", "fixed"},
          {"sort_field", "time_submitted"}},
         nullptr},
        {"search_projects with arguments",
         [](FreelancerClient& c) -> asio::awaitable<void> {
             // The plus signs, spaces and ampersand in this query have special meaning in a URL.
             // Getting the same text back after decoding shows that they were escaped on the way
             // out.
             co_await c.search_projects("c++ & go", 5, 99.5, "hourly");
         },
         "GET",
         "/api/projects/0.1/projects/active/",
         {{"query", "c++ & go"},
          {"limit", "5"},
          {"full_description", "true"},
          {"job_details", "true"},
          {"min_budget", "99.5"},
          {"project_types[]", "hourly"},
          {"sort_field", "time_submitted"}},
         nullptr},
        {"search_projects with a whole decimal budget",
         [](FreelancerClient& c) -> asio::awaitable<void> { co_await c.search_projects("api", 20, 50.0); },
         "GET",
         "/api/projects/0.1/projects/active/",
         {{"query", "api"},
          {"limit", "20"},
          {"full_description", "true"},
          {"job_details", "true"},
          {"min_budget", "50.0"},
          {"project_types[]", "fixed"},
          {"sort_field", "time_submitted"}},
         nullptr},
        {"get_project",
         [](FreelancerClient& c) -> asio::awaitable<void> { co_await c.get_project(3901); },
         "GET",
         "/api/projects/0.1/projects/3901/",
         {{"full_description", "true"}, {"attachment_details", "true"}, {"job_details", "true"}},
         nullptr},
        {"create_thread",
         [](FreelancerClient& c) -> asio::awaitable<void> { co_await c.create_thread(3901, 77); },
         "POST",
         "/api/messages/0.1/threads/",
         {{"members[]", "4242"}, {"members[]", "77"}, {"context_type", "project"}, {"context", "3901"}},
         nullptr},
        {"get_or_create_thread looks up first",
         [](FreelancerClient& c) -> asio::awaitable<void> { co_await c.get_or_create_thread(3901, 77); },
         "GET",
         "/api/messages/0.1/threads/",
         {{"context_type", "project"}, {"context", "3901"}, {"limit", "1"}},
         nullptr},
        {"post_message",
         [](FreelancerClient& c) -> asio::awaitable<void> { co_await c.post_message(555, "Hi there, 100% ready?"); },
         "POST",
         "/api/messages/0.1/threads/555/messages/",
         {{"message", "Hi there, 100% ready?"}},
         nullptr},
        {"place_bid with a description",
         [](FreelancerClient& c) -> asio::awaitable<void> { co_await c.place_bid(3901, 250, "Custom pitch", 30); },
         "POST",
         "/api/projects/0.1/bids/",
         {},
         R"({"project_id":3901,"bidder_id":4242,"amount":250,"period":1,"milestone_percentage":30,"description":"Custom pitch"})"},
        {"place_bid with an empty description",
         [](FreelancerClient& c) -> asio::awaitable<void> { co_await c.place_bid(3901, 180.5, ""); },
         "POST",
         "/api/projects/0.1/bids/",
         {},
         nullptr},  // body checked below: the introduction paragraph
        {"update_bid",
         [](FreelancerClient& c) -> asio::awaitable<void> { co_await c.update_bid(88, 300); },
         "PUT",
         "/api/projects/0.1/bids/88/",
         {},
         nullptr},  // body checked below
        {"get_bids",
         [](FreelancerClient& c) -> asio::awaitable<void> { co_await c.get_bids(3901); },
         "GET",
         "/api/projects/0.1/bids/",
         {{"projects[]", "3901"}, {"limit", "100"}},
         nullptr},
        {"get_my_bids",
         [](FreelancerClient& c) -> asio::awaitable<void> { co_await c.get_my_bids(); },
         "GET",
         "/api/projects/0.1/bids/",
         {{"bidders[]", "4242"}, {"limit", "100"}},
         nullptr},
        {"get_messages",
         [](FreelancerClient& c) -> asio::awaitable<void> { co_await c.get_messages(555); },
         "GET",
         "/api/messages/0.1/messages/",
         {{"threads[]", "555"}, {"limit", "100"}},
         nullptr},
        {"get_awarded_projects",
         [](FreelancerClient& c) -> asio::awaitable<void> { co_await c.get_awarded_projects(); },
         "GET",
         "/api/projects/0.1/projects/",
         {{"owners[]", "4242"}, {"project_statuses[]", "active"}, {"limit", "50"}},
         nullptr},
    };
    // Bodies that contain the introduction are built at run time and looked up by case name, so a
    // key here must match its case name exactly. An empty description makes place_bid send the
    // introduction, with milestone_percentage at its default of 20. An update sends only amount,
    // period and description.
    const std::map<std::string, std::string> intro_bodies = {
        {"place_bid with an empty description",
         R"({"project_id":3901,"bidder_id":4242,"amount":180.5,"period":1,"milestone_percentage":20,"description":)" +
             intro_json + "}"},
        {"update_bid", R"({"amount":300,"period":1,"description":)" + intro_json + "}"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing first makes front() below the first request of this case and not one left from
        // the case before.
        market.server().clear_requests();
        auto client = make_client();
        run([&]() -> asio::awaitable<void> { co_await c.call(*client); });
        // Has to be an ASSERT, because front() on an empty list is undefined.
        ASSERT_FALSE(market.requests().empty());
        // Only the first request is compared, since get_or_create_thread may follow its look-up
        // with a creation.
        const RecordedRequest& r = market.requests().front();
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.query, c.query);
        EXPECT_EQ(r.header("Content-Type"), std::optional<std::string>("application/json"));
        // A null body becomes an empty string, so a request that carries an unexpected body fails.
        // The bodies compare as exact text, which also fixes the order of the members.
        std::string expected_body = c.body ? c.body : "";
        if (auto it = intro_bodies.find(c.name); it != intro_bodies.end()) expected_body = it->second;
        EXPECT_EQ(r.body, expected_body);
    }
    // Lists repeat their name in order, and the names are form-encoded on the wire.
    market.server().clear_requests();
    auto client = make_client();
    run([&]() -> asio::awaitable<void> { co_await client->create_thread(1, 2); });
    // The recorded query is already decoded and cannot show the encoding, so the raw target is
    // searched. The brackets must arrive as %5B%5D, with the client's own id 4242 ahead of the
    // other member.
    EXPECT_NE(market.requests().front().target.find("?members%5B%5D=4242&members%5B%5D=2&"), std::string::npos)
        << market.requests().front().target;
}

// A user id may be text or an integer. Text from the settings must reach the query unchanged and
// the JSON body as a string, while default settings give the integer 0 and the standard base URL.
TEST_F(FreelancerApi, UserIdFromSettingsTravelsAsConfigured) {
    shared::Settings settings;
    settings.freelancer_api_url = market.api_url();
    settings.freelancer_api_token = TOKEN;
    settings.freelancer_user_id = std::string("u-981");
    auto config = fl::FreelancerConfig::from_settings(settings);
    EXPECT_EQ(config.base_url, market.api_url());
    EXPECT_EQ(config.token, TOKEN);
    EXPECT_EQ(config.timeout, std::chrono::seconds(30));

    // Built by hand because the configuration under test comes from from_settings. The client gets
    // a copy of it, and its tracer is not among those TearDown inspects.
    FreelancerClient client(io.get_executor(), config, std::make_unique<RecordingTracer>());
    run([&]() -> asio::awaitable<void> {
        co_await client.get_my_bids();
        co_await client.place_bid(7, 40, "x");
    });
    ASSERT_EQ(market.requests().size(), 2u);
    EXPECT_EQ(market.requests()[0].query_value("bidders[]"), std::optional<std::string>("u-981"));
    EXPECT_EQ(market.requests()[1].json()["bidder_id"], "u-981");

    EXPECT_EQ(fl::FreelancerConfig::from_settings(shared::Settings{}).base_url, fl::BASE_URL);
    EXPECT_EQ(fl::FreelancerConfig::from_settings(shared::Settings{}).user_id, fl::UserId(std::int64_t{0}));
}

// Shows how an answer is unwrapped. The "result" member is returned when there is one, otherwise
// the whole body. List operations then take their named member from that, and a missing or null
// member becomes an empty array. For example, {"status":"success"} has no result, so the whole
// body is searched for "projects", and the caller gets [].
TEST_F(FreelancerApi, ReturnsTheResultMemberTheWholeBodyOrTheList) {
    auto client = make_client();
    struct Case {
        const char* name;
        ordered_json body;
        // The lambdas are not coroutines themselves. They pass on the client's awaitable, which
        // the loop awaits inside run.
        std::function<asio::awaitable<ordered_json>(FreelancerClient&)> call;
        ordered_json expected;
    };
    const std::vector<Case> cases = {
        {"result member",
         {{"status", "success"}, {"result", {{"id", 9}, {"title", "T"}}}},
         [](FreelancerClient& c) { return c.get_project(9); },
         {{"id", 9}, {"title", "T"}}},
        {"no result member: whole body",
         {{"id", 9}, {"owner_id", 3}},
         [](FreelancerClient& c) { return c.get_project(9); },
         {{"id", 9}, {"owner_id", 3}}},
        {"projects list",
         {{"result", {{"projects", {{{"id", 1}}, {{"id", 2}}}}}}},
         [](FreelancerClient& c) { return c.search_projects("x"); },
         ordered_json::array({{{"id", 1}}, {{"id", 2}}})},
        {"projects missing",
         {{"result", {{"total_count", 0}}}},
         [](FreelancerClient& c) { return c.search_projects("x"); },
         ordered_json::array()},
        {"bids missing",
         {{"result", ordered_json::object()}},
         [](FreelancerClient& c) { return c.get_bids(1); },
         ordered_json::array()},
        {"my bids",
         {{"result", {{"bids", {{{"id", 5}}}}}}},
         [](FreelancerClient& c) { return c.get_my_bids(); },
         ordered_json::array({{{"id", 5}}})},
        {"messages null",
         {{"result", {{"messages", nullptr}}}},
         [](FreelancerClient& c) { return c.get_messages(1); },
         ordered_json::array()},
        {"awarded projects missing",
         {{"status", "success"}},
         [](FreelancerClient& c) { return c.get_awarded_projects(); },
         ordered_json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        market.respond([&](const RecordedRequest&) { return StubResponse::json(c.body); });
        ordered_json got;
        run([&]() -> asio::awaitable<void> { got = co_await c.call(*client); });
        EXPECT_EQ(got, c.expected);
    }
}

// The wait is 60 seconds divided by the remaining requests, with anything below 1 counted as 1.
// Nine remaining gives 60/9 = 6.667 s, logged with one decimal as 6.7s, while 0 and -4 both give
// the full 60 s. Throttling starts at 10 remaining; 11 is left alone.
TEST_F(FreelancerApi, ThrottleWaitFollowsTheReportedRemainingRequests) {
    struct Case {
        int remaining;
        milliseconds wait;
        const char* line;
    };
    const std::vector<Case> cases = {
        {10, milliseconds(6000), "Rate limit throttle: 10 remaining, waiting 6.0s"},
        {9, milliseconds(6667), "Rate limit throttle: 9 remaining, waiting 6.7s"},
        {8, milliseconds(7500), "Rate limit throttle: 8 remaining, waiting 7.5s"},
        {7, milliseconds(8571), "Rate limit throttle: 7 remaining, waiting 8.6s"},
        {6, milliseconds(10000), "Rate limit throttle: 6 remaining, waiting 10.0s"},
        {5, milliseconds(12000), "Rate limit throttle: 5 remaining, waiting 12.0s"},
        {4, milliseconds(15000), "Rate limit throttle: 4 remaining, waiting 15.0s"},
        {3, milliseconds(20000), "Rate limit throttle: 3 remaining, waiting 20.0s"},
        {2, milliseconds(30000), "Rate limit throttle: 2 remaining, waiting 30.0s"},
        {1, milliseconds(60000), "Rate limit throttle: 1 remaining, waiting 60.0s"},
        {0, milliseconds(60000), "Rate limit throttle: 0 remaining, waiting 60.0s"},
        {-4, milliseconds(60000), "Rate limit throttle: -4 remaining, waiting 60.0s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remaining);
        logs.clear();
        auto client = make_client();
        market.respond([&](const RecordedRequest&) { return success(ordered_json::object(), c.remaining); });
        // A fresh client's estimate is well above the throttling range, so this call goes straight
        // out. Its answer lowers the estimate to the case's value, which only the next call feels.
        run([&]() -> asio::awaitable<void> { co_await client->get_project(1); });
        EXPECT_EQ(client->rate_remaining(), c.remaining);
        EXPECT_TRUE(clock->sleeps().empty()) << "the first request waits for nothing";

        run([&]() -> asio::awaitable<void> { co_await client->get_project(1); });
        // The throttle wait is far longer than the spacing, so no spacing wait follows it.
        EXPECT_EQ(clock->sleeps(), std::vector<platform::Duration>{c.wait});
        EXPECT_EQ(throttle_logs(), std::vector<std::string>{c.line});
        // Empties the list so that the next case can again check that its first request did not
        // wait.
        clock->clear();
    }

    // Above the buffer only the spacing applies.
    logs.clear();
    auto client = make_client();
    market.respond([&](const RecordedRequest&) { return success(ordered_json::object(), 11); });
    run([&]() -> asio::awaitable<void> {
        co_await client->get_project(1);
        co_await client->get_project(1);
    });
    // With 11 remaining, the only wait is the 300 ms spacing before the second call, and no
    // throttle line is logged.
    EXPECT_EQ(clock->sleeps(), std::vector<platform::Duration>{milliseconds(300)});
    EXPECT_TRUE(throttle_logs().empty());
}

// Spacing runs from the start of one request to the start of the next, across different
// operations, and only the part not yet elapsed is slept. After 120 ms of other waiting 300 - 120
// = 180 ms remain, and after a full second nothing does.
TEST_F(FreelancerApi, RequestsStartAtLeastThreeTenthsOfASecondApart) {
    auto client = make_client();
    std::vector<platform::MonotonicTime> starts;
    market.respond([&](const RecordedRequest&) {
        starts.push_back(platform::monotonic_now());
        return success(ordered_json::object());
    });
    run([&]() -> asio::awaitable<void> {
        co_await client->get_project(1);  // first: no wait
        co_await client->get_bids(1);     // at once: the whole spacing
        co_await platform::sleep_for(milliseconds(120));
        co_await client->get_messages(1);  // 120 ms later: the rest
        co_await platform::sleep_for(milliseconds(1000));
        co_await client->get_my_bids();  // long after: no wait
    });
    // The 120 ms and 1000 ms entries are the test's own sleeps, recorded by the same clock. The
    // client's waits are the 300 ms and the 180 ms.
    const std::vector<platform::Duration> expected{milliseconds(300), milliseconds(120), milliseconds(180),
                                                   milliseconds(1000)};
    EXPECT_EQ(clock->sleeps(), expected);
    // Stops here if a request is missing, so that the gaps below are measured over all four calls.
    ASSERT_EQ(starts.size(), 4u);
    for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], fl::REQUEST_SPACING) << i;
    // No header: the estimate never moves and nothing is throttled.
    EXPECT_EQ(client->rate_remaining(), fl::INITIAL_RATE_REMAINING);
    EXPECT_TRUE(throttle_logs().empty());
}

// The header name matches in any letter case, and the value may have surrounding blanks and one
// sign. A fraction, a word, an empty value or a number too large for an int leaves the estimate as
// it was, and so does a header with another name.
TEST_F(FreelancerApi, RemainingHeaderIsReadOnlyWhenItIsAnInteger) {
    struct Case {
        const char* name;
        const char* value;
        int expected;
    };
    const std::vector<Case> cases = {
        {"ratelimit-remaining", "150", 150},  {"RateLimit-Remaining", " 42 ", 42},
        {"ratelimit-remaining", "+37", 37},   {"ratelimit-remaining", "-3", -3},
        {"ratelimit-remaining", "soon", 120}, {"ratelimit-remaining", "12.5", 120},
        {"ratelimit-remaining", "", 120},     {"ratelimit-remaining", "99999999999", 120},
        {"x-ratelimit-remaining", "5", 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": '" + c.value + "'");
        auto client = make_client();
        int answer = 0;
        market.respond([&](const RecordedRequest&) {
            // The first answer sets the estimate to 120 and the second carries the header under
            // test. Since 120 differs from a new client's 200, an ignored header can be told apart
            // from one that resets the estimate. The counter is already raised when the next line
            // reads it, so 2 means the second answer.
            auto r = answer++ == 0 ? success(ordered_json::object(), 120) : success(ordered_json::object());
            if (answer == 2) r.headers.emplace_back(c.name, c.value);
            return r;
        });
        run([&]() -> asio::awaitable<void> {
            co_await client->get_project(1);
            co_await client->get_project(1);
        });
        EXPECT_EQ(client->rate_remaining(), c.expected);
    }
}

// The span as the monitoring client delivers it: the one child of a transaction that wraps the call, read
// back from the envelope a stand-in Sentry received.
RecordedSpan span_through_monitoring(asio::io_context& io, const std::string& api_url,
                                     std::function<asio::awaitable<void>(FreelancerClient&)> call) {
    namespace sentry = shared::sentry;
    // The stub comes first because its DSN goes into the settings. Any earlier monitoring state is
    // then shut down, and the executor is attached before the new initialisation.
    test_support::StubSentry stub(io.get_executor());
    shared::Settings settings;
    settings.sentry_dsn = stub.dsn();
    sentry::shutdown();
    sentry::attach_executor(io.get_executor());
    sentry::init_sentry("freelancer-test", "0.0.0", settings);
    EXPECT_TRUE(sentry::is_initialized());
    // No tracer is passed, so the client uses its own default, which reports to the monitoring
    // client set up above.
    FreelancerClient client(io.get_executor(), {.base_url = api_url, .token = TOKEN, .user_id = std::int64_t{4242}});
    test_support::run_async(io, [&]() -> asio::awaitable<void> {
        // Held in a named variable inside the coroutine, so it lives until the transaction that
        // runs it has finished.
        std::function<asio::awaitable<void>(sentry::Span&)> work = [&](sentry::Span&) { return call(client); };
        sentry::Tags none;
        co_await sentry::sentry_transaction("marketplace", "agent.marketplace", std::move(none), work);
        // The flush is awaited while the io_context is still running, because the stub that
        // receives the envelope is served by that same context. Reading the envelopes without it
        // could find nothing yet.
        EXPECT_TRUE(co_await sentry::flush(std::chrono::seconds(5)));
    });
    sentry::shutdown();
    EXPECT_TRUE(stub.problems().empty());
    // TearDown does not know about this stub, so the search for the token in the raw envelopes has
    // to happen here.
    for (const auto& envelope : stub.envelopes()) EXPECT_EQ(envelope.raw.find(TOKEN), std::string::npos);
    const auto transactions = stub.items("transaction");
    // The function returns a value, so a gtest ASSERT cannot be used. The failure is recorded and
    // an empty span returned, which keeps the indexing below within bounds.
    if (transactions.size() != 1 || transactions[0]["spans"].size() != 1) {
        ADD_FAILURE() << "expected one transaction with one span, got " << ordered_json(transactions).dump();
        return {};
    }
    const ordered_json& span = transactions[0]["spans"][0];
    RecordedSpan recorded{span.value("op", ""), span.value("description", "")};
    const ordered_json data = span.value("data", ordered_json::object());
    for (const auto& [key, value] : data.items()) recorded.data.emplace_back(key, value);
    if (span.contains("status")) recorded.status = span["status"].get<std::string>();
    // In a Sentry span "timestamp" is the end time, so its presence shows that the span was
    // finished.
    recorded.closed = span.contains("timestamp");
    return recorded;
}

// Runs the same expectations against a tracer supplied by the caller and against the built-in
// monitoring one, so both must receive the same keys, in the same order, with the same values.
TEST_F(FreelancerApi, SpanCarriesTheRequestAndTheEstimateBeforeAndAfter) {
    market.respond([&](const RecordedRequest&) { return success(ordered_json::object(), 57); });
    const auto get_project = [](FreelancerClient& c) -> asio::awaitable<void> { co_await c.get_project(3901); };
    struct Case {
        const char* name;
        std::function<RecordedSpan()> span_of_one_call;
    };
    const Case cases[] = {
        {"a tracer of the caller's",
         [&] {
             auto client = make_client();
             run([&]() -> asio::awaitable<void> { co_await get_project(*client); });
             EXPECT_EQ(last_tracer().spans.size(), 1u);
             // Returns a copy, and avoids indexing an empty list when the expectation above has
             // already failed.
             return last_tracer().spans.empty() ? RecordedSpan{} : last_tracer().spans[0];
         }},
        {"the platform's monitoring client",
         [&] { return span_through_monitoring(io, market.api_url(), get_project); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordedSpan span = c.span_of_one_call();
        EXPECT_TRUE(span.closed);
        EXPECT_EQ(span.op, "http.client");
        EXPECT_EQ(span.description, "freelancer GET /projects/0.1/projects/3901/");
        // The order reflects the life of a request: the first three values are known before it is
        // sent, the last two only once the answer is in.
        const std::vector<std::string> keys{"http.method", "http.url", "freelancer.rate_remaining", "http.status_code",
                                            "freelancer.rate_remaining_after"};
        EXPECT_EQ(span.keys(), keys);
        EXPECT_EQ(span.value("http.method"), "GET");
        // The URL is recorded without the query string that get_project sends.
        EXPECT_EQ(span.value("http.url"), market.api_url() + "/projects/0.1/projects/3901/");
        // 200 is the estimate of a client that has heard nothing yet. The answer's header then
        // brings it to 57, so the two rate entries must differ.
        EXPECT_EQ(span.value("freelancer.rate_remaining"), 200);
        EXPECT_EQ(span.value("http.status_code"), 200);
        EXPECT_EQ(span.value("freelancer.rate_remaining_after"), 57);
        EXPECT_EQ(span.status, std::optional<std::string>("ok"));
    }
}

using Operation = std::function<asio::awaitable<void>(FreelancerClient&)>;

// One failing answer: what the caller sees, how many requests went out, which waits were made, the span status.
struct FailureCase {
    std::string name;
    std::vector<StubResponse> answers;  // in order; the last one repeats
    // Receives a null pointer when the call succeeded, so a check for success is EXPECT_FALSE(e).
    std::function<void(std::exception_ptr)> check;
    std::size_t requests;
    // Each wait in order, with retry, throttle and back-off waits mixed as they happened.
    std::vector<platform::Duration> sleeps;
    // One entry per attempt, since each attempt opens a span of its own. An empty entry means that
    // the span ended without a status.
    std::vector<std::optional<std::string>> statuses;
    Operation call = [](FreelancerClient& c) -> asio::awaitable<void> { co_await c.get_project(12); };
    milliseconds timeout = fl::REQUEST_TIMEOUT;
};

// Adds the header to an answer of any kind, where success() can only do so for a successful one.
StubResponse with_remaining(StubResponse response, int remaining) {
    response.headers.emplace_back("ratelimit-remaining", std::to_string(remaining));
    return response;
}

void expect_api_error(std::exception_ptr e, int status, const std::string& message) {
    // Rethrowing a null exception_ptr is undefined, so the helper leaves here if the call
    // succeeded. This ends only the helper; the calling test goes on.
    ASSERT_TRUE(e);
    try {
        std::rethrow_exception(e);
    } catch (const FreelancerAPIError& error) {
        EXPECT_EQ(error.status_code(), status);
        EXPECT_EQ(error.message(), message);
        EXPECT_EQ(std::string(error.what()), "Freelancer API error " + std::to_string(status) + ": " + message);
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected failure: " << other.what();
    }
}

TEST_F(FreelancerApi, FailuresReachTheCallerAsTheirKindSaysAndOnlyServerErrorsAreRetried) {
    const auto internal = std::optional<std::string>("internal_error");
    const auto ok = std::optional<std::string>("ok");
    // The rules behind the table: a 429 waits a minute and fails with a fixed message, whatever
    // the body said. Other 4xx answers fail at once with the body as message. A 5xx is tried up to
    // three times, 2 s apart. A 200 whose status is "error" becomes an API error with code 400,
    // using its message or "Unknown error". Unreadable answers and transport errors are not
    // retried and leave the span without a status.
    std::vector<FailureCase> cases = {
        {"429",
         {StubResponse::json({{"status", "error"}, {"message", "slow down"}}, 429)},
         [](std::exception_ptr e) { expect_api_error(e, 429, "Rate limited"); },
         1,
         {milliseconds(60000)},
         {std::optional<std::string>("resource_exhausted")}},
        {"404",
         {StubResponse::text("no such project", 404)},
         [](std::exception_ptr e) { expect_api_error(e, 404, "no such project"); },
         1,
         {},
         {internal}},
        {"401 with a JSON body",
         {StubResponse::json({{"status", "error"}, {"message", "bad token"}}, 401)},
         [](std::exception_ptr e) { expect_api_error(e, 401, R"({"status":"error","message":"bad token"})"); },
         1,
         {},
         {internal}},
        {"503 then success",
         {StubResponse::text("busy", 503), success({{"id", 1}})},
         [](std::exception_ptr e) { EXPECT_FALSE(e); },
         2,
         {milliseconds(2000)},
         {internal, ok}},
        {"500 then 400",
         {StubResponse::text("oops", 500), StubResponse::text("bad", 400)},
         [](std::exception_ptr e) { expect_api_error(e, 400, "bad"); },
         2,
         {milliseconds(2000)},
         {internal, internal}},
        {"503 three times",
         {StubResponse::text("down for maintenance", 503)},
         [](std::exception_ptr e) {
             ASSERT_TRUE(e);
             try {
                 std::rethrow_exception(e);
             } catch (const FreelancerAPIError& error) {
                 // The API error handler comes first on purpose: a caller that catches single API
                 // errors must not receive the exhausted retry through it. The last failure is
                 // still reachable through last_error().
                 ADD_FAILURE() << "the exhausted retry must not look like a single API error: " << error.what();
             } catch (const FreelancerRetryError& error) {
                 EXPECT_EQ(error.attempts(), 3);
                 EXPECT_EQ(error.last_error().status_code(), 503);
                 EXPECT_EQ(error.last_error().message(), "down for maintenance");
             }
         },
         3,
         {milliseconds(2000), milliseconds(2000)},
         {internal, internal, internal}},
        {"status error with a message",
         {StubResponse::json({{"status", "error"}, {"message", "Project is closed"}, {"error_code", "X"}})},
         [](std::exception_ptr e) { expect_api_error(e, 400, "Project is closed"); },
         1,
         {},
         {internal}},
        {"status error without a message",
         {StubResponse::json({{"status", "error"}})},
         [](std::exception_ptr e) { expect_api_error(e, 400, "Unknown error"); },
         1,
         {},
         {internal}},
        {"not JSON",
         {StubResponse::text("<html>gateway</html>", 200, "text/html")},
         [](std::exception_ptr e) {
             ASSERT_TRUE(e);
             EXPECT_THROW(std::rethrow_exception(e), FreelancerAnswerError);
         },
         1,
         {},
         {std::nullopt}},
        {"JSON that is not an object",
         {StubResponse::text(R"([{"id":1}])", 200, "application/json")},
         [](std::exception_ptr e) {
             // The body is valid JSON here, but an array has no members to read a status or result
             // from, so it counts as unreadable just like HTML.
             ASSERT_TRUE(e);
             EXPECT_THROW(std::rethrow_exception(e), FreelancerAnswerError);
         },
         1,
         {},
         {std::nullopt}},
        {"dropped connection",
         {StubResponse{.drop_connection = true}},
         [](std::exception_ptr e) {
             // The transport's own error type reaches the caller unwrapped, after a single
             // request.
             ASSERT_TRUE(e);
             EXPECT_THROW(std::rethrow_exception(e), platform::http::Error);
         },
         1,
         {},
         {std::nullopt}},
        // Every attempt is paced: the estimate the failed answer left throttles the retry after its own wait.
        {"503 with 5 remaining, then success",
         {with_remaining(StubResponse::text("busy", 503), 5), success({{"id", 1}})},
         [](std::exception_ptr e) { EXPECT_FALSE(e); },
         2,
         {milliseconds(2000), milliseconds(12000)},
         {internal, ok}},
        {"503 with 2 remaining three times",
         {with_remaining(StubResponse::text("busy", 503), 2)},
         [](std::exception_ptr e) {
             // Each retry waits twice: 2 s for the retry itself, then 60/2 = 30 s because the
             // failed answer reported 2 remaining. The throttle does not deduct the 2 s already
             // spent. Nothing follows the third attempt, so there are two such pairs and not
             // three.
             ASSERT_TRUE(e);
             EXPECT_THROW(std::rethrow_exception(e), FreelancerRetryError);
         },
         3,
         {milliseconds(2000), milliseconds(30000), milliseconds(2000), milliseconds(30000)},
         {internal, internal, internal}},
        // The HTTP client's time-out (on the socket's own timer, so shortened here) fails the call at once.
        {"no answer within the time-out",
         {[] {
             // The answer is held back for 5 s, far beyond the 50 ms limit set for this case, so
             // the time-out fires first.
             auto late = success({{"id", 1}});
             late.delay = std::chrono::seconds(5);
             return late;
         }()},
         [](std::exception_ptr e) {
             ASSERT_TRUE(e);
             try {
                 std::rethrow_exception(e);
             } catch (const platform::http::Error& error) {
                 EXPECT_NE(std::string(error.what()).find("timed out after 50 ms"), std::string::npos) << error.what();
             }
         },
         1,
         {},
         {std::nullopt},
         FailureCase{}.call,
         milliseconds(50)},
    };
    // Every operation but get_or_create_thread (which has a test of its own) retries a server error.
    const std::vector<std::pair<const char*, Operation>> operations = {
        {"search_projects", [](FreelancerClient& c) -> asio::awaitable<void> { co_await c.search_projects("api"); }},
        {"create_thread", [](FreelancerClient& c) -> asio::awaitable<void> { co_await c.create_thread(3901, 77); }},
        {"post_message", [](FreelancerClient& c) -> asio::awaitable<void> { co_await c.post_message(555, "hi"); }},
        {"place_bid", [](FreelancerClient& c) -> asio::awaitable<void> { co_await c.place_bid(3901, 250.0, "pitch"); }},
        {"update_bid", [](FreelancerClient& c) -> asio::awaitable<void> { co_await c.update_bid(88, 300); }},
        {"get_bids", [](FreelancerClient& c) -> asio::awaitable<void> { co_await c.get_bids(3901); }},
        {"get_my_bids", [](FreelancerClient& c) -> asio::awaitable<void> { co_await c.get_my_bids(); }},
        {"get_messages", [](FreelancerClient& c) -> asio::awaitable<void> { co_await c.get_messages(555); }},
        {"get_awarded_projects",
         [](FreelancerClient& c) -> asio::awaitable<void> { co_await c.get_awarded_projects(); }},
    };
    // Adds one case per operation, so that reads and writes alike are shown to retry. An empty
    // result object is enough for the second answer, because list operations turn a missing member
    // into an empty array.
    for (const auto& [name, call] : operations) {
        cases.push_back({std::string("503 then success on ") + name,
                         {StubResponse::text("busy", 503), success(ordered_json::object())},
                         [](std::exception_ptr e) { EXPECT_FALSE(e); },
                         2,
                         {milliseconds(2000)},
                         {internal, ok},
                         call});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        market.server().clear_requests();
        logs.clear();
        clock->clear();
        std::size_t answered = 0;
        // The index stops at the last answer, so one scripted 503 serves all three attempts. This
        // needs a non-empty answer list, as size() - 1 would otherwise wrap around.
        market.respond([&](const RecordedRequest&) { return c.answers[std::min(answered++, c.answers.size() - 1)]; });
        // A new client per case resets the estimate and spacing, and makes last_tracer() hold only
        // the spans of this case.
        auto client = make_client(std::int64_t{4242}, c.timeout);
        auto failure = failure_of([&]() -> asio::awaitable<void> { co_await c.call(*client); });
        c.check(failure);
        EXPECT_EQ(market.requests().size(), c.requests);
        // A retry sends what the first attempt sent.
        for (const auto& again : market.requests()) {
            // Comparing against the first request catches a retry that rebuilds or loses its
            // method, query or body.
            EXPECT_EQ(again.method, market.requests().front().method);
            EXPECT_EQ(again.target, market.requests().front().target);
            EXPECT_EQ(again.body, market.requests().front().body);
        }
        EXPECT_EQ(clock->sleeps(), c.sleeps);
        std::vector<std::optional<std::string>> statuses;
        for (const auto& span : last_tracer().spans) statuses.push_back(span.status);
        EXPECT_EQ(statuses, c.statuses);
    }
}

// The 429 also reports 0 remaining, which alone would make the next call wait another 60 s. The
// client has already waited its minute, so it replaces the estimate with
// RATE_REMAINING_AFTER_BACKOFF, and the next call goes out without delay.
TEST_F(FreelancerApi, RateLimitAnswerWaitsAMinuteAndLeavesAnEstimateThatDoesNotThrottle) {
    auto client = make_client();
    int answer = 0;
    market.respond([&](const RecordedRequest&) {
        if (answer++ == 0) {
            auto r = StubResponse::json({{"status", "error"}}, 429);
            r.headers.emplace_back("ratelimit-remaining", "0");
            return r;
        }
        return success(ordered_json::object());
    });
    auto failure = failure_of([&]() -> asio::awaitable<void> { co_await client->post_message(9, "hello"); });
    expect_api_error(failure, 429, "Rate limited");
    EXPECT_EQ(client->rate_remaining(), fl::RATE_REMAINING_AFTER_BACKOFF);
    EXPECT_EQ(logs.messages(platform::log::Level::warning),
              std::vector<std::string>{"429 rate limited on POST /messages/0.1/threads/9/messages/, backing off 60s"});
    const auto& span = last_tracer().spans.at(0);
    // The span sees the 0 from the header because it is written before the back-off. Using at(0)
    // throws if no span was recorded instead of reading out of bounds.
    EXPECT_EQ(span.value("freelancer.rate_remaining_after"), 0) << "recorded before the back-off resets it";

    // Drops the 60 s back-off from the list, so that the second call's waits can be checked on
    // their own.
    clock->clear();
    run([&]() -> asio::awaitable<void> { co_await client->post_message(9, "hello"); });
    EXPECT_TRUE(clock->sleeps().empty()) << "neither throttled nor spaced after the minute's wait";
    EXPECT_TRUE(throttle_logs().empty());
}

// The look-up's first choice is the nested thread id, then the entry's own id, where 0 and ""
// count as missing. With {"thread":{"id":0},"id":5} the answer is 5. An entry without a usable id
// gives no id and still creates nothing. An empty or missing list, and a look-up refused with an
// error status, lead to one creation.
TEST_F(FreelancerApi, GetOrCreateThreadPrefersAnExistingThread) {
    struct Case {
        const char* name;
        StubResponse lookup;
        StubResponse create;
        std::optional<std::int64_t> expected;
        std::size_t creations;
        std::vector<platform::Duration> sleeps;
    };
    // Id 31 appears in none of the look-up answers, so getting it proves that the id came from the
    // creation.
    const auto created = success({{"thread", {{"id", 31}, {"members", {4242, 77}}}}});
    const std::vector<Case> cases = {
        {"thread member id", success({{"threads", {{{"thread", {{"id", 77}}}, {"id", 5}}}}}), created, 77, 0, {}},
        {"thread member id 0: own id",
         success({{"threads", {{{"thread", {{"id", 0}}}, {"id", 5}}}}}),
         created,
         5,
         0,
         {}},
        {"thread member id empty: own id",
         success({{"threads", {{{"thread", {{"id", ""}}}, {"id", 6}}}}}),
         created,
         6,
         0,
         {}},
        {"own id only", success({{"threads", {{{"id", 9}}}}}), created, 9, 0, {}},
        {"no id at all", success({{"threads", {{{"thread", ordered_json::object()}}}}}), created, std::nullopt, 0, {}},
        {"empty list", success({{"threads", ordered_json::array()}}), created, 31, 1, {milliseconds(300)}},
        {"no threads member", success(ordered_json::object()), created, 31, 1, {milliseconds(300)}},
        {"created thread without thread member",
         success({{"threads", ordered_json::array()}}),
         success({{"id", 32}}),
         32,
         1,
         {milliseconds(300)}},
        {"created thread without id",
         success({{"threads", ordered_json::array()}}),
         success({{"thread", {{"x", 1}}}}),
         std::nullopt,
         1,
         {milliseconds(300)}},
        {"lookup 500: not retried, one creation", StubResponse::text("boom", 500), created, 31, 1, {milliseconds(300)}},
        {"lookup 404", StubResponse::text("nope", 404), created, 31, 1, {milliseconds(300)}},
        {"lookup 429: after its minute", StubResponse::text("slow", 429), created, 31, 1, {milliseconds(60000)}},
        {"lookup status error", StubResponse::json({{"status", "error"}}), created, 31, 1, {milliseconds(300)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        market.server().clear_requests();
        clock->clear();
        // Look-up and creation share one path, so the stub tells them apart by method.
        market.respond([&](const RecordedRequest& r) { return r.method == "GET" ? c.lookup : c.create; });
        auto client = make_client();
        std::optional<std::int64_t> id;
        run([&]() -> asio::awaitable<void> { id = co_await client->get_or_create_thread(3901, 77); });
        EXPECT_EQ(id, c.expected);
        // Exactly one look-up in each case, even after a 500 that other operations would retry.
        EXPECT_EQ(market.server().requests_to("GET", "/api/messages/0.1/threads/").size(), 1u);
        auto creations = market.server().requests_to("POST", "/api/messages/0.1/threads/");
        // The count must be right before creations[0] is read below.
        ASSERT_EQ(creations.size(), c.creations);
        if (!creations.empty()) {
            const Query members{
                {"members[]", "4242"}, {"members[]", "77"}, {"context_type", "project"}, {"context", "3901"}};
            EXPECT_EQ(creations[0].query, members);
        }
        // A creation normally follows its look-up after the 300 ms spacing. After a 429 the
        // minute's back-off already covers that spacing, so 60 s is the only wait.
        EXPECT_EQ(clock->sleeps(), c.sleeps);
    }
}

// The look-up's 502 is dropped and not retried, while the creation goes through the usual three
// attempts. The error the caller gets therefore describes the creation, and the two different
// codes and messages make that visible.
TEST_F(FreelancerApi, GetOrCreateThreadMakesOneLookupAndAtMostThreeCreations) {
    auto client = make_client();
    market.respond([&](const RecordedRequest& r) {
        return r.method == "GET" ? StubResponse::text("lookup down", 502) : StubResponse::text("create down", 503);
    });
    auto failure = failure_of([&]() -> asio::awaitable<void> { co_await client->get_or_create_thread(1, 2); });
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const FreelancerRetryError& e) {
        EXPECT_EQ(e.last_error().status_code(), 503);
        EXPECT_EQ(e.last_error().message(), "create down");
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    EXPECT_EQ(market.server().requests_to("GET", "/api/messages/0.1/threads/").size(), 1u);
    EXPECT_EQ(market.server().requests_to("POST", "/api/messages/0.1/threads/").size(), 3u);

    // An unreadable look-up is not a refusal: it reaches the caller and nothing is created.
    market.server().clear_requests();
    // A 200 with unreadable text says nothing about whether a thread exists. Creating one anyway
    // could duplicate it, so the look-up must be the only request.
    market.respond([&](const RecordedRequest&) { return StubResponse::text("not json", 200, "text/plain"); });
    failure = failure_of([&]() -> asio::awaitable<void> { co_await client->get_or_create_thread(1, 2); });
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), FreelancerAnswerError);
    EXPECT_EQ(market.requests().size(), 1u);
}

TEST(FreelancerRules, RetryWaitsAndRemainingHeaderForms) {
    // The wait doubles with each attempt and is held between 2 and 30 seconds. Attempt 1 would
    // give 1 s and is raised to 2, attempt 3 gives 4, attempt 5 gives 16, and attempt 6 would give
    // 32 and is cut to 30. Attempt 100 checks that a large number still lands on the upper limit.
    EXPECT_EQ(fl::retry_wait(1), std::chrono::seconds(2));
    EXPECT_EQ(fl::retry_wait(2), std::chrono::seconds(2));
    EXPECT_EQ(fl::retry_wait(3), std::chrono::seconds(4));
    EXPECT_EQ(fl::retry_wait(5), std::chrono::seconds(16));
    EXPECT_EQ(fl::retry_wait(6), std::chrono::seconds(30));
    EXPECT_EQ(fl::retry_wait(100), std::chrono::seconds(30));
    // An empty result means that no throttling is needed, so only values of 10 or less may be
    // dereferenced, as below.
    EXPECT_FALSE(fl::throttle_wait(11));
    EXPECT_DOUBLE_EQ(fl::throttle_wait(10)->count(), 6.0);
    EXPECT_DOUBLE_EQ(fl::throttle_wait(-100)->count(), 60.0);
    EXPECT_EQ(fl::parse_rate_remaining("0"), 0);
    // Blanks and tabs around the number are accepted, but the rest must be read completely: a
    // trailing letter, a sign without digits or a second sign gives no value.
    EXPECT_EQ(fl::parse_rate_remaining("\t7 "), 7);
    EXPECT_FALSE(fl::parse_rate_remaining("7a"));
    EXPECT_FALSE(fl::parse_rate_remaining("+"));
    EXPECT_FALSE(fl::parse_rate_remaining("+-7"));
}

// The promise to the platform's account: a thousand calls in a row against a marketplace that allows 100
// requests a minute never exceed the allowance and never draw a 429.
TEST_F(FreelancerApi, AThousandCallsStayWithinTheMarketplacesAllowance) {
    constexpr int LIMIT = 100;
    // The scripted answers below add no remaining header, and without one the estimate never
    // moves. The throttling expected at the end thus depends on the allowance the market itself
    // reports under this limit.
    market.limit_rate(LIMIT, std::chrono::seconds(60));
    market.respond([](const RecordedRequest&) {
        // Holds both "projects" and "bids", so one answer suits all four operations in the loop.
        return success({{"projects", ordered_json::array()}, {"bids", ordered_json::array()}});
    });
    auto client = make_client();
    const auto start = platform::now();
    run(
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 1000; ++i) {
                // Mixes reads, a search and a write on one client, because the allowance is shared
                // by all operations and not counted per kind.
                switch (i % 4) {
                    case 0:
                        co_await client->get_project(i);
                        break;
                    case 1:
                        co_await client->get_bids(i);
                        break;
                    case 2:
                        co_await client->search_projects("api");
                        break;
                    default:
                        co_await client->post_message(i, "status update");
                        break;
                }
            }
        },
        std::chrono::seconds(120));
    EXPECT_EQ(market.requests().size(), 1000u);
    // Checked apart from the request count: a refused request would also be recorded, so 1000
    // requests alone do not prove that none drew a 429.
    EXPECT_EQ(market.refused(), 0);
    EXPECT_LE(market.busiest_window(), LIMIT);
    // The run pressed against the limit (it did not pass only by going slowly), yet used the windows well.
    EXPECT_GE(market.busiest_window(), LIMIT - fl::RATE_LIMIT_BUFFER);
    EXPECT_FALSE(throttle_logs().empty());
    const auto elapsed = platform::now() - start;
    // At most 100 requests fit into a minute, so the last hundred cannot begin until nine full
    // minutes have passed. The upper bound catches pacing that is far too cautious. Both are
    // measured on the platform clock, which the recorded sleeps move forward, so the run can fit
    // within its much shorter cap.
    EXPECT_GE(elapsed, std::chrono::minutes(9));
    EXPECT_LE(elapsed, std::chrono::minutes(20));
}

}  // namespace
