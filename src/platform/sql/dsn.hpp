// Database URLs and the texts that may carry them. A password in a URL never leaves this layer in an error
// text, a log line or an exception: every text from the driver about a connection goes through `scrub`.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::sql {

// The URL as libpq takes it: a "postgresql+driver://" scheme becomes "postgresql://". Other texts pass.
std::string libpq_url(std::string_view database_url);

// The URL with its password (if any) replaced by "***", for messages.
std::string redacted_url(std::string_view database_url);

// `text` with every occurrence of the URL's password (as written and percent-decoded) and any
// "password=..." pair replaced by "***".
std::string scrub(std::string_view text, std::string_view database_url);

// A failure to reach the database. Its text names the redacted URL and the driver's scrubbed reason.
class ConnectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace platform::sql
