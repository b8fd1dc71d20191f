/*
 * Checks signatures and ranks Debian versions from bytes and texts the caller already holds.
 * signature_matches turns key and signature into raw bytes with decode_base64 and hands them to
 * ed25519_verify, which gets the verdict from OpenSSL. Both version functions go through
 * split_version, so compare_versions can order exactly the texts that is_valid_version accepts;
 * compare_part then ranks the pieces. control_field stands apart and picks single values out of
 * control text. No state is kept between calls: malformed keys and signatures throw, while
 * malformed versions come back as nullopt or false.
 */
#include "platform/release_check/release_check.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>

namespace platform::release {

namespace {

constexpr std::size_t ED25519_PUBLIC_KEY_BYTES = 32;
constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;

// Plain range tests instead of <cctype>: the result does not depend on the locale, and a negative
// char is simply no match rather than undefined behaviour.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The parts are views into the text given to split_version, so they are valid only as long as that
// text is.
struct VersionParts {
    std::string_view epoch;  // empty: 0
    std::string_view upstream;
    std::string_view revision;  // empty when absent
};

std::optional<VersionParts> split_version(std::string_view version) {
    if (version.empty() || version.size() > MAX_VERSION_LENGTH) return std::nullopt;
    VersionParts parts;
    std::string_view rest = version;
    // The epoch ends at the first colon and must come off before the dash is looked for; later
    // colons stay in the upstream part, so "1:2:3" has epoch 1 and upstream "2:3".
    if (auto colon = rest.find(':'); colon != std::string_view::npos) {
        parts.epoch = rest.substr(0, colon);
        rest.remove_prefix(colon + 1);
        // Nine digits fit an int with room to spare; dpkg refuses epochs past INT_MAX.
        if (parts.epoch.empty() || parts.epoch.size() > 9) return std::nullopt;
        for (char c : parts.epoch)
            if (!is_digit(c)) return std::nullopt;
    }
    // The last dash starts the revision, because the upstream part may hold dashes itself:
    // "1:2.0-rc1-3" gives upstream "2.0-rc1" and revision "3". A dash with nothing after it is
    // refused.
    if (auto dash = rest.rfind('-'); dash != std::string_view::npos) {
        parts.revision = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
        if (parts.revision.empty()) return std::nullopt;
        for (char c : parts.revision)
            if (!is_digit(c) && !is_alpha(c) && c != '.' && c != '+' && c != '~') return std::nullopt;
    }
    parts.upstream = rest;
    if (parts.upstream.empty() || !is_digit(parts.upstream.front())) return std::nullopt;
    const bool has_epoch = !parts.epoch.empty();
    for (char c : parts.upstream) {
        bool allowed =
            is_digit(c) || is_alpha(c) || c == '.' || c == '+' || c == '~' || c == '-' || (c == ':' && has_epoch);
        if (!allowed) return std::nullopt;
    }
    return parts;
}

// dpkg's weight of a character in the non-digit runs: "~" sorts before the end of the text, which sorts
// before letters, which sort before every other sign.
int order(char c) {
    // A digit weighs the same as the end of the text: where one side's non-digit run is over, it
    // makes no difference whether a number or nothing follows.
    if (is_digit(c)) return 0;
    if (is_alpha(c)) return static_cast<unsigned char>(c);
    if (c == '~') return -1;
    // The offset lifts signs above the letters: "+" is 43 and becomes 299, while "z" stays at 122.
    if (c != '\0') return static_cast<unsigned char>(c) + 256;
    return 0;
}

// dpkg's verrevcmp: alternating runs of non-digits (compared by `order`) and digits (compared as numbers).
int compare_part(std::string_view a, std::string_view b) {
    // Each round compares one non-digit run and then one number. An empty part equals "0", which
    // is why a missing epoch or revision needs no special case: "1.0" and "1.0-0" are equal. Past
    // its end a text reads as '\0', so "1.0~rc1" against "1.0" meets -1 against 0 and sorts first.
    std::size_t i = 0, j = 0;
    auto at = [](std::string_view s, std::size_t k) { return k < s.size() ? s[k] : '\0'; };
    while (i < a.size() || j < b.size()) {
        while ((i < a.size() && !is_digit(a[i])) || (j < b.size() && !is_digit(b[j]))) {
            int ac = order(at(a, i)), bc = order(at(b, j));
            if (ac != bc) return ac - bc;
            ++i;
            ++j;
        }
        while (at(a, i) == '0') ++i;
        while (at(b, j) == '0') ++j;
        // With leading zeros gone, the longer number is the larger, so the first differing digit
        // counts only when both runs end together. For "10" against "9" it is -8, but the left
        // side still has a digit and the result is 1.
        int first_diff = 0;
        while (is_digit(at(a, i)) && is_digit(at(b, j))) {
            if (first_diff == 0) first_diff = at(a, i) - at(b, j);
            ++i;
            ++j;
        }
        if (is_digit(at(a, i))) return 1;
        if (is_digit(at(b, j))) return -1;
        if (first_diff != 0) return first_diff;
    }
    return 0;
}

std::strong_ordering sign(int value) {
    if (value < 0) return std::strong_ordering::less;
    if (value > 0) return std::strong_ordering::greater;
    return std::strong_ordering::equal;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
    // Trimming comes before the length test, since a trailing line break would spoil the multiple
    // of four. White space inside the text is still refused. An empty text decodes to an empty
    // string, so callers must check the size.
    text = trim(text);
    if (text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::array<int, 4> v{};
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            char c = text[i + j];
            // Padding counts only as the third or fourth character of the final group; anywhere
            // else "=" falls through to value() and is refused.
            if (c == '=' && last && j >= 2) {
                ++padding;
                v[j] = 0;
                continue;
            }
            if (padding > 0) return std::nullopt;  // data after padding
            v[j] = value(c);
            if (v[j] < 0) return std::nullopt;
        }
        // Four 6-bit values make 24 bits. "TWE=" gives 19, 22, 4 and 0, which is 0x4D6100: the
        // bytes "Ma" and a zero low byte. "TWF=" gives 0x4D6140, whose leftover bits make it a
        // second spelling of the same bytes, so it is refused.
        std::uint32_t group = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>((group >> 16) & 0xff);
        if (padding < 2) out += static_cast<char>((group >> 8) & 0xff);
        if (padding < 1) out += static_cast<char>(group & 0xff);
        // Bits below the padding must be zero in canonical base64.
        if ((padding == 1 && (group & 0xff)) || (padding == 2 && (group & 0xffff))) return std::nullopt;
    }
    return out;
}

bool ed25519_verify(std::string_view public_key, std::string_view signature, std::string_view message) {
    if (public_key.size() != ED25519_PUBLIC_KEY_BYTES)
        throw VerificationError("update public key is not a 32-byte Ed25519 key");
    if (signature.size() != ED25519_SIGNATURE_BYTES)
        throw VerificationError("package signature is not a 64-byte Ed25519 signature");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()),
        &EVP_PKEY_free);
    if (!key) throw VerificationError("update public key is not a valid Ed25519 key");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so no digest is named here, and OpenSSL takes the message in
    // one call rather than in pieces.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        throw VerificationError("cannot set up Ed25519 verification");
    // Only 1 means a match. OpenSSL returns 0 for a mismatch and may return a negative value for
    // other errors, which a plain truth test would take for success.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

