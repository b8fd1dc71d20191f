#include "durivadu/package_checks.hpp"

#include "platform/file_io.hpp"
#include "platform/release_check/release_check.hpp"
#include "platform/text.hpp"

#include <stdexcept>
#include <system_error>

namespace durivadu {

namespace fs = std::filesystem;
namespace release = platform::release;
using release::VerificationError;

namespace {

// Reading two control fields of a local file takes milliseconds; a hung dpkg-deb must not hold the check.
constexpr std::chrono::seconds CONTROL_READ_TIMEOUT{60};

}  // namespace

std::string update_public_key(const std::string& configured, const fs::path& key_file) {
    std::string key = configured;
    if (platform::trim(key).empty()) {
        std::error_code ec;
        if (fs::is_regular_file(key_file, ec) && fs::file_size(key_file, ec) <= release::MAX_KEY_BYTES && !ec)
            key = platform::read_whole_file(key_file);
    }
    if (platform::trim(key).empty())
        throw VerificationError("no update public key is configured; the package cannot be verified");
    return key;
}

void check_package_signature(const std::string& key, const std::string& signature, const fs::path& filepath) {
    // The bytes checked are the bytes on disk, the very file the installer will be given.
    std::string package = platform::read_whole_file(filepath);
    if (!release::signature_matches(key, signature, package))
        throw VerificationError("package signature does not match " + filepath.string());
}

boost::asio::awaitable<platform::process::Outcome> run_program(std::vector<std::string> argv,
                                                               std::chrono::steady_clock::duration timeout) {
    // Programs are named as on a command line; the search path decides which one runs.
    std::string shown = argv.front();
    if (auto found = platform::process::find_program(argv.front()))
        argv.front() = *found;
    else
        throw std::runtime_error("program not found: " + shown);
    auto outcome = co_await platform::process::run(std::move(argv), timeout);
    if (outcome.timed_out) throw std::runtime_error(shown + " did not finish in time");
    co_return outcome;
}

// The package's own name and version must be the agent's and the release's: a correctly signed old
// package served under a newer release's path is a replay, not an update.
boost::asio::awaitable<void> check_package_control(fs::path filepath, std::string version) {
    std::vector<std::string> argv{"dpkg-deb", "--field", filepath.string(), "Package", "Version"};
    auto outcome = co_await run_program(std::move(argv), CONTROL_READ_TIMEOUT);
    if (outcome.exit_code != 0)
        throw VerificationError("cannot read the package's control fields: " +
                                platform::cut(std::string(platform::trim(outcome.err)), 300));
    auto name = release::control_field(outcome.out, "Package");
    auto package_version = release::control_field(outcome.out, "Version");
    if (!name || *name != release::PACKAGE_NAME)
        throw VerificationError("package is " + platform::cut(name.value_or("unnamed"), 100) + ", not " +
                                std::string(release::PACKAGE_NAME));
    if (!package_version || *package_version != version)
        throw VerificationError("package version " + platform::cut(package_version.value_or("(none)"), 100) +
                                " is not the release's version " + version);
}

}  // namespace durivadu
