/*
 * Turns log calls into records, passes them up the logger chain to the handlers, and renders
 * exceptions as text. A call is first checked against the effective level; then its texts are
 * masked and the time is taken, and the same record goes to the handlers of the logger itself and
 * after them to those of each ancestor. Loggers sit in one process-wide map and are created
 * parents first, so the chain is complete before a logger is handed out. Exceptions are described
 * by rethrowing them and reading the type name from the C++ runtime.
 */
#include "platform/log.hpp"

#include "platform/clock.hpp"
#include "platform/redaction.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cstdio>
#include <cxxabi.h>
#include <map>
#include <typeinfo>
#include <unistd.h>

namespace platform::log {

namespace {

// __cxa_demangle allocates its result with malloc, hence std::free as the deleter. When demangling
// fails, the mangled name is returned, so the caller still gets a name.
std::string demangle(const char* mangled) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

// An exception_ptr gives no direct access to its object, so the exception is rethrown and caught
// here. The text is appended to `out` from the outermost exception inwards, one recursion for each
// cause.
void describe_into(std::string& out, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        out += demangle(typeid(e).name());
        out += ": ";
        out += e.what();
        try {
            // This throws when `e` carries a nested exception, and the handler below then
            // describes that one. When there is none it simply returns, which ends the recursion.
            std::rethrow_if_nested(e);
        } catch (...) {
            out += "\ncaused by ";
            describe_into(out, std::current_exception());
        }
    } catch (...) {
        // Something thrown that is not a std::exception has no what(), so its type name has to do;
        // the runtime may return null here for an exception from another language.
        auto* type = abi::__cxa_current_exception_type();
        out += type ? demangle(type->name()) : std::string("unknown exception");
    }
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::debug:
            return "DEBUG";
        case Level::info:
            return "INFO";
        case Level::warning:
            return "WARNING";
        case Level::error:
            return "ERROR";
        case Level::critical:
            return "CRITICAL";
        case Level::notset:
            break;
    }
    return "NOTSET";
}

