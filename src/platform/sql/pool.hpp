// The engine: a thread-safe pool of libpqxx connections to one database.
//
// Blocking by nature (libpqxx blocks the calling thread): host services call it from their own threads.
// The loop-bound agent never touches it.
//
// `checkout` hands out one connection:
//  - an idle pooled one when there is one, first replaced when it was opened `recycle` or longer ago, and
//    first tested with "SELECT 1" (a dead one is replaced, never handed out);
//  - else a new one while fewer than `pool_size + max_overflow` are open;
//  - else it waits up to `timeout` for one to come back, then throws PoolTimeout.
// Age and waiting are measured on the injectable time source (platform::now), so tests speed them up.
// Returning a connection keeps it idle while fewer than `pool_size` are idle, else closes it; a connection
// handed back as broken is closed. Connection failures throw ConnectionError whose text never holds the
// URL's password. No connection is opened before the first checkout.
#pragma once

#include "platform/sql/dsn.hpp"

#include <pqxx/connection>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform::sql {

struct PoolOptions {
    std::size_t pool_size = 10;
    std::size_t max_overflow = 20;
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
    std::chrono::milliseconds recycle = std::chrono::seconds(300);
    bool pre_ping = true;
};

class PoolTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Engine;

// One open connection with the statements prepared on it. Owned by the pool while idle.
struct PooledConnection {
    std::unique_ptr<pqxx::connection> connection;
    std::chrono::system_clock::time_point opened_at;
    std::unordered_map<std::string, std::string> prepared;  // statement text -> prepared name
    bool broken = false;
    ~PooledConnection();
};

// A checked-out connection; goes back to its engine when destroyed. Movable, not copyable.
class ConnectionLease {
public:
    ConnectionLease() = default;
    ConnectionLease(Engine* engine, std::unique_ptr<PooledConnection> c) : engine_(engine), c_(std::move(c)) {}
    ConnectionLease(ConnectionLease&&) noexcept = default;
    ConnectionLease& operator=(ConnectionLease&& other) noexcept;
    ~ConnectionLease();

    explicit operator bool() const { return c_ != nullptr; }
    pqxx::connection& connection() { return *c_->connection; }
    PooledConnection& pooled() { return *c_; }
    // Marks the connection as unfit for reuse: it is closed instead of returned to the pool.
    void discard() {
        if (c_) c_->broken = true;
    }
    void release();

private:
    Engine* engine_ = nullptr;
    std::unique_ptr<PooledConnection> c_;
};

class Engine {
public:
    explicit Engine(const std::string& database_url, PoolOptions options = {});
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    ConnectionLease checkout();
    // The URL with the password replaced, for messages.
    const std::string& display_url() const { return display_url_; }
    const std::string& url() const { return url_; }
    const PoolOptions& options() const { return options_; }

    // Counts for tests and monitoring.
    std::size_t open_count() const;
    std::size_t idle_count() const;
    std::size_t opened_total() const;

private:
    friend class ConnectionLease;
    void checkin(std::unique_ptr<PooledConnection> c);
    std::unique_ptr<PooledConnection> open();
    bool alive(PooledConnection& c);

    std::string url_;
    std::string display_url_;
    PoolOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable returned_;
    std::vector<std::unique_ptr<PooledConnection>> idle_;
    std::size_t open_ = 0;
    std::size_t opened_total_ = 0;
};

}  // namespace platform::sql
