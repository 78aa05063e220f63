#pragma once

// The addresses of a server's host name, as the connectors to remote-display servers
// (WebSocket and QUIC) find them: an IP literal is its own address; any other name goes
// to the system's resolver (getaddrinfo) on the blocking pool, never on an I/O thread,
// since a slow name service must not stall other connections.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

namespace kestrune::common::target_host {

using HostAddresses = std::expected<std::vector<boost::asio::ip::address>, boost::system::error_code>;

// The address of an IPv4 or IPv6 literal, an IPv6 one with its zone ("fe80::1%lo")
// included; none for a name.
[[nodiscard]] std::optional<boost::asio::ip::address> parse_ip_literal(const std::string& host);

// The IPv4 and IPv6 addresses of `host` in the resolver's order (a literal: itself alone).
// A name that finds nothing is host_not_found; a temporary failure host_not_found_try_again;
// the rest as the resolver said. The lookup runs in a task of its own that hands its answer
// over, so that a caller's time-out can give up on a lookup that hangs: the pool thread
// finishes it and the answer is dropped.
boost::asio::awaitable<HostAddresses> lookup_host(boost::asio::any_io_executor blocking_pool, std::string host);

}  // namespace kestrune::common::target_host
