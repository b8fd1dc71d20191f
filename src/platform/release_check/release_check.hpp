// What a release package of the agent must be before it is installed: signed by the release key, named
// as the agent's package, and of a version that orders after the installed one. The self-updater uses
// these checks as its first filter, and the root-run update installer (dev-agent-install-update) uses the
// very same functions as its own, last, check, so the two never disagree about what a valid signature or a
// newer version is.
//
// This component is deliberately small: plain functions over bytes and texts, OpenSSL's libcrypto for
// Ed25519 and nothing else, so a program that runs as root can link it without the agent's libraries.
// Nothing here touches a file, a socket or a clock.
#pragma once

#include <compare>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::release {

// The Debian package that holds the agent; the only package the installer ever hands to dpkg.
inline constexpr std::string_view PACKAGE_NAME = "tindlewharf-dev-agent";
// The system user the service runs as; it owns the update spool.
inline constexpr std::string_view SERVICE_USER = "tindlewharf-dev-agent";
// Where the agent puts a checked package and its signature for the installer, and the names they have
// there. The directory belongs to the service user; the installer trusts nothing in it but copies.
inline constexpr std::string_view UPDATE_SPOOL_DIR = "/var/spool/tindlewharf-dev-agent";
inline constexpr std::string_view SPOOL_PACKAGE = "tindlewharf-dev-agent.deb";
inline constexpr std::string_view SPOOL_SIGNATURE = "tindlewharf-dev-agent.deb.sig";
// The installer's own copies live in a directory only root can enter.
inline constexpr std::string_view INSTALL_DIR = "/var/cache/tindlewharf-dev-agent";
// The release public key the installer trusts: a root-owned file, base64 of the raw 32-byte Ed25519 key
// on one line. The agent's settings are not consulted: whoever runs as the service user can change those.
inline constexpr std::string_view UPDATE_KEY_FILE = "/etc/tindlewharf-dev-agent/update-key";

// The largest package either side accepts; the agent holds a download in memory whole.
inline constexpr std::size_t MAX_PACKAGE_BYTES = std::size_t{1} << 30;
// A signature line is 88 characters and a key line 44; anything much longer is neither.
inline constexpr std::size_t MAX_SIGNATURE_BYTES = 4096;
inline constexpr std::size_t MAX_KEY_BYTES = 4096;
// A version longer than this is not one of ours (dpkg itself has no limit).
inline constexpr std::size_t MAX_VERSION_LENGTH = 128;

// A package that must not be installed: no key, a signature that is missing, malformed or does not match,
// a foreign package, a version that does not fit.
class VerificationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decodes standard base64 (with padding) strictly; nullopt for anything else. Surrounding white space
// (a trailing line break) is ignored.
std::optional<std::string> decode_base64(std::string_view text);

// True when `signature` (64 raw bytes) is a valid Ed25519 signature by `public_key` (32 raw bytes) over
// `message`. Throws VerificationError for a key or signature of the wrong size or a key OpenSSL refuses.
bool ed25519_verify(std::string_view public_key, std::string_view signature, std::string_view message);

// The release form of both: `key_text` is base64 of the raw key, `signature_text` base64 of the raw
// signature (each on one line, as release.sh writes them). True when the signature matches; throws
// VerificationError saying which of the two is malformed.
bool signature_matches(std::string_view key_text, std::string_view signature_text, std::string_view message);

// Debian version syntax, as dpkg reads a package's Version field: [epoch:]upstream[-revision]; the epoch
// digits, the upstream part starting with a digit and made of letters, digits and ".+~-" (":" only after
// an epoch), the revision of letters, digits and ".+~". dpkg merely warns about some of these; a release
// of ours must pass them all.
bool is_valid_version(std::string_view version);

// Orders two valid versions as dpkg does (`dpkg --compare-versions`): epochs numerically, then upstream
// and revision part by part, digits as numbers, "~" before everything, letters before other signs.
// nullopt when either text is not a valid version: there is no order to tell then.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b);

// The value of field `name` (matched without regard to case, as Debian does) in control-file text such as
// `dpkg-deb --field FILE Package Version` prints, surrounding blanks removed; continuation lines are kept,
// joined by line breaks. nullopt when the field is absent.
std::optional<std::string> control_field(std::string_view control, std::string_view name);

}  // namespace platform::release
