#include "platform/sql/pool.hpp"

#include "platform/clock.hpp"
#include "support/async_test.hpp"
#include "support/pg_test_db.hpp"

#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include <atomic>
#include <thread>

// libpqxx 6.4.5 leaks libpq's result of a statement that finds its connection dead (the pre-ping of a
// killed connection); the leak is inside the library, so the database tests' program tells LeakSanitizer.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpqxx-6.4.so\n"; }

namespace {

using namespace platform::sql;
using namespace std::chrono_literals;

// The pool settings of the platform schema.
const PoolOptions SCHEMA_POOL{.pool_size = 10, .max_overflow = 20, .timeout = 10s, .recycle = 300s};

// A clock that moves only when the test moves it.
class ManualClock final : public platform::TimeSource {
public:
    platform::SystemTime now() const override { return now_.load(); }
    boost::asio::awaitable<void> sleep_for(platform::Duration d) override {
        advance(d);
        co_return;
    }
    void advance(platform::Duration d) { now_.store(now_.load() + d); }

private:
    std::atomic<platform::SystemTime> now_{std::chrono::system_clock::now()};
};

struct InstalledManualClock {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<platform::TimeSource> previous = platform::set_time_source(clock);
    ~InstalledManualClock() { platform::set_time_source(previous); }
};

int backend_pid(ConnectionLease& lease) {
    pqxx::nontransaction tx(lease.connection());
    return tx.exec("SELECT pg_backend_pid()")[0][0].as<int>();
}

TEST(PoolTest, ExhaustionWaitsTheTimeLimitThenFailsAndAReturnHandsOver) {
    test_support::TestDatabase pg;
    test_support::FastClock fast(1000.0);  // the 10 s limit passes in about 10 ms
    Engine engine(pg.url(), SCHEMA_POOL);
    std::vector<ConnectionLease> held;
    for (int i = 0; i < 30; ++i) held.push_back(engine.checkout());
    EXPECT_EQ(engine.open_count(), 30u);

    const auto start = platform::now();
    const auto real_start = std::chrono::steady_clock::now();
    EXPECT_THROW(engine.checkout(), PoolTimeout);
    EXPECT_GE(platform::now() - start, 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, 5s);

    // A waiter is served by a connection that comes back while it waits.
    test_support::FastClock slow(1.0);
    const int returned_pid = backend_pid(held.back());
    std::thread giver([&] {
        std::this_thread::sleep_for(50ms);
        held.pop_back();
    });
    auto lease = engine.checkout();
    giver.join();
    EXPECT_EQ(backend_pid(lease), returned_pid);
    EXPECT_EQ(engine.open_count(), 30u);

    // Overflow connections close on return; the pool keeps ten.
    lease.release();
    held.clear();
    EXPECT_EQ(engine.open_count(), 10u);
    EXPECT_EQ(engine.idle_count(), 10u);
}

TEST(PoolTest, AConnectionIsReplacedOnceItIsOldEnough) {
    test_support::TestDatabase pg;
    InstalledManualClock manual;
    Engine engine(pg.url(), SCHEMA_POOL);
    int first = 0;
    {
        auto lease = engine.checkout();
        first = backend_pid(lease);
    }
    manual.clock->advance(299s);
    {
        auto lease = engine.checkout();
        EXPECT_EQ(backend_pid(lease), first);
    }
    manual.clock->advance(2s);  // 301 s after it was opened
    auto lease = engine.checkout();
    EXPECT_NE(backend_pid(lease), first);
    EXPECT_EQ(engine.opened_total(), 2u);
    EXPECT_EQ(engine.open_count(), 1u);
}

TEST(PoolTest, ADeadConnectionIsNeverHandedOut) {
    test_support::TestDatabase pg;
    Engine engine(pg.url(), SCHEMA_POOL);
    int pid = 0;
    {
        auto lease = engine.checkout();
        pid = backend_pid(lease);
    }
    pg.sql("SELECT pg_terminate_backend($1)", pid);
    auto lease = engine.checkout();
    EXPECT_NE(backend_pid(lease), pid);
    EXPECT_EQ(engine.open_count(), 1u);
}

TEST(PoolTest, ThreadsShareOnePool) {
    test_support::TestDatabase pg;
    Engine engine(pg.url(), PoolOptions{.pool_size = 2, .max_overflow = 2, .timeout = 10s, .recycle = 300s});
    std::atomic<int> done{0};
    std::atomic<std::size_t> most_open{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                auto lease = engine.checkout();
                std::size_t open = engine.open_count();
                for (std::size_t seen = most_open.load();
                     open > seen && !most_open.compare_exchange_weak(seen, open);) {}
                pqxx::nontransaction tx(lease.connection());
                if (tx.exec("SELECT 1")[0][0].as<int>() == 1) ++done;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(done.load(), 200);
    // Never more than pool_size + max_overflow at once; an overflow connection returned to a full pool is
    // closed, so over the run more than four may have been opened one after another.
    EXPECT_LE(most_open.load(), 4u);
    EXPECT_GE(engine.opened_total(), 2u);
    EXPECT_EQ(engine.idle_count(), 2u);
    EXPECT_EQ(engine.open_count(), 2u);
}

}  // namespace
