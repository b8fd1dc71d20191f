// The collecting half of platform/process: a child's two output streams read to their end at once, each
// bounded as process.hpp says (the first and the last half of `max_stream_bytes` kept, the rest read and
// counted), beside the wait for the child's exit. process.cpp starts and ends children; this reads them.
// Internal to the platform layer: everyone else calls `process::run` or `process::collect`.
#pragma once

#include "platform/process.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstddef>

namespace platform::process::detail {

// Reads `out` and `err` to their end into `outcome` and waits until `exit_fd` is readable, all at once;
// returns when all three have happened. A failed read throws its error; cancellation ends the reads and the
// wait with `operation_aborted`. The descriptors stay the caller's.
asio::awaitable<void> collect_all(asio::posix::stream_descriptor& out, asio::posix::stream_descriptor& err,
                                  asio::posix::stream_descriptor& exit_fd, Outcome& outcome, std::size_t limit);

}  // namespace platform::process::detail
