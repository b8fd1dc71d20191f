// The last line of defence for secrets: a process-wide set of secret values, masked in every text that is
// about to leave the process (tool results, log records, backend log and stream entries, status frames,
// monitoring events).
//
// Each secret is registered at start-up with add_secret; its base64 forms (at each of the three byte
// alignments it can have inside a longer encoded text, standard and URL alphabets) and its URL-encoded
// form are masked too. redact replaces every occurrence with MASK. Values shorter than MIN_SECRET_LENGTH
// are not registered: masking them would garble ordinary text and protect nothing.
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

// Forgets every registered secret (tests only).
void clear_secrets();

}  // namespace platform
