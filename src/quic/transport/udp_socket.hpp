#pragma once

// The UDP sockets of the QUIC listener, bound once at start-up and handed to the QUIC
// layer as plain descriptors; the QUIC layer sets everything else it needs on them.

#include <expected>

#include "common/config/config.hpp"
#include "common/gateway_errors/gateway_error.hpp"
#include "common/os/file_reading.hpp"

namespace kestrune::quic::transport::hallet {

using UdpSocketFd = common::os::UniqueFd;

struct HalletAcceptor {
    // A bound UDP socket on `address`: close-on-exec, IPv6-only for an IPv6 address,
    // nothing else set (blocking mode, default buffers). A failing step gives an
    // internal gateway error with its context over the system's error.
    static std::expected<UdpSocketFd, common::gateway_errors::GatewayError> build_udp_socket(
        const common::config::SocketAddress& address);
};

}  // namespace kestrune::quic::transport::hallet
