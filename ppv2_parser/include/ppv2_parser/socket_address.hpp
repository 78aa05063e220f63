#pragma once

// An IP address with its port, as the PROXY v2 address block and the connection peer
// carry it. IPv6 addresses have scope id 0 (the header has no place for one).

#include <cstdint>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace ppv2_parser {

struct SocketAddress {
    boost::asio::ip::address address;
    std::uint16_t port = 0;

    // From any Asio endpoint (TCP or UDP).
    template <class Endpoint>
    static SocketAddress from_endpoint(const Endpoint& endpoint) {
        return SocketAddress{endpoint.address(), endpoint.port()};
    }

    // "203.0.113.9:555" or "[2001:db8::1]:1000".
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace ppv2_parser
