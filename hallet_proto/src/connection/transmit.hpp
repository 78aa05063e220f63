#pragma once

// What `Connection::poll_transmit` hands back: where the datagrams in the caller's buffer go
// and how they are cut. The transmit path itself is `transmit.cpp` (members of `Connection`).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "hallet_proto/shared.hpp"
#include "hallet_proto/token.hpp"

namespace hallet_proto {

// An IP address without a port: the local address datagrams are sent from.
struct IpAddress {
    token::SocketAddress::Family family = token::SocketAddress::Family::V4;
    std::array<std::uint8_t, 16> ip{};  // network order; an IPv4 address in the first 4 bytes
    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// The first `size` bytes of the caller's buffer: one datagram, or a batch of datagrams of
// `segment_size` bytes each (the last may be shorter).
struct Transmit {
    token::SocketAddress destination;
    std::optional<EcnCodepoint> ecn;
    std::size_t size = 0;
    std::optional<std::size_t> segment_size;  // present only when the buffer holds several datagrams
    std::optional<IpAddress> src_ip;
    friend bool operator==(const Transmit&, const Transmit&) = default;
};

}  // namespace hallet_proto

namespace hallet_proto::connection::transmit {

// Whether a space has something to send now.
struct SendReadiness {
    bool ack_due = false;   // an ACK frame may go out
    bool data_due = false;  // ack-eliciting frames wait
    [[nodiscard]] bool is_empty() const noexcept { return !ack_due && !data_due; }
    friend bool operator==(const SendReadiness&, const SendReadiness&) = default;
};

}  // namespace hallet_proto::connection::transmit
