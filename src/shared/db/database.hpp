// The platform's database: its schema (26 tables, 13 enum types, the sequence `project_ref_seq`), the
// process's engine, and units of work over it. For the platform's backend and sibling services; the dev
// agent never opens the database.
//
// Blocking: every call blocks its thread on the database. The engine's pool is shared by all threads of
// a process; a unit of work belongs to one thread at a time.
#pragma once

#include "platform/sql/ddl.hpp"
#include "platform/sql/pool.hpp"
#include "platform/sql/schema.hpp"
#include "platform/sql/unit_of_work.hpp"
#include "shared/db/records.hpp"

#include <chrono>
#include <string>
#include <utility>

namespace shared::db {

// The pool settings of every engine of the schema.
inline constexpr std::size_t POOL_SIZE = 10;
inline constexpr std::size_t MAX_OVERFLOW = 20;
inline constexpr std::chrono::seconds POOL_TIMEOUT{10};
inline constexpr std::chrono::seconds POOL_RECYCLE{300};

platform::sql::PoolOptions pool_options();

// The whole schema, tables listed parents first.
const platform::sql::Schema& schema();

// The process's one engine, made on first call from the `database_url` setting; it opens no connection
// before the first unit of work.
platform::sql::Engine& engine();

// A new unit of work on `engine()`: nothing commits or flushes on its own; what is not committed when it
// ends is rolled back.
platform::sql::UnitOfWork SessionLocal();

// Runs `work` with one unit of work and closes the unit however `work` ends. The caller commits.
template <class F>
decltype(auto) get_db(F&& work) {
    auto db = SessionLocal();
    return std::forward<F>(work)(db);
}

// Creates every enum type, sequence, table and index of the schema that the database lacks, parents
// first; changes nothing that exists. Uses `engine()` unless another engine is given.
platform::sql::CreatedObjects create_tables();
platform::sql::CreatedObjects create_tables(platform::sql::Engine& engine);

}  // namespace shared::db
