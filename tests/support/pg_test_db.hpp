// A schema of its own on the test PostgreSQL server that ctest starts (scripts/pg-test-server.sh), for
// one test: tests running in parallel never see each other's tables. Header-only, for the database tests.
#pragma once

#include <pqxx/pqxx>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace test_support {

// The server's URL: $DEV_AGENT_PG_DSN, else the file "dsn" that the start script wrote into its state
// directory: $DEV_AGENT_PG_STATE, else $DEV_AGENT_BUILD_DIR/pg-test (where ctest starts it).
inline std::string test_server_url() {
    if (const char* dsn = std::getenv("DEV_AGENT_PG_DSN"); dsn && *dsn) return dsn;
    std::string state = "pg-test";
    if (const char* s = std::getenv("DEV_AGENT_PG_STATE"); s && *s)
        state = s;
    else if (const char* b = std::getenv("DEV_AGENT_BUILD_DIR"); b && *b)
        state = std::string(b) + "/pg-test";
    std::ifstream in(state + "/dsn");
    std::string url;
    if (!(in >> url))
        throw std::runtime_error(
            "no test database: run through ctest, or start scripts/pg-test-server.sh and set "
            "DEV_AGENT_PG_STATE");
    return url;
}

class TestDatabase {
public:
    TestDatabase() : server_(test_server_url()) {
        std::mt19937_64 random{std::random_device{}()};
        schema_ = "t_" + std::to_string(random() % 1000000000000ULL);
        pqxx::connection c(server_);
        pqxx::nontransaction(c).exec("CREATE SCHEMA " + schema_);
        url_ = server_ + "?options=-csearch_path%3D" + schema_;
        plain_ = std::make_unique<pqxx::connection>(url_);
    }
    ~TestDatabase() {
        try {
            plain_.reset();
            pqxx::connection c(server_);
            pqxx::nontransaction(c).exec("DROP SCHEMA " + schema_ + " CASCADE");
        } catch (...) {}
    }
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    // The URL whose connections work in this test's schema.
    const std::string& url() const { return url_; }
    const std::string& server_url() const { return server_; }
    const std::string& schema_name() const { return schema_; }

    // Plain SQL outside the mapping layer, autocommitted.
    pqxx::result sql(const std::string& statement) { return pqxx::nontransaction(*plain_).exec(statement); }
    template <class... Args>
    pqxx::result sql(const std::string& statement, Args&&... args) {
        return pqxx::nontransaction(*plain_).exec_params(statement, std::forward<Args>(args)...);
    }
    // The SQLSTATE with which `statement` fails, or "" when it succeeds.
    template <class... Args>
    std::string sql_error(const std::string& statement, Args&&... args) {
        try {
            sql(statement, std::forward<Args>(args)...);
            return "";
        } catch (const pqxx::sql_error& e) {
            return e.sqlstate();
        }
    }

private:
    std::string server_;
    std::string schema_;
    std::string url_;
    std::unique_ptr<pqxx::connection> plain_;
};

}  // namespace test_support
