#pragma once

// Addresses as log lines and refusals write them: dotted decimal for IPv4, the
// compressed colon form for IPv6, "[v6]:port" for a socket address.

#include <cstdint>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace kestrune::common::throttler {

[[nodiscard]] std::string ip_text(const boost::asio::ip::address& address);
[[nodiscard]] std::string socket_text(const boost::asio::ip::address& address, std::uint16_t port);

}  // namespace kestrune::common::throttler
