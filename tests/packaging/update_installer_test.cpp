// The built update installer, run for real as root, and the built sudoers rule, checked by the real sudo.
//
// Each run happens in a private mount namespace (unshare --mount --propagation private) in which scratch
// copies are bound over the places the installer reads and writes: /etc (a copy, holding the service user,
// the release key file and the sudoers drop-in), /var/spool, /var/cache, dpkg's status file (so the real
// dpkg-query reports the "installed" version of the row) and /usr/bin/dpkg (a recorder that keeps what it
// was asked to install). The installer itself is the very binary the package ships, with its paths as
// built: nothing is compiled differently for the test, and the real system's /etc, /var and dpkg database
// are never touched. dpkg-deb and dpkg-query are the real ones.
//
// Needs root (the installer's checks are about root- and user-owned files) and mount namespaces; it skips
// with the reason otherwise.
#include "packaging/release_fixture.hpp"
#include "platform/release_check/release_check.hpp"
#include "standins/workspace_sandbox.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace release = platform::release;
using release_fixture::SigningKey;
using test_support::run_sync;

const std::string MARK = "DEV_AGENT_RECORDING_DPKG";

std::string build_dir() {
    const char* dir = std::getenv("DEV_AGENT_BUILD_DIR");
    return dir && *dir ? dir : ".";
}

std::string installer_binary() { return build_dir() + "/dev-agent-install-update"; }

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The scratch world of one test: a copy of /etc with the service user, and the directories bound over the
// real ones inside the namespace.
class InstallerWorld {
public:
    InstallerWorld() {
        auto copied = run_sync({"cp", "-a", "/etc", dir_ / "etc"});
        if (copied.exit_code != 0) throw std::runtime_error("cannot copy /etc: " + copied.err);
        if (const passwd* existing = ::getpwnam(std::string(release::SERVICE_USER).c_str())) {
            uid_ = existing->pw_uid;
        } else {
            uid_ = 64000;
            while (::getpwuid(uid_)) ++uid_;
            const std::string user(release::SERVICE_USER), id = std::to_string(uid_);
            append(dir_ / "etc/passwd", user + ":x:" + id + ":" + id + "::/nonexistent:/usr/sbin/nologin\n");
            append(dir_ / "etc/group", user + ":x:" + id + ":\n");
        }
        fs::create_directories(dir_ / "etc/tindlewharf-dev-agent");
        test_support::write_script(dir_ / "dpkg", "#!/bin/sh\n# " + MARK + "\nprintf '%s\\0' \"$#\" \"$@\" >> " +
                                                      shell_quote(dir_ / "calls") + "\nenv > " +
                                                      shell_quote(dir_ / "env") + "\n[ \"$1\" = -i ] && cp \"$2\" " +
                                                      shell_quote(dir_ / "installed.deb") + "\nexit 0\n");
    }

    uid_t service_uid() const { return uid_; }
    std::string path(const std::string& relative) const { return dir_ / relative; }
    // The spool as the agent sees it, from outside the namespace.
    std::string spool() const { return dir_ / "spool/tindlewharf-dev-agent"; }

    // Empties the per-run state: spool, private directory, record of dpkg calls.
    void reset() {
        for (const char* name : {"spool", "cache", "calls", "env", "installed.deb"}) fs::remove_all(dir_ / name);
        fs::create_directories(spool());
        fs::create_directories(dir_ / "cache");
        own(dir_ / "spool/tindlewharf-dev-agent", 0700);
        test_support::write_text_file(dir_ / "calls", "");
    }

    void own(const std::string& file, mode_t mode) const {
        if (::lchown(file.c_str(), uid_, uid_) != 0) throw std::runtime_error("lchown " + file);
        if (!fs::is_symlink(file)) fs::permissions(file, static_cast<fs::perms>(mode));
    }

    void set_installed(const std::optional<std::string>& version) const {
        std::string status;
        if (version)
            status =
                "Package: tindlewharf-dev-agent\nStatus: install ok installed\nPriority: optional\nSection: devel\n"
                "Maintainer: Test <test@example.invalid>\nArchitecture: all\nVersion: " +
                *version + "\nDescription: test\n";
        test_support::write_text_file(dir_ / "status", status);
    }

