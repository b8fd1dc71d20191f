// What a sandboxed command can leave at a name the agent reads or writes: each kind is refused or replaced,
// never followed, never waited on.
#include "platform/safe_file.hpp"

#include "standins/workspace_sandbox.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace safe_file = platform::safe_file;
using test_support::TempDir;

constexpr std::size_t LIMIT = 64;

// The error a call failed with, or 0.
int error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::system_error& e) {
        return e.code().value();
    }
    return 0;
}

class SafeFileTest : public ::testing::Test {
protected:
    std::string secret() const { return outside_ / "secret.env"; }

    void SetUp() override {
        test_support::write_text_file(secret(), "GITHUB_TOKEN=kept\n");
        dir_ = safe_file::open_directory(root_.path());
    }

    TempDir root_;
    TempDir outside_;
    platform::UniqueFd dir_;
};

TEST_F(SafeFileTest, ReadsOnlyRegularFilesBelowTheDirectory) {
    struct Case {
        const char* name;
        std::function<void(const std::string& root)> plant;  // makes "x" (or what `read` names)
        std::string read;
        int error;  // 0: read succeeds
        std::optional<std::string> content;
    };
    const std::string outside = secret();
    const std::vector<Case> cases{
        {"a regular file", [](const std::string& r) { test_support::write_text_file(r + "/x", "notes\n"); }, "x", 0,
         "notes\n"},
        {"nothing there", [](const std::string&) {}, "x", 0, std::nullopt},
        {"a link to the agent's file",
         [&](const std::string& r) { fs::create_symlink(outside, r + "/x"); },
         "x",
         ELOOP,
         {}},
        {"a link to a device",
         [](const std::string& r) { fs::create_symlink("/dev/urandom", r + "/x"); },
         "x",
         ELOOP,
         {}},
        {"a pipe", [](const std::string& r) { ASSERT_EQ(::mkfifo((r + "/x").c_str(), 0644), 0); }, "x", EINVAL, {}},
        {"a directory", [](const std::string& r) { fs::create_directory(r + "/x"); }, "x", EISDIR, {}},
        {"larger than the bound",
         [](const std::string& r) { test_support::write_text_file(r + "/x", std::string(LIMIT + 1, 'a')); },
         "x",
         EFBIG,
         {}},
        {"a link on the way",
         [&](const std::string& r) { fs::create_directory_symlink(fs::path(outside).parent_path(), r + "/d"); },
         "d/secret.env",
         ELOOP,
         {}},
        {"a way out by ..", [](const std::string&) {}, "../x", EXDEV, {}},
        {"an absolute path", [](const std::string&) {}, "/etc/passwd", EXDEV, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        c.plant(root.path());
        auto dir = safe_file::open_directory(root.path());
        std::optional<std::string> content;
        EXPECT_EQ(error_of([&] { content = safe_file::read_regular(dir.get(), c.read, LIMIT); }), c.error);
        if (c.error == 0) {
            EXPECT_EQ(content, c.content);
        }
    }
    EXPECT_EQ(test_support::read_text_file(secret()), "GITHUB_TOKEN=kept\n");
}

TEST_F(SafeFileTest, ReplacingAFileNeverWritesThroughWhatStandsAtItsName) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> plant;
        int error;
    };
    const std::string outside = secret();
    const std::vector<Case> cases{
        {"nothing there", [](const std::string&) {}, 0},
        {"an earlier file", [](const std::string& p) { test_support::write_text_file(p, "old old old"); }, 0},
        {"a link to the agent's settings", [&](const std::string& p) { fs::create_symlink(outside, p); }, 0},
        {"a pipe nobody reads", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, 0},
        {"a directory", [](const std::string& p) { fs::create_directories(p + "/inner"); }, EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const std::string path = root / "PROJECT.md";
        c.plant(path);
        auto dir = safe_file::open_directory(root.path());
        EXPECT_EQ(error_of([&] { safe_file::replace_file(dir.get(), "PROJECT.md", "# Brief\n"); }), c.error);
        if (c.error == 0) {
            EXPECT_FALSE(fs::is_symlink(path));
            EXPECT_TRUE(fs::is_regular_file(path));
            EXPECT_EQ(test_support::read_text_file(path), "# Brief\n");
        }
        std::size_t entries = 0;
        for (const auto& entry : fs::directory_iterator(root.path())) entries += entry.path() != path;
        EXPECT_EQ(entries, 0u) << "no temporary file is left behind";
    }
    EXPECT_EQ(test_support::read_text_file(secret()), "GITHUB_TOKEN=kept\n");
}

TEST_F(SafeFileTest, AWayThroughALinkIsNeitherOpenedNorCreated) {
    fs::create_directory_symlink(outside_.path(), root_ / "clone");
    // A link where a directory belongs fails as a link (ELOOP) or as no directory (ENOTDIR): never followed.
    EXPECT_NE(error_of([&] { safe_file::open_directory_beneath(dir_.get(), "clone"); }), 0);
    EXPECT_NE(error_of([&] { safe_file::make_directories_beneath(dir_.get(), "clone/sub"); }), 0);
    EXPECT_NE(error_of([&] { safe_file::open_directory(root_ / "clone"); }), 0);
    EXPECT_FALSE(fs::exists(outside_ / "sub"));
    auto made = safe_file::make_directories_beneath(dir_.get(), "a/b/c");
    EXPECT_TRUE(fs::is_directory(root_ / "a/b/c"));
    safe_file::replace_file(made.get(), "f", "x");
    EXPECT_EQ(test_support::read_text_file(root_ / "a/b/c/f"), "x");
}

}  // namespace
