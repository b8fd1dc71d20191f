// A daily report pass over 200 projects, half of them with commits in the period, against stand-ins on
// loopback (backend, GitHub, model). Checks that exactly one model request goes out per project with
// commits and none for the rest, and prints the pass's time and the process's peak memory, next to a pass
// over the same 200 projects with no commits at all (the cost of the pass without reports) run first in
// the same process.
#include "durivadu/github_manager.hpp"
#include "durivadu/reporter.hpp"
#include "standins/stub_http_server.hpp"
#include "standins/stub_model_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdio>
#include <string>

#include <sys/resource.h>

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test_support::RecordedRequest;
using test_support::StubResponse;

constexpr int PROJECTS = 200;

// On Linux ru_maxrss is in kilobytes and is the high-water mark of the whole process, so it never
// falls. A later reading includes whatever earlier work reached, which is why the order of the
// passes matters.
long peak_rss_kb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct PassResult {
    double seconds = 0;
    std::size_t model_requests = 0;
    std::size_t reports = 0;
};

PassResult run_pass(bool with_commits) {
    asio::io_context io;
    test_support::StubHttpServer backend(io.get_executor());
    test_support::StubHttpServer github(io.get_executor());
    test_support::StubModelServer model(io.get_executor());
    model.set_default(test_support::ModelReply::text(
        "The team finished the sign-up flow and fixed two bugs in the payment page. Work on reports starts next."));

    // The handler below captures this list by reference, so it has to outlive the last request
    // served in this function.
    json projects = json::array();
    for (int i = 0; i < PROJECTS; ++i)
        projects.push_back({{"id", "p-" + std::to_string(i)},
                            {"title", "Project " + std::to_string(i)},
                            {"github_repo_url", "https://github.com/tindlewharf-systems/fl-" + std::to_string(i)}});
    backend.on("GET", "/api/v1/durivadu/projects-with-repos",
               [&](const RecordedRequest&) { return StubResponse::json(projects); });
    backend.on("GET", "/api/v1/durivadu/reports/check", [](const RecordedRequest&) {
        return StubResponse::json({{"exists", false}});
    });
    backend.on("POST", "/api/v1/durivadu/reports", [](const RecordedRequest&) {
        return StubResponse::json({{"ok", true}}, 201);
    });
    // One prefix handler serves both kinds of GitHub request: a path containing "/compare/" gets a
    // list of 20 changed files, and any other path gets a commit list.
    github.on_prefix("GET", "/repos/tindlewharf-systems/", [&](const RecordedRequest& r) {
        if (r.path.find("/compare/") != std::string::npos) {
            json files = json::array();
            for (int f = 0; f < 20; ++f)
                files.push_back({{"filename", "src/module" + std::to_string(f) + ".py"},
                                 {"status", "modified"},
                                 {"additions", 12},
                                 {"deletions", 3}});
            return StubResponse::json({{"files", files}});
        }
        json commits = json::array();
        // Odd projects have nothing in the period; even ones three commits.
        const int n = std::stoi(r.path.substr(r.path.find("fl-") + 3));
        // `n` is the project number cut from the path: in
        // "/repos/tindlewharf-systems/fl-42/commits" the text after "fl-" is "42/commits", and
        // stoi stops at the slash, giving 42. That is even, so three commits follow, with SHAs of
        // forty "a", "b" and "c".
        if (with_commits && n % 2 == 0)
            for (int c = 0; c < 3; ++c)
                commits.push_back({{"sha", std::string(40, static_cast<char>('a' + c))},
                                   {"commit",
                                    {{"message", "Add feature " + std::to_string(c) + " with tests"},
                                     {"author", {{"date", "2025-05-01T10:00:00Z"}}}}}});
        return StubResponse::json(commits);
    });

    durivadu::AgentContext context;
    context.github = {.api_url = github.base_url(), .token = "bench-token"};

    PassResult result;
    bool done = false;
    std::exception_ptr failure;
    auto start = std::chrono::steady_clock::now();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // `api` lives in the coroutine frame and so stays valid across every suspension of the
            // pass awaited below.
            durivadu::TindlewharfAPI api(co_await asio::this_coro::executor, backend.base_url(), "agent-key");
            co_await durivadu::generate_daily_reports(api, context, {"model-key", model.base_url()});
        },
        [&](std::exception_ptr e) {
            failure = e;
            done = true;
        });
    while (!done && io.run_one()) {}
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failure) std::rethrow_exception(failure);
    result.model_requests = model.requests().size();
    result.reports = backend.requests_to("POST", "/api/v1/durivadu/reports").size();
    return result;
}

}  // namespace

int main() {
    const long rss_start = peak_rss_kb();
    PassResult empty = run_pass(false);
    const long rss_after_empty = peak_rss_kb();
    PassResult full = run_pass(true);
    const long rss_after_full = peak_rss_kb();
    std::printf("%d projects, none with commits: %.3f s, %zu model requests, %zu reports\n", PROJECTS, empty.seconds,
                empty.model_requests, empty.reports);
    std::printf("%d projects, %d with commits: %.3f s, %zu model requests, %zu reports; time ratio %.2f\n", PROJECTS,
                PROJECTS / 2, full.seconds, full.model_requests, full.reports, full.seconds / empty.seconds);
    // Since the mark never falls, the ratio is at least 1.00, and exactly 1.00 means the full pass
    // needed no more than the peak already reached.
    std::printf("peak RSS: %ld KB at start, %ld KB after the empty pass, %ld KB after the full pass (ratio %.2f)\n",
                rss_start, rss_after_empty, rss_after_full,
                static_cast<double>(rss_after_full) / static_cast<double>(rss_after_empty));
    // With 200 projects, numbers 0, 2, ... 198 have commits, so 100 model requests and 100 posted
    // reports are expected. Only these counts decide the exit code; time and memory are just
    // printed.
    bool ok = empty.model_requests == 0 && full.model_requests == PROJECTS / 2 && full.reports == PROJECTS / 2;
    std::printf("one model request per project with commits, none for the rest: %s\n", ok ? "yes" : "NO");
    return ok ? 0 : 1;
}
