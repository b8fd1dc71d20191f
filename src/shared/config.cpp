/*
 * Settings are built in layers: a record starts from its member defaults, then the `.env` lines
 * and then the environment entries go through one assignment step, so a later layer overwrites an
 * earlier one. That step finds the field by its lower-cased name in a table of names and member
 * pointers, which also supplies the list of keys and the credential values. The first request
 * stores the finished record in a function-local slot, and later requests return it until a reset
 * empties the slot.
 */
#include "shared/config.hpp"

#include "platform/file_io.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace shared {

namespace {

using Field = std::string Settings::*;

// Pairs a key with a member pointer, so that one loop can write or read any text field. The name
// must be in lower case, because assign compares it with an already lower-cased key.
struct TextKey {
    std::string_view name;
    Field field;
};

// Every text field, in declared order; `freelancer_user_id` is the one non-text field and is handled apart.
const std::array<TextKey, 40> TEXT_KEYS{{
    {"database_url", &Settings::database_url},
    {"anthropic_api_key", &Settings::anthropic_api_key},
    {"freelancer_api_token", &Settings::freelancer_api_token},
    {"github_token", &Settings::github_token},
    {"gcp_project_id", &Settings::gcp_project_id},
    {"apns_key_path", &Settings::apns_key_path},
    {"apns_key_id", &Settings::apns_key_id},
    {"apns_team_id", &Settings::apns_team_id},
    {"apns_bundle_id", &Settings::apns_bundle_id},
    {"agent_api_key", &Settings::agent_api_key},
    {"projects_api_url", &Settings::projects_api_url},
    {"google_oauth_client_id", &Settings::google_oauth_client_id},
    {"google_oauth_client_secret", &Settings::google_oauth_client_secret},
    {"signnow_api_key", &Settings::signnow_api_key},
    {"signnow_api_base_url", &Settings::signnow_api_base_url},
    {"signnow_template_id", &Settings::signnow_template_id},
    {"sentry_dsn", &Settings::sentry_dsn},
    {"sentry_auth_token", &Settings::sentry_auth_token},
    {"sentry_org_slug", &Settings::sentry_org_slug},
    {"ws_url", &Settings::ws_url},
    {"resend_api_key", &Settings::resend_api_key},
    {"intake_upload_dir", &Settings::intake_upload_dir},
    {"requirements_api_url", &Settings::requirements_api_url},
    {"requirements_database_url", &Settings::requirements_database_url},
    {"github_api_url", &Settings::github_api_url},
    {"github_clone_base", &Settings::github_clone_base},
    {"git_commit_email", &Settings::git_commit_email},
    {"anthropic_base_url", &Settings::anthropic_base_url},
    {"prompt_caching", &Settings::prompt_caching},
    {"freelancer_api_url", &Settings::freelancer_api_url},
    {"update_base_url", &Settings::update_base_url},
    {"update_public_key", &Settings::update_public_key},
    {"command_sandbox", &Settings::command_sandbox},
    {"command_network", &Settings::command_network},
    {"command_network_allow", &Settings::command_network_allow},
    {"command_max_processes", &Settings::command_max_processes},
    {"command_max_memory_mb", &Settings::command_max_memory_mb},
    {"command_max_file_mb", &Settings::command_max_file_mb},
    {"context_window_tokens", &Settings::context_window_tokens},
    {"session_budget_usd", &Settings::session_budget_usd},
}};

// Each name here must also stand in TEXT_KEYS: credential_values walks that table and asks about
// its names, so a credential listed only here would yield no value.
constexpr std::array<std::string_view, 10> CREDENTIAL_KEYS{
    "anthropic_api_key", "freelancer_api_token", "github_token",   "agent_api_key", "google_oauth_client_secret",
    "signnow_api_key",   "sentry_auth_token",    "resend_api_key", "database_url",  "requirements_database_url"};

// An empty value is stored like any other, so `WS_URL=` replaces the default with empty text. A
// name that matches no field falls through without effect, which lets the whole process
// environment be passed in.
void assign(Settings& s, std::string_view key_any_case, std::string value) {
    std::string key = platform::to_lower(key_any_case);
    // This field is a variant, which a pointer to a string member cannot address, so it is matched
    // before the table. Assigning text switches the variant to its string alternative: "42" stays
    // text.
    if (key == "freelancer_user_id") {
        s.freelancer_user_id = std::move(value);
        return;
    }
    for (const auto& k : TEXT_KEYS)
        if (k.name == key) {
            s.*k.field = std::move(value);
            return;
        }
}

// One `.env` line: `KEY=value`, an optional leading `export`, the value optionally in single or double quotes;
// an unquoted value ends at a " #" comment. Returns false for blank, comment and malformed lines.
bool parse_env_line(std::string_view line, std::string& key, std::string& value) {
    line = platform::trim(line);
    if (line.empty() || line.front() == '#') return false;
    if (line.starts_with("export ")) line = platform::trim(line.substr(7));
    // Only the first "=" separates, so a value may hold more of them: `URL=a?b=c` gives the key
    // `URL` and the value `a?b=c`.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    key = std::string(platform::trim(line.substr(0, eq)));
    if (key.empty()) return false;
    std::string_view raw = platform::trim(line.substr(eq + 1));
    // Inside quotes a " #" belongs to the value, and what follows the closing quote is ignored:
    // `A="x # y" z` gives `x # y`.
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
        char quote = raw.front();
        auto close = raw.find(quote, 1);
        // An unclosed quote rejects the whole line, so the field keeps what an earlier line or the
        // default gave it.
        if (close == std::string_view::npos) return false;
        std::string_view inner = raw.substr(1, close - 1);
        if (quote == '"') {
            value.clear();
            for (std::size_t i = 0; i < inner.size(); ++i) {
                // `\n` and `\t` become a newline and a tab; another escaped character stands for
                // itself. The bound check keeps a backslash that is the last character of the
                // value.
                if (inner[i] == '\\' && i + 1 < inner.size()) {
                    char next = inner[++i];
                    value += next == 'n' ? '\n' : next == 't' ? '\t' : next;
                } else {
                    value += inner[i];
                }
            }
        } else {
            // Single quotes take the text literally: `'a\nb'` keeps the backslash and the `n` as
            // two characters.
            value = std::string(inner);
        }
        return true;
    }
    // The space before "#" is required, so `A=x#1` keeps `x#1` while `A=x #1` gives `x`.
    if (auto hash = raw.find(" #"); hash != std::string_view::npos) raw = platform::trim(raw.substr(0, hash));
    value = std::string(raw);
    return true;
}

