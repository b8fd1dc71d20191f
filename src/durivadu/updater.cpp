/*
 * Keeps the installed agent current: a timed loop reads the newest release tag, compares it with
 * the installed version, and downloads, verifies and installs the package for the configured
 * system. A check runs strictly in that order, and no package reaches an install step before
 * verify_package has returned. The signature it returns travels on to the Linux install, which
 * hands package and signature to a separate installer through a spool directory. Failures surface
 * as exceptions and meet in check_and_update, which logs them and returns false, while
 * cancellation passes through. A successful install ends the process so that the new version can
 * take over.
 */
#include "durivadu/updater.hpp"

#include "durivadu/package_checks.hpp"

#include "platform/cancellation.hpp"
#include "platform/clock.hpp"
#include "platform/file_io.hpp"
#include "platform/http_client.hpp"
#include "platform/json_depth.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace durivadu {

namespace fs = std::filesystem;
namespace http = platform::http;
namespace release = platform::release;

namespace {

// The copy command names this full target path, and MACOS_APP_NAME is looked up directly under the
// extraction directory, so the archive must hold the app at its top level.
constexpr std::string_view MACOS_APP = "/Applications/Tindlewharf Dev Agent.app";
constexpr std::string_view MACOS_APP_NAME = "Tindlewharf Dev Agent.app";
// Relative on purpose: macos_install_commands puts the home directory in front.
constexpr std::string_view MACOS_PLIST = "Library/LaunchAgents/com.tindlewharf.durivadu.plist";
// The install programs may take long (dpkg runs maintainer scripts); they are not cut short before this.
constexpr std::chrono::minutes INSTALL_STEP_TIMEOUT{30};
// 1,048,576 bytes, a ceiling on the answer to a request that asks for a single tag.
constexpr std::size_t MAX_TAGS_BYTES = 1 << 20;

platform::log::Logger& logger() { return platform::log::get_logger("updater"); }

// An os outside the table gets the first entry, Linux, which agrees with the ".deb" that _suffix
// gives in the same case. Reordering PLATFORM_CONFIG would break that agreement.
const PlatformPackage& package_for(std::string_view os) {
    for (const auto& entry : PLATFORM_CONFIG)
        if (entry.os == os) return entry;
    return PLATFORM_CONFIG.front();
}

// Writes `data` to a new file "{dir}/tmpXXXXXX{suffix}" (mode 0600) and returns its path. The file is
// removed again when anything fails.
fs::path write_new_file(const fs::path& dir, std::string_view data, std::string_view suffix) {
    // The six X must stand directly before the suffix, whose length mkostemps is told: 4 for
    // ".deb", 5 for ".part". The call overwrites the X in place, so afterwards `name` is the real
    // path that the messages, the unlink and the result use.
    std::string name = (dir / "tmpXXXXXX").string() + std::string(suffix);
    platform::UniqueFd fd(::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
    if (fd.get() < 0)
        throw std::system_error(errno, std::generic_category(), "cannot create a file in " + dir.string());
    try {
        platform::write_all(fd.get(), data, "cannot write " + name);
        // Closing is checked because some write errors only show up then; such a file counts as
        // not written and is removed like the others.
        platform::close_or_throw(fd, "cannot write " + name);
    } catch (...) {
        ::unlink(name.c_str());
        throw;
    }
    return fs::path(name);
}

// Places `data` in `dir` as `name`, whole or not at all: written under a fresh name, then renamed over
// whatever was there, so the installer never reads half a file.
void place_file(const fs::path& dir, std::string_view name, std::string_view data) {
    // The fresh file is made in `dir` itself, since a rename cannot cross file systems and within
    // one it replaces the old name in a single step. `dir` must already exist; nothing here
    // creates it.
    fs::path written = write_new_file(dir, data, ".part");
    std::error_code ec;
    fs::rename(written, dir / name, ec);
    if (ec) {
        fs::remove(written, ec);
        throw std::system_error(ec, "cannot place " + (dir / name).string());
    }
}

asio::awaitable<void> run_step(std::vector<std::string> argv) {
    // Copied before argv is moved away, because the failure message still needs the program's
    // name.
    std::string shown = argv.front();
    auto outcome = co_await run_program(std::move(argv), INSTALL_STEP_TIMEOUT);
    if (outcome.exit_code != 0)
        throw std::runtime_error(shown + " exited with status " + std::to_string(outcome.exit_code) + ": " +
                                 platform::cut(std::string(platform::trim(outcome.err)), 500));
}

}  // namespace

// `{version}` is filled in by _download_url. The version is also a directory of the URL, so the
// Windows installer can keep one file name for all releases. For 1.4.0 on Windows the path is
// "/durivadu-windows/1.4.0/" and then that name.
const std::vector<PlatformPackage> PLATFORM_CONFIG{
    {"linux", "durivadu-linux", "tindlewharf-dev-agent_{version}.deb"},
    {"darwin", "durivadu-macos", "TindlewharfMacOSDurIvadu-{version}.tar.gz"},
    {"windows", "durivadu-windows", "TindlewharfWindowsDurIvadu-Setup.exe"},
};

// Decided when the program is built, not when it runs; any target other than Windows and Apple
// counts as Linux.
std::string_view current_os_name() {
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "darwin";
#else
    return "linux";
#endif
}

// The order is the order of search in get_current_version: beside the executable, then the working
// directory, then `data_dir`. A place that cannot be determined is left out, as the first is on a
// system without /proc, so the list has one to three entries and ends with `data_dir`.
std::vector<fs::path> default_version_dirs(const fs::path& data_dir) {
    std::vector<fs::path> dirs;
    std::error_code ec;
    fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) dirs.push_back(executable.parent_path());
    fs::path cwd = fs::current_path(ec);
    if (!ec) dirs.push_back(cwd);
    dirs.push_back(data_dir);
    return dirs;
}

