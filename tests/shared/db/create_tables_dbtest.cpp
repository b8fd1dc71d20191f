#include "shared/db/database.hpp"

#include "support/pg_test_db.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

using namespace platform::sql;
namespace db = shared::db;

std::size_t index_count() {
    std::size_t n = 0;
    for (const auto& t : db::schema().tables()) n += t->all_indexes().size();
    return n;
}

TEST(CreateTablesTest, CreatesTheWholeSchemaOnceAndNothingOnTheSecondRun) {
    test_support::TestDatabase pg;
    Engine engine(pg.url(), db::pool_options());
    auto first = db::create_tables(engine);
    EXPECT_EQ(first.enums.size(), 13u);
    EXPECT_EQ(first.sequences, std::vector<std::string>{"project_ref_seq"});
    EXPECT_EQ(first.tables.size(), 26u);
    EXPECT_EQ(first.indexes.size(), index_count());
    EXPECT_TRUE(db::create_tables(engine).empty());

    // A dropped index and table come back; a table of an older layout stays as it is.
    pg.sql("DROP INDEX ix_projects_managed_by");
    pg.sql("DROP TABLE build_artifacts");
    pg.sql("DROP TABLE config");
    pg.sql("CREATE TABLE config (key TEXT PRIMARY KEY)");
    auto again = db::create_tables(engine);
    EXPECT_EQ(again.tables, std::vector<std::string>{"build_artifacts"});
    EXPECT_EQ(again.indexes, (std::vector<std::string>{"ix_projects_managed_by", "ix_build_artifacts_agent_slug"}));
    EXPECT_TRUE(again.enums.empty());
    EXPECT_EQ(pg.sql("SELECT count(*) FROM information_schema.columns WHERE table_schema = current_schema() "
                     "AND table_name = 'config'")[0][0]
                  .as<int>(),
              1);
}

std::string expected_type(const SqlType& t) {
    switch (t.kind) {
        case TypeKind::uuid:
            return "uuid";
        case TypeKind::varchar:
            return "character varying(" + std::to_string(t.length) + ")";
        case TypeKind::text:
            return "text";
        case TypeKind::integer:
            return "integer";
        case TypeKind::numeric:
            return "numeric(" + std::to_string(t.precision) + "," + std::to_string(t.scale) + ")";
        case TypeKind::boolean:
            return "boolean";
        case TypeKind::date:
            return "date";
        case TypeKind::timestamp:
            return "timestamp without time zone";
        case TypeKind::json:
            return "json";
        case TypeKind::enumeration:
            return t.enum_name;
    }
    return "?";
}

// The database's own view of the created schema, compared with the descriptions column by column.
TEST(CreateTablesTest, CatalogMatchesTheDescriptions) {
    test_support::TestDatabase pg;
    Engine engine(pg.url(), db::pool_options());
    db::create_tables(engine);

    for (const auto& e : db::schema().enums()) {
        SCOPED_TRACE(e.name);
        std::vector<std::string> values;
        for (const auto& r : pg.sql("SELECT e.enumlabel FROM pg_enum e JOIN pg_type t ON t.oid = e.enumtypid "
                                    "JOIN pg_namespace n ON n.oid = t.typnamespace "
                                    "WHERE n.nspname = current_schema() AND t.typname = $1 ORDER BY e.enumsortorder",
                                    e.name))
            values.push_back(r[0].c_str());
        EXPECT_EQ(values, e.values);
    }

    for (const auto& table : db::schema().tables()) {
        SCOPED_TRACE(table->name());
        std::map<std::string, std::tuple<std::string, bool, std::string>> columns;
        for (const auto& r : pg.sql("SELECT a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull, "
                                    "coalesce(pg_get_expr(d.adbin, d.adrelid), '') FROM pg_attribute a "
                                    "LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
                                    "WHERE a.attrelid = $1::regclass AND a.attnum > 0 AND NOT a.attisdropped",
                                    table->name()))
            columns[r[0].c_str()] = {r[1].c_str(), r[2].as<bool>(), r[3].c_str()};
        ASSERT_EQ(columns.size(), table->columns().size());
        for (const auto& c : table->columns()) {
            SCOPED_TRACE(c.name);
            auto& [type, not_null, def] = columns.at(c.name);
            EXPECT_EQ(type, expected_type(c.type));
            EXPECT_EQ(not_null, !c.nullable);
            // Client defaults never reach the table definition.
            EXPECT_EQ(def, c.server_default);
        }

        std::map<std::string, std::string> indexes;
        for (const auto& r : pg.sql("SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = current_schema() "
                                    "AND tablename = $1 AND indexname LIKE 'ix\\_%'",
                                    table->name()))
            indexes[r[0].c_str()] = r[1].c_str();
        EXPECT_EQ(indexes.size(), table->all_indexes().size());
        for (const auto& i : table->all_indexes()) {
            SCOPED_TRACE(i.name);
            ASSERT_TRUE(indexes.count(i.name));
            std::string cols;
            for (const auto& c : i.columns) cols += (cols.empty() ? "" : ", ") + c;
            EXPECT_EQ(indexes[i.name].starts_with("CREATE UNIQUE INDEX"), i.unique);
            EXPECT_NE(indexes[i.name].find("(" + cols + ")"), std::string::npos) << indexes[i.name];
        }

        // Foreign keys carry no rules; unique constraints are the columns marked unique.
        std::set<std::string> fks, uniques;
        for (const auto& r : pg.sql("SELECT c.contype, a.attname, c.confdeltype, c.confupdtype, "
                                    "coalesce(c.confrelid::regclass::text, '') FROM pg_constraint c "
                                    "JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1] "
                                    "WHERE c.conrelid = $1::regclass",
                                    table->name())) {
            std::string kind = r[0].c_str();
            if (kind == "f") {
                EXPECT_EQ(std::string(r[2].c_str()) + r[3].c_str(), "aa") << r[1].c_str();
                fks.insert(std::string(r[1].c_str()) + "->" + r[4].c_str());
            } else if (kind == "u") {
                uniques.insert(r[1].c_str());
            } else if (kind == "p") {
                EXPECT_EQ(r[1].c_str(), table->primary_key().name);
            }
        }
        std::set<std::string> want_fks, want_uniques;
        for (const auto& c : table->columns()) {
            if (!c.references_table.empty()) want_fks.insert(c.name + "->" + c.references_table);
            if (c.unique) want_uniques.insert(c.name);
        }
        EXPECT_EQ(fks, want_fks);
        EXPECT_EQ(uniques, want_uniques);
    }
}

}  // namespace
