// The self-updater's checks of a downloaded package before it is handed to the installer: which release
// key applies, whether the detached signature matches the bytes on disk, and whether the package's own
// control fields name the agent's package and the release's version. The signature and version rules
// themselves are platform/release_check's, shared with the root-run installer; what lives here is what
// that component must not do (read the key file and the package, run dpkg-deb).
//
// Every refusal throws platform::release::VerificationError; the updater (updater.hpp) logs it as
// "Self-update failed: {error}" and deletes the package.
#pragma once

#include "platform/process.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace durivadu {

// The release public key to check against: `configured` (the `update_public_key` setting) or, when that
// is empty, the contents of `key_file` when it is a regular file of at most MAX_KEY_BYTES. Throws
// VerificationError when neither gives a key.
std::string update_public_key(const std::string& configured, const std::filesystem::path& key_file);

// Throws VerificationError unless `signature` (the ".sig" text) is `key`'s signature over the file at
// `filepath` as it is on disk.
void check_package_signature(const std::string& key, const std::string& signature,
                             const std::filesystem::path& filepath);

// The package's Package and Version control fields (read with `dpkg-deb --field`) must be the agent's
// package and exactly `version`. Throws VerificationError otherwise, std::runtime_error when dpkg-deb
// cannot be found or does not finish in time.
boost::asio::awaitable<void> check_package_control(std::filesystem::path filepath, std::string version);

// Runs a program named as on a command line (the search path decides which one) with `timeout`. Throws
// std::runtime_error when it is not found or does not finish in time; any exit status is returned.
boost::asio::awaitable<platform::process::Outcome> run_program(std::vector<std::string> argv,
                                                               std::chrono::steady_clock::duration timeout);

}  // namespace durivadu
