#include "durivadu/updater.hpp"

#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/json_depth.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace durivadu {

namespace fs = std::filesystem;
namespace http = platform::http;

namespace {

constexpr std::string_view MACOS_APP = "/Applications/Tindlewharf Dev Agent.app";
constexpr std::string_view MACOS_APP_NAME = "Tindlewharf Dev Agent.app";
constexpr std::string_view MACOS_PLIST = "Library/LaunchAgents/com.tindlewharf.durivadu.plist";
// The install programs may take long (dpkg runs maintainer scripts); they are not cut short before this.
constexpr std::chrono::minutes INSTALL_STEP_TIMEOUT{30};
// A signature line is 88 characters; anything much longer is not one.
constexpr std::size_t MAX_SIGNATURE_BYTES = 4096;
constexpr std::size_t MAX_TAGS_BYTES = 1 << 20;
constexpr std::size_t ED25519_PUBLIC_KEY_BYTES = 32;
constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;

platform::log::Logger& logger() { return platform::log::get_logger("updater"); }

const PlatformPackage& package_for(std::string_view os) {
    for (const auto& entry : PLATFORM_CONFIG)
        if (entry.os == os) return entry;
    return PLATFORM_CONFIG.front();
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string read_whole_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw std::system_error(errno, std::generic_category(), "cannot stat " + path.string());
    std::string data;
    data.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    data.resize(done);
    return data;
}

// Writes `data` to a new file "{temp dir}/tmpXXXXXX{suffix}" (mode 0600) and returns its path. The file is
// removed again when anything fails.
fs::path write_temp_file(std::string_view data, std::string_view suffix) {
    std::string name = (fs::temp_directory_path() / "tmpXXXXXX").string() + std::string(suffix);
    int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a file in the temporary directory");
    std::size_t done = 0;
    int error = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(name.c_str());
        throw std::system_error(error, std::generic_category(), "cannot write " + name);
    }
    return fs::path(name);
}

asio::awaitable<void> run_step(std::vector<std::string> argv) {
    // Programs are named as on a command line; the search path decides which one runs.
    std::string shown = argv.front();
    if (auto found = platform::process::find_program(argv.front())) argv.front() = *found;
    else throw std::runtime_error("program not found: " + shown);
    auto outcome = co_await platform::process::run(std::move(argv), INSTALL_STEP_TIMEOUT);
    if (outcome.timed_out) throw std::runtime_error(shown + " did not finish in time");
    if (outcome.exit_code != 0)
        throw std::runtime_error(shown + " exited with status " + std::to_string(outcome.exit_code) + ": " +
                                 platform::cut(std::string(platform::trim(outcome.err)), 500));
}

}  // namespace

const std::vector<PlatformPackage> PLATFORM_CONFIG{
    {"linux", "durivadu-linux", "tindlewharf-dev-agent_{version}.deb"},
    {"darwin", "durivadu-macos", "TindlewharfMacOSDurIvadu-{version}.tar.gz"},
    {"windows", "durivadu-windows", "TindlewharfWindowsDurIvadu-Setup.exe"},
};

std::string_view current_os_name() {
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "darwin";
#else
    return "linux";
#endif
}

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

std::optional<std::string> decode_base64(std::string_view text) {
    text = platform::trim(text);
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
            if (c == '=' && last && j >= 2) {
                ++padding;
                v[j] = 0;
                continue;
            }
            if (padding > 0) return std::nullopt;  // data after padding
            v[j] = value(c);
            if (v[j] < 0) return std::nullopt;
        }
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
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
                                    public_key.size()),
        &EVP_PKEY_free);
    if (!key) throw VerificationError("update public key is not a valid Ed25519 key");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        throw VerificationError("cannot set up Ed25519 verification");
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

void check_version_text(std::string_view version) {
    bool ok = !version.empty() && version.front() != '.' && version.size() <= 128;
    for (char c : version) {
        bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                       c == '+' || c == '~' || c == '_' || c == '-';
        ok = ok && allowed;
    }
    if (!ok) throw std::invalid_argument("release tag does not name a version: " + platform::cut(version, 100));
}

std::vector<std::vector<std::string>> macos_install_commands(const std::string& package, const std::string& extract_dir,
                                                             const std::string& home) {
    const std::string app(MACOS_APP);
    const std::string plist = (fs::path(home) / MACOS_PLIST).string();
    return {
        {"tar", "-xzf", package, "-C", extract_dir},
        {"rm", "-rf", app},
        {"cp", "-R", (fs::path(extract_dir) / MACOS_APP_NAME).string(), app},
        {"launchctl", "unload", plist},
        {"launchctl", "load", plist},
    };
}

std::vector<std::string> windows_install_command(const std::string& installer) {
    return {installer, "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"};
}

Updater::Updater(UpdaterOptions options) : options_(std::move(options)) {
    if (options_.version_dirs.empty()) options_.version_dirs = default_version_dirs(fs::path("/usr/share/dev-agent"));
}

