// A stand-in for GitHub's REST API (v3) on 127.0.0.1, backed by real bare git repositories in a directory
// of the test. It answers what the agent asks of GitHub:
//   GET  /repos/{org}/{name}                     200 with `clone_url` (the file:// URL of the bare repository,
//                                                "{clone_base}{name}.git"), or 404
//   POST /orgs/{org}/repos                       201, making a bare repository (with one initial commit on
//                                                `main` when `auto_init` is true), or 422 when the name is taken
//   GET  /repos/{org}/{name}/commits             the commits of `main`, newest first, honouring `since` and
//                                                `per_page`; 409 for a repository without commits
//   GET  /repos/{org}/{name}/compare/{a}...{b}   `files` of the three-dot diff, with status and line counts
// When a token is required, a request without "Authorization: token {token}" gets 401 "Bad credentials".
// The answers come from git run synchronously inside the handler: fine for a test server, never for agent code.
#pragma once

#include "standins/stub_http_server.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <optional>
#include <string>

namespace test_support {

class StubGitHub {
public:
    StubGitHub(boost::asio::any_io_executor executor, std::string repositories_dir, std::string org);

    // The API base URL to configure as `github_api_url`.
    std::string api_url() const { return server_.base_url(); }
    StubHttpServer& server() { return server_; }

    // Adds a repository as if it existed already (with one initial commit); returns its clone URL.
    std::string add_repo(const std::string& name);
    bool has_repo(const std::string& name) const;
    std::string bare_path(const std::string& name) const;
    std::string clone_url(const std::string& name) const;
    // What every clone URL above starts with: the `github_clone_base` of an agent that works with this stand-in.
    std::string clone_base() const;

    // Requests must carry this token from now on (nullopt: any or none).
    void require_token(std::optional<std::string> token) { token_ = std::move(token); }

private:
    StubResponse handle_repos(const RecordedRequest& request);
    StubResponse handle_create(const RecordedRequest& request);
    StubResponse commits(const std::string& name, const RecordedRequest& request);
    StubResponse compare(const std::string& name, const std::string& range);
    std::optional<StubResponse> refuse_unauthorised(const RecordedRequest& request) const;

    StubHttpServer server_;
    std::string dir_;
    std::string org_;
    std::optional<std::string> token_;
};

}  // namespace test_support
