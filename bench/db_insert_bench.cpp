// The data layer against hand-written libpqxx, on a throw-away PostgreSQL 15 (scripts/pg-test-server.sh,
// unless DEV_AGENT_PG_DSN names a server):
//  - 10 000 `projects` rows inserted through one unit of work vs the same inserts as a hand-written
//    prepared statement in one transaction (target: at most 1.5x);
//  - create_tables on an empty schema (target: under 2 s) and on a complete one (target: under 200 ms).
// Rounds alternate between the two insert paths; the median of each is reported, and the ratio.
#include "platform/sql/unit_of_work.hpp"
#include "shared/db/database.hpp"
#include "support/pg_test_db.hpp"

#include <pqxx/pqxx>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace db = shared::db;
constexpr int ROWS = 10000;
constexpr int ROUNDS = 5;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double layer_inserts(platform::sql::Engine& engine) {
    auto start = Clock::now();
    auto u = platform::sql::UnitOfWork(engine, db::schema());
    for (int i = 0; i < ROWS; ++i) u.add(db::Project{.title = "project " + std::to_string(i)});
    u.commit();
    return ms_since(start);
}

// What a careful hand would write for the same rows: the same columns and values, one prepared statement.
double hand_inserts(const std::string& url) {
    pqxx::connection c(url);
    c.prepare("insert_project",
              "INSERT INTO projects (id, source, title, bid_status, attachments, completion_pct, managed_by) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7)");
    auto start = Clock::now();
    pqxx::work tx(c);
    for (int i = 0; i < ROWS; ++i)
        tx.exec_prepared("insert_project", platform::sql::new_uuid(), "freelancer", "project " + std::to_string(i),
                         "discovered", "[]", 0, "pm_agent");
    tx.commit();
    return ms_since(start);
}

}  // namespace

int main() {
    std::string state;
    const std::string script = DEV_AGENT_SOURCE_DIR "/scripts/pg-test-server.sh";
    if (!std::getenv("DEV_AGENT_PG_DSN")) {
        state = (std::filesystem::temp_directory_path() / ("db-bench-" + std::to_string(::getpid()))).string();
        if (std::system((script + " start " + state + " >/dev/null").c_str()) != 0) return 1;
        ::setenv("DEV_AGENT_PG_STATE", state.c_str(), 1);
    }
    int status = 0;
    {
        test_support::TestDatabase pg;
        platform::sql::Engine engine(pg.url(), db::pool_options());

        auto start = Clock::now();
        db::create_tables(engine);
        const double empty_ms = ms_since(start);
        std::vector<double> complete;
        for (int i = 0; i < ROUNDS; ++i) {
            start = Clock::now();
            db::create_tables(engine);
            complete.push_back(ms_since(start));
        }

        hand_inserts(pg.url());  // warm-up: server caches, first-use costs
        pg.sql("TRUNCATE projects CASCADE");
        std::vector<double> layer, hand;
        for (int i = 0; i < ROUNDS; ++i) {
            layer.push_back(layer_inserts(engine));
            pg.sql("TRUNCATE projects CASCADE");
            hand.push_back(hand_inserts(pg.url()));
            pg.sql("TRUNCATE projects CASCADE");
        }
        const double ratio = median(layer) / median(hand);
        std::printf("insert %d projects: layer %.1f ms, hand-written prepared %.1f ms, ratio %.2fx (target <= 1.5x)\n",
                    ROWS, median(layer), median(hand), ratio);
        std::printf("create_tables: empty schema %.1f ms (target < 2000), complete schema %.2f ms (target < 200)\n",
                    empty_ms, median(complete));
        if (ratio > 1.5 || empty_ms >= 2000 || median(complete) >= 200) status = 1;
    }
    if (!state.empty() && std::system((script + " stop " + state).c_str()) != 0) status = 1;
    return status;
}
