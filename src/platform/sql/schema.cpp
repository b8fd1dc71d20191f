/*
 * Builds table descriptions and refuses inconsistent ones by throwing DescriptionError. Names are
 * checked as columns, indexes and links are added, and a table checks what it can see alone, such
 * as duplicate columns. Links between tables are checked when the Schema is constructed, since
 * only then can both ends be looked up. Lookups throw on a miss, so callers get a valid result or
 * an exception.
 */
#include "platform/sql/schema.hpp"

#include <algorithm>

namespace platform::sql {

// PostgreSQL by default cuts identifiers longer than 63 bytes. The name order_items2 passes, while
// 2items, Items and an empty name throw. The result is the argument itself, so it lives no longer
// than the string passed in.
const std::string& checked_identifier(const std::string& name) {
    const bool plain = !name.empty() && name.size() <= 63 && !(name[0] >= '0' && name[0] <= '9') &&
                       std::all_of(name.begin(), name.end(),
                                   [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
    if (!plain) throw DescriptionError("not a plain identifier: " + name);
    return name;
}

Column& Column::sequence(const std::string& seq) {
    // The check must come before the name is placed inside SQL quotes below: order_seq gives
    // nextval('order_seq'::regclass).
    client_default = {ClientDefault::Kind::sequence, checked_identifier(seq)};
    server_default = "nextval('" + seq + "'::regclass)";
    return *this;
}

Column& Column::references(std::string table, std::string column) {
    checked_identifier(table);
    checked_identifier(column);
    references_table = std::move(table);
    references_column = std::move(column);
    return *this;
}

TableDef::TableDef(std::string name, std::string class_name, std::type_index record_type)
    : name_(std::move(name)), class_name_(std::move(class_name)), record_type_(record_type) {
    // Tests the member because the parameter has been moved from.
    checked_identifier(name_);
}

Column& TableDef::add_column(Column c) {
    checked_identifier(c.name);
    if (c.type.kind == TypeKind::enumeration) checked_identifier(c.type.enum_name);
    for (const auto& existing : columns_)
        if (existing.name == c.name) throw DescriptionError(name_ + " has two columns " + c.name);
    columns_.push_back(std::move(c));
    // The reference points into the vector, so the next add_column may invalidate it; finish one
    // column's settings before adding another.
    return columns_.back();
}

const Column& TableDef::primary_key() const {
    for (const auto& c : columns_)
        if (c.primary_key) return c;
    throw DescriptionError(name_ + " has no primary key");
}

std::size_t TableDef::column_index(std::string_view name) const {
    for (std::size_t i = 0; i < columns_.size(); ++i)
        if (columns_[i].name == name) return i;
    throw DescriptionError(name_ + " has no column " + std::string(name));
}

const Column& TableDef::column(std::string_view name) const { return columns_[column_index(name)]; }

// A column flagged both index and unique_index yields one unique index. Column customer_id of
// table orders gives ix_orders_customer_id.
std::vector<Index> TableDef::all_indexes() const {
    std::vector<Index> out;
    for (const auto& c : columns_)
        if (c.index || c.unique_index) out.push_back({"ix_" + name_ + "_" + c.name, {c.name}, c.unique_index});
    out.insert(out.end(), indexes_.begin(), indexes_.end());
    return out;
}

TableDef& TableDef::index(std::string name, std::vector<std::string> columns, bool unique) {
    checked_identifier(name);
    // Called only for its exception on an unknown column, so columns must be added before the
    // indexes that name them.
    for (const auto& c : columns) column_index(c);
    indexes_.push_back({std::move(name), std::move(columns), unique});
    return *this;
}

// Checks only the form of the child's names. The child is listed after its parent, so the Schema
// constructor verifies that its table and column exist.
TableDef& TableDef::cascade(std::string name, std::string child_table, std::string child_column) {
    checked_identifier(child_table);
    checked_identifier(child_column);
    relationships_.push_back(
        {std::move(name), std::move(child_table), std::move(child_column), Relationship::OnDelete::cascade});
    return *this;
}

TableDef& TableDef::set_null(std::string name, std::string child_table, std::string child_column) {
    checked_identifier(child_table);
    checked_identifier(child_column);
    relationships_.push_back(
        {std::move(name), std::move(child_table), std::move(child_column), Relationship::OnDelete::set_null});
    return *this;
}

Schema::Schema(std::vector<EnumType> enums, std::vector<std::string> sequences,
               std::vector<std::unique_ptr<TableDef>> tables)
    : enums_(std::move(enums)), sequences_(std::move(sequences)), tables_(std::move(tables)) {
    for (const auto& e : enums_) checked_identifier(e.name);
    for (const auto& s : sequences_) checked_identifier(s);
    for (std::size_t i = 0; i < tables_.size(); ++i) {
        const auto& t = *tables_[i];
        t.primary_key();
        by_type_.emplace(t.record_type(), &t);
        // A table may refer to itself; otherwise the parent's position must be lower. With users
        // at 0 and orders at 1, orders may refer to users but not the reverse.
        for (const auto& c : t.columns()) {
            if (c.references_table.empty()) continue;
            // Parents first: create_tables and the insert order of a flush rely on it.
            if (rank(table(c.references_table)) >= i && c.references_table != t.name())
                throw DescriptionError(t.name() + " is listed before its parent " + c.references_table);
        }
        for (const auto& r : t.relationships()) {
            const auto& child = table(r.child_table);
            const auto& fk = child.column(r.child_column);
            if (fk.references_table != t.name())
                throw DescriptionError(r.child_table + "." + r.child_column + " does not refer to " + t.name());
            if (r.on_delete == Relationship::OnDelete::set_null && !fk.nullable)
                throw DescriptionError(r.child_table + "." + r.child_column + " cannot be set to NULL");
        }
    }
}

const TableDef& Schema::table(std::string_view name) const {
    for (const auto& t : tables_)
        if (t->name() == name) return *t;
    throw DescriptionError("no table " + std::string(name));
}

// Compares addresses, so a copy of a table, or one from another schema, throws.
std::size_t Schema::rank(const TableDef& table) const {
    for (std::size_t i = 0; i < tables_.size(); ++i)
        if (tables_[i].get() == &table) return i;
    throw DescriptionError("table not in schema: " + table.name());
}

const TableDef& Schema::table_of(std::type_index type) const {
    auto it = by_type_.find(type);
    if (it == by_type_.end()) throw DescriptionError(std::string("no table for record type ") + type.name());
    return *it->second;
}

}  // namespace platform::sql
