#include "support/session_harness.hpp"

#include "durivadu/sessions/coding_session.hpp"
#include "durivadu/agent_git_detail.hpp"
#include "durivadu/github_manager.hpp"
#include "durivadu/sessions/refactoring_session.hpp"
#include "durivadu/sessions/session_common.hpp"
#include "durivadu/vm_manager.hpp"
#include "shared/agent_prompts.hpp"
#include "support/async_test.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>

namespace test_support {

namespace fs = std::filesystem;

// Members are initialised in declaration order, not in the order listed: root must precede
// workspace and the environment guards, which build their paths from it. GIT_CONFIG_GLOBAL and
// GIT_CONFIG_NOSYSTEM keep git from reading the machine's own configuration.
SessionHarness::SessionHarness()
    : root(scratch_.path()),
      workspace(root + "/workspace"),
      backend(io.get_executor()),
      model(io.get_executor()),
      home_env_("HOME", root + "/home"),
      git_config_env_("GIT_CONFIG_GLOBAL", root + "/home/gitconfig"),
      git_nosystem_env_("GIT_CONFIG_NOSYSTEM", "1") {
    // Only home and remotes are created here; the workspace directory is not.
    fs::create_directories(root + "/home");
    fs::create_directories(root + "/remotes");
    context.workspace_root = workspace;
    context.agents_dir = shared::agents_dir_beside_program();

    // The agent's git reaches the local remotes because they are its clone base, as a deployment's
    // GitHub organisation is.
    github = std::make_unique<StubGitHub>(io.get_executor(), root + "/remotes", "tindlewharf-systems");
    context.github = {.api_url = github->api_url(),
                      .token = "test-github-token",
                      .commit_email = "agent@example.invalid",
                      .clone_base = github->clone_base()};

    api = std::make_unique<durivadu::TindlewharfAPI>(io.get_executor(), backend.base_url(), "test-agent-key");
}

// The client goes while the clock, the logger and the environment it was made under are still in place.
SessionHarness::~SessionHarness() { api.reset(); }

durivadu::QueuedSession SessionHarness::queued_session() const {
    durivadu::QueuedSession q;
    q.session_id = "sess-1";
    q.project_id = "proj-1234567890";
    q.title = "Widget shop";
    q.description = "A shop for widgets.";
    q.freelancer_project_id = 42;
    q.dev_plan = "Plan: build it.";
    // The plan is already approved in this fixture; a test of an unapproved one changes the
    // returned copy.
    q.dev_plan_approved = true;
    return q;
}

std::string SessionHarness::remote_path(const std::string& repo_name) const { return github->bare_path(repo_name); }

void SessionHarness::make_remote(const std::string& repo_name) { github->add_repo(repo_name); }

std::string SessionHarness::clone_path(const std::string& repo_name) const { return workspace + "/" + repo_name; }

void SessionHarness::push_file(const std::string& repo_name, const std::string& path, const std::string& content) {
    const std::string work = root + "/seed-" + repo_name;
    // A leftover seed directory would make git clone refuse its non-empty target.
    fs::remove_all(work);
    run_sync("git clone -q '" + remote_path(repo_name) + "' '" + work + "' 2>&1");
    fs::create_directories(fs::path(work + "/" + path).parent_path());
    {
        // The inner scope closes the stream, so the content is on disk before git add reads it.
        // Binary mode keeps line endings as given.
        std::ofstream out(work + "/" + path, std::ios::binary);
        out << content;
    }
    // The identity is passed on the command line because the harness writes none to its git
    // configuration. The steps are chained with &&, so pushing identical content twice stops at
    // the commit, which has nothing to record.
    run_sync("cd '" + work +
             "' && git add -A && git -c user.name=seed -c user.email=seed@example.invalid commit -q -m 'Seed " + path +
             "' && git push -q origin main 2>&1");
    fs::remove_all(work);
}

// Any existing entry at that path counts, even an incomplete clone.
bool SessionHarness::clone_exists(const std::string& repo_name) const { return fs::exists(clone_path(repo_name)); }

void SessionHarness::run(std::function<boost::asio::awaitable<void>()> body, std::chrono::milliseconds cap) {
    run_async(io, std::move(body), cap);
    // The text-block entries travel on detached tasks; let them land before anyone inspects the backend.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The limit uses real time, since the harness's own clock lets waits pass at once. After ten
    // seconds it returns without an error, even if entries are still in flight.
    while (context.detached_log_tasks->in_flight > 0 && std::chrono::steady_clock::now() < deadline) {
        io.run_one_for(std::chrono::milliseconds(10));
    }
}

std::exception_ptr SessionHarness::run_coding(durivadu::QueuedSession queued, std::chrono::milliseconds cap) {
    std::exception_ptr escaped;
    run(
        [&]() -> boost::asio::awaitable<void> {
            // Catching inside the coroutine keeps the exception out of run(), so its wait for the
            // log tasks still happens. The result is null when the session returns normally.
            try {
                co_await durivadu::run_coding_session(*api, context, queued, model_endpoint(), caching, limits);
            } catch (...) {
                escaped = std::current_exception();
            }
        },
        cap);
    return escaped;
}

std::exception_ptr SessionHarness::run_refactoring(durivadu::RefactoringRequest request,
                                                   std::chrono::milliseconds cap) {
    std::exception_ptr escaped;
    // As in run_coding, caching and limits are read when the session starts, so set them before
    // this call.
    run(
        [&]() -> boost::asio::awaitable<void> {
            try {
                co_await durivadu::run_refactoring_session(*api, context, request, model_endpoint(), caching, limits);
            } catch (...) {
                escaped = std::current_exception();
            }
        },
        cap);
    return escaped;
}

// The waits recorded by the clock are kept, as are remotes and clones.
void SessionHarness::clear_records() {
    coder_records_.clear();
    backend.clear_records();
    model.http().clear_requests();
    github->server().clear_requests();
}

}  // namespace test_support
