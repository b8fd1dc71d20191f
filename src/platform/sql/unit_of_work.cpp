/*
 * Tracks records and writes their changes inside one transaction. Added or selected records become
 * entries, each with a state and a snapshot of column texts; flush turns the differences into
 * INSERT, UPDATE and DELETE statements, which go through run. The first statement leases a
 * connection and opens the transaction, and commit or rollback ends both. identity_ maps table and
 * key to an entry, so until a rollback a row selected twice gives the same record. After a failed
 * statement the unit refuses more until it is rolled back.
 */
#include "platform/sql/unit_of_work.hpp"

#include <pqxx/pqxx>

#include <algorithm>
#include <cstdio>
#include <random>

namespace platform::sql {
namespace {

// Adds no escaping, since checked identifiers cannot contain a double quote. Quoting lets a
// reserved word such as order serve as a name.
std::string quoted(const std::string& identifier) { return '"' + identifier + '"'; }

// An identifier cannot hold a NUL character, so table user with key s1 and table users with key 1
// stay apart.
std::string key_of(const TableDef& table, const std::string& key) { return table.name() + '\0' + key; }

}  // namespace

std::string new_uuid() {
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::uint64_t hi = random(), lo = random();
    hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
    lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // RFC 4122 variant
    // Holds 36 characters and the final NUL. hi fills the first three groups and lo the last two;
    // after the masks the third group starts with 4 and the fourth with 8, 9, a or b.
    char out[37];
    std::snprintf(out, sizeof out, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                  static_cast<unsigned>((hi >> 16) & 0xffff), static_cast<unsigned>(hi & 0xffff),
                  static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xffffffffffffULL));
    return out;
}

// One tracked record. An insert makes it persistent, a removal then makes it pending_delete, and
// its DELETE, a rollback or removal before the insert makes it gone. identity_ keeps plain
// pointers to entries, which stay valid because each entry is allocated on its own.
struct UnitOfWork::Entry {
    enum class State { pending_insert, persistent, pending_delete, gone };
    const TableDef* table;
    std::shared_ptr<void> record;
    Row snapshot;  // column texts as last written to or read from the database
    State state;

    Row texts() const {
        Row out;
        out.reserve(table->columns().size());
        for (const auto& c : table->columns()) out.push_back(c.get(record.get()));
        return out;
    }
    std::string key() const { return table->primary_key().get(record.get()).value_or(""); }
};

UnitOfWork::UnitOfWork(Engine& engine, const Schema& schema) : engine_(&engine), schema_(&schema) {}
UnitOfWork::UnitOfWork(UnitOfWork&&) noexcept = default;

UnitOfWork::~UnitOfWork() {
    if (!engine_) return;  // moved from
    try {
        end_transaction();
    } catch (...) {
        // A destructor must not throw, so a connection whose abort failed is marked for the pool
        // to close.
        lease_.discard();
    }
}

pqxx::work& UnitOfWork::transaction() {
    if (failed_) throw NeedsRollback("a statement of this unit of work failed; roll it back before using it again");
    if (!lease_) lease_ = engine_->checkout();
    if (!tx_) tx_ = std::make_unique<pqxx::work>(lease_.connection());
    return *tx_;
}

void UnitOfWork::end_transaction() {
    // The transaction object uses the leased connection, so it must be gone before the lease makes
    // that connection available to other threads.
    if (tx_) {
        tx_->abort();
        tx_.reset();
    }
    failed_ = false;
    lease_.release();
}

std::vector<Row> UnitOfWork::run(const std::string& sql, const std::vector<Text>& params) {
    // This call must come first, as it fills lease_, which the next line reads. It stands outside
    // the try, so a failed checkout does not mark the unit as failed.
    auto& tx = transaction();
    auto& pooled = lease_.pooled();
    try {
        auto it = pooled.prepared.find(sql);
        if (it == pooled.prepared.end()) {
            // Names run s0, s1 and so on, by the number already prepared on this connection. The
            // map stays with the connection, so later units that lease it reuse the statements.
            auto name = "s" + std::to_string(pooled.prepared.size());
            lease_.connection().prepare(name, sql);
            it = pooled.prepared.emplace(sql, std::move(name)).first;
        }
        std::vector<const char*> values;
        values.reserve(params.size());
        for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
        auto result = tx.exec_prepared(it->second, pqxx::prepare::make_dynamic_params(values));
        std::vector<Row> rows;
        rows.reserve(result.size());
        for (const auto& r : result) {
            Row row;
            row.reserve(r.size());
            for (const auto& f : r) row.push_back(f.is_null() ? Text{} : Text{f.c_str()});
            rows.push_back(std::move(row));
        }
        return rows;
    } catch (const pqxx::broken_connection&) {
        failed_ = true;
        lease_.discard();
        throw;
    } catch (...) {
        // PostgreSQL refuses further statements in a transaction after an error, so the unit stops
        // here too. The connection is not discarded and can be pooled again after the abort.
        failed_ = true;
        throw;
    }
}

std::vector<Row> UnitOfWork::execute(const std::string& sql, const std::vector<Text>& params) {
    return run(sql, params);
}

