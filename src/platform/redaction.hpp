// The last line of defence for secrets: a process-wide set of secret values, masked in every text that is
// about to leave the process (tool results, log records, backend log and stream entries, status frames,
// monitoring events).
//
// Each secret is registered at start-up with add_secret; its base64 forms (at each of the three byte
// alignments it can have inside a longer encoded text, standard and URL alphabets) and its URL-encoded
// form are masked too. redact replaces every occurrence with MASK. Values shorter than MIN_SECRET_LENGTH
// are not registered: masking them would garble ordinary text and protect nothing.
//
// Process-wide on purpose, like the logging and monitoring sinks it stands in front of: a secret registered
// once must be masked on every way out, whichever component's text it appears in.
//
// Thread-safe: registration takes a lock, and redact reads a snapshot.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::string_view MASK = "[REDACTED]";
inline constexpr std::size_t MIN_SECRET_LENGTH = 6;

void add_secret(std::string_view value);
std::string redact(std::string_view text);

// A cut that ends inside a secret leaves its first characters behind, which redact no longer recognises:
// a prefix of this many characters or more at the end of a cut text is masked too.
inline constexpr std::size_t MIN_MASKED_PREFIX = 8;

// `text` redacted first, then cut to its first `max_code_points` code points (platform::cut); when the
// result ends in the first MIN_MASKED_PREFIX or more characters of a secret (cut here or before), that
// prefix becomes MASK as well. The one way to shorten a text that leaves the process.
std::string redact_and_cut(std::string_view text, std::size_t max_code_points);

// Forgets every registered secret (tests only).
void clear_secrets();

}  // namespace platform
