/*
 * Lends database connections to threads and takes them back, with one mutex guarding the idle list
 * and both counters. A checkout reuses an idle connection, opens one while the limit allows, or
 * waits; the lease it returns gives the connection back through checkin. The open count includes
 * lent connections and slots reserved for one still being opened, so a path that loses a
 * connection must lower it and wake a waiter. Leases hold a plain pointer to the engine, which
 * must outlive them.
 */
#include "platform/sql/pool.hpp"

#include "platform/clock.hpp"

#include <pqxx/pqxx>

#include <algorithm>

namespace platform::sql {
namespace {
// Longest real pause between two looks at the time source while waiting for a connection; a returned
// connection wakes the waiter at once.
constexpr auto WAIT_SLICE = std::chrono::milliseconds(20);
}  // namespace

PooledConnection::~PooledConnection() = default;

ConnectionLease& ConnectionLease::operator=(ConnectionLease&& other) noexcept {
    if (this != &other) {
        // The connection already held goes back first; otherwise the assignment below would
        // destroy it without lowering the open count.
        release();
        engine_ = other.engine_;
        c_ = std::move(other.c_);
    }
    return *this;
}

ConnectionLease::~ConnectionLease() { release(); }

void ConnectionLease::release() {
    if (c_ && engine_) engine_->checkin(std::move(c_));
    c_.reset();
}

Engine::Engine(const std::string& database_url, PoolOptions options)
    : url_(libpq_url(database_url)), display_url_(redacted_url(url_)), options_(options) {}

Engine::~Engine() = default;

std::unique_ptr<PooledConnection> Engine::open() {
    auto c = std::make_unique<PooledConnection>();
    try {
        c->connection = std::make_unique<pqxx::connection>(url_);
    } catch (const std::exception& e) {
        throw ConnectionError("cannot connect to " + display_url_ + ": " + scrub(e.what(), url_));
    }
    // libpqxx 6 would otherwise reconnect behind our back after a break; the pool replaces connections.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    c->connection->inhibit_reactivation(true);
#pragma GCC diagnostic pop
    c->opened_at = platform::now();
    // The mutex is not recursive, so callers must unlock before calling open. The total counts
    // replacements too, while open_ is left to the caller.
    std::lock_guard lock(mutex_);
    ++opened_total_;
    return c;
}

bool Engine::alive(PooledConnection& c) {
    if (!c.connection->is_open()) return false;
    try {
        pqxx::nontransaction ping(*c.connection);
        ping.exec("SELECT 1");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

ConnectionLease Engine::checkout() {
    const auto deadline = platform::now() + options_.timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!idle_.empty()) {
            auto c = std::move(idle_.back());
            idle_.pop_back();
            lock.unlock();
            const bool expired = platform::now() - c->opened_at >= options_.recycle;
            if (expired || (options_.pre_ping && !alive(*c))) {
                // The replacement takes over the old connection's slot, so open_ changes only if
                // opening fails.
                c.reset();
                try {
                    c = open();
                } catch (...) {
                    lock.lock();
                    --open_;
                    returned_.notify_one();
                    throw;
                }
            }
            return ConnectionLease(this, std::move(c));
        }
        if (open_ < options_.pool_size + options_.max_overflow) {
            // Reserves the slot before unlocking, or several threads could pass the limit test
            // together. With the defaults, 10 + 20, a 31st simultaneous checkout waits.
            ++open_;
            lock.unlock();
            try {
                return ConnectionLease(this, open());
            } catch (...) {
                lock.lock();
                --open_;
                returned_.notify_one();
                throw;
            }
        }
        const auto left = deadline - platform::now();
        if (left <= std::chrono::system_clock::duration::zero())
            throw PoolTimeout("connection pool of size " + std::to_string(options_.pool_size) + " and overflow " +
                              std::to_string(options_.max_overflow) + " exhausted; no connection within " +
                              std::to_string(options_.timeout.count()) + " ms");
        // Waits in slices because the deadline is on platform::now, which need not keep pace with
        // the condition variable's clock. Each wake-up tries for a connection before it tests the
        // deadline.
        returned_.wait_for(lock, WAIT_SLICE);
    }
}

void Engine::checkin(std::unique_ptr<PooledConnection> c) {
    const bool keep = !c->broken && c->connection && c->connection->is_open();
    std::unique_lock lock(mutex_);
    if (keep && idle_.size() < options_.pool_size) {
        idle_.push_back(std::move(c));
    } else {
        --open_;
        // Closing runs unlocked so that it does not hold up other threads.
        lock.unlock();
        c.reset();
        lock.lock();
    }
    returned_.notify_one();
}

std::size_t Engine::open_count() const {
    std::lock_guard lock(mutex_);
    return open_;
}

std::size_t Engine::idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

std::size_t Engine::opened_total() const {
    std::lock_guard lock(mutex_);
    return opened_total_;
}

}  // namespace platform::sql
