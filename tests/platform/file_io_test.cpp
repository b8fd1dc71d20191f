// Whole-file reads and writes of the agent's own files: the bytes come back as written, and every failure
// names what failed with the system's error.
#include "platform/file_io.hpp"

#include "standins/workspace_sandbox.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>

namespace {

using test_support::TempDir;

// Writes `content` to a new file at `path` through the helpers under test.
void write_file(const std::string& path, const std::string& content) {
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    platform::write_all(fd.get(), content, "cannot write " + path);
    platform::close_or_throw(fd, "cannot write " + path);
    EXPECT_LT(fd.get(), 0);
}

TEST(FileIo, WhatIsWrittenIsReadBackByteForByte) {
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"empty", ""},
        {"NUL bytes, CR LF and no final line break", std::string("a\0b\r\nc", 6)},
        // Appended rather than `std::string(...) + "end"`: g++ 12 at -O2 takes that moved temporary for an
        // overrun of the array (-Warray-bounds, a known false positive).
        {"more than one read's buffer", std::string(100'000, 'x').append("end")},
    };
    TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / ("file-" + std::to_string(n++));
        write_file(path, c.content);
        EXPECT_EQ(platform::read_whole_file(path), c.content);
    }
}

TEST(FileIo, FailuresNameWhatFailedWithTheSystemsError) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string path;
        int error;
        std::string what;
    };
    const Case cases[] = {
        {"no such file", dir / "missing", ENOENT, "cannot open " + (dir / "missing")},
        {"a directory", dir.path(), EISDIR, "cannot read " + dir.path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            platform::read_whole_file(c.path);
            ADD_FAILURE() << "read " << c.path;
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), c.error);
            EXPECT_EQ(std::string(e.what()).rfind(c.what, 0), 0u) << e.what();
        }
    }
}

TEST(FileIo, AFailedWriteThrowsWithTheCallersText) {
    platform::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_GE(full.get(), 0);
    try {
        platform::write_all(full.get(), "no room", "cannot stage the content");
        ADD_FAILURE() << "wrote to /dev/full";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOSPC);
        EXPECT_EQ(std::string(e.what()).rfind("cannot stage the content", 0), 0u) << e.what();
    }
}

}  // namespace