// Returns the slot by reference, so that get_settings fills and reset_settings empties the same
// pointer.
std::unique_ptr<Settings>& current() {
    static std::unique_ptr<Settings> settings;
    return settings;
}

// No readable ".env" is no settings from a file.
std::string read_env_file() {
    try {
        // The path is relative, so the working directory at the time of the first load decides
        // which file is read.
        return platform::read_whole_file(".env");
    } catch (const std::system_error&) {
        return {};
    }
}

// The first entry of a name wins, as getenv finds it.
std::map<std::string, std::string> process_environment() {
    std::map<std::string, std::string> env;
    for (auto& [name, value] : platform::process::current_environment()) env.emplace(std::move(name), std::move(value));
    return env;
}

}  // namespace

// Text outside the four accepted words, empty or misspelt, reads as off.
bool setting_enabled(std::string_view value) {
    const std::string v = platform::to_lower(platform::trim(value));
    return v == "1" || v == "true" || v == "yes" || v == "on";
}

const std::vector<std::string_view>& settings_keys() {
    // Built once, on the first call. The views point at string literals and so stay valid for the
    // life of the process. The insertion at index 3 depends on the first three table entries
    // keeping their places.
    static const std::vector<std::string_view> keys = [] {
        std::vector<std::string_view> k;
        k.reserve(TEXT_KEYS.size() + 1);
        for (const auto& t : TEXT_KEYS) k.push_back(t.name);
        // freelancer_user_id sits between freelancer_api_token and github_token.
        k.insert(k.begin() + 3, "freelancer_user_id");
        return k;
    }();
    return keys;
}

bool is_credential_key(std::string_view key) {
    std::string lower = platform::to_lower(key);
    return std::find(CREDENTIAL_KEYS.begin(), CREDENTIAL_KEYS.end(), lower) != CREDENTIAL_KEYS.end();
}

// The result follows the order of TEXT_KEYS, not that of CREDENTIAL_KEYS, and an unset credential
// appears as an empty string.
std::vector<std::string> credential_values(const Settings& settings) {
    std::vector<std::string> values;
    for (const auto& k : TEXT_KEYS)
        if (is_credential_key(k.name)) values.push_back(settings.*k.field);
    return values;
}

// Within the file the last line for a key wins. Environment names that differ only in case are
// applied in map order, capitals first, so `ws_url` overrides `WS_URL`.
Settings load_settings(std::string_view env_file_text, const std::map<std::string, std::string>& environment) {
    Settings s;
    std::size_t pos = 0;
    // `<=` admits one last empty line when the text is empty or ends in a newline: for "A=1\n" the
    // second pass starts at 4, the size, finds no newline, parses nothing and stops.
    while (pos <= env_file_text.size()) {
        auto nl = env_file_text.find('\n', pos);
        std::string_view line =
            env_file_text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        std::string key, value;
        // A line that is not valid UTF-8 is skipped like any other malformed line.
        if (platform::is_valid_utf8(line) && parse_env_line(line, key, value)) assign(s, key, std::move(value));
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    // Applied after the file, so the environment wins for the same key.
    for (const auto& [name, value] : environment) assign(s, name, value);
    return s;
}

// The reference stays valid until reset_settings. Changes to `.env` or the environment after the
// first call go unseen until then.
const Settings& get_settings() {
    auto& s = current();
    if (!s) s = std::make_unique<Settings>(load_settings(read_env_file(), process_environment()));
    return *s;
}

// Destroys the record, so a reference obtained earlier from get_settings must not be used
// afterwards.
void reset_settings() { current().reset(); }

// Asks the process environment directly, so a value given only in `.env` is not found. The text is
// copied because later changes to the environment may invalidate the pointer getenv returns.
std::optional<std::string> environment_variable(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

const std::string_view BID_INTRO =
    "Hello! I'm a senior full-stack engineer with over ten years of experience shipping web applications, APIs, "
    "mobile back ends and data pipelines for clients across e-commerce, fintech and logistics. I work in Python, "
    "TypeScript, Go and C++, deliver in small reviewed milestones with tests and documentation, and keep you "
    "informed at every step from the first commit to deployment.";

const std::string_view BID_CLOSING =
    "I'd be glad to discuss your requirements in more detail and can start right away. Thank you for considering "
    "my proposal.";

}  // namespace shared
