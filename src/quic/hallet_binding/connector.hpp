#pragma once

// The gateway's QUIC connections to remote-display servers. One connector serves one client
// connection: it keeps the configuration in force when it was made and the ALPN the client
// negotiated. Every connect builds its TLS and transport settings from the orbel section,
// offers exactly one ALPN id, and uses a client endpoint of its own on a new UDP socket
// ([::]:0, dual-stack; 0.0.0.0:0 for an IPv4 server when no IPv6 socket can be made), which
// ends with the connection made through it.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/config/config.hpp"
#include "hallet/endpoint/endpoint.hpp"
#include "hallet_proto/config.hpp"
#include "quic/hallet_binding/acceptor.hpp"
#include "quic/transport/interfaces.hpp"

namespace kestrune::quic::hallet_binding {

class HalletConnector {
public:
    using Connecting = HalletConnecting;
    // Makes a client endpoint bound to a local address (hallet's Endpoint::client by default).
    using MakeEndpoint = std::function<std::expected<::hallet::endpoint::Endpoint, ::hallet::endpoint::IoError>(
        const ::hallet::endpoint::SocketAddress& local)>;

    HalletConnector(std::shared_ptr<const common::config::Config> config, common::config::QuicZukAlpn alpn,
                    MakeEndpoint make_endpoint = {});

    // Starts a connection to `address`; `alpn`, when given, replaces the connector's own.
    // The caller completes the attempt's handshake within its own time limit.
    boost::asio::awaitable<transport::Outcome<HalletConnecting>> connect(
        boost::asio::ip::udp::endpoint address, std::string server_name,
        std::optional<common::config::QuicZukAlpn> alpn);

    // The client configuration one connect offering `alpn` uses.
    [[nodiscard]] static transport::Outcome<hallet_proto::config::ClientConfig> build_config(
        const common::config::Config& config, common::config::QuicZukAlpn alpn);

    [[nodiscard]] common::config::QuicZukAlpn alpn() const { return alpn_; }

private:
    std::shared_ptr<const common::config::Config> config_;
    common::config::QuicZukAlpn alpn_;
    MakeEndpoint make_endpoint_;
};

static_assert(transport::QuicConnector<HalletConnector>);

}  // namespace kestrune::quic::hallet_binding
