// The records that some loggers make while a test runs, kept in memory, for tests that assert what was logged
// (or, as often, what never was: a secret). Header of the logging layer only, so every test may include it.
#pragma once

#include "platform/log.hpp"

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// For its lifetime, sets each named logger to `level` and keeps every record that reaches it; with
// Level::notset each logger keeps the level it has (a record below the inherited threshold is not made).
// The destructor takes the handler off again and gives each logger back the effective level it had, so
// a logger that had no level of its own has none again. One object may watch several loggers (a record
// that passes through two of them, child and parent, is kept twice).
class CapturedLog {
public:
    using Level = platform::log::Level;

    explicit CapturedLog(std::string_view logger, Level level = Level::debug);
    CapturedLog(std::initializer_list<std::string_view> loggers, Level level = Level::debug);
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    const std::vector<platform::log::Record>& records() const { return records_->records(); }
    // The messages, in order, of records at `level` (any level when notset).
    std::vector<std::string> messages(Level level = Level::notset) const { return records_->messages(level); }
    bool contains(std::string_view message) const { return records_->contains(message); }
    void clear() { records_->clear(); }

private:
    struct Watched {
        platform::log::Logger* logger;
        Level previous;
    };
    std::vector<Watched> watched_;
    std::shared_ptr<platform::log::MemoryHandler> records_ = std::make_shared<platform::log::MemoryHandler>();
};

}  // namespace test_support
