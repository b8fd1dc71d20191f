/*
 * Builds the process's one engine on first use and hands it, together with the schema, to units of
 * work and to table creation.
 */
#include "shared/db/database.hpp"

#include "shared/config.hpp"

namespace shared::db {

platform::sql::PoolOptions pool_options() {
    return {.pool_size = POOL_SIZE,
            .max_overflow = MAX_OVERFLOW,
            .timeout = POOL_TIMEOUT,
            .recycle = POOL_RECYCLE,
            .pre_ping = true};
}

platform::sql::Engine& engine() {
    // The URL is read once, at construction, so a later reset_settings does not move the engine.
    static platform::sql::Engine instance(get_settings().database_url, pool_options());
    return instance;
}

platform::sql::UnitOfWork SessionLocal() { return platform::sql::UnitOfWork(engine(), schema()); }

platform::sql::CreatedObjects create_tables() { return create_tables(engine()); }

platform::sql::CreatedObjects create_tables(platform::sql::Engine& engine) {
    return platform::sql::create_missing(engine, schema());
}

}  // namespace shared::db
