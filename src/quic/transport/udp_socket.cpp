/*
 * Binds the listener's UDP sockets through the common socket helper and turns a failed bind into a
 * gateway error.
 */
#include "quic/transport/udp_socket.hpp"

#include <optional>
#include <utility>

#include "common/os/bound_socket.hpp"

namespace kestrune::quic::transport::hallet {

using common::gateway_errors::GatewayError;

std::expected<UdpSocketFd, GatewayError> HalletAcceptor::build_udp_socket(
    const common::config::SocketAddress& address) {
    // With ipv6_only an IPv6 wildcard socket takes no IPv4 traffic, so an IPv4 socket can be bound
    // to the same port beside it. Without reuse_address a port already in use makes the bind fail.
    auto fd = common::os::bind_socket(address.ip, address.port,
                                      {.transport = common::os::Transport::Udp,
                                       .ipv6_only = true,
                                       .reuse_address = false,
                                       .non_blocking = false,
                                       .no_delay = false,
                                       .backlog = std::nullopt});
    if (!fd) {
        return std::unexpected(
            GatewayError(common::gateway_errors::Internal{}, std::nullopt, false, std::move(fd.error())));
    }
    return std::move(*fd);
}

}  // namespace kestrune::quic::transport::hallet
