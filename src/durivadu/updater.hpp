// The self-updater: once an hour it compares the newest release tag of the baseline repository with the
// version this installation was shipped with and, when the tag is newer, downloads the package for this
// platform, checks it, installs it and ends the process with exit status 0 so that the service manager
// starts the new version.
//
// Releases: the tags of BASELINE_REPO name the versions (a leading "v" is dropped; GitHub's first tag is the
// newest). Versions are ordered as Debian orders them (platform/release_check). A tag that is not newer
// than the installed version is no update: nothing is downloaded, and an older tag is reported once with a
// WARNING (as is a tag that is no version at all, since it can name neither a package nor a path); the
// same tag is not reported again while it stays the newest. An equal tag is "Up to date" at DEBUG.
// Each package lies at "{update_base_url}/{path}/{version}/{filename}" (PLATFORM_CONFIG) with a detached
// Ed25519 signature beside it at "{package URL}.sig": the base64 text of the raw 64-byte signature over the
// whole file, on one line. The signature is checked against `update_public_key` (base64 of the raw 32-byte
// public key) or, when that setting is empty, against the installer's own key file (update_key_file), so
// that a machine needs its key in one place only. Without a key nothing can be verified, so nothing is
// ever installed. On Linux the package's
// own control fields must name the agent's package and exactly the tag's version too, so an old package
// served under a newer release's path is refused (read with `dpkg-deb --field` through the process runner).
// Those checks of the package are package_checks.hpp; this component fetches the signature and runs them.
//
// Installing on Linux: the agent cannot install anything itself. It places the checked package and its
// signature in its spool directory (release::UPDATE_SPOOL_DIR) and runs `sudo -n {update_installer}`
// without arguments; that root-run program repeats every check on its own copy, against its own key, and
// refuses a version that is not newer than the installed one. The agent's checks are a first filter that
// spares a pointless download and a refused install; they are not what keeps the machine safe.
//
// Failures: every failure of a check (the tag request, the download, the signature, an install step) is
// caught by `check_and_update`, logged on the `updater` logger as "Self-update failed: {error}", and the
// next check comes one interval later; the agent goes on running its old version. A package that fails
// verification is deleted and never handed to an installer. No secret reaches a log line: the token goes
// only into the Authorization header of the tag request.
//
// Time-outs: 15 s for the tag request, 30 s for the signature, 600 s for the package (connecting and each
// read and write). Redirects of the downloads are followed (up to 10 hops); the tag request follows none.
// Waits (30 s before the first check, UPDATE_CHECK_INTERVAL after each) go through platform::sleep_for.
//
// Installing runs the platform's programs from argument vectors (no shell) and waits for them without
// holding up the event loop. "Ending the process" is the `end_process` hook: production wiring stops the
// agent's tasks and exits with status 0; the hook returning (as it does in tests) lets `check_and_update`
// return true.
//
// Lifetime: an Updater holds only its options; each check makes its own short-lived HTTP clients, so an
// Updater must outlive only the coroutines started on it. Cancelling a check cancels the request in flight.
#pragma once

#include "platform/release_check/release_check.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace durivadu {

namespace asio = boost::asio;

inline constexpr std::string_view BASELINE_REPO = "tindlewharf-systems/baseline";
// The public download URL of the release bucket's `internal` folder: the default `update_base_url`.
inline constexpr std::string_view DEFAULT_UPDATE_BASE_URL =
    "https://storage.googleapis.com/tindlewharf-downloads/internal";
inline constexpr std::chrono::seconds FIRST_UPDATE_CHECK_DELAY{30};
inline constexpr std::chrono::seconds UPDATE_CHECK_INTERVAL{3600};
inline constexpr std::chrono::seconds TAGS_TIMEOUT{15};
inline constexpr std::chrono::seconds SIGNATURE_TIMEOUT{30};
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{600};
// The package is held in memory whole before it is written; a larger answer fails the download.
inline constexpr std::size_t MAX_PACKAGE_BYTES = platform::release::MAX_PACKAGE_BYTES;
// The installed version when no VERSION file is found.
inline constexpr std::string_view UNKNOWN_VERSION = "0.0.0";

struct PlatformPackage {
    std::string_view os;        // the operating system's name in lower case
    std::string_view path;      // the bucket folder of that platform
    std::string_view filename;  // "{version}" stands for the release's version
};

// linux, darwin, windows; any other system falls back to the linux entry.
extern const std::vector<PlatformPackage> PLATFORM_CONFIG;

// "linux", "darwin" or "windows" for the system this program was built for.
std::string_view current_os_name();

