// A unit of work over one pooled connection and one transaction, in the manner of an ORM session:
//  - nothing is written before `flush` or `commit` (no autoflush); nothing is permanent before `commit`;
//    what is not committed when the unit ends is rolled back, and its connection goes back to the engine;
//  - `add` applies the client defaults at once (so a new row's key is known before it is written); the
//    insert leaves unset columns to the database and reads back what the database filled in;
//  - records read or added are kept in an identity map: the same key gives the same record object, and a
//    flush writes the changed columns of every loaded record, setting its update stamps to now();
//  - `remove` deletes the row at flush, walking the table's relationships first inside the same
//    transaction: cascade deletes child rows (and theirs), set-NULL clears the child's reference.
// Every statement is parameterised and prepared once per connection; identifiers come from the schema.
// A failed statement leaves the unit unusable until `rollback`. Not for sharing between threads: one
// unit per unit of work. The engine and schema must outlive the unit; records returned stay valid as
// long as the unit does.
#pragma once

#include "platform/sql/pool.hpp"
#include "platform/sql/schema.hpp"

#include <pqxx/transaction>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::sql {

// Raised when a unit whose statement failed is used again before `rollback`.
class NeedsRollback : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

using Row = std::vector<Text>;

// A fresh random (version 4) UUID in its text form.
std::string new_uuid();

class UnitOfWork {
public:
    UnitOfWork(Engine& engine, const Schema& schema);
    ~UnitOfWork();
    UnitOfWork(UnitOfWork&&) noexcept;
    UnitOfWork& operator=(UnitOfWork&&) = delete;
    UnitOfWork(const UnitOfWork&) = delete;

    template <class R>
    R& add(R record) {
        return *static_cast<R*>(add_erased(schema_->table_of<R>(), std::make_shared<R>(std::move(record))));
    }

    // The record with this primary key, or nullptr.
    template <class R>
    R* get(const std::string& key) {
        const auto& t = schema_->table_of<R>();
        auto rows = select_erased(t, t.primary_key().name, key, [] { return std::make_shared<R>(); });
        return rows.empty() ? nullptr : static_cast<R*>(rows.front());
    }

    // Every record whose `column` equals `value` (IS NULL for nullopt), in no particular order.
    template <class R>
    std::vector<R*> find(std::string_view column, Text value) {
        const TableDef& table = schema_->table_of<R>();
        const std::function<std::shared_ptr<void>()> make = [] { return std::make_shared<R>(); };
        auto rows = select_erased(table, column, std::move(value), make);
        std::vector<R*> out;
        for (void* r : rows) out.push_back(static_cast<R*>(r));
        return out;
    }

    template <class R>
    void remove(R& record) {
        remove_erased(&record);
    }

    void flush();
    void commit();
    void rollback();

    // A parameterised statement in this unit's transaction (after no flush), for queries beyond the
    // key look-ups above. `sql` must be a constant of the caller, never built from outside input.
    std::vector<Row> execute(const std::string& sql, const std::vector<Text>& params = {});

private:
    struct Entry;
    void* add_erased(const TableDef& table, std::shared_ptr<void> record);
    std::vector<void*> select_erased(const TableDef& table, std::string_view column, Text value,
                                     const std::function<std::shared_ptr<void>()>& make);
    void remove_erased(const void* record);
    void insert(Entry& e);
    void update(Entry& e);
    void delete_row(const TableDef& table, const std::string& key);
    std::vector<Row> run(const std::string& sql, const std::vector<Text>& params);
    pqxx::work& transaction();
    void end_transaction();

    Engine* engine_;
    const Schema* schema_;
    ConnectionLease lease_;
    std::unique_ptr<pqxx::work> tx_;
    bool failed_ = false;
    std::vector<std::unique_ptr<Entry>> entries_;
    std::unordered_map<std::string, Entry*> identity_;
};

}  // namespace platform::sql
