#include "platform/process_output.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <string>

namespace platform::process {

using asio::posix::stream_descriptor;

namespace detail {

namespace {

// Keeps the first and the last `limit / 2` bytes of a stream and counts what falls between.
struct BoundedText {
    std::string& text;
    std::size_t& dropped;
    std::size_t half;
    std::string tail;

    void append(const char* data, std::size_t n) {
        if (text.size() < half) {
            std::size_t take = std::min(n, half - text.size());
            text.append(data, take);
            data += take;
            n -= take;
        }
        if (n == 0) return;
        tail.append(data, n);
        // Trimmed in steps of at least `half`, so each byte is moved a bounded number of times.
        if (tail.size() >= 2 * half) {
            std::size_t excess = tail.size() - half;
            dropped += excess;
            tail.erase(0, excess);
        }
    }
    void finish() {
        if (tail.size() > half) {
            dropped += tail.size() - half;
            tail.erase(0, tail.size() - half);
        }
        text += tail;
    }
};

asio::awaitable<void> read_to_end(stream_descriptor& stream, std::string& into, std::size_t& dropped,
                                  std::size_t limit) {
    // A modest buffer in the frame: reading straight into a string grown by large steps costs a fresh
    // zeroed allocation per read, and on small outputs (the usual case) that dominated a whole run.
    std::array<char, std::size_t{16} * 1024> buffer;
    BoundedText kept{into, dropped, std::max<std::size_t>(limit / 2, 1), {}};
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        kept.append(buffer.data(), n);
        if (ec == asio::error::eof) {
            kept.finish();
            co_return;
        }
        if (ec) throw boost::system::system_error(ec);
    }
}

}  // namespace

// Both streams to their end and the child's exit, all at once: reading one stream after the other would
// deadlock a child that fills the other pipe.
asio::awaitable<void> collect_all(stream_descriptor& out, stream_descriptor& err, stream_descriptor& exit_fd,
                                  Outcome& outcome, std::size_t limit) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, out_error, err_error, exit_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, read_to_end(out, outcome.out, outcome.out_dropped, limit), asio::deferred),
            asio::co_spawn(ex, read_to_end(err, outcome.err, outcome.err_dropped, limit), asio::deferred),
            exit_fd.async_wait(stream_descriptor::wait_read, asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    if (out_error) std::rethrow_exception(out_error);
    if (err_error) std::rethrow_exception(err_error);
    if (exit_error) throw boost::system::system_error(exit_error);
}

}  // namespace detail

asio::awaitable<void> collect(int out_fd, int err_fd, int done_fd, Outcome& outcome, std::size_t limit) {
    auto ex = co_await asio::this_coro::executor;
    stream_descriptor out(ex, out_fd);
    stream_descriptor err(ex, err_fd);
    stream_descriptor done(ex, done_fd);
    co_await detail::collect_all(out, err, done, outcome, limit);
}

}  // namespace platform::process