    // Runs `argv` inside the namespace with the scratch places bound over the real ones.
    test_support::SyncResult run(const std::vector<std::string>& argv) const {
        // set -e: a bind that fails stops the run before anything is started on the real system, and the
        // recorder's mark is checked before anything could reach the real dpkg.
        const std::string script =
            "set -e\n"
            "mount --bind " +
            shell_quote(dir_ / "etc") +
            " /etc\n"
            "mount --bind " +
            shell_quote(dir_ / "spool") +
            " /var/spool\n"
            "mount --bind " +
            shell_quote(dir_ / "cache") +
            " /var/cache\n"
            "mount --bind " +
            shell_quote(dir_ / "status") +
            " /var/lib/dpkg/status\n"
            "mount --bind " +
            shell_quote(dir_ / "dpkg") +
            " /usr/bin/dpkg\n"
            "grep -q " +
            MARK +
            " /usr/bin/dpkg\n"
            "exec \"$@\"\n";
        std::vector<std::string> full{"timeout", "60", "unshare", "--mount", "--propagation", "private", "--",
                                      "/bin/sh", "-c", script,    "sh"};
        full.insert(full.end(), argv.begin(), argv.end());
        return run_sync(full);
    }

    // The argument vectors the recording dpkg was called with.
    std::vector<std::vector<std::string>> dpkg_calls() const {
        std::vector<std::vector<std::string>> calls;
        std::string data = test_support::read_text_file(dir_ / "calls");
        std::size_t pos = 0;
        auto next = [&] {
            auto end = data.find('\0', pos);
            std::string field = data.substr(pos, end - pos);
            pos = end + 1;
            return field;
        };
        while (pos < data.size()) {
            int count = std::stoi(next());
            std::vector<std::string> call;
            for (int i = 0; i < count; ++i) call.push_back(next());
            calls.push_back(std::move(call));
        }
        return calls;
    }

private:
    static void append(const std::string& file, const std::string& text) { std::ofstream(file, std::ios::app) << text; }

    test_support::TempDir dir_;
    uid_t uid_ = 0;
};

std::optional<std::string> why_not_runnable() {
    if (::geteuid() != 0) return "needs root: the installer's checks are about root- and user-owned files";
    if (::access(installer_binary().c_str(), X_OK) != 0) return "the installer is not built at " + installer_binary();
    if (run_sync({"unshare", "--mount", "--propagation", "private", "--", "true"}).exit_code != 0)
        return "cannot make a private mount namespace here";
    return std::nullopt;
}

enum class Signed { release_key, other_key, malformed, missing };
enum class Spool {
    regular,
    package_symlink,
    signature_symlink,
    package_fifo,
    package_hardlink,
    package_root_owned,
    package_oversized,
    spool_symlink
};
enum class Key { root_file, missing, agent_owned, group_writable, symlink };

struct InstallCase {
    const char* name;
    std::optional<std::string> installed = "1.4.2";
    std::string package = "tindlewharf-dev-agent";
    std::string version = "1.4.3";
    Signed signature = Signed::release_key;
    Spool spool = Spool::regular;
    Key key = Key::root_file;
    bool agent_owns_private_dir = false;
    std::vector<std::string> args;
    // Expected: empty refusal means dpkg -i ran on the private copy.
    std::string refusal;
};

