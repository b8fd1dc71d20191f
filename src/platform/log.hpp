// Named, hierarchical loggers. A record made on "durivadu.coder" is handed to the handlers of
// "durivadu.coder", then "durivadu", then the root logger, each handler applying its own threshold.
// A logger without a level of its own takes the nearest ancestor's; the root starts at WARNING.
// Loggers live for the whole process (references from get_logger stay valid). Single-threaded use only:
// everything runs on the one event loop thread.
//
// Process-wide on purpose: loggers, their levels and handlers (the console, the status channel's
// forwarding) are sinks that every layer writes to, so they are set up for the whole process, like the time
// source, monitoring and the secrets redaction masks. Nothing else below the agent is set that way.
#pragma once

#include "platform/time.hpp"

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::log {

enum class Level : int { notset = 0, debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view level_name(Level level);

struct Record {
    std::string logger;  // full dotted name
    Level level = Level::info;
    std::string message;
    SystemTime time;
    std::string exception;     // exception information ("Type: message" and any context); empty when none
    std::exception_ptr error;  // the failure itself when the record was made by Logger::exception
};

class Formatter {
public:
    virtual ~Formatter() = default;
    virtual std::string format(const Record& record) const = 0;
};

// "{time} [{logger name}] {LEVEL}: {message}", time as "2025-05-01 14:03:07,123" in local time; the
// exception information, when present, follows on the same line after " | ".
//
// One record is one line: messages carry outside text (the model's, a client's, the backend's, command
// output), and a line break or a terminal sequence in it would forge records or rewrite the screen of whoever
// reads the console or the journal. So the logger name, the message and the exception information pass
// through console_escape, the exception's own "caused by" breaks included. The other handlers (the status
// channel, monitoring) keep the record's text unchanged: they carry it as a JSON field.
class ConsoleFormatter final : public Formatter {
public:
    std::string format(const Record& record) const override;
};

class Handler {
public:
    explicit Handler(Level threshold = Level::notset, std::unique_ptr<Formatter> formatter = nullptr);
    virtual ~Handler() = default;

    // Emits the record when its level reaches the threshold. Never throws.
    void handle(const Record& record);

    void set_level(Level level) { threshold_ = level; }
    Level level() const { return threshold_; }
    void set_formatter(std::unique_ptr<Formatter> formatter) { formatter_ = std::move(formatter); }

protected:
    virtual void emit(const Record& record) = 0;
    // The formatted text: the formatter's, or the bare message when there is none.
    std::string format(const Record& record) const;

private:
    Level threshold_;
    std::unique_ptr<Formatter> formatter_;
};

// `text` with every control character made visible, for a line that must stay one line on a terminal:
//   line feed, carriage return and tab        -> \n, \r, \t
//   any other C0 control (U+0000-U+001F), DEL -> \xHH, lower-case hex ("\x1b" for ESC, "\x7f" for DEL)
//   a C1 control (U+0080-U+009F)              -> its two UTF-8 bytes, each as \xHH ("\xc2\x9b" for CSI)
//   a byte that is not part of valid UTF-8    -> \xHH (a terminal may read a lone 0x9b as CSI)
// Everything else, a backslash included, stays as it is: the result is for reading, not to be decoded, and it
// is valid UTF-8 without a control character whatever `text` holds. Never throws but for lack of memory.
std::string console_escape(std::string_view text);

// Writes each formatted record and a line break to standard error, unbuffered.
class StderrHandler final : public Handler {
public:
    using Handler::Handler;

protected:
    void emit(const Record& record) override;
};

// Keeps every record it receives; for tests and for callers that inspect what was logged.
class MemoryHandler final : public Handler {
public:
    using Handler::Handler;
    const std::vector<Record>& records() const { return records_; }
    // The messages, in order, of records at `level` (any level when notset).
    std::vector<std::string> messages(Level level = Level::notset) const;
    bool contains(std::string_view message) const;
    void clear() { records_.clear(); }

protected:
    void emit(const Record& record) override { records_.push_back(record); }

private:
    std::vector<Record> records_;
};

class Logger {
public:
    const std::string& name() const { return name_; }
    void set_level(Level level) { level_ = level; }
    Level effective_level() const;
    bool enabled_for(Level level) const { return level >= effective_level(); }

    void add_handler(std::shared_ptr<Handler> handler);
    void remove_handler(const std::shared_ptr<Handler>& handler);

    void log(Level level, std::string_view message, std::string_view exception = {});
    void debug(std::string_view message) { log(Level::debug, message); }
    void info(std::string_view message) { log(Level::info, message); }
    void warning(std::string_view message) { log(Level::warning, message); }
    void error(std::string_view message) { log(Level::error, message); }
    void critical(std::string_view message) { log(Level::critical, message); }
    // ERROR with the exception being handled (or `error`) as the record's exception information.
    void exception(std::string_view message, std::exception_ptr error = std::current_exception());

private:
    friend Logger& get_logger(std::string_view name);
    void emit_record(Level level, std::string_view message, std::string_view exception, std::exception_ptr error);
    Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}

    std::string name_;
    Logger* parent_;
    Level level_ = Level::notset;
    std::vector<std::shared_ptr<Handler>> handlers_;
};

// The logger of that dotted name, made on first use with every ancestor. "" names the root logger.
Logger& get_logger(std::string_view name);

// Process set-up: the root logger at `level` with one StderrHandler using the ConsoleFormatter.
// Calling it again replaces that handler instead of adding another.
void configure_console(Level level = Level::info);

// "TypeName: message" for an exception, with nested exceptions appended as "caused by" lines.
std::string describe_exception(std::exception_ptr error);
// The demangled type name of an exception ("std::runtime_error"), or "" for a null pointer.
std::string exception_type(std::exception_ptr error);
// The message text of an exception (what()), or a fixed text for a non-standard one.
std::string error_message(std::exception_ptr error);

}  // namespace platform::log
