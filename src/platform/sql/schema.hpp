// Declarative descriptions of tables, from which the rest of the layer works: DDL, inserts with client
// defaults, updates with update stamps, relationship walks on delete, reading rows into record structs.
//
// A record struct is a plain struct of `std::optional` members, one per column. The member type follows
// the column type: text-like columns (uuid, varchar, text, numeric, date, timestamp, enum) are
// `std::optional<std::string>` in PostgreSQL's text form, integer columns `std::optional<std::int64_t>`
// (wider than the column on purpose: the database, not the program, refuses a value out of range),
// boolean columns `std::optional<bool>`, json columns `std::optional<nlohmann::json>` (insertion order is
// kept, as the json type keeps it). An empty optional on insert means "not given": the client default
// applies, else the database default, else NULL.
//
// Identifiers come only from descriptions and are checked when a description is built (lower-case
// letters, digits and underscores), so no outside text ever becomes part of a statement's text.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace platform::sql {

// The value of one column in PostgreSQL's text form; nullopt is SQL NULL.
using Text = std::optional<std::string>;

enum class TypeKind { uuid, varchar, text, integer, numeric, boolean, date, timestamp, json, enumeration };

struct SqlType {
    TypeKind kind;
    int length = 0;     // varchar
    int precision = 0;  // numeric
    int scale = 0;      // numeric
    std::string enum_name;
};

inline SqlType uuid() { return {TypeKind::uuid}; }
inline SqlType varchar(int n) { return {TypeKind::varchar, n}; }
inline SqlType text() { return {TypeKind::text}; }
inline SqlType integer() { return {TypeKind::integer}; }
inline SqlType numeric(int precision, int scale) { return {TypeKind::numeric, 0, precision, scale}; }
inline SqlType boolean() { return {TypeKind::boolean}; }
inline SqlType date() { return {TypeKind::date}; }
inline SqlType timestamp() { return {TypeKind::timestamp}; }
inline SqlType json() { return {TypeKind::json}; }
inline SqlType enumeration(std::string name) { return {TypeKind::enumeration, 0, 0, 0, std::move(name)}; }

// A value the layer supplies on insert when the record gives none. Not part of the table definition.
struct ClientDefault {
    enum class Kind { none, new_uuid, empty_array, empty_object, value, sequence } kind = Kind::none;
    std::string value;  // the text for `value`, the sequence name for `sequence`
};

// Raised when a description is inconsistent (a programming error, found when the schema is built).
class DescriptionError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Throws DescriptionError unless `name` is a plain lower-case identifier.
const std::string& checked_identifier(const std::string& name);

struct Column {
    std::string name;
    SqlType type;
    bool nullable = true;
    bool primary_key = false;
    ClientDefault client_default;
    // Database default as SQL text, built only by this layer from descriptions ("now()", nextval(...)).
    std::string server_default;
    bool update_stamp = false;
    bool index = false;         // ix_{table}_{column}
    bool unique_index = false;  // ix_{table}_{column}, unique
    bool unique = false;        // unique constraint named by the database
    std::string references_table;
    std::string references_column;

    // Accessors into the record struct, in text form.
    std::function<Text(const void*)> get;
    std::function<void(void*, const Text&)> set;

    Column& not_null() {
        nullable = false;
        return *this;
    }
    Column& key() {
        primary_key = true;
        nullable = false;
        return *this;
    }
    Column& default_uuid() {
        client_default = {ClientDefault::Kind::new_uuid, {}};
        return *this;
    }
    Column& default_array() {
        client_default = {ClientDefault::Kind::empty_array, {}};
        return *this;
    }
    Column& default_object() {
        client_default = {ClientDefault::Kind::empty_object, {}};
        return *this;
    }
    Column& default_value(std::string v) {
        client_default = {ClientDefault::Kind::value, std::move(v)};
        return *this;
    }
    Column& server_now() {
        server_default = "now()";
        return *this;
    }
    // Drawn from `sequence`: the database default, and the layer draws from it on insert as well.
    Column& sequence(const std::string& seq);
    Column& on_update_now() {
        update_stamp = true;
        return *this;
    }
    Column& indexed() {
        index = true;
        return *this;
    }
    Column& unique_indexed() {
        unique_index = true;
        return *this;
    }
    Column& unique_constraint() {
        unique = true;
        return *this;
    }
    Column& references(std::string table, std::string column = "id");
};

struct Index {
    std::string name;
    std::vector<std::string> columns;
    bool unique = false;
};

