#include "support/async_test.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <ctime>
#include <exception>
#include <utility>

namespace test_support {

namespace {

namespace execution = asio::execution;

// An io_context executor that counts the work started through it: each function handed to `execute` until
// it has run (or been dropped), and each outstanding-work-tracked copy (what an asynchronous operation holds
// while it is pending). Everything the body starts inherits it through `this_coro::executor`. Two pointers,
// so that Asio's type-erased executor keeps it in place; the count is atomic because the process runner
// completes from its spawn thread, and it is never freed because dropped handlers may give back their count
// when their io_context is destroyed, after run_async has returned.
class CountingExecutor {
public:
    using Count = std::atomic<long>;

    CountingExecutor(asio::io_context& io, Count& count, bool tracked = false) noexcept
        : io_(&io), count_(reinterpret_cast<std::uintptr_t>(&count) | (tracked ? 1u : 0u)) {
        if (tracked) ++counter();
    }
    CountingExecutor(const CountingExecutor& other) noexcept : io_(other.io_), count_(other.count_) {
        if (tracked()) ++counter();
    }
    CountingExecutor& operator=(const CountingExecutor& other) noexcept {
        CountingExecutor copy(other);
        std::swap(io_, copy.io_);
        std::swap(count_, copy.count_);
        return *this;
    }
    ~CountingExecutor() {
        if (tracked()) --counter();
    }

    asio::execution_context& query(execution::context_t) const noexcept { return *io_; }
    static constexpr execution::blocking_t query(execution::blocking_t) noexcept { return execution::blocking.never; }
    CountingExecutor require(execution::blocking_t::never_t) const noexcept { return *this; }
    CountingExecutor prefer(execution::outstanding_work_t::tracked_t) const noexcept { return {*io_, counter(), true}; }
    CountingExecutor prefer(execution::outstanding_work_t::untracked_t) const noexcept {
        return {*io_, counter(), false};
    }

    template <typename F>
    void execute(F f) const {
        ++counter();
        asio::require(io_->get_executor(), execution::blocking.never)
            .execute([f = std::move(f), ticket = Ticket(counter())]() mutable { f(); });
    }

    friend bool operator==(const CountingExecutor& a, const CountingExecutor& b) noexcept {
        return a.io_ == b.io_ && a.count_ == b.count_;
    }
    friend bool operator!=(const CountingExecutor& a, const CountingExecutor& b) noexcept { return !(a == b); }

private:
    // Gives back one count when the function it travels with has run or has been destroyed unrun.
    class Ticket {
    public:
        explicit Ticket(Count& count) : count_(&count) {}
        Ticket(Ticket&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket() {
            if (count_) --*count_;
        }

    private:
        Count* count_;
    };

    bool tracked() const noexcept { return (count_ & 1u) != 0; }
    Count& counter() const noexcept { return *reinterpret_cast<Count*>(count_ & ~std::uintptr_t{1}); }

    asio::io_context* io_;
    std::uintptr_t count_;  // the counter's address, with the low bit set in a tracked copy
};

// How long work left by a finished body may take to wind down (a close handshake, a cancelled wait).
constexpr std::chrono::milliseconds WIND_DOWN = std::chrono::seconds(2);

}  // namespace

void run_async(asio::io_context& io, std::function<asio::awaitable<void>()> body, std::chrono::milliseconds cap) {
    static std::deque<CountingExecutor::Count> counts;
    auto& pending = counts.emplace_back(0);
    bool done = false;
    std::exception_ptr failure;
    CountingExecutor executor(io, pending);
    asio::co_spawn(executor, body(), [&](std::exception_ptr e) {
        done = true;
        failure = e;
    });
    const auto started = std::chrono::steady_clock::now();
    auto run_until = [&](auto finished, std::chrono::steady_clock::time_point deadline) {
        while (!finished() && std::chrono::steady_clock::now() < deadline) {
            if (io.stopped()) io.restart();
            io.run_one_for(std::chrono::milliseconds(10));
        }
    };
    run_until([&] { return done; }, started + cap);
    if (!done) {
        ADD_FAILURE() << "coroutine test body did not finish within " << cap.count() << " ms";
    } else {
        run_until([&] { return pending.load() == 0; }, std::chrono::steady_clock::now() + WIND_DOWN);
        if (pending.load() != 0)
            ADD_FAILURE() << "coroutine test body finished but left work pending on its executor (" << pending.load()
                          << " outstanding)";
    }
    if (failure) std::rethrow_exception(failure);
}

FastClock::FastClock(double speed, platform::SystemTime start)
    : previous_(platform::set_time_source(std::make_shared<platform::ScaledTimeSource>(speed, start))) {}

FastClock::~FastClock() { platform::set_time_source(previous_); }

asio::awaitable<void> StepClock::sleep_for(platform::Duration d) {
    sleeps_.push_back(d);
    now_ += d;
    // Yield so a loop of sleeps cannot starve other ready work on the same io_context.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

InstalledStepClock::InstalledStepClock(platform::SystemTime start)
    : clock_(std::make_shared<StepClock>(start)), previous_(platform::set_time_source(clock_)) {}

InstalledStepClock::~InstalledStepClock() { platform::set_time_source(previous_); }

platform::SystemTime utc_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace test_support
