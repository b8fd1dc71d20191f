/*
 * Exercises a scoped log capture from both sides: which records it keeps while it lives, and what
 * state it leaves on the loggers once destroyed. The loggers come from a shared registry and
 * outlive each test, so a level set directly on one has to be undone before the test ends.
 */
#include "support/captured_log.hpp"

#include <gtest/gtest.h>

namespace {

using platform::log::get_logger;
using platform::log::Level;

// Loggers of their own, so nothing else in the program writes to them.
constexpr const char* PARENT = "captured_log_test";
constexpr const char* CHILD = "captured_log_test.child";
constexpr const char* OTHER = "captured_log_test_other";

TEST(CapturedLog, KeepsTheRecordsOfEachWatchedLoggerFromItsLevelUp) {
    test_support::CapturedLog log({CHILD, OTHER}, Level::info);
    get_logger(CHILD).debug("below the level");
    get_logger(CHILD).info("from the child");
    get_logger(OTHER).warning("from the other");
    // Records pass from child to parent, not down, so watching the child does not catch this one.
    get_logger(PARENT).error("from a logger nobody watches");
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"from the child", "from the other"}));
    EXPECT_EQ(log.messages(Level::warning), std::vector<std::string>{"from the other"});
    EXPECT_TRUE(log.contains("from the child"));
    log.clear();
    EXPECT_TRUE(log.records().empty());
}

TEST(CapturedLog, GivesEachLoggerBackItsLevelAndTakesItsHandlerOff) {
    auto& parent = get_logger(PARENT);
    auto& child = get_logger(CHILD);
    const Level inherited = child.effective_level();
    {
        test_support::CapturedLog log(CHILD);
        EXPECT_EQ(child.effective_level(), Level::debug);
    }
    EXPECT_EQ(child.effective_level(), inherited);
    // Without a level of its own again, the child follows its parent.
    parent.set_level(Level::error);
    // Equal effective levels alone could hide a leftover level of the child's own; moving the
    // parent exposes it.
    EXPECT_EQ(child.effective_level(), Level::error);
    {
        test_support::CapturedLog log(CHILD, Level::notset);
        EXPECT_EQ(child.effective_level(), Level::error) << "notset leaves the level alone";
        child.warning("below the inherited level");
        child.error("at it");
        EXPECT_EQ(log.messages(), std::vector<std::string>{"at it"});
    }
    parent.set_level(Level::notset);

    // The inner capture saves debug as the previous level, so its destructor must restore debug
    // and remove just its own handler for the outer one to keep receiving.
    test_support::CapturedLog outer(CHILD);
    { test_support::CapturedLog inner(CHILD); }
    child.info("after the inner one went");
    EXPECT_EQ(outer.messages(), std::vector<std::string>{"after the inner one went"});
}

TEST(CapturedLog, GivesTheRootLoggerBackItsLevel) {
    // The root has no ancestor to follow, so clearing its level may not bring back the old one;
    // the destructor then sets the saved level explicitly.
    auto& root = get_logger("");
    const Level before = root.effective_level();
    {
        test_support::CapturedLog log("");
        EXPECT_EQ(root.effective_level(), Level::debug);
    }
    EXPECT_EQ(root.effective_level(), before);
}

}  // namespace
