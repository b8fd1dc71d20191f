#include "platform/sql/ddl.hpp"

#include <pqxx/pqxx>

#include <set>

namespace platform::sql {
namespace {

std::string quoted(const std::string& identifier) { return '"' + checked_identifier(identifier) + '"'; }

// One key for every schema-creating run of this layer, so two processes do not race on the catalog.
constexpr long long CREATE_LOCK_KEY = 0x7464776600000001LL;

}  // namespace

std::string type_sql(const SqlType& type) {
    switch (type.kind) {
        case TypeKind::uuid:
            return "UUID";
        case TypeKind::varchar:
            return "VARCHAR(" + std::to_string(type.length) + ")";
        case TypeKind::text:
            return "TEXT";
        case TypeKind::integer:
            return "INTEGER";
        case TypeKind::numeric:
            return "NUMERIC(" + std::to_string(type.precision) + ", " + std::to_string(type.scale) + ")";
        case TypeKind::boolean:
            return "BOOLEAN";
        case TypeKind::date:
            return "DATE";
        case TypeKind::timestamp:
            return "TIMESTAMP WITHOUT TIME ZONE";
        case TypeKind::json:
            return "JSON";
        case TypeKind::enumeration:
            return quoted(type.enum_name);
    }
    throw DescriptionError("unknown column type");
}

std::string create_enum_sql(const EnumType& e) {
    std::string values;
    for (const auto& v : e.values) values += (values.empty() ? "'" : ", '") + checked_identifier(v) + "'";
    return "CREATE TYPE " + quoted(e.name) + " AS ENUM (" + values + ")";
}

std::string create_sequence_sql(const std::string& name) { return "CREATE SEQUENCE " + quoted(name); }

std::string create_table_sql(const TableDef& table) {
    std::string body;
    for (const auto& c : table.columns()) {
        body += (body.empty() ? "\n  " : ",\n  ") + quoted(c.name) + " " + type_sql(c.type);
        if (!c.nullable) body += " NOT NULL";
        if (!c.server_default.empty()) body += " DEFAULT " + c.server_default;
        if (c.unique) body += " UNIQUE";
    }
    body += ",\n  PRIMARY KEY (" + quoted(table.primary_key().name) + ")";
    for (const auto& c : table.columns())
        if (!c.references_table.empty())
            body += ",\n  FOREIGN KEY (" + quoted(c.name) + ") REFERENCES " + quoted(c.references_table) + " (" +
                    quoted(c.references_column) + ")";
    return "CREATE TABLE " + quoted(table.name()) + " (" + body + "\n)";
}

std::string create_index_sql(const TableDef& table, const Index& index) {
    std::string columns;
    for (const auto& c : index.columns) columns += (columns.empty() ? "" : ", ") + quoted(c);
    return std::string(index.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + quoted(index.name) + " ON " +
           quoted(table.name()) + " (" + columns + ")";
}

CreatedObjects create_missing(Engine& engine, const Schema& schema) {
    auto lease = engine.checkout();
    pqxx::work tx(lease.connection());
    tx.exec_params("SELECT pg_advisory_xact_lock($1)", CREATE_LOCK_KEY);

    std::set<std::string> types, relations;
    for (const auto& r : tx.exec("SELECT t.typname FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace "
                                 "WHERE n.nspname = current_schema() AND t.typtype = 'e'"))
        types.insert(r[0].c_str());
    for (const auto& r : tx.exec("SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                                 "WHERE n.nspname = current_schema()"))
        relations.insert(r[0].c_str());

    CreatedObjects created;
    std::string script;
    auto add = [&](std::vector<std::string>& list, const std::string& name, const std::string& sql) {
        list.push_back(name);
        script += sql + ";\n";
    };
    for (const auto& e : schema.enums())
        if (!types.count(e.name)) add(created.enums, e.name, create_enum_sql(e));
    for (const auto& s : schema.sequences())
        if (!relations.count(s)) add(created.sequences, s, create_sequence_sql(s));
    for (const auto& t : schema.tables())
        if (!relations.count(t->name())) add(created.tables, t->name(), create_table_sql(*t));
    for (const auto& t : schema.tables())
        for (const auto& i : t->all_indexes())
            if (!relations.count(i.name)) add(created.indexes, i.name, create_index_sql(*t, i));

    // The script holds only identifiers and literals from the descriptions, all checked; one round trip.
    if (!script.empty()) tx.exec(script);
    tx.commit();
    return created;
}

}  // namespace platform::sql
