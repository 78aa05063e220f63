/*
 * Takes a received packet through two steps that share the connection's keys but change none of
 * them. `unprotect_header` picks a header key by packet type, notes whether the raw bytes end in
 * the reset token, and completes the header. `decrypt_packet_body` then needs that clear header to
 * restore the full packet number and to choose between the current, previous and next packet keys.
 * Protocol errors are raised only after decryption has succeeded, so a packet that fails
 * authentication yields a plain failure.
 */
#include "hallet_proto/connection/packet_crypto.hpp"

#include <string_view>

#include "common/logging/log.hpp"
#include "hallet_proto/constant_time.hpp"

namespace hallet_proto::connection::packet_crypto {
namespace {

constexpr std::string_view kLogTarget = "hallet_proto::connection::packet_crypto";

// A stateless reset is at least 5 bytes in front of the 16-byte token (RFC 9000 section 10.3).
constexpr std::size_t kMinResetLength = frame::kResetTokenSize + 5;

using packet::SpaceId;

const packet_space::PacketSpace& space_of(const Spaces& spaces, SpaceId id) noexcept { return spaces[id]; }

}  // namespace

bool is_stateless_reset(std::span<const std::uint8_t> packet,
                        const std::optional<frame::ResetTokenBytes>& reset_token) noexcept {
    // Without a known token nothing counts as a reset; neither does a packet under 21 bytes (16 +
    // 5).
    if (!reset_token || packet.size() < kMinResetLength) return false;
    return constant_time::constant_time_ne(packet.last(frame::kResetTokenSize), *reset_token) == 0;
}

std::optional<Unprotected> unprotect_header(packet::PartialDecode partial, const Spaces& spaces,
                                            const crypto::EarlyKeys* zero_rtt,
                                            const std::optional<frame::ResetTokenBytes>& reset_token) {
    const crypto::HeaderKey* key = nullptr;
    if (partial.is_0rtt()) {
        if (zero_rtt == nullptr) {
            KLOG_DEBUG("dropping unexpected 0-RTT packet");
            return std::nullopt;
        }
        key = zero_rtt->header.get();
    } else if (!partial.is_retry() && !partial.is_version_negotiate()) {
        const SpaceId space = partial.space();
        const auto& keys = space_of(spaces, space).keys;
        if (!keys) {
            KLOG_DEBUG("discarding unexpected {} packet ({} bytes)", space, partial.len());
            return std::nullopt;
        }
        key = keys->header.remote.get();
    }
    // Judged on the bytes as received, before header protection is removed.
    const bool stateless_reset = is_stateless_reset(partial.data(), reset_token);
    auto decoded = std::move(partial).finish(key);
    // A stateless reset is made to look like a short-header packet, so decoding can succeed on
    // one. Both results are handed over and the caller has to look at the flag too.
    if (decoded) return Unprotected{std::move(*decoded), stateless_reset};
    if (stateless_reset) return Unprotected{std::nullopt, true};
    KLOG_TRACE("unable to complete packet decoding: {}", decoded.error());
    return std::nullopt;
}

std::expected<std::optional<Decrypted>, DecryptError> decrypt_packet_body(packet::Packet& packet, const Spaces& spaces,
                                                                          const crypto::EarlyKeys* zero_rtt,
                                                                          bool key_phase, const PrevCrypto* prev,
                                                                          const PacketKeys* next) {
    const auto truncated = packet.header.number();
    if (!truncated) return std::nullopt;  // Retry, Version Negotiation
    const SpaceId space = packet.header.space();
    const auto& sp = space_of(spaces, space);
    // Restores the number closest to the next expected one. With 1000 as the largest received and
    // a one-byte value of 234, the result is 1002, as 1002 - 768 = 234.
    const std::uint64_t number = truncated->expand(sp.largest_received + 1);
    const bool is_short = packet.header.is_short();

    const crypto::PacketKey* key = nullptr;
    bool incoming_key_update = false;
    if (packet.header.is_0rtt()) {
        if (zero_rtt != nullptr) key = zero_rtt->packet.get();
    } else if (!is_short || packet.header.key_phase() == key_phase) {
        if (sp.keys) key = sp.keys->packet.remote.get();
    } else if (prev != nullptr && (!prev->end_packet || number < prev->end_packet->first)) {
        key = prev->packet.remote.get();  // a late packet from before our own update
    } else if (next != nullptr) {
        key = next->remote.get();
        incoming_key_update = true;
    }
    // Having no key and failing authentication give the same result, an error without a transport
    // error.
    if (key == nullptr || !key->decrypt(number, packet.header_data.span(), packet.payload)) {
        KLOG_TRACE("decryption failed with packet number {}", number);
        return std::unexpected(DecryptError{});
    }

    // The reserved bits sit at different places in short and long headers. They are judged only
    // now, since before authentication anyone could have set them.
    const std::uint8_t reserved = is_short ? 0x18 : 0x0C;
    if (!packet.header_data.empty() && (packet.header_data[0] & reserved) != 0) {
        return std::unexpected(
            DecryptError{transport_error::Error(transport_error::Code::PROTOCOL_VIOLATION, "reserved bits set")});
    }
    // While `end_packet` is absent, a packet that opens under the current phase proves that the
    // peer has followed our update.
    const bool outgoing_key_update_acked = prev != nullptr && !prev->end_packet &&
                                           packet.header.key_phase() == key_phase;
    // A genuine update has a number above all received so far. It also may not follow an earlier
    // peer update under which this side has sent nothing yet.
    if (incoming_key_update && (number <= sp.largest_received || (prev != nullptr && prev->update_unacknowledged))) {
        return std::unexpected(DecryptError{transport_error::Error(transport_error::Code::KEY_UPDATE_ERROR, "")});
    }
    return Decrypted{number, outgoing_key_update_acked, incoming_key_update};
}

}  // namespace hallet_proto::connection::packet_crypto
