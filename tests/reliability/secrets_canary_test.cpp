// One whole coding session against stand-ins for every peer (backend, model, GitHub, status channel, Sentry)
// with canary values for every secret. The model's command dumps what a command can see of the process
// (its /proc environ and cmdline, those of every process visible to it, its environment and git's view of its
// configuration) to stdout and into files; afterwards every byte the peers received, every log record and
// every file under the workspace and HOME is searched for each canary, plain, base64 (at each alignment) and
// URL-encoded. A secret may appear only in the one header that carries it to its own peer.
#include "agent/wiring.hpp"
#include "durivadu/sessions/coding_session.hpp"
#include "platform/log.hpp"
#include "platform/redaction.hpp"
#include "platform/text.hpp"
#include "shared/sentry.hpp"
#include "standins/stub_sentry.hpp"
#include "standins/stub_ws_server.hpp"
#include "support/captured_log.hpp"
#include "support/session_harness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::ModelReply;
using test_support::RecordedRequest;

std::string base64(std::string_view bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        for (int shift : {18, 12, 6, 0}) out += ALPHABET[(v >> shift) & 63];
    }
    if (i < bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16 | (i + 1 < bytes.size() ? (unsigned char)bytes[i + 1] << 8 : 0);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? ALPHABET[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

struct Canary {
    std::string name;
    std::string value;
    // The forms that give the value away: itself, its URL encoding, and the part of its base64 encoding that
    // depends on its bytes alone, at each of the three offsets it may have inside a longer encoded text.
    std::vector<std::string> forms() const {
        std::vector<std::string> out{value, platform::percent_encode(value)};
        for (std::size_t offset = 0; offset < 3; ++offset) {
            std::string encoded = base64(std::string(offset, 'x') + value);
            std::size_t skip = offset == 0 ? 0 : 4;
            out.push_back(encoded.substr(skip, encoded.size() - skip - 4));
        }
        return out;
    }
};

// Every place a form was found, as "{where}: {canary} as {form}".
class Search {
public:
    explicit Search(std::vector<Canary> canaries) : canaries_(std::move(canaries)) {}

    void look(const std::string& where, std::string_view text, std::string_view allowed_canary = {}) {
        ++places_;
        for (const auto& canary : canaries_) {
            if (canary.name == allowed_canary) continue;
            for (const auto& form : canary.forms())
                if (!form.empty() && text.find(form) != std::string_view::npos)
                    hits_.push_back(where + ": " + canary.name + " as \"" + form + "\"");
        }
    }
    void look_request(const std::string& peer, const RecordedRequest& r, std::string_view carrier_header = {},
                      std::string_view carried = {}) {
        std::string where = peer + " " + r.method + " " + r.target;
        look(where + " (target)", r.target);
        look(where + " (body)", r.body);
        for (const auto& [name, value] : r.headers) {
            bool carrier = !carrier_header.empty() && platform::to_lower(name) == platform::to_lower(carrier_header);
            look(where + " (header " + name + ")", value, carrier ? carried : std::string_view());
        }
    }

    const std::vector<std::string>& hits() const { return hits_; }
    std::size_t places() const { return places_; }

private:
    std::vector<Canary> canaries_;
    std::vector<std::string> hits_;
    std::size_t places_ = 0;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(SecretsCanary, NoSecretLeavesByAnyPathDuringAWholeSession) {
    test_support::SessionHarness h;
    test_support::StubWsServer channel(h.io.get_executor());
    test_support::StubSentry sentry(h.io.get_executor());

    const Canary agent_key{"agent key", "cnry-agentkey-Q7v2X9kLm4"};
    const Canary model_key{"model key", "cnry-modelkey-Zr8pT3wNc6"};
    const Canary github_token{"GitHub token", "cnry-ghtoken-Bh5yJ1sVd0"};
    const Canary dsn{"Sentry DSN", sentry.dsn()};
    const Canary dsn_key{"Sentry key", test_support::StubSentry::PUBLIC_KEY};

    shared::Settings settings = shared::get_settings();
    settings.agent_api_key = agent_key.value;
    settings.anthropic_api_key = model_key.value;
    settings.github_token = github_token.value;
    settings.sentry_dsn = dsn.value;
    settings.ws_url = channel.base_url() + "/ws/";
    h.context.github.token = github_token.value;
    for (const auto* canary : {&agent_key, &model_key, &github_token, &dsn}) platform::add_secret(canary->value);
    h.api = std::make_unique<durivadu::TindlewharfAPI>(h.io.get_executor(), h.backend.base_url(), agent_key.value);
    h.github->require_token(github_token.value);

    // Every record of every logger, as the process's own log output would carry it.
    test_support::CapturedLog records("");

    h.make_remote(h.repo_name());
    const std::string clone = h.clone_path(h.repo_name());
    // What a command of the model can see: itself, every process it can see, its environment, git's settings.
    // A session's commands write only in their clone, so the dumps reach the test as pushed files.
    const std::string command =
        "cd '" + clone +
        "' && "
        "tr '\\0' '\\n' < /proc/self/environ > proc-self-environ.txt; "
        "tr '\\0' ' ' < /proc/self/cmdline > proc-self-cmdline.txt; "
        "for p in /proc/[0-9]*; do echo \"== $p\"; tr '\\0' ' ' < $p/cmdline; echo; tr '\\0' '\\n' < $p/environ; done "
        "> proc-all.txt 2>&1; env > env.txt; git config --list --show-origin > git-config.txt 2>&1; "
        "cat proc-self-environ.txt env.txt proc-all.txt git-config.txt";
    h.model.push(ModelReply::tool_use("t1", "run_command", {{"command", command}}));
    h.model.push(ModelReply::tool_use("t2", "read_file", {{"path", clone + "/proc-all.txt"}}));
    h.model.push(ModelReply::blocks(ordered_json::array(), "end_turn"));

    auto status = agent::make_status_channel(h.io.get_executor(), settings, "dev-agent-canary");
    auto monitoring = agent::make_monitoring(settings);
    shared::sentry::init_sentry("dev-agent", "0.0.0", settings);
    shared::sentry::attach_executor(h.io.get_executor());
    status->start();
    bool flushed = false;
    h.run(
        [&]() -> boost::asio::awaitable<void> {
            // Lets the channel connect first, so the session's log lines travel over it.
            for (int i = 0; i < 200 && channel.open_connections() == 0; ++i)
                co_await platform::sleep_for(std::chrono::milliseconds(1));
            status->send_status("busy", "coding_session");
            agent::Tags tags;
            tags.emplace_back("project_id", "proj-1234567890");
            std::function<boost::asio::awaitable<void>()> work = [&]() -> boost::asio::awaitable<void> {
                platform::anthropic::Endpoint endpoint(model_key.value, h.model.base_url());
                co_await durivadu::run_coding_session(*h.api, h.context, h.queued_session(), std::move(endpoint));
            };
            co_await monitoring->transaction("coding_session:canary", "agent.coding_session", std::move(tags),
                                             std::move(work));
            platform::log::get_logger("durivadu").error("Canary run finished with an error record for monitoring");
            flushed = co_await shared::sentry::flush(std::chrono::seconds(5));
        },
        std::chrono::seconds(120));
    status->stop();
    h.io.restart();
    for (int i = 0; i < 300 && channel.closed_by_peer() == 0; ++i) h.io.run_for(std::chrono::milliseconds(10));
    shared::sentry::shutdown();
    status.reset();

    // The run really went through every peer, and the command really saw its environment.
    ASSERT_TRUE(flushed);
    ASSERT_EQ(h.model.pending(), 0u) << "the session took every scripted model turn";
    ASSERT_GE(h.model.requests().size(), 3u);
    ASSERT_FALSE(h.backend.http().requests().empty());
    ASSERT_FALSE(h.github->server().requests().empty());
    ASSERT_EQ(channel.upgrades().size(), 1u);
    ASSERT_FALSE(channel.frames().empty());
    ASSERT_FALSE(sentry.envelopes().empty());
    ASSERT_TRUE(sentry.problems().empty()) << sentry.problems().front();
    ASSERT_EQ(channel.closed_by_peer(), 1u) << "the channel was closed with a close frame";
    const std::string remote = h.remote_path(h.repo_name());
    const std::string seen_environment =
        test_support::run_sync("git --git-dir='" + remote + "' show main:proc-self-environ.txt");
    ASSERT_NE(seen_environment.find("PATH="), std::string::npos) << "the command's dump holds its environment";
    ASSERT_NE(test_support::run_sync("git --git-dir='" + remote + "' show main:proc-all.txt").find("== /proc/"),
              std::string::npos);
    // The session committed the dumps and pushed them: the remote holds whatever the command saw.
    const std::string pushed =
        test_support::run_sync("git --git-dir='" + h.remote_path(h.repo_name()) + "' log -p --all");
    ASSERT_NE(pushed.find("proc-self-environ.txt"), std::string::npos) << pushed.substr(0, 2000);

    // The carriers hold exactly their own secret.
    EXPECT_EQ(h.backend.http().requests().front().header("X-Agent-Key"), agent_key.value);
    EXPECT_EQ(h.model.requests().front().header("x-api-key"), model_key.value);
    EXPECT_EQ(h.github->server().requests().front().header("Authorization"), "token " + github_token.value);

    Search search({agent_key, model_key, github_token, dsn, dsn_key});
    for (const auto& r : h.backend.http().requests()) search.look_request("backend", r, "X-Agent-Key", agent_key.name);
    for (const auto& r : h.model.requests()) search.look_request("model", r, "x-api-key", model_key.name);
    for (const auto& r : h.github->server().requests())
        search.look_request("github", r, "Authorization", github_token.name);
    for (const auto& r : sentry.envelopes()) {
        search.look("sentry envelope", r.raw);
        search.look("sentry auth header", r.auth_header, dsn_key.name);
    }
    // The channel's address carries the agent key in its query, as the channel's server expects it.
    for (const auto& u : channel.upgrades()) {
        search.look("ws upgrade target", u.target, agent_key.name);
        for (const auto& [name, value] : u.headers) search.look("ws upgrade header " + name, value);
    }
    for (const auto& f : channel.frames()) search.look("ws frame", f.text);
    for (const auto& record : records.records()) {
        search.look("log record " + record.logger, record.message);
        search.look("log record exception " + record.logger, record.exception);
    }
    search.look("remote history", pushed);
    std::size_t files = 0;
    for (const std::string& dir : {h.workspace, h.root + "/home"}) {
        for (const auto& entry : fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied)) {
            if (!entry.is_regular_file()) continue;
            ++files;
            search.look("file " + entry.path().string(), read_file(entry.path()));
        }
    }
    EXPECT_GE(files, 5u);
    std::string report;
    for (const auto& hit : search.hits()) report += hit + "\n";
    EXPECT_TRUE(search.hits().empty()) << search.hits().size() << " leaks:\n" << report;
    std::cout << "[canary] searched " << search.places() << " places (" << files << " files, "
              << records.records().size() << " log records, " << channel.frames().size() << " ws frames, "
              << sentry.envelopes().size()
              << " sentry envelopes) for 5 secrets in 5 forms each: " << search.hits().size() << " hits\n";
    platform::clear_secrets();
}

}  // namespace
