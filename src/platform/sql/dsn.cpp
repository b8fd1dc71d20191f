#include "platform/sql/dsn.hpp"

#include "platform/text.hpp"

#include <regex>

namespace platform::sql {
namespace {

// The password part of "scheme://user:password@host...", as written (still percent-encoded).
std::string_view raw_password(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    auto rest = url.substr(scheme_end + 3);
    // The authority ends at the first '/', '?' or '#'; a password may itself hold '@', so take the last.
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return {};
    auto userinfo = authority.substr(0, at);
    auto colon = userinfo.find(':');
    if (colon == std::string_view::npos) return {};
    return userinfo.substr(colon + 1);
}

std::string percent_decoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace

std::string libpq_url(std::string_view database_url) {
    auto scheme_end = database_url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(database_url);
    auto scheme = database_url.substr(0, scheme_end);
    if (scheme.starts_with("postgresql+") || scheme.starts_with("postgres+"))
        return "postgresql" + std::string(database_url.substr(scheme_end));
    return std::string(database_url);
}

std::string redacted_url(std::string_view database_url) {
    // The same password may also stand elsewhere in the URL (a query parameter): every copy goes.
    return scrub(database_url, database_url);
}

std::string scrub(std::string_view text, std::string_view database_url) {
    std::string out(text);
    auto pw = raw_password(database_url);
    if (!pw.empty()) {
        out = replace_all(out, pw, "***");
        auto decoded = percent_decoded(pw);
        if (!decoded.empty() && decoded != pw) out = replace_all(out, decoded, "***");
    }
    static const std::regex pair(R"((password\s*=\s*)('[^']*'|\S+))", std::regex::icase);
    return std::regex_replace(out, pair, "$1***");
}

}  // namespace platform::sql
