#pragma once

// Removing the protection of one received packet: choosing the header and packet keys by the
// packet's form and key phase, recognising a stateless reset, and opening the payload in
// place. Pure functions over the keys a connection holds; the connection applies what they
// report (key-update side effects, counters).

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "hallet_proto/connection/packet_space.hpp"
#include "hallet_proto/crypto/session.hpp"
#include "hallet_proto/frame.hpp"
#include "hallet_proto/packet.hpp"
#include "hallet_proto/transport_error.hpp"
#include "hallet_proto/util/time.hpp"

namespace hallet_proto::connection::packet_crypto {

using PacketKeys = crypto::KeyPair<std::unique_ptr<crypto::PacketKey>>;
using packet_space::Spaces;

// The 1-RTT packet keys of the phase before the current one.
struct PrevCrypto {
    PacketKeys packet;
    // The first packet received in the new phase and when: absent while an update this side
    // started is not yet answered by the peer.
    std::optional<std::pair<std::uint64_t, util::Instant>> end_packet{};
    // The peer started the current phase and this side has sent nothing since.
    bool update_unacknowledged = false;
};

struct Unprotected {
    std::optional<packet::Packet> packet;  // absent: the header could not be completed
    bool stateless_reset = false;
};

// Header protection removed with the key of the packet's space. None: drop the packet (no
// keys for its space, or an unreadable header that is no stateless reset either).
[[nodiscard]] std::optional<Unprotected> unprotect_header(packet::PartialDecode partial, const Spaces& spaces,
                                                          const crypto::EarlyKeys* zero_rtt,
                                                          const std::optional<frame::ResetTokenBytes>& reset_token);

// Whether the tail of `packet` is the peer's stateless-reset token (compared in constant time).
[[nodiscard]] bool is_stateless_reset(std::span<const std::uint8_t> packet,
                                      const std::optional<frame::ResetTokenBytes>& reset_token) noexcept;

struct Decrypted {
    std::uint64_t number = 0;
    bool outgoing_key_update_acked = false;  // the peer has switched to the keys of our update
    bool incoming_key_update = false;        // opened with the next keys: the peer started an update
};

// Opening failed: no transport error means the packet did not authenticate.
struct DecryptError {
    std::optional<transport_error::Error> transport;
};

// Opens `packet`'s payload in place. None: a Retry or Version Negotiation packet, which
// carries nothing sealed.
[[nodiscard]] std::expected<std::optional<Decrypted>, DecryptError> decrypt_packet_body(
    packet::Packet& packet, const Spaces& spaces, const crypto::EarlyKeys* zero_rtt, bool key_phase,
    const PrevCrypto* prev, const PacketKeys* next);

}  // namespace hallet_proto::connection::packet_crypto
