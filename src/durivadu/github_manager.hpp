// The agent's dealing with GitHub's REST API: repository creation, and the commits and file changes the
// daily reports read back. Git itself (clones, commits, pushes through the agent's own copies) is
// agent_git.hpp; the clone URL create_repo returns is GitHub's answer, which that git checks before it
// fetches anything (require_session_repository).
//
// Every function below works with the GitHub access of the context it is handed (see agent_context.hpp),
// which must outlive the call.
//
// REST calls go to the access's `api_url` through a client made for that call, with a 30 s time-out;
// network failures and time-outs reach the caller unchanged. The token travels only in the Authorization
// header of those calls. Every outside value (repository name, SHA) that becomes part of a URL path is
// percent-encoded, so it cannot add a segment or a query.
#pragma once

#include "durivadu/agent_context.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace durivadu {

namespace asio = boost::asio;

// The organisation that holds the project repositories.
inline constexpr std::string_view ORG = "tindlewharf-systems";
static_assert(ORGANISATION_CLONE_BASE.substr(ORGANISATION_CLONE_BASE.size() - ORG.size() - 1, ORG.size()) == ORG,
              "the default clone base is the organisation's");

// One commit as get_recent_commits returns it.
struct CommitRecord {
    std::string sha;      // the first 8 characters of the SHA
    std::string message;  // the whole message
    std::string date;     // the author date as GitHub gives it
};
// {"sha", "message", "date"} in that order.
nlohmann::ordered_json to_json(const CommitRecord& record);

// GitHub refused to create a repository; the message is "GitHub repo creation failed: {body}".
class RepoCreationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Returns the HTTPS clone URL of `{ORG}/{derived name}`, creating the private repository (with one initial
// commit) when GitHub does not know it. Throws RepoCreationError when GitHub refuses the creation,
// platform::http::Error on network failure or time-out.
asio::awaitable<std::string> create_repo(const AgentContext& context, std::string project_name,
                                         std::string description = "");

// Up to 50 commits since `since_date`, newest first; the empty list for any status other than 200.
asio::awaitable<std::vector<CommitRecord>> get_recent_commits(const AgentContext& context, std::string repo_name,
                                                              std::string since_date);

// "{status} {filename} (+{additions} -{deletions})" per changed file, joined by line breaks; the empty
// text for any status other than 200.
asio::awaitable<std::string> get_diff(const AgentContext& context, std::string repo_name, std::string from_sha,
                                      std::string to_sha);

}  // namespace durivadu
