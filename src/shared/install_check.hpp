// The shared library's start-up check: every component it depends on must be present, or the process does
// not start.
//
// The twelve components are checked in a fixed order. Most are compiled into the program and are present by
// construction; the others are probed where they can really be missing on a machine:
//   libpq              the PostgreSQL client library under the SQL mapping layer, loaded with dlopen
//   json               data validation (nlohmann-json, compiled in)
//   settings           the settings loader (compiled in)
//   messages-client    the Anthropic Messages API client (compiled in)
//   tls-trust-store    the HTTP client's certificate store: without one no HTTPS peer can be verified
//   retry              the retry helper (compiled in)
//   dotenv             the `.env` reader (compiled in)
//   jwt-signing        HMAC-SHA256 from OpenSSL's providers, which a broken OpenSSL set-up can lack
//   crypto             SHA-256 and AES-256-GCM from OpenSSL's providers
//   websocket          the WebSocket client (Beast, compiled in)
//   sentry             the monitoring client (compiled in)
//   schema-migrations  the schema statements of the database target (compiled in)
//
// When something is missing, the check logs "tindlewharf-shared v{version}: missing dependencies: {names}" at
// ERROR on `shared.install_check` (as the bare message on standard error, logging being unconfigured
// then), reports the same text to Sentry as an error message event when the process environment holds a
// non-empty `SENTRY_DSN` (waiting at most FLUSH_TIMEOUT for its delivery; any failure of that report is
// ignored), and throws InstallCheckError with the message. It runs before any event loop exists and blocks.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace shared {

struct RequiredComponent {
    std::string name;
    std::function<bool()> present;
};

class InstallCheckError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The twelve components, in check order.
const std::vector<RequiredComponent>& required_components();

// The names of the components whose probe says absent (or throws), in list order.
std::vector<std::string> missing_components(const std::vector<RequiredComponent>& components);

// "tindlewharf-shared v{version}: missing dependencies: {names joined by ", "}"
std::string missing_dependencies_message(std::string_view version, const std::vector<std::string>& missing);

// The check for this process (runs once; later calls return at once after a success).
void run_install_check();
// The same over the given components, every time it is called (tests).
void run_install_check(const std::vector<RequiredComponent>& components);

}  // namespace shared
