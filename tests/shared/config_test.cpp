/*
 * Tests how settings are built from `.env`-style text and a map of environment entries, with
 * defaults for whatever neither supplies. Most tests pass both sources as arguments and so depend
 * on no outside state; the last one covers the process-wide settings, and must change the working
 * directory and reset the cached record around its checks. The key list is compared with the
 * record by walking the record's fields, and the credential functions are compared with each other
 * over that same list.
 */
#include "shared/config.hpp"

#include "standins/workspace_sandbox.hpp"

#include <boost/pfr/core.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

using shared::load_settings;

std::string field_text(const std::string& value) { return value; }
// The user id is an integer by default and text once configured. The prefix keeps the two apart:
// the default 0 reads `number 0`, while a configured `0` reads `0`.
std::string field_text(const std::variant<std::int64_t, std::string>& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    return "number " + std::to_string(std::get<std::int64_t>(value));
}

// Every field of a record as text, in declared order, read from the record itself rather than from the
// key list under test.
std::vector<std::string> fields_of(const shared::Settings& settings) {
    std::vector<std::string> fields;
    // The overload of field_text is chosen for each field's type, so a field of a type that fits
    // neither overload stops the build here.
    boost::pfr::for_each_field(settings, [&](const auto& field) { fields.push_back(field_text(field)); });
    return fields;
}