void Updater::end_process() {
    if (options_.end_process) options_.end_process();
    else std::exit(0);
}

asio::awaitable<void> Updater::update_loop(std::optional<std::string> github_token) {
    co_await platform::sleep_for(FIRST_UPDATE_CHECK_DELAY);
    while (true) {
        co_await check_and_update(github_token);
        co_await platform::sleep_for(UPDATE_CHECK_INTERVAL);
    }
}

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
        throw http::Error("answer to GET " + response.url + " " + e.what());
    }
    co_return latest;
}

std::optional<std::string> parse_latest_tag(std::string_view body) {
    if (platform::json_nesting_exceeds(body)) throw std::runtime_error("is not a tag list");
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

std::string Updater::get_current_version() const {
    for (const auto& dir : options_.version_dirs) {
        fs::path file = dir / "VERSION";
        std::error_code ec;
        if (!fs::exists(file, ec)) continue;
        std::ifstream in(file, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return std::string(platform::trim(text));
    }
    return std::string(UNKNOWN_VERSION);
}

std::string Updater::_download_url(std::string_view version) const {
    const PlatformPackage& package = package_for(options_.os_name);
    std::string filename = replace_all(std::string(package.filename), "{version}", version);
    return options_.update_base_url + "/" + std::string(package.path) + "/" + std::string(version) + "/" + filename;
}

std::string_view Updater::_suffix() const {
    if (options_.os_name == "windows") return ".exe";
    if (options_.os_name == "darwin") return ".tar.gz";
    return ".deb";
}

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
    fs::path path = write_temp_file(response.body, _suffix());
    logger().info("Downloaded " + std::to_string(response.body.size()) + " bytes to " + path.string());
    co_return path;
}

asio::awaitable<void> Updater::verify_package(fs::path filepath, std::string version) {
    if (platform::trim(options_.update_public_key).empty())
        throw VerificationError("no update public key is configured; the package cannot be verified");
    auto key = decode_base64(options_.update_public_key);
    if (!key || key->size() != ED25519_PUBLIC_KEY_BYTES)
        throw VerificationError("update public key is not the base64 text of a 32-byte Ed25519 key");

    http::Options client_options;
    client_options.base_url = options_.update_base_url;
    client_options.timeout = SIGNATURE_TIMEOUT;
    client_options.max_response_bytes = MAX_SIGNATURE_BYTES;
    http::Client client(co_await asio::this_coro::executor, std::move(client_options));
    http::Request request;
    request.target = _download_url(version) + ".sig";
    request.follow_redirects = true;
    auto response = co_await client.send(std::move(request));
    if (!response.ok())
        throw VerificationError("package signature unavailable: HTTP " + std::to_string(response.status) + " for " +
                                response.url);
    auto signature = decode_base64(response.body);
    if (!signature || signature->size() != ED25519_SIGNATURE_BYTES)
        throw VerificationError("package signature is not the base64 text of a 64-byte Ed25519 signature");

    // The bytes checked are the bytes on disk, the very file the installer will be given.
    std::string package = read_whole_file(filepath);
    if (!ed25519_verify(*key, *signature, package))
        throw VerificationError("package signature does not match " + filepath.string());
}

asio::awaitable<bool> Updater::check_and_update(std::optional<std::string> github_token) {
    std::exception_ptr failure;
    try {
        auto latest = co_await get_latest_version(github_token);
        if (!latest || latest->empty()) {
            logger().debug("Could not determine latest version");
            co_return false;
        }
        std::string current = get_current_version();
        if (*latest == current) {
            logger().debug("Up to date: v" + current);
            co_return false;
        }
        logger().info("Update available: v" + current + " \u2192 v" + *latest);
        check_version_text(*latest);
        std::string url = _download_url(*latest);
        logger().info("Downloading from " + url);
        fs::path package = co_await _download(url);

        std::exception_ptr rejected;
        try {
            co_await verify_package(package, *latest);
        } catch (...) {
            rejected = std::current_exception();
        }
        if (rejected) {
            std::error_code ignored;
            fs::remove(package, ignored);
            std::rethrow_exception(rejected);
        }

        if (options_.os_name == "darwin") co_await _apply_macos(package);
        else if (options_.os_name == "windows") co_await _apply_windows(package);
        else if (options_.os_name == "linux") co_await _apply_linux(package);
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    // Cancellation is how the process stops this task: it passes through instead of counting as a failed check.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
    logger().error("Self-update failed: " + platform::log::error_message(failure));
    co_return false;
}

asio::awaitable<void> Updater::_apply_linux(fs::path filepath) {
    logger().info("Installing .deb package: " + filepath.string());
    std::vector<std::string> argv{"sudo", "dpkg", "-i", filepath.string()};
    co_await run_step(std::move(argv));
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
    platform::process::start_detached(windows_install_command(filepath.string()));
    logger().info("Update installer launched \u2014 agent will restart");
    end_process();
    co_return;
}

}  // namespace durivadu
