#pragma once

// The one text form of IP addresses and socket addresses that the gateway writes, in
// logs, in the resolver's queries and bodies, and in URLs, and the strict reader of the
// socket addresses the resolver names.
//
// IPv6 follows RFC 5952: lower-case hexadecimal without leading zeros, the longest run of
// two or more zero groups written "::" (the first one on a tie), and an IPv4-mapped
// address written "::ffff:" followed by its dotted quad. Other embedded forms stay
// hexadecimal (::10.0.0.1 is written ::a00:1), unlike the C library's writer. A scope id
// is not part of the address and is not written.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kestrune::common::text_utils {

// "10.0.0.1", "2001:db8::7", "::ffff:10.0.0.1".
[[nodiscard]] std::string format_ip(const boost::asio::ip::address& address);
[[nodiscard]] std::string format_ip_v6(const boost::asio::ip::address_v6& address);

// "10.0.0.1:80", "[::1]:80".
[[nodiscard]] std::string format_socket_address(const boost::asio::ip::address& address, std::uint16_t port);
[[nodiscard]] std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint);

// An IPv4 address in dotted-quad form or an IPv6 literal, as inet_pton reads them (no
// zone suffix, no brackets); none for anything else.
[[nodiscard]] std::optional<boost::asio::ip::address> parse_ip(std::string_view text);

inline constexpr std::string_view kInvalidSocketAddress = "invalid socket address syntax";

// "10.0.0.5:8080" or "[fd00::5]:8080": an address that parse_ip reads (IPv6 in brackets),
// a colon and a port of one to five decimal digits up to 65535. No names, no zones, no
// blanks; anything else is the error kInvalidSocketAddress.
[[nodiscard]] std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text);

}  // namespace kestrune::common::text_utils