TEST(UpdateInstaller, InstallsOnlyANewerSignedPackageOfTheAgentFromItsOwnCopy) {
    if (auto reason = why_not_runnable()) GTEST_SKIP() << *reason;
    InstallerWorld world;
    SigningKey release_key, other_key;
    test_support::write_text_file(world.path("etc/tindlewharf-dev-agent/update-key"),
                                  release_key.public_key_base64() + "\n");
    const std::string spool_shown = std::string(release::UPDATE_SPOOL_DIR) + "/";

    const std::vector<InstallCase> cases = {
        {.name = "newer signed release is installed"},
        {.name = "newer by Debian order (1.4.10 after 1.4.9)", .installed = "1.4.9", .version = "1.4.10"},
        {.name = "rollback: an older signed release",
         .installed = "1.4.3",
         .version = "1.4.2",
         .refusal = "version 1.4.2 is not newer than the installed 1.4.3"},
        {.name = "replay: the installed release again",
         .installed = "1.4.3",
         .version = "1.4.3",
         .refusal = "version 1.4.3 is not newer than the installed 1.4.3"},
        {.name = "signed package of another name",
         .package = "tindlewharf-dev-agnt",
         .refusal = "the package is tindlewharf-dev-agnt, not tindlewharf-dev-agent"},
        {.name = "signature by another key",
         .signature = Signed::other_key,
         .refusal = "the package signature does not match the release key"},
        {.name = "malformed signature",
         .signature = Signed::malformed,
         .refusal = "package signature is not the base64 text of a 64-byte Ed25519 signature"},
        {.name = "missing signature",
         .signature = Signed::missing,
         .refusal = "cannot open " + spool_shown + "tindlewharf-dev-agent.deb.sig: No such file or directory"},
        {.name = "package is a symbolic link",
         .spool = Spool::package_symlink,
         .refusal = spool_shown + "tindlewharf-dev-agent.deb is a symbolic link"},
        {.name = "signature is a symbolic link",
         .spool = Spool::signature_symlink,
         .refusal = spool_shown + "tindlewharf-dev-agent.deb.sig is a symbolic link"},
        {.name = "package is a FIFO (no hang)",
         .spool = Spool::package_fifo,
         .refusal = spool_shown + "tindlewharf-dev-agent.deb is not a regular file"},
        {.name = "package is a hard link",
         .spool = Spool::package_hardlink,
         .refusal = spool_shown + "tindlewharf-dev-agent.deb has more than one name"},
        {.name = "package not the service user's",
         .spool = Spool::package_root_owned,
         .refusal = spool_shown + "tindlewharf-dev-agent.deb is not owned by tindlewharf-dev-agent"},
        {.name = "package over the size bound",
         .spool = Spool::package_oversized,
         .refusal = spool_shown + "tindlewharf-dev-agent.deb is larger than 1073741824 bytes"},
        {.name = "spool is a symbolic link",
         .spool = Spool::spool_symlink,
         .refusal = std::string(release::UPDATE_SPOOL_DIR) + " is a symbolic link"},
        {.name = "release key file is a symbolic link",
         .key = Key::symlink,
         .refusal = "the release key " + std::string(release::UPDATE_KEY_FILE) + " is a symbolic link"},
        {.name = "no release key file",
         .key = Key::missing,
         .refusal =
             "cannot open the release key " + std::string(release::UPDATE_KEY_FILE) + ": No such file or directory"},
        {.name = "release key file the agent owns",
         .key = Key::agent_owned,
         .refusal = "the release key " + std::string(release::UPDATE_KEY_FILE) +
                    " is not a regular file only root can change"},
        {.name = "release key file writable by a group",
         .key = Key::group_writable,
         .refusal = "the release key " + std::string(release::UPDATE_KEY_FILE) +
                    " is not a regular file only root can change"},
        {.name = "private directory the agent made",
         .agent_owns_private_dir = true,
         .refusal = std::string(release::INSTALL_DIR) + " is not a directory only root can enter"},
        {.name = "agent's package not installed",
         .installed = std::nullopt,
         .refusal = "tindlewharf-dev-agent is not installed"},
        // The arguments an over-wide dpkg rule let through; the installer takes none at all.
        {.name = "argument: -i /tmp/../anywhere.deb",
         .args = {"-i", "/tmp/../anywhere.deb"},
         .refusal = "takes no arguments"},
        {.name = "argument: several packages",
         .args = {"-i", "/tmp/a.deb", "/tmp/b.deb"},
         .refusal = "takes no arguments"},
        {.name = "argument: --force-all", .args = {"--force-all"}, .refusal = "takes no arguments"},
        {.name = "argument: --instdir", .args = {"--instdir=/tmp/root"}, .refusal = "takes no arguments"},
        {.name = "argument: --post-invoke",
         .args = {"--post-invoke=touch /tmp/owned"},
         .refusal = "takes no arguments"},
        {.name = "argument: empty", .args = {""}, .refusal = "takes no arguments"},
    };

    for (const InstallCase& c : cases) {
        SCOPED_TRACE(c.name);
        world.reset();
        world.set_installed(c.installed);

        const std::string package = release_fixture::make_deb(c.package, c.version);
        const std::string package_file = world.spool() + "/tindlewharf-dev-agent.deb";
        const std::string signature_file = world.spool() + "/tindlewharf-dev-agent.deb.sig";
        // Elsewhere on the machine, where a link could point.
        const std::string elsewhere = world.path("elsewhere.deb");
        test_support::write_text_file(elsewhere, package);
        world.own(elsewhere, 0600);
        test_support::write_text_file(world.path("elsewhere.sig"), release_key.sign_base64(package) + "\n");
        world.own(world.path("elsewhere.sig"), 0600);

        switch (c.spool) {
            case Spool::package_symlink:
                fs::create_symlink(elsewhere, package_file);
                break;
            case Spool::package_fifo:
                ASSERT_EQ(::mkfifo(package_file.c_str(), 0600), 0);
                break;
            case Spool::package_hardlink:
                fs::create_hard_link(elsewhere, package_file);
                break;
            case Spool::package_oversized: {
                test_support::write_text_file(package_file, "");
                fs::resize_file(package_file, release::MAX_PACKAGE_BYTES + 1);  // sparse: no disk used
                break;
            }
            default:
                test_support::write_text_file(package_file, package);
        }
        if (c.spool != Spool::package_root_owned) world.own(package_file, 0600);

        switch (c.signature) {
            case Signed::release_key:
                test_support::write_text_file(signature_file, release_key.sign_base64(package) + "\n");
                break;
            case Signed::other_key:
                test_support::write_text_file(signature_file, other_key.sign_base64(package) + "\n");
                break;
            case Signed::malformed:
                test_support::write_text_file(signature_file, "not a signature\n");
                break;
            case Signed::missing:
                break;
        }
        if (c.spool == Spool::signature_symlink) {
            fs::remove(signature_file);
            fs::create_symlink(world.path("elsewhere.sig"), signature_file);
        }
        if (fs::exists(fs::symlink_status(signature_file))) world.own(signature_file, 0600);
        if (c.spool == Spool::spool_symlink) {
            fs::rename(world.spool(), world.path("spool/real"));
            fs::create_symlink("real", world.spool());
        }

        const std::string key_file = world.path("etc/tindlewharf-dev-agent/update-key");
        const std::string key_kept = world.path("key.kept");
        fs::copy_file(key_file, key_kept, fs::copy_options::overwrite_existing);
        if (c.key == Key::missing) fs::remove(key_file);
        if (c.key == Key::agent_owned) world.own(key_file, 0644);
        if (c.key == Key::group_writable) fs::permissions(key_file, static_cast<fs::perms>(0664));
        if (c.key == Key::symlink) {
            fs::remove(key_file);
            fs::create_symlink(key_kept, key_file);
        }
        if (c.agent_owns_private_dir) {
            fs::create_directories(world.path("cache/tindlewharf-dev-agent"));
            world.own(world.path("cache/tindlewharf-dev-agent"), 0700);
        }

        std::vector<std::string> argv{"env", "CALLER_MARK=1", installer_binary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto result = world.run(argv);

        // The key file goes back to its root-owned form for the next row.
        fs::remove(key_file);
        fs::copy_file(key_kept, key_file);
        ASSERT_EQ(::chown(key_file.c_str(), 0, 0), 0);
        fs::permissions(key_file, static_cast<fs::perms>(0644));

        const auto calls = world.dpkg_calls();
        if (c.refusal.empty()) {
            EXPECT_EQ(result.exit_code, 0) << result.err;
            const std::string copy = std::string(release::INSTALL_DIR) + "/" + std::string(release::SPOOL_PACKAGE);
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0], (std::vector<std::string>{"-i", copy}));
            // dpkg got root's copy, byte for byte the signed package, and none of the caller's environment.
            EXPECT_EQ(test_support::read_text_file(world.path("installed.deb")), package);
            struct stat info {};
            ASSERT_EQ(::stat(world.path("cache/tindlewharf-dev-agent").c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, 0u);
            EXPECT_EQ(info.st_mode & 077, 0u);
            EXPECT_EQ(test_support::read_text_file(world.path("env")).find("CALLER_MARK"), std::string::npos);
        } else {
            EXPECT_EQ(result.exit_code, 1) << result.err;
            // One line, saying why.
            EXPECT_EQ(result.err, "dev-agent-install-update: refused: " + c.refusal + "\n");
            EXPECT_TRUE(calls.empty()) << calls.size() << " dpkg calls";
        }
    }
}

