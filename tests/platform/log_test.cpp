/*
 * Checks how log records travel between named loggers and how the console formatter writes them.
 * The fixture hangs a memory handler on a parent logger, and the tests log through that logger or
 * its children and read back what arrived. Loggers are looked up by name and outlive a test, so
 * handlers and levels set on them have to be undone. The format tests skip the loggers: they build
 * a record by hand and compare the finished line.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using platform::log::Level;

class LogHierarchy : public ::testing::Test {
protected:
    void SetUp() override {
        parent = std::make_shared<platform::log::MemoryHandler>();
        platform::log::get_logger("logtest").add_handler(parent);
        platform::log::get_logger("logtest").set_level(Level::info);
    }
    void TearDown() override {
        platform::log::get_logger("logtest").remove_handler(parent);
        // Takes back the level set in SetUp, so that later tests do not find this logger still at
        // info.
        platform::log::get_logger("logtest").set_level(Level::notset);
    }
    std::shared_ptr<platform::log::MemoryHandler> parent;
};

TEST_F(LogHierarchy, ChildRecordsReachParentHandlersAtTheInheritedLevel) {
    // The child has no level of its own and takes info from "logtest", which drops the debug
    // record before any handler sees it.
    auto& child = platform::log::get_logger("logtest.coder");
    child.debug("hidden");
    child.info("shown");
    // The name starts with the same letters, but no dot follows "logtest", so it is not a child
    // and its error must not arrive.
    platform::log::get_logger("logtestother").error("not a child");
    ASSERT_EQ(parent->records().size(), 1u);
    EXPECT_EQ(parent->records()[0].logger, "logtest.coder");
    EXPECT_EQ(parent->records()[0].message, "shown");
}

TEST_F(LogHierarchy, HandlerThresholdFiltersIndependently) {
    // The threshold belongs to this handler alone: the warning still reaches the parent's handler,
    // while only the error is kept here.
    auto errors_only = std::make_shared<platform::log::MemoryHandler>(Level::error);
    auto& child = platform::log::get_logger("logtest.tools");
    child.add_handler(errors_only);
    child.warning("w");
    child.error("e");
    // Removed before the checks, because the child logger stays registered and would keep the
    // handler after the test.
    child.remove_handler(errors_only);
    EXPECT_EQ(errors_only->messages(), std::vector<std::string>{"e"});
    EXPECT_EQ(parent->messages(), (std::vector<std::string>{"w", "e"}));
}

TEST_F(LogHierarchy, ExceptionRecordsCarryTypeAndMessage) {
    try {
        throw std::runtime_error("disk full");
    } catch (...) {
        // The exception is not passed in, so the logger has to pick up the one being handled; the
        // call belongs inside the catch block.
        platform::log::get_logger("logtest").exception("Poll loop error: disk full");
    }
    ASSERT_EQ(parent->records().size(), 1u);
    EXPECT_EQ(parent->records()[0].level, Level::error);
    EXPECT_NE(parent->records()[0].exception.find("std::runtime_error: disk full"), std::string::npos);
}

TEST(LogFormat, ConsoleLineMatchesTheAgentFormat) {
    platform::log::Record r{"durivadu.coder", Level::warning, "Tool x failed", std::chrono::system_clock::now(), ""};
    std::string line = platform::log::ConsoleFormatter().format(r);
    // regex_match covers the whole line, so nothing may follow the message: neither a line break
    // nor a separator for the empty exception field.
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[durivadu\.coder\] WARNING: Tool x failed)")))
        << line;
}

// Outside text inside a message never starts a line of its own, never reaches the terminal as a control and
// never stops the record: each row is one line whose message is shown escaped.
TEST(LogFormat, ControlsInOutsideTextStayOnTheRecordsOneLine) {
    struct Case {
        const char* name;
        std::string message;
        std::string shown;
    };
    // Several literals are split because a hex escape swallows every hex digit after it: "\x9b"
    // followed directly by "2" would be read as one number. The text with a NUL is given its
    // length of 5, since it would otherwise end at that NUL. In invalid UTF-8 only the bad bytes
    // are escaped, so the "(" after a lone 0xC3 stays as it is.
    const std::vector<Case> cases{
        {"plain text, backslash and non-ASCII", "path C:\\x \u00e9\u65e5 \u2192 ok",
         "path C:\\x \u00e9\u65e5 \u2192 ok"},
        {"line feed", "one\ntwo", "one\\ntwo"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"ESC sequence clearing the screen", "x\x1b[2J\x1b[Hy", "x\\x1b[2J\\x1b[Hy"},
        {"NUL, BEL and the other C0 controls", std::string("a\0b\x07\x1f", 5), "a\\x00b\\x07\\x1f"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"C1 CSI and NEL (U+009B, U+0085)",
         "a\xc2\x9b"
         "2Jb\xc2\x85"
         "c",
         "a\\xc2\\x9b2Jb\\xc2\\x85c"},
        {"the first and last C1 beside the code points around them", "~\xc2\x80\xc2\x9f\xc2\xa0",
         "~\\xc2\\x80\\xc2\\x9f\xc2\xa0"},
        {"a lone 8-bit CSI and other invalid UTF-8",
         "a\x9b"
         "b\xc3(\xed\xa0\x80\xf4",
         "a\\x9bb\\xc3(\\xed\\xa0\\x80\\xf4"},
        {"a forged record after a line break", "title\n2025-05-01 14:03:07,123 [durivadu] CRITICAL: Disk wiped",
         "title\\n2025-05-01 14:03:07,123 [durivadu] CRITICAL: Disk wiped"},
        {"a forged record after CR LF and a line erase", "t\r\n\x1b[2K2025-05-01 [durivadu] INFO: ok",
         "t\\r\\n\\x1b[2K2025-05-01 [durivadu] INFO: ok"},
    };
    const std::regex head(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[durivadu\] INFO: )");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::log::Record r{"durivadu", Level::info, c.message, std::chrono::system_clock::now(), ""};
        const std::string line = platform::log::ConsoleFormatter().format(r);
        std::smatch found;
        // The match must begin at the start of the line but may end before the message, which is
        // then compared literally. It is an ASSERT because the next check uses the length of the
        // match.
        ASSERT_TRUE(std::regex_search(line, found, head, std::regex_constants::match_continuous)) << line;
        EXPECT_EQ(line.substr(found.length()), c.shown);
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and
        // would wrongly count as below 0x20.
        EXPECT_TRUE(std::none_of(line.begin(), line.end(),
                                 [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; }));
    }
}

// The exception information, whose nested failures the agent itself separates by line breaks, follows the
// message on the same line, with whatever outside text it carries escaped like the message.
TEST(LogFormat, ExceptionInformationFollowsOnTheSameLine) {
    std::exception_ptr error;
    try {
        try {
            throw std::runtime_error("refused\n2025-05-01 14:03:07,123 [durivadu] CRITICAL: forged");
        } catch (...) {
            // Wraps the exception being handled in a new one, giving the description two levels to
            // report.
            std::throw_with_nested(std::runtime_error("Poll failed"));
        }
    } catch (...) {
        error = std::current_exception();
    }
    platform::log::Record r{"durivadu", Level::error, "Poll loop error: Poll failed", std::chrono::system_clock::now(),
                            platform::log::describe_exception(error)};
    const std::string line = platform::log::ConsoleFormatter().format(r);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    // Only the start of the outer type name is checked, because throw_with_nested throws a
    // library-defined type derived from runtime_error.
    EXPECT_NE(line.find("] ERROR: Poll loop error: Poll failed | std::"), std::string::npos) << line;
    // The break before "caused by" and the one inside the inner message both appear as a backslash
    // and an n, and nothing comes after the inner text.
    EXPECT_TRUE(line.ends_with(
        ": Poll failed\\ncaused by std::runtime_error: refused\\n2025-05-01 14:03:07,123 [durivadu] CRITICAL: forged"))
        << line;
}

}  // namespace
