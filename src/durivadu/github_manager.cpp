/*
 * Derives GitHub repository names from project names, and creates repositories, lists commits and
 * compares revisions over the REST API. Each of the three coroutines builds its own client from
 * the context's access, awaits its requests and hands the body of a successful answer to the
 * parsers of github_detail.hpp, so no client outlives a call. A refused creation throws, while a
 * refused read gives the same empty result as a repository with nothing to show.
 */
#include "durivadu/github_manager.hpp"

#include "durivadu/github_detail.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>

#include <locale.h>
#include <wctype.h>

namespace durivadu {

namespace {

constexpr std::size_t NAME_CUT = 80;
constexpr std::size_t DESCRIPTION_CUT = 350;

platform::log::Logger& logger() { return platform::log::get_logger("durivadu.github_manager"); }

std::string org() { return std::string(ORG); }

constexpr std::chrono::seconds GITHUB_HTTP_TIMEOUT{30};

// The base URL of GitHub's REST API: the access's `api_url`.
std::string API_BASE(const GitHubAccess& access) { return access.api_url; }

// One URL path segment: names and SHAs stay as they are, anything else cannot add a segment or a query.
std::string path_segment(std::string_view s) { return platform::percent_encode(s); }

// Token and base URL are copied from the access here, so a changed access takes effect with the
// next call.
std::unique_ptr<platform::http::Client> make_client(const asio::any_io_executor& executor, const GitHubAccess& access) {
    platform::http::Options options;
    options.base_url = API_BASE(access);
    options.default_headers = _headers(access);
    options.timeout = GITHUB_HTTP_TIMEOUT;
    return std::make_unique<platform::http::Client>(executor, std::move(options));
}

// UTF-8 to code points and back, for the name rules that work on letters of any script; a stray byte is no
// letter or digit, so it is dropped like any other.
using platform::append_utf8;
using platform::decode_utf8;

// The C.UTF-8 character classes, without touching the process's global locale.
locale_t utf8_ctype() {
    // Created once, on first use, and kept for the life of the process. newlocale gives null where
    // the system lacks C.UTF-8; lower then leaves other scripts as they are and is_letter_or_digit
    // rejects them, so names keep only ASCII.
    static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

char32_t lower(char32_t cp) {
    // ASCII is handled by arithmetic ('A' is 65, plus 32 is 97, 'a') and so works without the
    // locale.
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    locale_t loc = utf8_ctype();
    return loc ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc)) : cp;
}

bool is_letter_or_digit(char32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    locale_t loc = utf8_ctype();
    return loc && ::iswalnum_l(static_cast<wint_t>(cp), loc);
}

}  // namespace

platform::http::Headers _headers(const GitHubAccess& access) {
    return {{"Authorization", "token " + access.token}, {"Accept", "application/vnd.github.v3+json"}};
}

nlohmann::ordered_json to_json(const CommitRecord& record) {
    // ordered_json keeps the order of insertion, so the order of these assignments is the order of
    // the output.
    nlohmann::ordered_json j;
    j["sha"] = record.sha;
    j["message"] = record.message;
    j["date"] = record.date;
    return j;
}

// Example: " My_App (v2) " becomes "-my-app-v2-" in the loop, the brackets dropped, and
// "my-app-v2" after the trim. Inner runs stay: "a & b" gives "a--b". The cut comes first, so
// dropped characters count towards the 80.
std::string derive_repo_name(std::string_view project_name) {
    std::u32string cps = decode_utf8(platform::cut(project_name, NAME_CUT));
    std::u32string kept;
    for (char32_t cp : cps) {
        cp = lower(cp);
        if (cp == U' ' || cp == U'_') cp = U'-';
        if (cp == U'-' || is_letter_or_digit(cp)) kept += cp;
    }
    auto first = kept.find_first_not_of(U'-');
    // Nothing but dashes, or nothing at all, was kept: the name is empty. Going on would pass npos
    // to substr, which throws.
    if (first == std::u32string::npos) return {};
    auto last = kept.find_last_not_of(U'-');
    std::string out;
    // Both positions are inclusive, hence the + 1: "-ab-" has first 1 and last 2, so two
    // characters are taken.
    for (char32_t cp : kept.substr(first, last - first + 1)) append_utf8(out, cp);
    return out;
}

// Looking before creating lets a repeated call return the same repository. Names that derive
// alike, such as "My App" and "my_app", share one.
asio::awaitable<std::string> create_repo(const AgentContext& context, std::string project_name,
                                         std::string description) {
    const std::string name = derive_repo_name(project_name);
    const std::string full_name = org() + "/" + name;
    auto client = make_client(co_await asio::this_coro::executor, context.github);

    auto existing = co_await client->get("/repos/" + org() + "/" + path_segment(name));
    // Any other status, not just 404, leads on to the creation attempt, whose own status then
    // decides the outcome.
    if (existing.status == 200) {
        logger().info("Repo " + full_name + " already exists");
        co_return parse_clone_url(existing.body);
    }

    nlohmann::ordered_json body;
    body["name"] = name;
    body["description"] = platform::cut(description, DESCRIPTION_CUT);
    body["private"] = true;
    body["auto_init"] = true;
    auto created = co_await client->send_json("POST", "/orgs/" + org() + "/repos", body.dump());
    if (created.status == 201 || created.status == 200) {
        logger().info("Created repo " + full_name);
        co_return parse_clone_url(created.body);
    }
    logger().error("Failed to create repo: " + std::to_string(created.status) + " " + created.body);
    throw RepoCreationError("GitHub repo creation failed: " + created.body);
}

asio::awaitable<std::vector<CommitRecord>> get_recent_commits(const AgentContext& context, std::string repo_name,
                                                              std::string since_date) {
    auto client = make_client(co_await asio::this_coro::executor, context.github);
    // Just this one page is requested, so in a busier period the commits beyond the 50 newest are
    // left out.
    platform::http::Query query{{"since", since_date}, {"per_page", "50"}};
    auto response = co_await client->get("/repos/" + org() + "/" + path_segment(repo_name) + "/commits", query);
    if (response.status != 200) co_return std::vector<CommitRecord>();
    co_return parse_commits(response.body);
}

asio::awaitable<std::string> get_diff(const AgentContext& context, std::string repo_name, std::string from_sha,
                                      std::string to_sha) {
    auto client = make_client(co_await asio::this_coro::executor, context.github);
    // The three dots are GitHub's separator between base and head, so they stay outside the
    // encoded parts: ".../compare/1a2b3c4d...5e6f7a8b".
    auto response = co_await client->get("/repos/" + org() + "/" + path_segment(repo_name) + "/compare/" +
                                         path_segment(from_sha) + "..." + path_segment(to_sha));
    if (response.status != 200) co_return std::string();
    co_return parse_compare_files(response.body);
}

}  // namespace durivadu