// The colon is refused on top of the general version rule, because an accepted version becomes
// part of a URL path and, for some systems, of a file name. "1.4.0" may pass, "1:1.4.0" does not.
bool is_release_version(std::string_view version) {
    return release::is_valid_version(version) && version.find(':') == std::string_view::npos;
}

std::string UpdaterOptions::default_update_installer() { return DEV_AGENT_UPDATE_INSTALLER; }

// The position of each command matters: _apply_macos tolerates a failure of the one at index 3,
// the unload, so inserting or moving a step means changing that index too. The old app is removed
// before the copy because `cp -R` onto an existing directory would put the new app inside it.
std::vector<std::vector<std::string>> macos_install_commands(const std::string& package, const std::string& extract_dir,
                                                             const std::string& home) {
    const std::string app(MACOS_APP);
    // With an empty `home` this becomes a path relative to the working directory.
    const std::string plist = (fs::path(home) / MACOS_PLIST).string();
    return {
        {"tar", "-xzf", package, "-C", extract_dir},
        {"rm", "-rf", app},
        {"cp", "-R", (fs::path(extract_dir) / MACOS_APP_NAME).string(), app},
        {"launchctl", "unload", plist},
        {"launchctl", "load", plist},
    };
}

// The switches keep the installer from showing windows or message boxes and from restarting the
// machine, as nobody may be there to answer.
std::vector<std::string> windows_install_command(const std::string& installer) {
    return {installer, "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"};
}

// Directories given by the caller replace the default list entirely; the two are not merged.
Updater::Updater(UpdaterOptions options) : options_(std::move(options)) {
    if (options_.version_dirs.empty()) options_.version_dirs = default_version_dirs(fs::path("/usr/share/dev-agent"));
}

// std::exit does not unwind the waiting coroutines, so their local objects are not destroyed.
// Callers must finish their cleanup before this call. A configured hook may return, and callers
// must cope with that too.
void Updater::end_process() {
    if (options_.end_process)
        options_.end_process();
    else
        std::exit(0);
}

