/*
 * Formats points in time and handles text as raw bytes, without state shared between calls. Time
 * formatting runs through one helper that splits a time point into calendar fields and
 * microseconds, and the callers differ only in zone and layout. The UTF-8 functions work from the
 * bit patterns of the bytes, so they depend on no locale; the validator is strict, while cutting,
 * counting and decoding accept malformed input. Results are new strings, except that trimming
 * returns a view into the caller's text, which must outlive it.
 */
#include "platform/text.hpp"

#include <cstdio>
#include <ctime>

namespace platform {

namespace {

// True for bytes of the form 10xxxxxx (0x80 to 0xBF), which can only follow a lead byte. Counting
// the other bytes therefore counts code points.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

struct Broken {
    std::tm tm{};
    long micros = 0;
};

Broken break_down(SystemTime t, bool local) {
    using namespace std::chrono;
    auto since = t.time_since_epoch();
    // Rounds towards minus infinity, so the remainder is never negative even before 1970: -0.25 s
    // becomes second -1 plus 750000 microseconds, where truncation would give second 0 and
    // -250000.
    auto secs = floor<seconds>(since);
    Broken b;
    b.micros = static_cast<long>(duration_cast<microseconds>(since - secs).count());
    std::time_t tt = static_cast<std::time_t>(secs.count());
    // The _r variants fill the caller's struct instead of a static buffer shared by the whole
    // process.
    if (local)
        localtime_r(&tt, &b.tm);
    else
        gmtime_r(&tt, &b.tm);
    return b;
}

std::string iso(SystemTime t) {
    Broken b = break_down(t, false);
    char buf[96];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", b.tm.tm_year + 1900, b.tm.tm_mon + 1,
                          b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec);
    if (b.micros != 0) std::snprintf(buf + n, sizeof buf - n, ".%06ld", b.micros);
    return buf;
}

}  // namespace

std::string cut(std::string_view s, std::size_t max_code_points) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (is_continuation(static_cast<unsigned char>(s[i]))) continue;
        // Tested at the start of the next code point, before counting it, so the continuation
        // bytes of the last one kept are included. With C3 A9 E2 82 AC and a limit of 1, the loop
        // stops at index 2 and returns C3 A9.
        if (seen == max_code_points) return std::string(s.substr(0, i));
        ++seen;
    }
    return std::string(s);
}

std::size_t code_point_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += !is_continuation(c);
    return n;
}

bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int len;
        char32_t cp;
        // C0 and C1 are left out because they could only begin overlong two-byte forms, so the
        // range check after the loop needs no two-byte case.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Must come before the loop, which reads up to p[len - 1].
        if (end - p < len) return false;
        for (int i = 1; i < len; ++i) {
            if (!is_continuation(p[i])) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Needs the assembled value: E0 80 80 gives 0, overlong for three bytes, and ED A0 80
        // gives U+D800, a surrogate.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += len;
    }
    return true;
}

std::string timestamp_naive_utc(SystemTime t) { return iso(t); }

std::string timestamp_utc_offset(SystemTime t) { return iso(t) + "+00:00"; }

std::string utc_date(SystemTime t) {
    Broken b = break_down(t, false);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", b.tm.tm_year + 1900, b.tm.tm_mon + 1, b.tm.tm_mday);
    return buf;
}

int utc_hour(SystemTime t) { return break_down(t, false).tm.tm_hour; }

std::string local_log_time(SystemTime t) {
    Broken b = break_down(t, true);
    char buf[96];
    // The division truncates, so 999999 microseconds print as 999 and never carry into the
    // seconds.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d,%03ld", b.tm.tm_year + 1900, b.tm.tm_mon + 1,
                  b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec, b.micros / 1000);
    return buf;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    // An empty pattern matches at every position without advancing pos, so the loop below would
    // never end.
    if (from.empty()) return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    for (std::size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
        out.append(s, pos, hit - pos);
        out.append(to);
    }
    out.append(s, pos);
    return out;
}

std::string shell_quote(std::string_view s) {
    if (s.empty()) return "''";
    bool safe = true;
    for (unsigned char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' || c == '%' ||
                  c == '+' || c == '=' || c == ':' || c == ',' || c == '.' || c == '/' || c == '-' || c == '_';
        if (!ok) {
            safe = false;
            break;
        }
    }
    if (safe) return std::string(s);
    // Each embedded quote closes the quoted string, adds a double-quoted ' and reopens it: a'b
    // becomes 'a'"'"'b'.
    return "'" + replace_all(s, "'", "'\"'\"'") + "'";
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::string to_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string percent_encode(std::string_view s, BlankAs blank) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    // Unsigned, so that c >> 4 stays within 0 to 15 as an index into HEX; byte C3 becomes %C3.
    for (unsigned char c : s) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ' && blank == BlankAs::plus) {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0x0F]);
        }
    }
    return out;
}

std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Number of continuation bytes announced by the lead byte's top bits; -1 marks a byte that
        // cannot lead, such as a stray continuation byte.
        int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
        bool complete = extra >= 0 && i + static_cast<std::size_t>(extra) < s.size();
        if (!complete) {
            ++i;
            continue;
        }
        // The shifted mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three
        // further bytes.
        char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out += cp;
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC takes this branch: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82 AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace platform