// Defaults are filled in now rather than at flush, so other records can refer to a generated key
// at once. Values already given stay, and no statement runs yet.
void* UnitOfWork::add_erased(const TableDef& table, std::shared_ptr<void> record) {
    for (const auto& c : table.columns()) {
        if (c.get(record.get())) continue;
        switch (c.client_default.kind) {
            case ClientDefault::Kind::new_uuid:
                c.set(record.get(), new_uuid());
                break;
            case ClientDefault::Kind::empty_array:
                c.set(record.get(), "[]");
                break;
            case ClientDefault::Kind::empty_object:
                c.set(record.get(), "{}");
                break;
            case ClientDefault::Kind::value:
                c.set(record.get(), c.client_default.value);
                break;
            // Drawn by the insert itself, through the column's database default.
            case ClientDefault::Kind::sequence:
            case ClientDefault::Kind::none:
                break;
        }
    }
    auto e = std::make_unique<Entry>(Entry{&table, std::move(record), {}, Entry::State::pending_insert});
    void* out = e->record.get();
    entries_.push_back(std::move(e));
    return out;
}

std::vector<void*> UnitOfWork::select_erased(const TableDef& table, std::string_view column, Text value,
                                             const std::function<std::shared_ptr<void>()>& make) {
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < table.columns().size(); ++i) sql += (i ? ", " : "") + quoted(table.columns()[i].name);
    sql += " FROM " + quoted(table.name()) + " WHERE " + quoted(table.column(column).name);
    std::vector<Text> params;
    // In SQL a comparison with NULL is never true, so an empty value needs IS NULL.
    if (value) {
        sql += " = $1";
        params.push_back(std::move(value));
    } else {
        sql += " IS NULL";
    }
    const auto key_index = table.column_index(table.primary_key().name);
    std::vector<void*> out;
    for (auto& row : run(sql, params)) {
        auto found = identity_.find(key_of(table, row[key_index].value_or("")));
        // A tracked row keeps its record with any unflushed changes, and the fresh texts are
        // dropped. A record marked for deletion is left out of the result.
        if (found != identity_.end()) {
            if (found->second->state == Entry::State::persistent) out.push_back(found->second->record.get());
            continue;
        }
        auto record = make();
        for (std::size_t i = 0; i < row.size(); ++i) table.columns()[i].set(record.get(), row[i]);
        auto e = std::make_unique<Entry>(Entry{&table, std::move(record), std::move(row), Entry::State::persistent});
        identity_.emplace(key_of(table, e->key()), e.get());
        out.push_back(e->record.get());
        entries_.push_back(std::move(e));
    }
    return out;
}

// Only marks the entry; flush sends the DELETE. A record not yet inserted needs no statement, and
// a second removal changes nothing.
void UnitOfWork::remove_erased(const void* record) {
    for (auto& e : entries_) {
        if (e->record.get() != record) continue;
        if (e->state == Entry::State::pending_insert)
            e->state = Entry::State::gone;
        else if (e->state == Entry::State::persistent)
            e->state = Entry::State::pending_delete;
        return;
    }
    throw std::logic_error("remove: the record does not belong to this unit of work");
}

// A given value becomes a parameter, an empty one with a database default is left out and read
// back, and other empty ones are left out. With id and title given and created_at defaulting to
// now(), the columns are "id", "title", the values $1, $2, and the statement ends in RETURNING
// "created_at".
void UnitOfWork::insert(Entry& e) {
    const auto& columns = e.table->columns();
    auto texts = e.texts();
    std::string names, values, returning;
    std::vector<Text> params;
    std::vector<std::size_t> returned;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (texts[i]) {
            params.push_back(texts[i]);
            names += (names.empty() ? "" : ", ") + quoted(columns[i].name);
            values += (values.empty() ? "$" : ", $") + std::to_string(params.size());
        } else if (!columns[i].server_default.empty()) {
            returning += (returning.empty() ? "" : ", ") + quoted(columns[i].name);
            returned.push_back(i);
        }
    }
    std::string sql = "INSERT INTO " + quoted(e.table->name()) + " (" + names + ") VALUES (" + values + ")";
    if (!returning.empty()) sql += " RETURNING " + returning;
    auto rows = run(sql, params);
    for (std::size_t j = 0; j < returned.size(); ++j) {
        columns[returned[j]].set(e.record.get(), rows.at(0)[j]);
        // The snapshot needs the value as well, or the update pass of the same flush would take it
        // for a change.
        texts[returned[j]] = rows.at(0)[j];
    }
    e.snapshot = std::move(texts);
    e.state = Entry::State::persistent;
    identity_.emplace(key_of(*e.table, e.key()), &e);
}