namespace {

void append_hex_escape(std::string& out, unsigned char byte) {
    constexpr std::string_view HEX = "0123456789abcdef";
    out += "\\x";
    // The high four bits come first: 0x1B gives "1", then "b".
    out += HEX[byte >> 4];
    out += HEX[byte & 0x0F];
}

// The length of the UTF-8 sequence that `lead` starts, or 0 for a byte that starts none.
std::size_t sequence_length(unsigned char lead) {
    // 0xC0 and 0xC1 could start only overlong forms, and 0xF5 upwards would lie beyond U+10FFFF,
    // so they count as starting nothing, like the continuation bytes 0x80 to 0xBF.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

}  // namespace

std::string console_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (byte == '\n') {
                out += "\\n";
            } else if (byte == '\r') {
                out += "\\r";
            } else if (byte == '\t') {
                out += "\\t";
            } else if (byte < 0x20 || byte == 0x7F) {
                append_hex_escape(out, byte);
            } else {
                out += static_cast<char>(byte);
            }
            ++i;
            continue;
        }
        const std::size_t length = sequence_length(byte);
        // substr stops at the end of the text, so a sequence cut off there is checked with the
        // bytes that are left. After a failure just this one byte is escaped and the scan resumes
        // at the next, so a good character right behind a broken lead byte is kept.
        if (length == 0 || !is_valid_utf8(text.substr(i, length))) {
            append_hex_escape(out, byte);
            ++i;
            continue;
        }
        // C1 controls are the code points U+0080 to U+009F: 0xC2 followed by 0x80 to 0x9F.
        if (byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            append_hex_escape(out, byte);
            append_hex_escape(out, static_cast<unsigned char>(text[i + 1]));
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

std::string ConsoleFormatter::format(const Record& r) const {
    std::string out = local_log_time(r.time);
    out += " [";
    // The root logger's own name is empty, so a readable one is put in its place.
    out += r.logger.empty() ? std::string("root") : console_escape(r.logger);
    out += "] ";
    out += level_name(r.level);
    out += ": ";
    out += console_escape(r.message);
    if (!r.exception.empty()) {
        out += " | ";
        out += console_escape(r.exception);
    }
    return out;
}

Handler::Handler(Level threshold, std::unique_ptr<Formatter> formatter)
    : threshold_(threshold), formatter_(std::move(formatter)) {}

void Handler::handle(const Record& record) {
    // A record exactly at the threshold passes; notset is 0 and lets all the named levels through.
    if (record.level < threshold_) return;
    try {
        emit(record);
    } catch (...) {
        // A handler that fails must never take the caller down; the record is lost.
    }
}

std::string Handler::format(const Record& record) const {
    return formatter_ ? formatter_->format(record) : record.message;
}

void StderrHandler::emit(const Record& record) {
    std::string line = format(record);
    line += '\n';
    // write may accept part of the line, so the loop goes on from the first byte not yet written.
    // An error or a result of 0 drops the rest of the line instead of looping on it.
    for (std::size_t done = 0; done < line.size();) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::vector<std::string> MemoryHandler::messages(Level level) const {
    std::vector<std::string> out;
    for (const auto& r : records_)
        if (level == Level::notset || r.level == level) out.push_back(r.message);
    return out;
}

bool MemoryHandler::contains(std::string_view message) const {
    return std::any_of(records_.begin(), records_.end(), [&](const Record& r) { return r.message == message; });
}

// The nearest level that is set wins, starting with this logger itself. WARNING applies when not
// even the root has one, as before configure_console is called.
Level Logger::effective_level() const {
    for (const Logger* l = this; l; l = l->parent_)
        if (l->level_ != Level::notset) return l->level_;
    return Level::warning;
}

void Logger::add_handler(std::shared_ptr<Handler> handler) { handlers_.push_back(std::move(handler)); }

// Compares pointers and removes all matches, so a handler that was added twice is gone after one
// call.
void Logger::remove_handler(const std::shared_ptr<Handler>& handler) { std::erase(handlers_, handler); }

void Logger::log(Level level, std::string_view message, std::string_view exception) {
    emit_record(level, message, exception, nullptr);
}

void Logger::emit_record(Level level, std::string_view message, std::string_view exception, std::exception_ptr error) {
    // Checked before the masking and the clock call, so a suppressed message costs little more
    // than the walk up the parents.
    if (!enabled_for(level)) return;
    // Secrets are masked before any handler sees the record, whatever it does with it.
    Record record{
        name_,           level, redact(message), platform::now(), exception.empty() ? std::string() : redact(exception),
        std::move(error)};
    // The levels of the ancestors are not asked again: an INFO record accepted by "a.b" reaches
    // the root's handlers even when the root is at WARNING, and from there the handlers'
    // thresholds alone decide.
    for (Logger* l = this; l; l = l->parent_) {
        // Copy: a handler may remove itself (or another) while the record passes.
        auto handlers = l->handlers_;
        for (auto& h : handlers) h->handle(record);
    }
}

// The default argument is evaluated at the call, so outside a catch block `error` is null and the
// record carries no exception text.
void Logger::exception(std::string_view message, std::exception_ptr error) {
    emit_record(Level::error, message, error ? describe_exception(error) : std::string(), error);
}

Logger& get_logger(std::string_view name) {
    // The map owns each Logger through a pointer, so references and parent links stay valid as it
    // grows. std::less<> lets find take the string_view without building a string first.
    static std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
    if (auto it = loggers.find(name); it != loggers.end()) return *it->second;
    Logger* parent = nullptr;
    if (!name.empty()) {
        auto dot = name.rfind('.');
        // "a.b.c" asks for "a.b", that for "a", and that for "", which has no parent and ends the
        // recursion.
        parent = &get_logger(dot == std::string_view::npos ? std::string_view() : name.substr(0, dot));
    }
    // The constructor is private and open to this friend function, but not to std::make_unique.
    auto logger = std::unique_ptr<Logger>(new Logger(std::string(name), parent));
    Logger& ref = *logger;
    loggers.emplace(std::string(name), std::move(logger));
    return ref;
}

void configure_console(Level level) {
    // Kept between calls so that a later call can take out the handler an earlier one added,
    // leaving the root's other handlers alone.
    static std::shared_ptr<Handler> console;
    Logger& root = get_logger("");
    if (console) root.remove_handler(console);
    console = std::make_shared<StderrHandler>(Level::notset, std::make_unique<ConsoleFormatter>());
    root.add_handler(console);
    root.set_level(level);
}

std::string describe_exception(std::exception_ptr error) {
    std::string out;
    if (error) describe_into(out, error);
    return out;
}

std::string exception_type(std::exception_ptr error) {
    // rethrow_exception must not be given a null pointer, so that case is answered first.
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return demangle(typeid(e).name());
    } catch (...) {
        auto* type = abi::__cxa_current_exception_type();
        return type ? demangle(type->name()) : std::string();
    }
}

std::string error_message(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace platform::log
