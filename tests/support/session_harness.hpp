// Everything a whole-session test needs: the stand-in backend, model and GitHub on loopback, local bare
// repositories as the remotes, the Workspace root, HOME and the global git configuration in a temp
// directory, settings pointing at the stand-ins, and a virtual clock that records every application wait
// and lets it pass at once. The constructor installs all of it and the destructor restores the previous
// settings, environment, clock and logger levels. The sessions work in `context`, which names the stand-ins.
#pragma once

#include "durivadu/agent_context.hpp"
#include "durivadu/api_client.hpp"
#include "durivadu/sessions/session_limits.hpp"
#include "durivadu/work_records.hpp"
#include "platform/clock.hpp"
#include "platform/messages_client.hpp"
#include "durivadu/github_manager.hpp"
#include "standins/stub_backend.hpp"
#include "standins/stub_github.hpp"
#include "support/async_test.hpp"
#include "support/captured_log.hpp"
#include "standins/workspace_sandbox.hpp"
#include "standins/stub_model_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

class SessionHarness {
public:
    SessionHarness();
    ~SessionHarness();
    SessionHarness(const SessionHarness&) = delete;
    SessionHarness& operator=(const SessionHarness&) = delete;

    // A queued session of project "proj-1234567890" with marketplace id 42 (Repository name "fl-42").
    durivadu::QueuedSession queued_session() const;
    std::string repo_name() const { return "fl-42"; }
    // The bare repository behind a repository name (made on demand by make_remote).
    std::string remote_path(const std::string& repo_name) const;
    void make_remote(const std::string& repo_name);
    // Prompt caching of the coding and refactoring runs (off unless a test turns it on).
    platform::anthropic::PromptCaching caching = platform::anthropic::PromptCaching::off;
    // The context window and budget of the coding and refactoring runs (the defaults unless a test sets them).
    durivadu::SessionLimits limits;
    // The model the sessions under test call: the stand-in model server.
    platform::anthropic::Endpoint model_endpoint() const { return {"test-anthropic-key", model.base_url()}; }
    std::string clone_path(const std::string& repo_name) const;
    bool clone_exists(const std::string& repo_name) const;
    // Commits `content` as `path` on main of the remote (the remote must exist).
    void push_file(const std::string& repo_name, const std::string& path, const std::string& content);

    // Runs `body` on the loop with a real-time cap, then lets the detached log tasks finish.
    void run(std::function<boost::asio::awaitable<void>()> body,
             std::chrono::milliseconds cap = std::chrono::seconds(60));
    // run() with run_coding_session; returns the failure that escaped, if any.
    std::exception_ptr run_coding(durivadu::QueuedSession queued,
                                  std::chrono::milliseconds cap = std::chrono::seconds(60));
    std::exception_ptr run_refactoring(durivadu::RefactoringRequest request,
                                       std::chrono::milliseconds cap = std::chrono::seconds(60));

    // The records of durivadu.coder (DEBUG and above) made during the test.
    const CapturedLog& coder_records() const { return coder_records_; }
    // Forgets what the stand-ins and the coder's record hold so far, so that a long run weighs only the agent.
    void clear_records();
    const std::vector<platform::Duration>& waits() const { return clock_.clock().sleeps(); }

private:
    // First of all: everything the harness makes lives in it, so it goes last.
    TempDir scratch_;

public:
    std::string root;
    std::string workspace;
    // What the sessions under test work in.
    durivadu::AgentContext context;

    boost::asio::io_context io;
    StubBackend backend;
    StubModelServer model;
    std::unique_ptr<StubGitHub> github;
    std::unique_ptr<durivadu::TindlewharfAPI> api;

private:
    ScopedEnv home_env_;
    ScopedEnv git_config_env_;
    ScopedEnv git_nosystem_env_;
    InstalledStepClock clock_;
    CapturedLog coder_records_{"durivadu.coder"};
};

}  // namespace test_support
