#include "platform/cancellation.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

namespace platform {

bool is_cancellation(const std::exception& error) {
    if (auto* e = dynamic_cast<const boost::system::system_error*>(&error)) {
        return e->code() == boost::asio::error::operation_aborted;
    }
    if (auto* e = dynamic_cast<const boost::asio::multiple_exceptions*>(&error)) {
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

}  // namespace platform
