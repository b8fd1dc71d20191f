// GitHub's answers as values, apart from the calls that fetch them, so that they can be tried with any bytes
// without a socket.
#include "durivadu/github_detail.hpp"

#include "platform/json_depth.hpp"
#include "platform/text.hpp"

#include <stdexcept>

namespace durivadu {

namespace {

constexpr std::size_t SHA_CUT = 8;

nlohmann::json parse_github_json(std::string_view body) {
    // A value nested this deep could not even be copied safely; GitHub never sends one.
    if (platform::json_nesting_exceeds(body)) throw std::runtime_error("GitHub's answer nests too deeply");
    return nlohmann::json::parse(body);
}

// A JSON value as Python's str() would show it inside a text: strings bare, numbers as written.
std::string plain(const nlohmann::json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

}  // namespace

std::string parse_clone_url(std::string_view body) {
    return parse_github_json(body).at("clone_url").get<std::string>();
}

std::vector<CommitRecord> parse_commits(std::string_view body) {
    std::vector<CommitRecord> commits;
    for (const auto& item : parse_github_json(body)) {
        const auto& commit = item.at("commit");
        commits.push_back(CommitRecord{platform::cut(item.at("sha").get<std::string>(), SHA_CUT),
                                       commit.at("message").get<std::string>(),
                                       commit.at("author").at("date").get<std::string>()});
    }
    return commits;
}

std::string parse_compare_files(std::string_view body) {
    auto answer = parse_github_json(body);
    std::string out;
    if (answer.contains("files")) {
        for (const auto& file : answer.at("files")) {
            if (!out.empty()) out += '\n';
            out += plain(file.at("status")) + " " + plain(file.at("filename")) + " (+" + plain(file.at("additions")) +
                   " -" + plain(file.at("deletions")) + ")";
        }
    }
    return out;
}

}  // namespace durivadu
