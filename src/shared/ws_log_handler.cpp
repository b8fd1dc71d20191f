/*
 * Sifts log records through cheap checks and starts one detached send for each that is left. The
 * shared counter goes up before the send starts and comes down in its completion handler.
 */
#include "shared/ws_log_handler.hpp"

#include "platform/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>

namespace shared {

namespace {

// True when this thread is running the event loop that `executor` belongs to.
bool loop_running_here(const asio::any_io_executor& executor) {
    // `target` yields null unless the executor holds exactly this type, so a strand around the
    // loop counts as not running here.
    if (auto* io = executor.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
    return false;
}

}  // namespace

WebSocketLogHandler::WebSocketLogHandler(AgentWSClient& client, platform::log::Level threshold)
    : Handler(threshold), client_(client) {}

void WebSocketLogHandler::emit(const platform::log::Record& record) {
    if (std::find(SUPPRESSED_LOGGERS.begin(), SUPPRESSED_LOGGERS.end(), record.logger) != SUPPRESSED_LOGGERS.end())
        return;
    if (!loop_running_here(client_.executor())) return;
    if (!client_.connected()) return;
    if (*in_flight_ >= MAX_SENDS_IN_FLIGHT) return;

    std::string level = platform::to_lower(platform::log::level_name(record.level));
    std::string message = format(record);
    std::optional<nlohmann::ordered_json> extra;
    if (!record.exception.empty()) extra = nlohmann::ordered_json{{"traceback", record.exception}};

    ++*in_flight_;
    // The completion handler captures the counter, not `this`, and also runs when the send ends by
    // an exception, so the count still comes down.
    asio::co_spawn(client_.executor(), client_.send_log(std::move(level), std::move(message), std::move(extra)),
                   [in_flight = in_flight_](std::exception_ptr) { --*in_flight; });
}

}  // namespace shared
