/*
 * Runs a list of presence probes, collects the names of those that fail, and turns a non-empty
 * result into one message that is logged, reported and then thrown. Some probes return a constant
 * because linking already settled the matter; the others ask the dynamic loader, the file system
 * or OpenSSL at run time. Logging comes before the report, so the message is already out if the
 * delivery stalls or fails. A success is remembered for the process, a failure is not.
 */
#include "shared/install_check.hpp"

#include "platform/log.hpp"
#include "shared/config.hpp"
#include "shared/sentry.hpp"
#include "shared/version.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>

namespace shared {

namespace {

constexpr const char* LIBPQ_SONAME = "libpq.so.5";
// Delivery of the report gets the exit flush bound plus a margin for the last request to finish.
constexpr std::chrono::milliseconds REPORT_GRACE{500};

bool compiled_in() { return true; }

// Loading also fails when a library that this one needs is absent, so the probe covers more than
// the file itself. Lazy binding and local scope keep the trial load from resolving functions early
// or exporting symbols, and closing the handle releases the probe's reference.
bool library_loads(const char* soname) {
    void* handle = ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
    if (!handle) return false;
    ::dlclose(handle);
    return true;
}

// The error-code overloads turn an unreadable or vanished path into false instead of an exception:
// a failed open yields the end iterator, which compares equal to an empty directory.
bool nonempty_directory(const std::filesystem::path& dir) {
    std::error_code ec;
    return std::filesystem::is_directory(dir, ec) &&
           std::filesystem::directory_iterator(dir, ec) != std::filesystem::directory_iterator();
}

// Where OpenSSL's set_default_verify_paths looks, environment overrides included.
bool trust_store_present() {
    std::error_code ec;
    // A variable that is set replaces the built-in path rather than adding to it, so a wrong
    // override is not rescued by a good default.
    const char* file = std::getenv(X509_get_default_cert_file_env());
    if (std::filesystem::is_regular_file(file ? file : X509_get_default_cert_file(), ec)) return true;
    const char* dirs = std::getenv(X509_get_default_cert_dir_env());
    std::string list = dirs ? dirs : X509_get_default_cert_dir();
    // Splits on colons and skips empty parts. For "/a::/b" the parts start at 0, 3 and 4: "/a" is
    // tried, the empty one is passed over, "/b" is tried, and start 7 exceeds the length 6 and
    // ends the loop.
    for (std::size_t start = 0; start <= list.size();) {
        auto end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        if (end > start && nonempty_directory(list.substr(start, end - start))) return true;
        start = end + 1;
    }
    return false;
}

// The null context asks OpenSSL's default library context, so the answer reflects the providers
// this process can really use. Freeing null is allowed, so a failed fetch needs no branch.
bool digest_available(const char* name) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_free(md);
    return md != nullptr;
}

// Fetching the MAC proves only the HMAC construction; its digest is fetched separately, so both
// must be there.
bool hmac_available() {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_free(mac);
    return mac != nullptr && digest_available("SHA256");
}

bool cipher_available(const char* name) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_free(cipher);
    return cipher != nullptr;
}

platform::log::Logger& logger() { return platform::log::get_logger("shared.install_check"); }

void report_to_sentry(const std::string& message) {
    auto dsn = environment_variable("SENTRY_DSN");
    if (!dsn || dsn->empty()) return;
    try {
        if (sentry::is_initialized()) {
            // The host's client owns delivery and its exit flush.
            sentry::capture_message(message, "error");
            return;
        }
        if (!sentry::init_client(
                sentry::ClientOptions{.dsn = *dsn, .release = "tindlewharf-shared@" + std::string(version())}))
            return;
        // Capturing only queues the report, so a private loop has to run to deliver it. The loop
        // stops early once no work is left, and the shutdown drops the client and the stored
        // executor while the loop object still exists.
        boost::asio::io_context io;
        sentry::attach_executor(io.get_executor());
        sentry::capture_message(message, "error");
        boost::asio::co_spawn(io, sentry::flush(sentry::FLUSH_TIMEOUT), boost::asio::detached);
        io.run_for(sentry::FLUSH_TIMEOUT + REPORT_GRACE);
        sentry::shutdown();
    } catch (...) {
        // The report is a courtesy; the start-up fails the same way without it.
    }
}

}  // namespace

const std::vector<RequiredComponent>& required_components() {
    static const std::vector<RequiredComponent> components = {
        {"libpq", [] { return library_loads(LIBPQ_SONAME); }},
        {"json", compiled_in},
        {"settings", compiled_in},
        {"messages-client", compiled_in},
        {"tls-trust-store", trust_store_present},
        {"retry", compiled_in},
        {"dotenv", compiled_in},
        {"jwt-signing", hmac_available},
        {"crypto", [] { return digest_available("SHA256") && cipher_available("AES-256-GCM"); }},
        {"websocket", compiled_in},
        {"sentry", compiled_in},
        {"schema-migrations", compiled_in},
    };
    return components;
}

std::vector<std::string> missing_components(const std::vector<RequiredComponent>& components) {
    std::vector<std::string> missing;
    for (const auto& component : components) {
        // A probe that throws leaves this false, so one broken probe counts as missing and the
        // remaining ones still get their turn.
        bool present = false;
        try {
            present = component.present();
        } catch (...) {}
        if (!present) missing.push_back(component.name);
    }
    return missing;
}

std::string missing_dependencies_message(std::string_view version, const std::vector<std::string>& missing) {
    std::string out = "tindlewharf-shared v" + std::string(version) + ": missing dependencies: ";
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i) out += ", ";
        out += missing[i];
    }
    return out;
}

void run_install_check(const std::vector<RequiredComponent>& components) {
    auto missing = missing_components(components);
    if (missing.empty()) return;
    std::string message = missing_dependencies_message(version(), missing);
    // Logging is not configured yet: the record goes to standard error as it is.
    auto bare = std::make_shared<platform::log::StderrHandler>();
    // The handler is attached for this one record only; left in place, it would print later
    // records a second time once logging is configured.
    logger().add_handler(bare);
    logger().error(message);
    logger().remove_handler(bare);
    report_to_sentry(message);
    throw InstallCheckError(message);
}

void run_install_check() {
    static bool passed = false;
    if (passed) return;
    run_install_check(required_components());
    // Reached only when the check did not throw, so a call after a failure probes everything
    // again.
    passed = true;
}

}  // namespace shared
