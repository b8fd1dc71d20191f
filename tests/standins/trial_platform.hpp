// The trial platform: every peer of the agent on 127.0.0.1 in one object, walking one small project through
// its whole life so that a newcomer (or an operator rehearsing a deployment) can watch the agent work
// offline. It is the projects backend (StubBackend), the status channel endpoint (StubWsServer), a Sentry
// envelope sink (StubSentry), GitHub's REST API over local bare repositories (StubGitHub, so pushes are real
// git pushes), and, unless the real model is used, a scripted Messages API (StubModelServer).
//
// The project's life, in the order the agent's poll loop takes it without ever waiting its 60 s pause:
//   1. the first poll hands out a queued session without an approved plan: the agent plans;
//   2. once the plan is submitted for review the trial's reviewer approves it, and the next poll (which the
//      agent makes at once after a session) hands the session out again for coding;
//   3. the coding session asks one human decision, which the trial answers at the agent's first look
//      (the agent's own 10 s step), and ends completed and pushed;
//   4. the next poll hands out one refactoring request on the pushed repository;
//   5. after it, polls find an empty queue, and the trial is finished (`finished()`).
// A session that fails or pauses ends the trial early (`succeeded()` is then false).
//
// Every event the platform sees becomes one line of the timeline, handed to `print` as it happens: status
// changes from the channel, session log entries, pushed commits, the decision asked and answered, tokens
// and their cost, monitoring envelopes. `summary()` tells where the pushed repository lies and counts model
// calls and commands.
//
// Runs on the executor it is given; the handlers run git synchronously (fine for a stand-in, never for the
// agent). Not copyable; the servers stop when it is destroyed.
#pragma once

#include "standins/stub_backend.hpp"
#include "standins/stub_github.hpp"
#include "standins/stub_model_server.hpp"
#include "standins/stub_sentry.hpp"
#include "standins/stub_ws_server.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct TrialOptions {
    // Where the platform keeps its GitHub repositories ("{directory}/github/{repository}.git").
    std::string directory;
    // The agent's Workspace root, where the scripted model writes its files (handed to the agent as
    // WORKSPACE_ROOT).
    std::string workspace_root = "/workspace";
    // false: no scripted model; the agent is pointed at the real Messages API by its own settings.
    bool scripted_model = true;
    // Receives each timeline line as it happens (without a line break).
    std::function<void(const std::string&)> print;
};

class TrialPlatform {
public:
    static constexpr const char* ORG = "tindlewharf-systems";
    static constexpr const char* PROJECT_ID = "trial-project-0001";
    static constexpr const char* SESSION_ID = "trial-session-1";
    static constexpr const char* REFACTORING_SESSION_ID = "trial-session-2";
    static constexpr const char* INSTRUCTION_ID = "trial-instruction-1";
    static constexpr const char* TITLE = "Greeting tool";
    static constexpr int FREELANCER_PROJECT_ID = 4242;
    // The Repository name the agent derives from the marketplace id above.
    static constexpr const char* REPOSITORY = "fl-4242";
    // Stand-in credentials: the backend's poll and GitHub refuse the agent without them, and they open
    // nothing real.
    static constexpr const char* AGENT_KEY = "trial-agent-key";
    static constexpr const char* GITHUB_TOKEN = "trial-github-token";
    static constexpr const char* MODEL_KEY = "trial-model-key";

    TrialPlatform(boost::asio::any_io_executor executor, TrialOptions options);
    ~TrialPlatform();
    TrialPlatform(const TrialPlatform&) = delete;
    TrialPlatform& operator=(const TrialPlatform&) = delete;

    std::string backend_url() const { return backend_.base_url(); }
    // The status channel's base URL (the agent's `ws_url` setting).
    std::string ws_url() const;
    std::string github_api_url() const { return github_.api_url(); }
    std::string sentry_dsn() const { return sentry_.dsn(); }
    // Empty without the scripted model.
    std::string model_url() const;

    // The agent's settings that point it at this platform, as environment variable assignments in a fixed
    // order (PROJECTS_API_URL first). Without the scripted model the model's key and base URL are left out.
    std::vector<std::pair<std::string, std::string>> agent_environment() const;

    // The bare repository the agent pushes to (a path for `git log`).
    std::string repository_path() const { return github_.bare_path(REPOSITORY); }

    // The trial has ended: the refactoring was completed and a later poll found the queue empty, or a
    // session failed or paused.
    bool finished() const { return finished_; }
    bool succeeded() const { return succeeded_; }
    const std::vector<std::string>& timeline() const { return timeline_; }
    // The closing lines: outcome, repository path, model calls, commands, decisions, commits, tokens, wall time.
    std::vector<std::string> summary() const;

    // The status channel endpoint, to see the agent's links come and go.
    const StubWsServer& channel() const { return channel_; }

    // Stops every server.
    void stop();

private:
    enum class Stage { queued, planning, coding, refactoring, done };

    StubResponse poll(const RecordedRequest& request);
    void observe(const RecordedRequest& request, const StubResponse& response);
    void observe_session_update(const std::string& session_id, const nlohmann::ordered_json& body);
    void observe_channel(const WsFrame& frame);
    void note_new_commits();
    void note_new_envelopes();
    void end(bool success, const std::string& why);
    void event(const std::string& line);
    void script_model();
    nlohmann::ordered_json queued_session() const;

    TrialOptions options_;
    std::chrono::steady_clock::time_point started_;
    StubBackend backend_;
    StubWsServer channel_;
    StubSentry sentry_;
    StubGitHub github_;
    std::unique_ptr<StubModelServer> model_;

    Stage stage_ = Stage::queued;
    bool finished_ = false;
    bool succeeded_ = false;
    bool refactoring_requested_ = false;
    bool key_refused_ = false;
    int heartbeats_ = 0;
    std::string plan_;
    std::string last_pushed_;
    std::size_t envelopes_seen_ = 0;
    std::vector<std::string> timeline_;
    // Counts for the summary.
    int model_turns_ = 0;
    int commands_ = 0;
    int decisions_ = 0;
    int commits_ = 0;
    std::int64_t input_tokens_ = 0;
    std::int64_t output_tokens_ = 0;
    double cost_ = 0;
};

}  // namespace test_support
