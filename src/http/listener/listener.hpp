#pragma once

// The listening sockets of the TCP front door, bound once at start-up.

#include <cstdint>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/config/config.hpp"
#include "common/errors/error.hpp"
#include "common/logging/log.hpp"
#include "common/os/file_reading.hpp"

namespace kestrune::http::listener {

// The target of every line of the TCP front door: its listeners, its accept loop and its
// connections until the server takes them.
inline constexpr std::string_view kLogTarget = "kestrune_lib::http::gateway";

// The listen backlog for a configured connection limit: the limit itself, at most
// 2147483647 (the largest backlog the kernel call takes).
[[nodiscard]] int listen_backlog(std::uint32_t tcp_max_connections);

// A listening TCP socket on `address`: close-on-exec, IPv6-only for an IPv6 address (so
// "[::]:p" leaves "0.0.0.0:p" free), SO_REUSEADDR, non-blocking, TCP_NODELAY, listening
// with the backlog of the gateway section's `tcp_max_connections`. Each failing step
// gives its own context over the system's error (common::os::bind_socket, then "Failure
// socket conversion"), and the socket is closed.
common::errors::Result<boost::asio::ip::tcp::acceptor> build_tcp_listner(const common::config::Config& config,
                                                                         const common::config::SocketAddress& address,
                                                                         const boost::asio::any_io_executor& executor);

// Hands a listening socket bound to an address of `ip`'s family to the asynchronous
// runtime; on failure the error is the runtime's, and the socket is closed.
common::errors::Result<boost::asio::ip::tcp::acceptor> adopt_listener(common::os::UniqueFd fd,
                                                                      const boost::asio::ip::address& ip,
                                                                      const boost::asio::any_io_executor& executor);

// One info line per endpoint: "Listening on '{}' ({}/{})".
void log_listen_endpoints(std::span<const common::config::SocketAddress> endpoints, const common::logging::Span& span);

}  // namespace kestrune::http::listener
