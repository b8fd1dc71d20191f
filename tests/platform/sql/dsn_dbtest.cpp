#include "platform/sql/dsn.hpp"
#include "platform/sql/pool.hpp"

#include <gtest/gtest.h>

namespace {

using namespace platform::sql;

TEST(DsnTest, RedactsThePasswordWhereverItAppears) {
    struct Case {
        const char* url;
        const char* redacted;
    };
    const Case cases[] = {
        {"postgresql://u:s3cret@db:5432/x", "postgresql://u:***@db:5432/x"},
        {"postgresql+psycopg2://u:p%40ss@db/x", "postgresql+psycopg2://u:***@db/x"},
        {"postgresql://u:a@b@db/x?sslmode=require", "postgresql://u:***@db/x?sslmode=require"},
        {"postgresql://u@db/x", "postgresql://u@db/x"},
        {"postgresql://localhost:5432/tindlewharf", "postgresql://localhost:5432/tindlewharf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(redacted_url(c.url), c.redacted);
    }
    EXPECT_EQ(scrub("auth failed for p@ss and p%40ss; password=p@ss", "postgresql://u:p%40ss@db/x"),
              "auth failed for *** and ***; password=***");
    EXPECT_EQ(libpq_url("postgresql+psycopg2://u@db/x"), "postgresql://u@db/x");
}

TEST(DsnTest, ConnectionFailuresNeverShowThePassword) {
    const char* urls[] = {
        "postgresql://admin:hunter2secret@127.0.0.1:1/x",     // refused
        "postgresql://admin:hunter2secret%zz@127.0.0.1:1/x",  // a URL libpq cannot read
        "postgresql://admin:hunter2secret@127.0.0.1:1/x?bogus=hunter2secret",
    };
    for (const char* url : urls) {
        SCOPED_TRACE(redacted_url(url));
        Engine engine(url);
        try {
            engine.checkout();
            ADD_FAILURE() << "connected";
        } catch (const ConnectionError& e) {
            EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("127.0.0.1"), std::string::npos) << e.what();
        }
        EXPECT_EQ(engine.open_count(), 0u);  // no failed connection kept
    }
}

}  // namespace
