// Connection set-up shared by the HTTP and WebSocket clients: one verified TLS context for the process and
// a name resolution whose wait is bounded and cancellable. Internal to the platform layer; include it only
// from .cpp files (it pulls in Asio's SSL and socket headers).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <string>

namespace platform::http::detail {

// The client TLS context: system trust store, peer verification on. Loaded once, on first use.
boost::asio::ssl::context& tls_client_context();

bool is_ip_address(const std::string& host);

// Resolves `host`:`port`; throws `beast::error::timeout` at `deadline` and `operation_aborted` when the
// awaiting coroutine is cancelled, leaving a late answer to the resolver.
boost::asio::awaitable<boost::asio::ip::tcp::resolver::results_type> resolve(
    boost::asio::any_io_executor ex, std::string host, std::string port,
    std::chrono::steady_clock::time_point deadline);

}  // namespace platform::http::detail
