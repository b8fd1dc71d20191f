// GitHub's REST answers as the repository manager reads them: a repository's clone URL, a commit list and
// the files of a comparison.
#include "durivadu/github_detail.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    try {
        (void)durivadu::parse_clone_url(body);
    } catch (const std::exception&) {}
    try {
        for (const auto& commit : durivadu::parse_commits(body))
            if (commit.sha.size() > 8) __builtin_trap();  // a SHA is always cut to 8 characters
    } catch (const std::exception&) {}
    try {
        (void)durivadu::parse_compare_files(body);
    } catch (const std::exception&) {}
    return 0;
}
