#pragma once

// Who is on the other side of a client connection: a client connected directly, a load
// balancer speaking for itself (a PROXY v2 LOCAL header, its own health probe), or a
// load balancer forwarding a client it describes in a PROXY v2 header.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "common/errors/error.hpp"
#include "ppv2_parser/connection_metadata.hpp"
#include "ppv2_parser/socket_address.hpp"

namespace kestrune::common::connection_peer {

using ppv2_parser::Ppv2ProxiedConnection;
using ppv2_parser::SocketAddress;

class ConnectionPeer {
public:
    // No PROXY v2 header: the socket's remote address is the client.
    struct Direct {
        SocketAddress address;
        friend bool operator==(const Direct&, const Direct&) = default;
    };
    // A LOCAL header: the socket's remote address is the load balancer; no client.
    struct PPv2Local {
        SocketAddress address;
        friend bool operator==(const PPv2Local&, const PPv2Local&) = default;
    };
    // A PROXY header: `proxy` is the socket's remote address (the load balancer) and the
    // metadata's `source` the client as the balancer saw it. The metadata owns its texts.
    struct PPv2Remote {
        SocketAddress proxy;
        Ppv2ProxiedConnection metadata;
        friend bool operator==(const PPv2Remote&, const PPv2Remote&) = default;
    };
    using Variant = std::variant<Direct, PPv2Local, PPv2Remote>;

    // Builds the peer from the socket's remote address and the header bytes read before
    // TLS (or kept from a QUIC connection's first datagram), if any. Bytes after the
    // header are ignored; no policy is applied (the front doors decide what they accept).
    static errors::Result<ConnectionPeer> create(SocketAddress remote,
                                                 std::optional<std::span<const std::uint8_t>> header);

    explicit ConnectionPeer(Variant peer) : peer_(std::move(peer)) {}

    [[nodiscard]] const Variant& variant() const { return peer_; }
    [[nodiscard]] bool is_direct() const { return std::holds_alternative<Direct>(peer_); }
    [[nodiscard]] bool is_ppv2_local() const { return std::holds_alternative<PPv2Local>(peer_); }
    [[nodiscard]] bool is_ppv2_remote() const { return std::holds_alternative<PPv2Remote>(peer_); }
    // The metadata of a proxied peer; none for the others.
    [[nodiscard]] const Ppv2ProxiedConnection* metadata() const;

    // The address of the socket's peer: the remote address, or the proxy of `PPv2Remote`.
    [[nodiscard]] const SocketAddress& tcp_peer_address() const;
    // The client: the remote address, or the header's source for `PPv2Remote`.
    [[nodiscard]] const SocketAddress& client_address() const;
    // The client as the proxy forwarded it: the header's source for `PPv2Remote`, else none.
    [[nodiscard]] std::optional<SocketAddress> forwarded_address() const;

    // The private-link values of a proxied peer's header; none for the other peers or
    // when the header did not carry them.
    [[nodiscard]] std::optional<std::string> private_link_vpc_id() const;
    [[nodiscard]] std::optional<std::string> private_link_vpce_id() const;
    [[nodiscard]] std::optional<std::string> private_link_frell_account_id() const;

    // A deep copy, metadata included.
    [[nodiscard]] ConnectionPeer clone() const { return *this; }

    // "Direct(192.0.2.7:443)", "PPv2Local(...)" or "PPv2Remote { proxy: ..., metadata: ... }".
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const ConnectionPeer&, const ConnectionPeer&) = default;

private:
    Variant peer_;
};

}  // namespace kestrune::common::connection_peer
