/*
 * Answers a small part of GitHub's REST API by running git on bare repositories below one
 * directory. GET requests under the organisation's prefix go to handle_repos(), which answers for
 * the repository itself or passes on to commits() or compare(); POST requests to the organisation
 * go to handle_create(). Both handlers check the token before anything else. The directory is the
 * only record of repositories, read anew for each request, so a push made through a clone URL
 * shows up in the next answer.
 */
#include "standins/stub_github.hpp"

#include "standins/workspace_sandbox.hpp"

#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <vector>

namespace test_support {

namespace {

using nlohmann::ordered_json;

StubResponse message(int status, const std::string& text) {
    ordered_json body;
    body["message"] = text;
    body["documentation_url"] = "https://docs.github.com/rest";
    return StubResponse::json(body, status);
}

// A separator at the end adds no empty part, while empty parts in the middle are kept: "a,,b,"
// gives "a", "", "b". The NUL-terminated git output parsed below relies on this.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep)) parts.push_back(part);
    return parts;
}

// Takes the decimal seconds git prints and formats them in UTC: "0" gives "1970-01-01T00:00:00Z".
// Text that is not a number makes stoll throw.
std::string iso_utc(const std::string& epoch_seconds) {
    std::time_t t = static_cast<std::time_t>(std::stoll(epoch_seconds));
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// A fresh bare repository has HEAD on `main` but no such branch until the first commit arrives, so
// resolving the name tells the two apart.
bool has_commits(const std::string& bare) {
    return run_sync({"git", "-C", bare, "rev-parse", "--verify", "-q", "main"}).exit_code == 0;
}

}  // namespace

StubGitHub::StubGitHub(boost::asio::any_io_executor executor, std::string repositories_dir, std::string org)
    : server_(std::move(executor)), dir_(std::move(repositories_dir)), org_(std::move(org)) {
    // The slash that ends the prefix keeps an organisation whose name merely begins with this one
    // from matching. Both handlers hold `this`, so the object must stay at its address while the
    // server may call them.
    server_.on_prefix("GET", "/repos/" + org_ + "/", [this](const RecordedRequest& r) { return handle_repos(r); });
    server_.on("POST", "/orgs/" + org_ + "/repos", [this](const RecordedRequest& r) { return handle_create(r); });
}

std::string StubGitHub::bare_path(const std::string& name) const { return dir_ + "/" + name + ".git"; }

std::string StubGitHub::clone_base() const { return "file://" + dir_ + "/"; }

std::string StubGitHub::clone_url(const std::string& name) const { return clone_base() + name + ".git"; }

// Looks at the disk, so a repository that was put into the directory by other means counts as
// well.
bool StubGitHub::has_repo(const std::string& name) const { return std::filesystem::exists(bare_path(name)); }

std::string StubGitHub::add_repo(const std::string& name) {
    make_bare_repo_with_initial_commit(bare_path(name));
    return clone_url(name);
}

std::optional<StubResponse> StubGitHub::refuse_unauthorised(const RecordedRequest& request) const {
    // The header must match exactly, scheme word included; "Bearer" with the right token is
    // refused. nullopt tells the caller to carry on.
    if (token_ && request.header("Authorization") != "token " + *token_) return message(401, "Bad credentials");
    return std::nullopt;
}

StubResponse StubGitHub::handle_repos(const RecordedRequest& request) {
    if (auto refused = refuse_unauthorised(request)) return *refused;
    // For "/repos/acme/app/compare/main...dev" the rest is "app/compare/main...dev", the name
    // "app" and the tail "compare/main...dev". Without a slash, substr takes the whole rest as the
    // name.
    const std::string rest = request.path.substr(("/repos/" + org_ + "/").size());
    auto slash = rest.find('/');
    const std::string name = rest.substr(0, slash);
    if (name.empty() || !has_repo(name)) return message(404, "Not Found");
    if (slash == std::string::npos) {
        ordered_json body;
        body["name"] = name;
        body["full_name"] = org_ + "/" + name;
        body["private"] = true;
        body["clone_url"] = clone_url(name);
        return StubResponse::json(body);
    }
    const std::string tail = rest.substr(slash + 1);
    if (tail == "commits") return commits(name, request);
    // 8 is the length of "compare/", which leaves the revision range.
    if (tail.rfind("compare/", 0) == 0) return compare(name, tail.substr(8));
    return message(404, "Not Found");
}

StubResponse StubGitHub::handle_create(const RecordedRequest& request) {
    if (auto refused = refuse_unauthorised(request)) return *refused;
    auto body = request.json();
    const std::string name = body.value("name", "");
    // An empty name gets the same 422 as a name already taken.
    if (name.empty() || has_repo(name)) {
        ordered_json error;
        error["message"] = "Repository creation failed.";
        error["errors"] = ordered_json::array({{{"resource", "Repository"},
                                                {"code", "custom"},
                                                {"field", "name"},
                                                {"message", "name already exists on this account"}}});
        return StubResponse::json(error, 422);
    }
    if (body.value("auto_init", false)) {
        make_bare_repo_with_initial_commit(bare_path(name));
    } else {
        std::filesystem::create_directories(bare_path(name));
        // Naming the branch makes HEAD point to `main` whatever default the machine's git
        // configuration sets. The repository has no commits yet, so commits() answers 409 until
        // `main` is pushed.
        git(bare_path(name), {"init", "-q", "--bare", "--initial-branch=main"});
    }
    ordered_json answer;
    answer["name"] = name;
    answer["full_name"] = org_ + "/" + name;
    answer["private"] = body.value("private", false);
    answer["description"] = body.value("description", "");
    answer["clone_url"] = clone_url(name);
    return StubResponse::json(answer, 201);
}

StubResponse StubGitHub::commits(const std::string& name, const RecordedRequest& request) {
    const std::string bare = bare_path(name);
    if (!has_commits(bare)) return message(409, "Git Repository is empty.");
    // GitHub's `since` compares with the commit date; git's own date parser is left out of it.
    std::optional<std::time_t> since;
    if (auto text = request.query_value("since")) {
        std::tm tm{};
        // The format stops before the zone, so a final "Z" is left unread, and timegm takes the
        // fields as UTC. A `since` that does not parse is ignored.
        if (::strptime(text->c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) since = ::timegm(&tm);
    }
    const std::size_t per_page = std::stoul(request.query_value("per_page").value_or("30"));
    // NUL ends each record and 0x1f separates hash, message, author time and commit time, so a
    // message with several lines stays in one field.
    auto log = run_sync({"git", "-C", bare, "log", "main", "-z", "--format=%H%x1f%B%x1f%at%x1f%ct"});
    ordered_json list = ordered_json::array();
    for (const auto& record : split(log.out, '\0')) {
        auto fields = split(record, '\x1f');
        if (fields.size() != 4) continue;
        // Filters on the commit time, although the date reported below is the author time. A
        // commit made exactly at `since` is kept. The loop goes on after an older one, since
        // commit times need not fall steadily along the history.
        if (since && std::stoll(fields[3]) < *since) continue;
        // Checked after the filter, so only commits that pass `since` use up the page.
        if (list.size() == per_page) break;
        // %B brings the message with its closing newline, which is stripped here.
        std::string msg = fields[1];
        while (!msg.empty() && msg.back() == '\n') msg.pop_back();
        ordered_json commit;
        commit["sha"] = fields[0];
        commit["commit"]["message"] = msg;
        commit["commit"]["author"]["name"] = "Tindlewharf Dev Agent";
        commit["commit"]["author"]["date"] = iso_utc(fields[2]);
        list.push_back(commit);
    }
    return StubResponse::json(list);
}

// The range goes to git whole: "main...dev" compares dev with the merge base of the two, so later
// changes on main alone do not appear. A revision git cannot resolve makes the diff fail and gives
// a 404.
StubResponse StubGitHub::compare(const std::string& name, const std::string& range) {
    const std::string bare = bare_path(name);
    auto dots = range.find("...");
    if (dots == std::string::npos) return message(404, "Not Found");
    const std::string revisions = range;
    // Without --no-renames a rename would list two paths after its letter, and the pairs read
    // below would fall out of step. With it, a rename appears as one removed and one added file.
    // Both runs need the same flags and range, because their results are joined by path.
    auto status = run_sync({"git", "-C", bare, "diff", "--no-renames", "-z", "--name-status", revisions});
    auto numstat = run_sync({"git", "-C", bare, "diff", "--no-renames", "-z", "--numstat", revisions});
    if (status.exit_code != 0 || numstat.exit_code != 0) return message(404, "Not Found");
    std::map<std::string, std::pair<std::string, std::string>> counts;
    // --numstat -z: "added\tdeleted\tpath\0"
    for (const auto& entry : split(numstat.out, '\0')) {
        auto fields = split(entry, '\t');
        if (fields.size() == 3) counts[fields[2]] = {fields[0], fields[1]};
    }
    // --name-status -z: "M\0path\0"
    auto items = split(status.out, '\0');
    ordered_json files = ordered_json::array();
    // Steps over letter and path together: "M", "a.txt", "A", "b.txt" gives two files. The bound
    // leaves out a letter without a path.
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        const std::string& letter = items[i];
        const std::string& path = items[i + 1];
        ordered_json file;
        file["filename"] = path;
        file["status"] = letter == "A" ? "added" : letter == "D" ? "removed" : "modified";
        auto [add, del] = counts[path];
        // git prints "-" instead of line counts for a binary file; it is reported as 0.
        file["additions"] = add == "-" ? 0 : std::stoi(add);
        file["deletions"] = del == "-" ? 0 : std::stoi(del);
        files.push_back(file);
    }
    ordered_json body;
    body["status"] = "ahead";
    body["files"] = files;
    return StubResponse::json(body);
}

}  // namespace test_support
