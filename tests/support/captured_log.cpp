#include "support/captured_log.hpp"

namespace test_support {

CapturedLog::CapturedLog(std::string_view logger, Level level) : CapturedLog({logger}, level) {}

CapturedLog::CapturedLog(std::initializer_list<std::string_view> loggers, Level level) {
    for (std::string_view name : loggers) {
        auto& logger = platform::log::get_logger(name);
        watched_.push_back({&logger, logger.effective_level()});
        if (level != Level::notset) logger.set_level(level);
        logger.add_handler(records_);
    }
}

CapturedLog::~CapturedLog() {
    for (auto it = watched_.rbegin(); it != watched_.rend(); ++it) {
        it->logger->remove_handler(records_);
        // Without a level of its own the logger follows its ancestors again; set one only where that
        // would change what it lets through.
        it->logger->set_level(Level::notset);
        if (it->logger->effective_level() != it->previous) it->logger->set_level(it->previous);
    }
}

}  // namespace test_support
