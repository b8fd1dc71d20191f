// The platform's settings record, shared by every component. Filled once per process from the defaults,
// then an optional `.env` file in the working directory, then the process environment (which wins); keys
// are matched without regard to letter case and unknown keys are ignored. Values are not validated here:
// a component that needs a non-empty value finds out when it uses it. Credential keys have no built-in
// value. `.env` values never reach the process environment.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace shared {

struct Settings {
    std::string database_url = "postgresql://localhost:5432/tindlewharf";
    std::string anthropic_api_key;
    std::string freelancer_api_token;
    // A configured value is kept as text; only the default is the number 0.
    std::variant<std::int64_t, std::string> freelancer_user_id = std::int64_t{0};
    std::string github_token;
    std::string gcp_project_id;
    std::string apns_key_path;
    std::string apns_key_id;
    std::string apns_team_id;
    std::string apns_bundle_id;
    std::string agent_api_key;
    std::string projects_api_url = "https://projects.tindlewharf.systems";
    std::string google_oauth_client_id;
    std::string google_oauth_client_secret;
    std::string signnow_api_key;
    std::string signnow_api_base_url = "https://api.signnow.com";
    std::string signnow_template_id = "3f1c9a7e5b2d4c6e8a0b1d3f5e7a9c2b4d6e8f0a";
    std::string sentry_dsn;
    std::string sentry_auth_token;
    std::string sentry_org_slug = "sentry";
    std::string ws_url = "wss://projects.tindlewharf.systems/ws/agent";
    std::string resend_api_key;
    std::string intake_upload_dir = "/opt/tindlewharf/uploads/intake";
    std::string requirements_api_url = "https://requirements.tindlewharf.systems";
    std::string requirements_database_url = "postgresql://localhost:5432/db_requirement";
    // Deployment keys of the dev agent's own peers.
    std::string github_api_url = "https://api.github.com";
    // The one place the agent's git clones from and pushes to: a project's repository must be
    // "{github_clone_base}{name}" (or with ".git"), whatever GitHub or the backend answer.
    std::string github_clone_base = "https://github.com/tindlewharf-systems/";
    std::string git_commit_email = "dev-agent@tindlewharf.systems";
    std::string anthropic_base_url = "https://api.anthropic.com";
    // "on" (also "true", "yes", "1") marks the agentic sessions' requests for prompt caching.
    std::string prompt_caching = "off";
    // Base of the marketplace's REST API, for the sibling services' marketplace client.
    std::string freelancer_api_url = "https://www.freelancer.com/api";
    // Where the self-updater finds release packages, and the base64 raw Ed25519 key their signatures are
    // checked against (empty: no update is ever installed).
    std::string update_base_url = "https://storage.googleapis.com/tindlewharf-downloads/internal";
    std::string update_public_key;
    // "bubblewrap" (model commands in a sandbox) or "none".
    std::string command_sandbox = "bubblewrap";
    // The sandboxed commands' network: "isolated" (a namespace of their own with outbound access only),
    // "host" (the machine's own) or "none".
    std::string command_network = "isolated";
    // Private address ranges (CIDRs, separated by commas or spaces) an isolated network may reach all the same,
    // such as a package mirror on the local network; empty by default.
    std::string command_network_allow;
    // Bounds on every sandboxed command, whole numbers; 0 leaves one unset. Processes count threads too
    // (a parallel build with its compilers and test runners stays far below); memory is address space per
    // process, which runtimes reserve well beyond what they use; files are the size of any one file.
    std::string command_max_processes = "4096";
    std::string command_max_memory_mb = "8192";
    std::string command_max_file_mb = "4096";
    // Bounds of one agentic session: the model's context window in tokens, and the US dollars a coding or
    // refactoring session may spend on model calls (empty: no cap).
    std::string context_window_tokens = "200000";
    std::string session_budget_usd;
};

// True for "1", "true", "yes" and "on" in any letter case: how an on/off setting reads.
bool setting_enabled(std::string_view value);

// Every field name in declared order, and which of them hold credentials (no built-in value, never logged,
// kept from child processes).
const std::vector<std::string_view>& settings_keys();
bool is_credential_key(std::string_view key);
// The values of the credential fields of `settings`, unset ones included: what redaction must mask.
std::vector<std::string> credential_values(const Settings& settings);

// Loads a record from `env_file_text` (the `.env` text, empty when there is none) and `environment`
// (name to value). Pure: the building block of get_settings and of tests.
Settings load_settings(std::string_view env_file_text, const std::map<std::string, std::string>& environment);

// The process's one record, loaded on first call from `./.env` and the process environment.
const Settings& get_settings();

// Forgets the process's record so that the next get_settings loads it again (tests only).
void reset_settings();

// The process environment variable `name`, or nullopt when it is not set (set to empty counts as set).
std::optional<std::string> environment_variable(const char* name);

// Bid texts for the marketplace: fixed values, not settings.
inline constexpr int BID_PERIOD_DAYS = 1;
extern const std::string_view BID_INTRO;
extern const std::string_view BID_CLOSING;

}  // namespace shared