// The sudoers rule as built, checked by sudo itself: the service user may run the installer with no
// arguments and nothing else, dpkg least of all. `sudo -l -U user command...` answers for that user
// without running anything. The rule names the installer at its installed path, which this machine need
// not have; the run binds the built installer there, so sudo matches the real file.
TEST(UpdateSudoers, AllowsTheInstallerWithoutArgumentsAndNothingElse) {
    if (auto reason = why_not_runnable()) GTEST_SKIP() << *reason;
    if (run_sync({"sh", "-c", "command -v sudo && command -v visudo"}).exit_code != 0)
        GTEST_SKIP() << "sudo is not installed";
    const std::string built_rule = build_dir() + "/packaging/sudoers";
    ASSERT_TRUE(fs::exists(built_rule)) << built_rule;

    InstallerWorld world;
    world.reset();
    world.set_installed("1.4.2");
    const std::string drop_in = world.path("etc/sudoers.d/tindlewharf-dev-agent");
    fs::copy_file(built_rule, drop_in, fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chown(drop_in.c_str(), 0, 0), 0);
    fs::permissions(drop_in, static_cast<fs::perms>(0440));
    auto syntax = run_sync({"visudo", "-cf", drop_in});
    EXPECT_EQ(syntax.exit_code, 0) << syntax.out << syntax.err;

    // The installed path of the installer, as the rule names it.
    const std::string rule = test_support::read_text_file(built_rule);
    const auto at = rule.find("NOPASSWD: ");
    ASSERT_NE(at, std::string::npos) << rule;
    const std::string installed = rule.substr(at + 10, rule.find(' ', at + 10) - at - 10);
    ASSERT_TRUE(installed.starts_with("/")) << installed;
    // The deepest directory on the way to it that exists here gets an overlay holding the built installer.
    fs::path existing = fs::path(installed).parent_path();
    while (!fs::exists(existing)) existing = existing.parent_path();
    fs::create_directories(world.path("upper") + "/" +
                           fs::relative(fs::path(installed).parent_path(), existing).string());
    fs::create_directories(world.path("work"));
    fs::copy_file(installer_binary(), world.path("upper") + "/" + fs::relative(installed, existing).string());

    const std::string overlay = "set -e\nmount -t overlay overlay -o lowerdir=" + shell_quote(existing.string()) +
                                ",upperdir=" + shell_quote(world.path("upper")) +
                                ",workdir=" + shell_quote(world.path("work")) + " " + shell_quote(existing.string()) +
                                "\nexec \"$@\"";
    if (auto probe = world.run({"sh", "-c", overlay, "sh", "test", "-x", installed}); probe.exit_code != 0)
        GTEST_SKIP() << "cannot place the built installer at " << installed
                     << " (no overlay mounts here?): " << probe.err;

    struct Row {
        const char* name;
        std::vector<std::string> command;
        bool allowed;
    };
    const std::vector<Row> rows = {
        {"the installer, no arguments", {installed}, true},
        {"the installer with -i /tmp/../anywhere.deb", {installed, "-i", "/tmp/../anywhere.deb"}, false},
        {"the installer with several packages", {installed, "-i", "/tmp/a.deb", "/tmp/b.deb"}, false},
        {"the installer with --force-all", {installed, "--force-all"}, false},
        {"the installer with --instdir", {installed, "--instdir=/tmp/root"}, false},
        {"the installer with --post-invoke", {installed, "--post-invoke=touch /tmp/owned"}, false},
        {"dpkg -i of a package in /tmp", {"/usr/bin/dpkg", "-i", "/tmp/update.deb"}, false},
        {"dpkg -i /tmp/../anywhere.deb", {"/usr/bin/dpkg", "-i", "/tmp/../anywhere.deb"}, false},
        {"dpkg -i of several packages", {"/usr/bin/dpkg", "-i", "/tmp/a.deb", "/tmp/b.deb"}, false},
        // Each of these matched "/usr/bin/dpkg -i /tmp/*.deb", whose "*" crosses "/" and blanks.
        {"dpkg --force-all", {"/usr/bin/dpkg", "-i", "/tmp/x", "--force-all", "/tmp/a.deb"}, false},
        {"dpkg --instdir", {"/usr/bin/dpkg", "-i", "/tmp/x", "--instdir=/tmp/root", "/tmp/a.deb"}, false},
        {"dpkg --post-invoke",
         {"/usr/bin/dpkg", "-i", "/tmp/x", "--post-invoke=touch /tmp/owned", "/tmp/a.deb"},
         false},
        {"a shell", {"/bin/sh"}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> argv{
            "sh", "-c", overlay, "sh", "sudo", "-n", "-l", "-U", std::string(release::SERVICE_USER)};
        argv.insert(argv.end(), row.command.begin(), row.command.end());
        const auto result = world.run(argv);
        if (row.allowed) {
            EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
            EXPECT_EQ(result.out, installed + "\n");
        } else {
            EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
            EXPECT_EQ(result.out, "");
        }
    }
    EXPECT_TRUE(world.dpkg_calls().empty());
}

}  // namespace
