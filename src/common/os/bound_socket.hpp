#pragma once

// The one routine that makes a socket the gateway takes traffic on: the HTTP listeners,
// the health-check listener and the QUIC UDP sockets differ only in the options they ask
// for. Sockets are made once, at start-up.

#include <cstdint>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "common/errors/error.hpp"
#include "common/os/file_reading.hpp"

namespace kestrune::common::os {

enum class Transport : std::uint8_t { Tcp, Udp };

// Every option is a step of its own, taken in this order after the socket is made.
struct SocketOptions {
    Transport transport = Transport::Tcp;
    bool ipv6_only = false;      // IPV6_V6ONLY, for an IPv6 address only
    bool reuse_address = false;  // SO_REUSEADDR
    bool non_blocking = false;
    bool no_delay = false;       // TCP_NODELAY
    std::optional<int> backlog;  // listen() with this backlog once bound (TCP)
};

// A close-on-exec socket of the address's family with `options` set, bound to
// `ip`:`port` (and listening when a backlog is given). A failing step gives its own
// context over the system's error ("Failure socket creation", "Failure setting options",
// "Failure setting socket option for reusing", "Failure to set socket to non-blocking",
// "Failure to set socket to nodelay", "Failure binding", "Failure listening"), and the
// socket is closed.
errors::Result<UniqueFd> bind_socket(const boost::asio::ip::address& ip, std::uint16_t port,
                                     const SocketOptions& options);

}  // namespace kestrune::common::os
