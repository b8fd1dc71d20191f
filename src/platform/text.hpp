// Text helpers shared by every subsystem: code-point cuts, UTF-8 checks and decoding, the two timestamp forms the
// backend expects, the console time form, plain placeholder replacement and POSIX shell quoting.
#pragma once

#include "platform/time.hpp"

#include <cstddef>

#include <string>
#include <string_view>

namespace platform {

// The first `max_code_points` code points of `s`; a shorter text is returned whole. Never splits a UTF-8
// sequence (on malformed input, a stray continuation byte counts with the code point before it).
std::string cut(std::string_view s, std::size_t max_code_points);

// Number of code points in `s` (continuation bytes are not counted).
std::size_t code_point_count(std::string_view s);

// Strict UTF-8 validation: rejects overlong forms, surrogates and code points above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// "2025-05-01T14:03:07.123456": naive UTC with microseconds, the fraction left out when it is zero.
std::string timestamp_naive_utc(SystemTime t);
// "2025-05-01T14:03:07.123456+00:00": UTC with an explicit offset, fraction left out when zero.
std::string timestamp_utc_offset(SystemTime t);
// "2025-05-01": the UTC calendar date.
std::string utc_date(SystemTime t);
// The UTC hour of day, 0 to 23.
int utc_hour(SystemTime t);
// "2025-05-01 14:03:07,123" in the machine's local time (console log records).
std::string local_log_time(SystemTime t);

// Replaces every occurrence of `from` with `to`, left to right, never rescanning replaced text.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// One POSIX shell word that stands for exactly `s`: unchanged when it holds only safe characters,
// otherwise single-quoted with embedded quotes spliced as '"'"'. The empty text becomes ''.
std::string shell_quote(std::string_view s);

// Removes leading and trailing white space (blank, tab, line breaks, form feed, vertical tab).
std::string_view trim(std::string_view s);

// ASCII lower case.
std::string to_lower(std::string_view s);

// Percent-encodes every byte outside the unreserved characters (letters, digits, "-", ".", "_", "~"), with
// upper-case hex digits; `BlankAs::plus` writes a blank as "+" (form encoding).
enum class BlankAs { percent, plus };
std::string percent_encode(std::string_view s, BlankAs blank = BlankAs::percent);

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF; surrogates are not checked).
void append_utf8(std::string& out, char32_t cp);

// The code points of `s`, decoded leniently: a byte that starts no complete sequence is dropped, and the
// bytes after a lead byte are taken as its continuation without further checks.
std::u32string decode_utf8(std::string_view s);

}  // namespace platform
