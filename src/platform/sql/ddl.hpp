// DDL generated from a schema's descriptions, and `create_missing`, which creates what a database lacks.
#pragma once

#include "platform/sql/pool.hpp"
#include "platform/sql/schema.hpp"

#include <string>
#include <vector>

namespace platform::sql {

// The column type as PostgreSQL spells it in a definition.
std::string type_sql(const SqlType& type);

std::string create_enum_sql(const EnumType& e);
std::string create_sequence_sql(const std::string& name);
// CREATE TABLE with columns, NOT NULL, database defaults, unique constraints, primary key and foreign keys
// (without ON DELETE or ON UPDATE rules).
std::string create_table_sql(const TableDef& table);
std::string create_index_sql(const TableDef& table, const Index& index);

// What one create_missing run created, by name.
struct CreatedObjects {
    std::vector<std::string> enums, sequences, tables, indexes;
    bool empty() const { return enums.empty() && sequences.empty() && tables.empty() && indexes.empty(); }
};

// Creates, in dependency order and in one transaction, every enum type, sequence, table and index of
// `schema` that the database's current schema lacks (by name); leaves what exists unchanged (an existing
// table of an older layout is not altered). Concurrent runs are serialised by an advisory lock.
// Throws ConnectionError when the database cannot be reached, pqxx errors when a statement fails.
CreatedObjects create_missing(Engine& engine, const Schema& schema);

}  // namespace platform::sql
