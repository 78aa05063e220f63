/*
 * Writes addresses with Boost.Asio's own to_string; socket_text adds the port and brackets IPv6,
 * so that the address's colons stay apart from the port's.
 */
#include "common/throttler/address_text.hpp"

#include <fmt/format.h>

namespace kestrune::common::throttler {

std::string ip_text(const boost::asio::ip::address& address) { return address.to_string(); }

std::string socket_text(const boost::asio::ip::address& address, std::uint16_t port) {
    if (address.is_v6()) return fmt::format("[{}]:{}", ip_text(address), port);
    return fmt::format("{}:{}", ip_text(address), port);
}

}  // namespace kestrune::common::throttler