struct UpdaterOptions {
    // GitHub's REST API root (the `github_api_url` setting); tags come from "{root}/repos/{BASELINE_REPO}".
    std::string github_api_url = "https://api.github.com";
    // The `update_base_url` setting.
    std::string update_base_url = std::string(DEFAULT_UPDATE_BASE_URL);
    // The `update_public_key` setting: base64 of the raw 32-byte Ed25519 public key; empty when not set.
    std::string update_public_key;
    // Read for the key when the setting is empty: the root-owned file the installer trusts.
    std::string update_key_file = std::string(platform::release::UPDATE_KEY_FILE);
    // Which PLATFORM_CONFIG entry and install steps apply.
    std::string os_name = std::string(current_os_name());
    // Where get_current_version looks for VERSION, in order; empty: default_version_dirs().
    std::vector<std::filesystem::path> version_dirs;
    // Ends the process with exit status 0; empty: std::exit(0).
    std::function<void()> end_process;
    // Where a checked Linux package and its signature are left for the installer.
    std::string update_spool_dir = std::string(platform::release::UPDATE_SPOOL_DIR);
    // The root-run installer that `sudo -n` starts; the package installs it, and sudoers names this path.
    std::string update_installer = default_update_installer();

    static std::string default_update_installer();
};

// The directory of the running executable, the working directory, and the installed data directory.
std::vector<std::filesystem::path> default_version_dirs(const std::filesystem::path& data_dir);

class Updater {
public:
    explicit Updater(UpdaterOptions options);

    // Waits FIRST_UPDATE_CHECK_DELAY, then forever: check_and_update, wait UPDATE_CHECK_INTERVAL. Ends only
    // by cancellation (or with the process).
    asio::awaitable<void> update_loop(std::optional<std::string> github_token);

    // One check. True when an update was started (only seen when `end_process` returns), false when there
    // was nothing to do or the attempt failed. Never throws except on cancellation.
    asio::awaitable<bool> check_and_update(std::optional<std::string> github_token);

    // The newest tag's name without its leading "v"s; nullopt for a status other than 200 or an empty
    // list. Throws platform::http::Error on network failure or time-out, and on a 200 answer that is not a
    // tag list.
    asio::awaitable<std::optional<std::string>> get_latest_version(std::optional<std::string> github_token);

    // The first VERSION file of the option's directories, without surrounding white space; "0.0.0" when none.
    std::string get_current_version() const;

    std::string _download_url(std::string_view version) const;
    // ".exe" on Windows, ".tar.gz" on macOS, ".deb" everywhere else.
    std::string_view _suffix() const;

    // Downloads `url` into a new file in the temporary directory whose name ends with _suffix(); returns its
    // path. Throws platform::http::Error (a StatusError for a status outside 2xx) or std::system_error; a
    // partly written file is removed before the failure is passed on.
    asio::awaitable<std::filesystem::path> _download(std::string url);

    // Fetches "{_download_url(version)}.sig" and checks the file at `filepath` against it; on Linux also
    // that the package is the agent's and its control Version is exactly `version`. Returns the signature
    // text, which goes with the package to the installer. Throws VerificationError (or
    // platform::http::Error when the signature cannot be fetched, std::system_error when dpkg-deb cannot
    // be started).
    asio::awaitable<std::string> verify_package(std::filesystem::path filepath, std::string version);

    // The install steps: each ends the process through `end_process` on success and throws on failure.
    // Linux moves the package and its signature into the spool and runs the installer through sudo; the
    // spool is emptied again whatever the installer answers.
    asio::awaitable<void> _apply_linux(std::filesystem::path filepath, std::string signature);
    asio::awaitable<void> _apply_macos(std::filesystem::path filepath);
    asio::awaitable<void> _apply_windows(std::filesystem::path filepath);

    const UpdaterOptions& options() const { return options_; }

private:
    void end_process();
    // Logs `line` at WARNING unless it was logged for this same tag last time.
    void report_refused_tag(const std::string& tag, const std::string& line);

    UpdaterOptions options_;
    // The last tag refused as no update, so an hourly check does not repeat the same warning.
    std::string reported_tag_;
};

// A package that must not be installed: no key, a signature that is missing, malformed or does not match,
// a foreign package or one whose version is not the release's.
using VerificationError = platform::release::VerificationError;

// --- pure pieces, tested without sockets ---

// The newest version in a GitHub tag list (the first tag's name, leading "v"s dropped); nullopt for an empty
// list. Throws std::runtime_error saying what is wrong with any other answer ("is not a tag list", "has a tag
// without a name"). Touches no socket.
std::optional<std::string> parse_latest_tag(std::string_view body);

// A release tag's version must be a Debian version without an epoch: then it is also safe as one path
// segment and one file name (letters, digits and ".+~-", starting with a digit).
bool is_release_version(std::string_view version);

// The argument vectors of the macOS steps, in order: tar, rm, cp, launchctl unload, launchctl load.
std::vector<std::vector<std::string>> macos_install_commands(const std::string& package, const std::string& extract_dir,
                                                             const std::string& home);
// The argument vector of the Windows installer.
std::vector<std::string> windows_install_command(const std::string& installer);

}  // namespace durivadu