// Remembers just the last refused tag, so an unchanged tag is not warned about again at every
// check. Tags seen as A, A, B, A give three warnings. Both kinds of refusal share this memory.
void Updater::report_refused_tag(const std::string& tag, const std::string& line) {
    if (tag == reported_tag_) return;
    reported_tag_ = tag;
    logger().warning(line);
}

// Ends only by an exception, in practice cancellation, since a failed check comes back as false.
// The interval runs from the end of one check to the start of the next, so checks never overlap.
asio::awaitable<void> Updater::update_loop(std::optional<std::string> github_token) {
    co_await platform::sleep_for(FIRST_UPDATE_CHECK_DELAY);
    while (true) {
        co_await check_and_update(github_token);
        co_await platform::sleep_for(UPDATE_CHECK_INTERVAL);
    }
}

// A status other than 200 gives no version, which the caller notes at debug level; a 200 answer
// that cannot be read as a tag list throws and is logged as an error.
asio::awaitable<std::optional<std::string>> Updater::get_latest_version(std::optional<std::string> github_token) {
    http::Options client_options;
    client_options.base_url = options_.github_api_url + "/repos/" + std::string(BASELINE_REPO);
    client_options.timeout = TAGS_TIMEOUT;
    client_options.max_response_bytes = MAX_TAGS_BYTES;
    http::Client client(co_await asio::this_coro::executor, std::move(client_options));
    http::Request request;
    request.target = "/tags";
    request.query = {{"per_page", "1"}};
    request.headers = {{"Accept", "application/vnd.github.v3+json"}};
    if (github_token && !github_token->empty()) request.headers.emplace_back("Authorization", "token " + *github_token);
    auto response = co_await client.send(std::move(request));
    if (response.status != 200) co_return std::nullopt;
    std::optional<std::string> latest;
    try {
        latest = parse_latest_tag(response.body);
    } catch (const std::runtime_error& e) {
        // The parser's messages are sentence endings such as "is not a tag list"; the request is
        // put in front here, where the URL is known.
        throw http::Error("answer to GET " + response.url + " " + e.what());
    }
    co_return latest;
}

// Takes the name of the first tag and strips its leading "v"s: "v1.4.0" gives "1.4.0". An empty
// list gives nullopt, and both that and an empty name mean "unknown" to check_and_update.
std::optional<std::string> parse_latest_tag(std::string_view body) {
    if (platform::json_nesting_exceeds(body)) throw std::runtime_error("is not a tag list");
    // With exceptions turned off, malformed JSON yields a discarded value, so it ends in the same
    // error as JSON that is not an array.
    auto tags = nlohmann::json::parse(body, nullptr, false);
    if (tags.is_discarded() || !tags.is_array()) throw std::runtime_error("is not a tag list");
    if (tags.empty()) return std::nullopt;
    const auto& first = tags.front();
    if (!first.is_object() || !first.contains("name") || !first["name"].is_string())
        throw std::runtime_error("has a tag without a name");
    std::string name = first["name"].get<std::string>();
    name.erase(0, name.find_first_not_of('v'));  // all "v"s leave the empty text
    return name;
}

// The first directory that has a VERSION file decides, whatever the file holds; UNKNOWN_VERSION is
// returned when none has one.
std::string Updater::get_current_version() const {
    for (const auto& dir : options_.version_dirs) {
        fs::path file = dir / "VERSION";
        std::error_code ec;
        if (!fs::exists(file, ec)) continue;
        std::string text;
        try {
            text = platform::read_whole_file(file);
        } catch (const std::system_error&) {
            // An unreadable version file gives the empty version, not the next directory's.
        }
        return std::string(platform::trim(text));
    }
    return std::string(UNKNOWN_VERSION);
}

