// The pieces of the GitHub REST component (github_manager.hpp) that its own files share and its tests try
// on their own: the request headers, the reading of GitHub's answers and the repository-name rule. Not
// for other components: they go through github_manager.hpp.
#pragma once

#include "durivadu/agent_context.hpp"
#include "durivadu/github_manager.hpp"
#include "platform/http_client.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace durivadu {

// The headers of every REST call, built afresh: Authorization "token {token}" and
// Accept "application/vnd.github.v3+json".
platform::http::Headers _headers(const GitHubAccess& access);

// GitHub's answers read as values (the clone URL of a repository, a commit list, the files of a comparison),
// as get_recent_commits and get_diff show them. Throw (nlohmann's exceptions or std::runtime_error) on an
// answer that is not JSON of that shape or nests deeper than platform::MAX_JSON_DEPTH.
std::string parse_clone_url(std::string_view body);
std::vector<CommitRecord> parse_commits(std::string_view body);
std::string parse_compare_files(std::string_view body);

// The GitHub name for a project name: its first 80 characters, lower case, blanks and "_" turned into
// "-", only letters, digits and "-" kept, "-" trimmed from both ends.
std::string derive_repo_name(std::string_view project_name);

}  // namespace durivadu
