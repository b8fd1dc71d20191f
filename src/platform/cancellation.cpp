/*
 * Sorts failures by their dynamic type: the exception_ptr overload rethrows to get a reference and
 * hands that to the other overload, while was_cancelled reads the coroutine's own state and needs
 * no exception.
 */
#include "platform/cancellation.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace platform {

bool is_cancellation(const std::exception& error) {
    if (auto* e = dynamic_cast<const boost::system::system_error*>(&error)) {
        return e->code() == boost::asio::error::operation_aborted;
    }
    if (auto* e = dynamic_cast<const boost::asio::multiple_exceptions*>(&error)) {
        // first_exception() yields an exception_ptr, so this goes back through the pointer
        // overload; the first failure alone decides for the whole bundle.
        return is_cancellation(e->first_exception());
    }
    return false;
}

bool is_cancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return is_cancellation(e);
    } catch (...) {
        return false;
    }
}

boost::asio::awaitable<bool> was_cancelled() {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace platform