std::string Updater::_download_url(std::string_view version) const {
    const PlatformPackage& package = package_for(options_.os_name);
    std::string filename = platform::replace_all(package.filename, "{version}", version);
    return options_.update_base_url + "/" + std::string(package.path) + "/" + std::string(version) + "/" + filename;
}

// Must match the file names in PLATFORM_CONFIG. It names the temporary file, and verify_package
// also uses ".deb" as its sign that the package has control data to check.
std::string_view Updater::_suffix() const {
    if (options_.os_name == "windows") return ".exe";
    if (options_.os_name == "darwin") return ".tar.gz";
    return ".deb";
}

// The whole package is held in memory, up to MAX_PACKAGE_BYTES, before it is written. The caller
// owns the returned file and must remove it.
asio::awaitable<fs::path> Updater::_download(std::string url) {
    http::Options client_options;
    client_options.base_url = options_.update_base_url;
    client_options.timeout = DOWNLOAD_TIMEOUT;
    client_options.max_response_bytes = MAX_PACKAGE_BYTES;
    http::Client client(co_await asio::this_coro::executor, std::move(client_options));
    http::Request request;
    request.target = std::move(url);
    request.follow_redirects = true;
    auto response = co_await client.send(std::move(request));
    // A redirect left over after the last hop is no package either.
    http::raise_for_status(response);
    fs::path path = write_new_file(fs::temp_directory_path(), response.body, _suffix());
    logger().info("Downloaded " + std::to_string(response.body.size()) + " bytes to " + path.string());
    co_return path;
}

// Throws unless every check passes. The signature is fetched from the package's own URL plus
// ".sig" and returned because the Linux installer needs it beside the package. It covers the bytes
// alone, so a .deb is also checked against the version that was asked for.
asio::awaitable<std::string> Updater::verify_package(fs::path filepath, std::string version) {
    std::string key = update_public_key(options_.update_public_key, options_.update_key_file);

    http::Options client_options;
    client_options.base_url = options_.update_base_url;
    client_options.timeout = SIGNATURE_TIMEOUT;
    client_options.max_response_bytes = release::MAX_SIGNATURE_BYTES;
    http::Client client(co_await asio::this_coro::executor, std::move(client_options));
    http::Request request;
    request.target = _download_url(version) + ".sig";
    request.follow_redirects = true;
    auto response = co_await client.send(std::move(request));
    if (!response.ok())
        throw VerificationError("package signature unavailable: HTTP " + std::to_string(response.status) + " for " +
                                response.url);

    check_package_signature(key, response.body, filepath);
    if (_suffix() == ".deb") co_await check_package_control(filepath, version);
    co_return std::move(response.body);
}