// Writes the columns whose text differs from the snapshot, except the primary key. If title
// changes from a to b on row 7 and updated_at is a stamp, it sends SET "title" = $1, "updated_at"
// = now() WHERE "id" = $2 with b and 7.
void UnitOfWork::update(Entry& e) {
    const auto& columns = e.table->columns();
    auto texts = e.texts();
    std::string sets;
    std::vector<Text> params;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (texts[i] == e.snapshot[i] || columns[i].primary_key) continue;
        params.push_back(texts[i]);
        sets += (sets.empty() ? "" : ", ") + quoted(columns[i].name) + " = $" + std::to_string(params.size());
    }
    // Leaving here keeps an unchanged record from being stamped, and ensures that sets is not
    // empty when the stamps below append their commas.
    if (params.empty()) return;
    std::string returning;
    std::vector<std::size_t> stamps;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        // A stamp the program changed itself was already added as a parameter above, and that
        // value is kept.
        if (!columns[i].update_stamp || texts[i] != e.snapshot[i]) continue;
        sets += ", " + quoted(columns[i].name) + " = now()";
        returning += (returning.empty() ? "" : ", ") + quoted(columns[i].name);
        stamps.push_back(i);
    }
    const auto key_index = e.table->column_index(e.table->primary_key().name);
    params.push_back(e.snapshot[key_index]);
    std::string sql = "UPDATE " + quoted(e.table->name()) + " SET " + sets + " WHERE " +
                      quoted(columns[key_index].name) + " = $" + std::to_string(params.size());
    if (!returning.empty()) sql += " RETURNING " + returning;
    auto rows = run(sql, params);
    for (std::size_t j = 0; j < stamps.size() && !rows.empty(); ++j) {
        columns[stamps[j]].set(e.record.get(), rows[0][j]);
        texts[stamps[j]] = rows[0][j];
    }
    e.snapshot = std::move(texts);
}

// Works depth first: dependent rows are deleted or detached before the row itself, whose DELETE a
// remaining foreign key could otherwise block.
void UnitOfWork::delete_row(const TableDef& table, const std::string& key) {
    // Children that depend on other children go first (deployment plans before the sessions they name).
    auto relationships = table.relationships();
    std::stable_sort(relationships.begin(), relationships.end(), [&](const auto& a, const auto& b) {
        return schema_->rank(schema_->table(a.child_table)) > schema_->rank(schema_->table(b.child_table));
    });
    for (const auto& r : relationships) {
        const auto& child = schema_->table(r.child_table);
        const auto fk_index = child.column_index(r.child_column);
        const auto child_key = quoted(child.primary_key().name);
        if (r.on_delete == Relationship::OnDelete::cascade) {
            for (auto& row : run("SELECT " + child_key + " FROM " + quoted(child.name()) + " WHERE " +
                                     quoted(r.child_column) + " = $1",
                                 {key}))
                delete_row(child, row[0].value_or(""));
            continue;
        }
        std::string sets = quoted(r.child_column) + " = NULL";
        for (const auto& c : child.columns())
            if (c.update_stamp) sets += ", " + quoted(c.name) + " = now()";
        run("UPDATE " + quoted(child.name()) + " SET " + sets + " WHERE " + quoted(r.child_column) + " = $1", {key});
        // Loaded children follow, so a later flush does not write the old reference back.
        for (auto& e : entries_) {
            if (e->table != &child || e->state != Entry::State::persistent || e->snapshot[fk_index] != key) continue;
            child.columns()[fk_index].set(e->record.get(), std::nullopt);
            e->snapshot[fk_index].reset();
        }
    }
    run("DELETE FROM " + quoted(table.name()) + " WHERE " + quoted(table.primary_key().name) + " = $1", {key});
    // A cascade can reach a loaded record. Marking it gone keeps flush from updating it or
    // deleting it a second time.
    auto found = identity_.find(key_of(table, key));
    if (found != identity_.end()) {
        found->second->state = Entry::State::gone;
        identity_.erase(found);
    }
}

// Inserts go first, parents before children, and the stable sort keeps the order of adding within
// a table. Updates follow, as they may refer to new rows. Deletes come last: a child moved from
// parent A to parent B in the same flush has left A before A's cascade looks for it.
void UnitOfWork::flush() {
    std::vector<Entry*> inserts;
    for (auto& e : entries_)
        if (e->state == Entry::State::pending_insert) inserts.push_back(e.get());
    std::stable_sort(inserts.begin(), inserts.end(),
                     [&](Entry* a, Entry* b) { return schema_->rank(*a->table) < schema_->rank(*b->table); });
    for (auto* e : inserts) insert(*e);
    for (auto& e : entries_)
        if (e->state == Entry::State::persistent) update(*e);
    for (auto& e : entries_)
        if (e->state == Entry::State::pending_delete)
            delete_row(*e->table, e->snapshot[e->table->column_index(e->table->primary_key().name)].value_or(""));
}

void UnitOfWork::commit() {
    flush();
    if (tx_) {
        try {
            tx_->commit();
        } catch (...) {
            failed_ = true;
            throw;
        }
        tx_.reset();
    }
    // Entries and identity_ stay, so the same records can be changed again; the next statement
    // opens a new transaction.
    lease_.release();
}

void UnitOfWork::rollback() {
    end_transaction();
    // Rows written by the rolled-back transaction are gone; their records stay readable but detached.
    identity_.clear();
    // This includes records that were merely selected: later changes to them are not flushed, and
    // a new select builds fresh ones.
    for (auto& e : entries_) e->state = Entry::State::gone;
}

}  // namespace platform::sql
