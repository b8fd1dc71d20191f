#include "platform/text.hpp"
#include "standins/workspace_sandbox.hpp"
#include "support/pg_test_db.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

struct Run {
    int status;
    std::string out, err;
};

// Runs tindlewharf-db from the build tree with `database_url` in its environment, in an empty directory
// (so no `.env` of the developer's takes part).
Run tool(const std::string& args, const std::string& database_url = "") {
    const char* build = std::getenv("DEV_AGENT_BUILD_DIR");
    test_support::TempDir dir("tindlewharf-db");
    std::string cmd = "cd " + platform::shell_quote(dir.path()) + " && env -i " +
                      (database_url.empty() ? "" : "DATABASE_URL=" + platform::shell_quote(database_url) + " ") +
                      platform::shell_quote(std::string(build ? build : ".") + "/tindlewharf-db") + " " + args +
                      " >out 2>err";
    int raw = std::system(cmd.c_str());
    auto slurp = [&](const char* name) {
        std::ifstream in(dir / name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    return Run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp("out"), slurp("err")};
}

TEST(TindlewharfDbTest, CreateTablesTwiceChangesNothingTheSecondTime) {
    test_support::TestDatabase pg;
    auto first = tool("create-tables", pg.url());
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(pg.sql("SELECT count(*) FROM pg_tables WHERE schemaname = current_schema()")[0][0].as<int>(), 26);
    auto second = tool("create-tables", pg.url());
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "created 0 enum types, 0 sequences, 0 tables, 0 indexes\n");
}

TEST(TindlewharfDbTest, AnUnreachableDatabaseGivesOneLineWithoutThePassword) {
    auto r = tool("create-tables", "postgresql://admin:pw-8c1f2e@127.0.0.1:1/tindlewharf");
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err.find("pw-8c1f2e"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("127.0.0.1"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST(TindlewharfDbTest, TokenCostPrintsTheCostOrUsage) {
    struct Case {
        const char* args;
        int status;
        const char* out;
    };
    const Case cases[] = {
        {"token-cost claude-opus-4-20250514 800 300", 0, "0.0345\n"},
        {"token-cost claude-sonnet-4-20250514 0 490", 0, "0.0073\n"},
        {"token-cost other-model 1 1", 0, "0.0\n"},
        {"token-cost claude-sonnet-4-20250514 1000 1000", 0, "0.018\n"},
        {"token-cost claude-opus-4-20250514 0 1200000", 0, "90.0\n"},
        {"token-cost claude-opus-4-20250514 0 960000000", 0, "72000.0\n"},
        {"token-cost claude-sonnet-4-20250514 0 100000", 0, "1.5\n"},
        {"token-cost claude-sonnet-4-20250514 12x 3", 2, ""},
        {"token-cost claude-sonnet-4-20250514 -1 3", 2, ""},
        {"token-cost claude-sonnet-4-20250514 1", 2, ""},
        {"", 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto r = tool(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        if (c.status == 2) {
            EXPECT_NE(r.err.find("usage:"), std::string::npos);
        }
    }
}

}  // namespace