std::string upper(std::string text) {
    // toupper is undefined for negative values other than EOF, and a plain char may be negative,
    // hence the cast to unsigned char.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(Settings, DefaultsWithoutFileOrEnvironment) {
    shared::Settings s = load_settings("", {});
    EXPECT_EQ(s.database_url, "postgresql://localhost:5432/tindlewharf");
    EXPECT_EQ(s.requirements_database_url, "postgresql://localhost:5432/db_requirement");
    EXPECT_TRUE(s.sentry_dsn.empty());
    EXPECT_TRUE(s.github_token.empty());
    EXPECT_TRUE(s.anthropic_api_key.empty());
    EXPECT_EQ(s.sentry_org_slug, "sentry");
    EXPECT_EQ(s.intake_upload_dir, "/opt/tindlewharf/uploads/intake");
    EXPECT_TRUE(s.ws_url.starts_with("wss://"));
    EXPECT_TRUE(s.ws_url.ends_with("/ws/agent"));
    // Just the form of the id is fixed here, 40 lowercase hexadecimal digits, not its value.
    EXPECT_EQ(s.signnow_template_id.size(), 40u);
    EXPECT_TRUE(std::all_of(s.signnow_template_id.begin(), s.signnow_template_id.end(),
                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    // An ASSERT, because std::get on the wrong alternative in the next line would throw.
    ASSERT_TRUE(std::holds_alternative<std::int64_t>(s.freelancer_user_id));
    EXPECT_EQ(std::get<std::int64_t>(s.freelancer_user_id), 0);
    EXPECT_EQ(s.freelancer_api_url, "https://www.freelancer.com/api");
    EXPECT_EQ(s.github_clone_base, "https://github.com/tindlewharf-systems/");
}

TEST(Settings, EnvironmentWinsOverFileAndKeysIgnoreCase) {
    // The token is given in both sources under different cases, so this checks that names are
    // matched without case before precedence is decided. The other two keys each appear in one
    // source.
    shared::Settings s = load_settings("GITHUB_TOKEN=from-file\nanthropic_api_key=file-key\n",
                                       {{"github_token", "from-env"}, {"Ws_Url", "wss://elsewhere/ws/agent"}});
    EXPECT_EQ(s.github_token, "from-env");
    EXPECT_EQ(s.anthropic_api_key, "file-key");
    EXPECT_EQ(s.ws_url, "wss://elsewhere/ws/agent");
}

TEST(Settings, FileFormAndMalformedLines) {
    // Quotes of either kind are removed and protect a `#` inside them, while after an unquoted
    // value a blank and `#` begin a comment. A leading `export` and a trailing CR are dropped.
    // Malformed lines and unknown keys do not stop the reading: the user id still loads although
    // an unclosed quote and an invalid UTF-8 value come before it.
    const char* file =
        "# comment\n"
        "\n"
        "SENTRY_DSN=\"https://k@sentry.example/1\"\n"
        "agent_api_key='single quoted # not a comment'\n"
        "export GCP_PROJECT_ID=proj-1 # trailing comment\n"
        "this line has no equals sign\n"
        "=no key\n"
        "bad_quote=\"never closed\n"
        "SOME_SIBLING_KEY=ignored\n"
        "resend_api_key=\xFF\xFE\n"
        "freelancer_user_id=12345\r\n"
        "apns_key_id=\n";
    shared::Settings s = load_settings(file, {});
    EXPECT_EQ(s.sentry_dsn, "https://k@sentry.example/1");
    EXPECT_EQ(s.agent_api_key, "single quoted # not a comment");
    EXPECT_EQ(s.gcp_project_id, "proj-1");
    EXPECT_TRUE(s.resend_api_key.empty());
    ASSERT_TRUE(std::holds_alternative<std::string>(s.freelancer_user_id));
    // A configured user id stays text even when it is all digits; it is not converted to the
    // integer alternative.
    EXPECT_EQ(std::get<std::string>(s.freelancer_user_id), "12345");
    EXPECT_EQ(s.apns_key_id, "");
}

TEST(Settings, UpdateKeysDefaultToTheBucketAndNoKey) {
    shared::Settings defaults = load_settings("", {});
    EXPECT_EQ(defaults.update_base_url, "https://storage.googleapis.com/tindlewharf-downloads/internal");
    EXPECT_EQ(defaults.update_public_key, "");
    shared::Settings s = load_settings("UPDATE_PUBLIC_KEY=a2V5\n", {{"update_base_url", "http://mirror"}});
    EXPECT_EQ(s.update_public_key, "a2V5");
    EXPECT_EQ(s.update_base_url, "http://mirror");
}

TEST(Settings, ProjectsUrlInFileFillsOnlyTheSettingsKey) {
    shared::Settings s = load_settings("PROJECTS_API_URL=http://from-file\n", {});
    EXPECT_EQ(s.projects_api_url, "http://from-file");
}

TEST(Settings, CredentialKeysAreKnownInAnyCase) {
    for (const char* key :
         {"GITHUB_TOKEN", "anthropic_api_key", "Agent_Api_Key", "SENTRY_AUTH_TOKEN", "DATABASE_URL"}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(shared::is_credential_key(key));
    }
    // `ws_url` is a settings key and `PATH` is not, and both are refused: being a known setting
    // does not make a key a credential.
    EXPECT_FALSE(shared::is_credential_key("ws_url"));
    EXPECT_FALSE(shared::is_credential_key("PATH"));
    EXPECT_FALSE(shared::is_credential_key("update_public_key"));  // a public key is no secret
}

// The key list names each field of the record once, in declared order (the user id, kept apart from the text
// fields, included): a key set in the environment or in the file reaches its own field and no other, and a
// field added without its key, or a key out of place, fails here without this test naming any count.
TEST(Settings, KeysNameEveryFieldOnceInDeclaredOrder) {
    const auto& keys = shared::settings_keys();
    const std::vector<std::string> defaults = fields_of(load_settings("", {}));
    // The loops below use one index for keys and fields alike, so a size mismatch has to end the
    // test here.
    ASSERT_EQ(keys.size(), defaults.size()) << "every field has one key";
    EXPECT_EQ(std::set<std::string_view>(keys.begin(), keys.end()).size(), keys.size()) << "no key twice";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string key(keys[i]);
        SCOPED_TRACE(key);
        // Including the key makes each value unique and different from the defaults, so a value
        // that lands in the wrong field can be told apart.
        const std::string value = "set-through-" + key;
        // One load per source, the other left empty: the upper-case key through the environment,
        // the key as listed through the file.
        const std::vector<shared::Settings> loaded = {load_settings("", {{upper(key), value}}),
                                                      load_settings(key + "=" + value + "\n", {})};
        for (const shared::Settings& settings : loaded) {
            const std::vector<std::string> fields = fields_of(settings);
            // Every field is compared, not just the one set. A key wired to its neighbour fails
            // twice: its own field keeps the default, and the neighbour's loses it.
            for (std::size_t f = 0; f < fields.size(); ++f)
                EXPECT_EQ(fields[f], f == i ? value : defaults[f]) << "field " << f << " (" << keys[f] << ")";
        }
    }
}

TEST(Settings, CredentialValuesAreTheValuesOfTheCredentialFields) {
    // Every field holds a value of its own, so the list shows which fields were read.
    std::map<std::string, std::string> environment;
    for (std::string_view key : shared::settings_keys())
        environment.emplace(std::string(key), "value-of-" + std::string(key));
    std::vector<std::string> expected;
    for (std::string_view key : shared::settings_keys())
        if (shared::is_credential_key(key)) expected.push_back("value-of-" + std::string(key));
    std::vector<std::string> values = shared::credential_values(load_settings("", environment));
    // Both lists are sorted because the order of the returned values is not part of what is
    // checked.
    std::sort(values.begin(), values.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(values, expected);
    // Two empty lists would compare equal, so this keeps the test from passing without any
    // credential key.
    EXPECT_FALSE(expected.empty());
}

TEST(Settings, CommandBoundsHaveDefaultsAndTakeConfiguredValues) {
    shared::Settings defaults = load_settings("", {});
    EXPECT_EQ(defaults.command_network, "isolated");
    EXPECT_EQ(defaults.command_max_processes, "4096");
    EXPECT_EQ(defaults.command_max_memory_mb, "8192");
    EXPECT_EQ(defaults.command_max_file_mb, "4096");
    // The bounds are kept as text, and a configured `0` comes through as `0` instead of being
    // replaced by the default.
    shared::Settings s =
        load_settings("COMMAND_NETWORK=host\ncommand_max_memory_mb=0\n", {{"Command_Max_Processes", "64"}});
    EXPECT_EQ(s.command_network, "host");
    EXPECT_EQ(s.command_max_memory_mb, "0");
    EXPECT_EQ(s.command_max_processes, "64");
}

TEST(Settings, LoadedOnceFromWorkingDirectory) {
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    test_support::TempDir dir;
    // The environment wins over the file, so a variable already set on the machine, in either
    // spelling, would hide the value written to `.env`.
    test_support::ScopedEnv no_key("SIGNNOW_API_KEY", std::nullopt);
    test_support::ScopedEnv no_lower_case_key("signnow_api_key", std::nullopt);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    FILE* f = fopen(".env", "w");
    fputs("SIGNNOW_API_KEY=first\n", f);
    fclose(f);

    // Earlier code in this process may have loaded the settings already; after the reset, the next
    // call reads `.env` from the new working directory.
    shared::reset_settings();
    const shared::Settings& first = shared::get_settings();
    EXPECT_EQ(first.signnow_api_key, "first");
    // The file now says `second`, so still getting `first`, at the same address, shows that later
    // calls do not read it again.
    f = fopen(".env", "w");
    fputs("SIGNNOW_API_KEY=second\n", f);
    fclose(f);
    EXPECT_EQ(shared::get_settings().signnow_api_key, "first");
    EXPECT_EQ(&shared::get_settings(), &first);
    // The file's values never reach the process environment.
    EXPECT_FALSE(shared::environment_variable("SIGNNOW_API_KEY").has_value());

    // Later tests in this process must not inherit these settings, and the working directory must
    // be left before the temporary directory object is destroyed.
    shared::reset_settings();
    ASSERT_EQ(chdir(old_cwd), 0);
}

}  // namespace