asio::awaitable<bool> Updater::check_and_update(std::optional<std::string> github_token) {
    // co_await is not allowed inside a catch handler, so the exception is carried out of it and
    // the question about cancellation is asked afterwards.
    std::exception_ptr failure;
    try {
        auto latest = co_await get_latest_version(github_token);
        if (!latest || latest->empty()) {
            logger().debug("Could not determine latest version");
            co_return false;
        }
        std::string current = get_current_version();
        // Identical texts end the check before either is judged as a version, so the stricter
        // tests below only see a tag that differs.
        if (*latest == current) {
            logger().debug("Up to date: v" + current);
            co_return false;
        }
        if (!is_release_version(*latest)) {
            report_refused_tag(*latest, "Release tag is not a version, ignored: " + platform::cut(*latest, 100));
            co_return false;
        }
        auto order = release::compare_versions(*latest, current);
        if (!order) throw std::runtime_error("installed version is not a version: " + platform::cut(current, 100));
        if (*order == std::strong_ordering::equal) {
            logger().debug("Up to date: v" + current);
            co_return false;
        }
        if (*order == std::strong_ordering::less) {
            report_refused_tag(*latest,
                               "Release v" + *latest + " is older than the installed v" + current + ": not installed");
            co_return false;
        }
        logger().info("Update available: v" + current + " \u2192 v" + *latest);
        std::string url = _download_url(*latest);
        logger().info("Downloading from " + url);
        fs::path package = co_await _download(url);

        std::string signature;
        std::exception_ptr rejected;
        try {
            signature = co_await verify_package(package, *latest);
        } catch (...) {
            rejected = std::current_exception();
        }
        // Whatever verification threw, the download goes first and the exception travels on; a
        // failed removal must not hide the real cause.
        if (rejected) {
            std::error_code ignored;
            fs::remove(package, ignored);
            std::rethrow_exception(rejected);
        }

        if (options_.os_name == "darwin")
            co_await _apply_macos(package);
        else if (options_.os_name == "windows")
            co_await _apply_windows(package);
        else if (options_.os_name == "linux")
            co_await _apply_linux(package, std::move(signature));
        // After an install this is reached only where end_process is a hook that returned;
        // std::exit would not have come back.
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    // Cancellation is how the process stops this task: it passes through instead of counting as a failed check.
    if (co_await platform::was_cancelled()) std::rethrow_exception(failure);
    logger().error("Self-update failed: " + platform::log::error_message(failure));
    co_return false;
}

// Puts package and signature into the spool under fixed names, then runs the installer through
// sudo; `-n` makes sudo fail instead of waiting for a password. A failure at any step skips
// end_process, so the running version carries on.
asio::awaitable<void> Updater::_apply_linux(fs::path filepath, std::string signature) {
    logger().info("Installing .deb package: " + filepath.string());
    const fs::path spool = options_.update_spool_dir;
    std::exception_ptr failure;
    try {
        place_file(spool, release::SPOOL_PACKAGE, platform::read_whole_file(filepath));
        place_file(spool, release::SPOOL_SIGNATURE, signature);
        // The installer works on copies of its own; the download has done its part.
        std::error_code ignored;
        fs::remove(filepath, ignored);
        // No arguments: the installer knows where to look, and sudoers allows it nothing else.
        std::vector<std::string> argv{"sudo", "-n", options_.update_installer};
        co_await run_step(std::move(argv));
    } catch (...) {
        failure = std::current_exception();
    }
    // The spool is emptied after success and failure alike, and before end_process, which may not
    // return.
    std::error_code ignored;
    fs::remove(spool / release::SPOOL_PACKAGE, ignored);
    fs::remove(spool / release::SPOOL_SIGNATURE, ignored);
    if (failure) std::rethrow_exception(failure);
    logger().info("Update applied \u2014 service will restart via systemd");
    end_process();
}

asio::awaitable<void> Updater::_apply_macos(fs::path filepath) {
    logger().info("Extracting update: " + filepath.string());
    std::string extract_dir = (fs::temp_directory_path() / "tmpXXXXXX").string();
    if (!::mkdtemp(extract_dir.data()))
        throw std::system_error(errno, std::generic_category(), "cannot create a temporary directory");
    const char* home = std::getenv("HOME");
    auto steps = macos_install_commands(filepath.string(), extract_dir, home ? home : "");
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // Unloading a job that is not loaded fails harmlessly; only the load decides.
        if (i == 3) {
            std::exception_ptr ignored;
            try {
                co_await run_step(steps[i]);
            } catch (...) {
                ignored = std::current_exception();
            }
            continue;
        }
        co_await run_step(steps[i]);
    }
    logger().info("Update applied \u2014 agent restarting via launchctl");
    end_process();
}

asio::awaitable<void> Updater::_apply_windows(fs::path filepath) {
    logger().info("Running installer: " + filepath.string());
    // Started detached because the installer has to outlive this process, which ends right after.
    // Its exit status is therefore not seen here.
    platform::process::start_detached(windows_install_command(filepath.string()));
    logger().info("Update installer launched \u2014 agent will restart");
    end_process();
    // Nothing above awaits, so this statement is what makes the function a coroutine.
    co_return;
}

}  // namespace durivadu
