#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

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
        platform::log::get_logger("logtest").set_level(Level::notset);
    }
    std::shared_ptr<platform::log::MemoryHandler> parent;
};

TEST_F(LogHierarchy, ChildRecordsReachParentHandlersAtTheInheritedLevel) {
    auto& child = platform::log::get_logger("logtest.coder");
    child.debug("hidden");
    child.info("shown");
    platform::log::get_logger("logtestother").error("not a child");
    ASSERT_EQ(parent->records().size(), 1u);
    EXPECT_EQ(parent->records()[0].logger, "logtest.coder");
    EXPECT_EQ(parent->records()[0].message, "shown");
}

TEST_F(LogHierarchy, HandlerThresholdFiltersIndependently) {
    auto errors_only = std::make_shared<platform::log::MemoryHandler>(Level::error);
    auto& child = platform::log::get_logger("logtest.tools");
    child.add_handler(errors_only);
    child.warning("w");
    child.error("e");
    child.remove_handler(errors_only);
    EXPECT_EQ(errors_only->messages(), std::vector<std::string>{"e"});
    EXPECT_EQ(parent->messages(), (std::vector<std::string>{"w", "e"}));
}

TEST_F(LogHierarchy, ExceptionRecordsCarryTypeAndMessage) {
    try {
        throw std::runtime_error("disk full");
    } catch (...) {
        platform::log::get_logger("logtest").exception("Poll loop error: disk full");
    }
    ASSERT_EQ(parent->records().size(), 1u);
    EXPECT_EQ(parent->records()[0].level, Level::error);
    EXPECT_NE(parent->records()[0].exception.find("std::runtime_error: disk full"), std::string::npos);
}

TEST(LogFormat, ConsoleLineMatchesTheAgentFormat) {
    platform::log::Record r{"durivadu.coder", Level::warning, "Tool x failed", std::chrono::system_clock::now(), ""};
    std::string line = platform::log::ConsoleFormatter().format(r);
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[durivadu\.coder\] WARNING: Tool x failed)")))
        << line;
}

}  // namespace