// A parent's collection of child rows, walked when the parent is deleted through the layer.
struct Relationship {
    enum class OnDelete { cascade, set_null };
    std::string name;
    std::string child_table;
    std::string child_column;
    OnDelete on_delete;
};

class TableDef {
public:
    TableDef(std::string name, std::string class_name, std::type_index record_type);

    const std::string& name() const { return name_; }
    const std::string& class_name() const { return class_name_; }
    std::type_index record_type() const { return record_type_; }
    const std::vector<Column>& columns() const { return columns_; }
    const std::vector<Index>& indexes() const { return indexes_; }
    const std::vector<Relationship>& relationships() const { return relationships_; }
    const Column& primary_key() const;
    const Column& column(std::string_view name) const;
    std::size_t column_index(std::string_view name) const;
    // Named and per-column indexes together, with their generated names.
    std::vector<Index> all_indexes() const;

    TableDef& index(std::string name, std::vector<std::string> columns, bool unique = false);
    TableDef& cascade(std::string name, std::string child_table, std::string child_column);
    TableDef& set_null(std::string name, std::string child_table, std::string child_column);

protected:
    Column& add_column(Column c);

private:
    std::string name_;
    std::string class_name_;
    std::type_index record_type_;
    std::vector<Column> columns_;
    std::vector<Index> indexes_;
    std::vector<Relationship> relationships_;
};

// Text conversion of record members; one specialisation per member type.
template <class V>
struct FieldText;
template <>
struct FieldText<std::string> {
    static std::string to(const std::string& v) { return v; }
    static std::string from(const std::string& s) { return s; }
    static bool fits(TypeKind k) { return k != TypeKind::integer && k != TypeKind::boolean && k != TypeKind::json; }
};
template <>
struct FieldText<std::int64_t> {
    static std::string to(std::int64_t v) { return std::to_string(v); }
    static std::int64_t from(const std::string& s) { return std::stoll(s); }
    static bool fits(TypeKind k) { return k == TypeKind::integer; }
};
template <>
struct FieldText<bool> {
    static std::string to(bool v) { return v ? "true" : "false"; }
    static bool from(const std::string& s) { return !s.empty() && s.front() == 't'; }
    static bool fits(TypeKind k) { return k == TypeKind::boolean; }
};
template <>
struct FieldText<nlohmann::json> {
    static std::string to(const nlohmann::json& v) { return v.dump(); }
    static nlohmann::json from(const std::string& s) { return nlohmann::json::parse(s); }
    static bool fits(TypeKind k) { return k == TypeKind::json; }
};

// The description of the table that holds records of type R.
template <class R>
class Table : public TableDef {
public:
    Table(std::string name, std::string class_name) : TableDef(std::move(name), std::move(class_name), typeid(R)) {}

    template <class V>
    Column& column(std::optional<V> R::*member, std::string name, SqlType type) {
        if (!FieldText<V>::fits(type.kind)) throw DescriptionError("member type does not fit column " + name);
        Column c;
        c.name = std::move(name);
        c.type = std::move(type);
        c.get = [member](const void* record) -> Text {
            const auto& v = static_cast<const R*>(record)->*member;
            if (!v) return std::nullopt;
            return FieldText<V>::to(*v);
        };
        c.set = [member](void* record, const Text& t) {
            auto& v = static_cast<R*>(record)->*member;
            if (t)
                v = FieldText<V>::from(*t);
            else
                v.reset();
        };
        return add_column(std::move(c));
    }
};

struct EnumType {
    std::string name;
    std::vector<std::string> values;
};

// A whole schema: enum types, sequences and tables, tables listed parents first.
class Schema {
public:
    Schema(std::vector<EnumType> enums, std::vector<std::string> sequences,
           std::vector<std::unique_ptr<TableDef>> tables);

    const std::vector<EnumType>& enums() const { return enums_; }
    const std::vector<std::string>& sequences() const { return sequences_; }
    const std::vector<std::unique_ptr<TableDef>>& tables() const { return tables_; }
    const TableDef& table(std::string_view name) const;
    // Position of a table in dependency order (parents first).
    std::size_t rank(const TableDef& table) const;
    template <class R>
    const TableDef& table_of() const {
        return table_of(typeid(R));
    }
    const TableDef& table_of(std::type_index type) const;

private:
    std::vector<EnumType> enums_;
    std::vector<std::string> sequences_;
    std::vector<std::unique_ptr<TableDef>> tables_;
    std::unordered_map<std::type_index, const TableDef*> by_type_;
};

}  // namespace platform::sql