bool signature_matches(std::string_view key_text, std::string_view signature_text, std::string_view message) {
    auto key = decode_base64(key_text);
    // Decoding alone proves little, as a short text may be good base64; the size is tested here so
    // that the error names the encoded text. A caller has to handle both outcomes, the exception
    // and a plain false.
    if (!key || key->size() != ED25519_PUBLIC_KEY_BYTES)
        throw VerificationError("update public key is not the base64 text of a 32-byte Ed25519 key");
    auto signature = decode_base64(signature_text);
    if (!signature || signature->size() != ED25519_SIGNATURE_BYTES)
        throw VerificationError("package signature is not the base64 text of a 64-byte Ed25519 signature");
    return ed25519_verify(*key, *signature, message);
}

bool is_valid_version(std::string_view version) { return split_version(version).has_value(); }

std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
    auto pa = split_version(a), pb = split_version(b);
    if (!pa || !pb) return std::nullopt;
    // Compared as digit runs, so leading zeros and length need no conversion to a number.
    if (int c = compare_part(pa->epoch, pb->epoch); c != 0) return sign(c);
    if (int c = compare_part(pa->upstream, pb->upstream); c != 0) return sign(c);
    return sign(compare_part(pa->revision, pb->revision));
}

std::optional<std::string> control_field(std::string_view control, std::string_view name) {
    // Doubles as the state of the scan: once set, the following lines can only continue the field
    // or end the search.
    std::optional<std::string> value;
    std::size_t pos = 0;
    while (pos < control.size()) {
        std::size_t end = control.find('\n', pos);
        if (end == std::string_view::npos) end = control.size();
        std::string_view line = control.substr(pos, end - pos);
        pos = end + 1;
        // Tested before any name is compared, so an indented "Version: 9" within another field's
        // text is never taken for a field.
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            // A continuation line belongs to the field before it.
            if (value) *value += "\n" + std::string(trim(line));
            continue;
        }
        // The next unindented line, even an empty one, ends the field. The first of several fields
        // with the same name therefore wins.
        if (value) break;
        auto colon = line.find(':');
        // Equal lengths keep name[k] within bounds below and stop "Package" from matching
        // "Package-Type".
        if (colon == std::string_view::npos || colon != name.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < colon; ++k) same = same && lower(line[k]) == lower(name[k]);
        // Cut after the first colon only, so "Version: 1:2.0-1" keeps its epoch and yields
        // "1:2.0-1".
        if (same) value = std::string(trim(line.substr(colon + 1)));
    }
    return value;
}

}  // namespace platform::release
