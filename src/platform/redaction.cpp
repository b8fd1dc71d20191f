#include "platform/redaction.hpp"

#include "platform/text.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace platform {

namespace {

// Longest first, so a secret that contains another is masked whole.
struct LongestFirst {
    bool operator()(const std::string& a, const std::string& b) const {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    }
};
using Patterns = std::set<std::string, LongestFirst>;

std::mutex patterns_mutex;
std::shared_ptr<const Patterns> patterns = std::make_shared<Patterns>();

constexpr char STANDARD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL_SAFE[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64(std::string_view bytes, const char* alphabet) {
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 0x3F];
    }
    return out;  // whole groups only: a partial last group depends on what follows the secret
}

// The characters of the encoding that depend on the secret alone, when it starts `offset` bytes into a
// three-byte group of a longer text.
std::string base64_core(std::string_view secret, std::size_t offset, const char* alphabet) {
    if (offset == 0) return base64(secret, alphabet);
    const std::size_t skip = 3 - offset;  // bytes of the secret that share a group with earlier bytes
    if (secret.size() <= skip) return {};
    return base64(secret.substr(skip), alphabet);
}

std::string url_encoded(std::string_view s) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        }
    }
    return out;
}

}  // namespace

void add_secret(std::string_view value) {
    if (value.size() < MIN_SECRET_LENGTH) return;
    std::lock_guard lock(patterns_mutex);
    auto next = std::make_shared<Patterns>(*patterns);
    next->emplace(value);
    next->emplace(url_encoded(value));
    for (const char* alphabet : {STANDARD, URL_SAFE}) {
        for (std::size_t offset = 0; offset < 3; ++offset) {
            std::string core = base64_core(value, offset, alphabet);
            // A core of a few characters would match ordinary base64 by chance.
            if (core.size() >= MIN_SECRET_LENGTH) next->emplace(std::move(core));
        }
    }
    patterns = std::move(next);
}

void clear_secrets() {
    std::lock_guard lock(patterns_mutex);
    patterns = std::make_shared<Patterns>();
}

namespace {

std::shared_ptr<const Patterns> current_patterns() {
    std::lock_guard lock(patterns_mutex);
    return patterns;
}

// The length of the longest proper prefix of `pattern`, at least MIN_MASKED_PREFIX long, that ends `text`.
// The count down stops at MIN_MASKED_PREFIX, so that must stay above 0 for `k` not to wrap.
static_assert(MIN_MASKED_PREFIX > 0);
std::size_t trailing_prefix(std::string_view text, std::string_view pattern) {
    std::size_t longest = std::min(text.size(), pattern.size() - 1);
    for (std::size_t k = longest; k >= MIN_MASKED_PREFIX; --k)
        if (text.substr(text.size() - k) == pattern.substr(0, k)) return k;
    return 0;
}

}  // namespace

std::string redact_and_cut(std::string_view text, std::size_t max_code_points) {
    std::string out = cut(redact(text), max_code_points);
    auto current = current_patterns();
    // Longest patterns first: the first prefix found is the longest one a secret leaves here.
    for (const auto& pattern : *current) {
        if (pattern.size() <= MIN_MASKED_PREFIX) continue;
        if (std::size_t k = trailing_prefix(out, pattern)) {
            out.replace(out.size() - k, k, MASK);
            break;
        }
    }
    return out;
}

std::string redact(std::string_view text) {
    std::shared_ptr<const Patterns> current = current_patterns();
    std::string out(text);
    for (const auto& pattern : *current) {
        std::size_t pos = out.find(pattern);
        if (pos == std::string::npos) continue;
        std::string replaced;
        std::size_t from = 0;
        for (; pos != std::string::npos; pos = out.find(pattern, from)) {
            replaced.append(out, from, pos - from);
            replaced += MASK;
            from = pos + pattern.size();
        }
        replaced.append(out, from, std::string::npos);
        out = std::move(replaced);
    }
    return out;
}

}  // namespace platform
