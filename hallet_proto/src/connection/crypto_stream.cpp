// Handshake bytes between the packet spaces and the TLS session, the keys the session hands
// over as the handshake climbs its levels, and the peer's transport parameters.

#include <algorithm>
#include <string_view>

#include "common/logging/log.hpp"
#include "hallet_proto/connection/connection.hpp"
#include "hallet_proto/connection/log_target.hpp"
#include "hallet_proto/util/saturating.hpp"

namespace hallet_proto::connection {
namespace {

// The peer's max_udp_payload_size as a datagram size.
constexpr std::uint64_t kMaxPayloadCap = 65'535;

// Data maps to itself here, but write_crypto rules out that argument before it calls.
SpaceId next_level(SpaceId space) noexcept { return space == SpaceId::Initial ? SpaceId::Handshake : SpaceId::Data; }

}  // namespace

// Checks the level and the buffer limit before the frame touches the space's receive buffer, then
// hands the TLS session whatever has become readable. Replies the session has ready are not
// fetched here; write_crypto does that.
std::expected<void, transport_error::Error> Connection::read_crypto(SpaceId space_id, const frame::Crypto& frame,
                                                                    std::size_t payload_len) {
    // A server whose 1-RTT keys exist still takes Handshake data until the handshake is over.
    const SpaceId expected = !state.is_handshake()           ? SpaceId::Data
                             : top_space == SpaceId::Initial ? SpaceId::Initial
                                                             : SpaceId::Handshake;
    packet_space::PacketSpace& sp = space(space_id);
    // Saturates so that an offset near the top of the range cannot wrap to a small end and pass
    // for data already read.
    const std::uint64_t end = util::saturating_add<std::uint64_t>(frame.offset, frame.data.size());
    const std::uint64_t read = sp.crypto_recv.bytes_read();
    // Only bytes beyond the read point are refused at a lower level. With 300 Initial bytes read
    // and Handshake expected, a resent frame covering 0 to 300 passes, while one ending at 301
    // closes with an error.
    if (space_id < expected && end > read) {
        KLOG_WARN("received new {} CRYPTO data when expecting {}", space_id, expected);
        return std::unexpected(transport_error::Error(transport_error::Code::PROTOCOL_VIOLATION,
                                                      "new data at unexpected encryption level"));
    }
    // Counted from the read point, so data filling a gap below the limit is always taken.
    const std::uint64_t ahead = end > read ? end - read : 0;
    // With 1000 bytes read, a frame at offset 3000 with 500 bytes counts as 2500 ahead, because
    // the gap before it counts too.
    if (ahead > transport->crypto_buffer_size()) {
        return std::unexpected(transport_error::Error(transport_error::Code::CRYPTO_BUFFER_EXCEEDED, ""));
    }
    sp.crypto_recv.insert(frame.offset, frame.data, payload_len);
    while (auto chunk = sp.crypto_recv.read(SIZE_MAX)) {
        KLOG_TRACE("consumed {} CRYPTO bytes", chunk->bytes.size());
        auto ready = tls->read_handshake(chunk->bytes.span());
        if (!ready) return std::unexpected(std::move(ready.error()));
        if (*ready) app_events.push_back(Event{events::event::HandshakeDataReady{}});
    }
    return {};
}

// Asks the session for output again and again until one call gives neither bytes nor keys, so a
// single run can climb several levels.
void Connection::write_crypto() {
    for (;;) {
        // Taken before the call because new keys raise top_space in the same round. Bytes returned
        // together with the Handshake keys still belong to the Initial space and its offsets.
        const SpaceId space_id = top_space;
        util::BytesMut out;
        std::optional<crypto::Keys> keys = tls->write_handshake(out);
        if (keys) {
            if (space_id == SpaceId::Data) KLOG_FATAL("got updated secrets during 1-RTT");
            const SpaceId level = next_level(space_id);
            KLOG_TRACE("{} keys ready", level);
            space(level).keys = std::move(keys);
            top_space = level;
            // A client sends no more 0-RTT packets once it has 1-RTT keys. A server's early keys
            // stay, since 0-RTT packets may still arrive late.
            if (level == SpaceId::Data && side_ == Side::Client) early_keys.reset();
        }
        // Keys without bytes are still progress: the level just opened may have output of its own,
        // so only an empty round without keys ends the loop.
        if (out.empty()) {
            if (!keys) return;
            continue;
        }
        packet_space::PacketSpace& sp = space(space_id);
        const std::uint64_t offset = sp.crypto_send_offset;
        const std::size_t len = out.size();
        util::Bytes data = std::move(out).freeze();
        // Must run before data is moved into the pending frame. The zero offset limits this to the
        // start of the stream, so later Initial bytes do not replace it.
        if (auto* hs = state.handshake();
            hs != nullptr && side_ == Side::Client && space_id == SpaceId::Initial && offset == 0) {
            hs->first_client_hello = data;
        }
        sp.crypto_send_offset += len;
        KLOG_TRACE("wrote {} {} CRYPTO bytes", len, space_id);
        sp.pending.crypto.push_back(frame::Crypto{offset, std::move(data)});
    }
}

std::expected<void, transport_error::Error> Connection::handle_peer_params(
    transport_parameters::TransportParameters params) {
    bool authentic = params.initial_source_connection_id == first_remote_cid;
    if (side_ == Side::Client) {
        // While retry_source_cid is empty, a retry id named by the server is a mismatch as well.
        authentic = authentic && params.original_destination_connection_id == initial_keys_cid &&
                    params.retry_source_connection_id == retry_source_cid;
    }
    if (!authentic) {
        return std::unexpected(
            transport_error::Error(transport_error::Code::TRANSPORT_PARAMETER_ERROR, "CID authentication failure"));
    }
    // Applied only after the id checks, so rejected parameters leave the connection's limits as
    // they were.
    set_peer_params(std::move(params));
    return {};
}

void Connection::set_peer_params(transport_parameters::TransportParameters params) {
    streams.set_params(params);
    const std::optional<util::Duration> local = idle_timeout_of(transport->max_idle_timeout());
    const std::optional<util::Duration> peer = idle_timeout_of(params.max_idle_timeout);
    // The shorter timeout wins: 30 s here and 10 s at the peer give 10 s. If one side has none,
    // the other's holds, and with neither there is no idle timeout.
    if (local && peer) {
        effective_idle_timeout = std::min(*local, *peer);
    } else {
        effective_idle_timeout = local ? local : peer;
    }
    if (params.preferred_address) {
        const auto& preferred = *params.preferred_address;
        // QUIC gives the preferred address's id sequence number 1, after the handshake id's 0; a
        // retire_prior_to of 0 retires nothing.
        auto inserted = remote_cids.insert(frame::NewConnectionId{
            .sequence = 1,
            .retire_prior_to = 0,
            .id = preferred.connection_id,
            .reset_token = preferred.stateless_reset_token,
        });
        if (!inserted) {
            KLOG_FATAL("preferred address CID is the first received, and hence is guaranteed to be legal");
        }
    }
    ack_frequency.set_peer_ack_delay(util::Duration::from_millis(params.max_ack_delay.into_inner()));
    // Capped before narrowing to 16 bits; otherwise 65,536 would turn into 0.
    const std::uint64_t max_payload = std::min(params.max_udp_payload_size.into_inner(), kMaxPayloadCap);
    path.mtu_discovery.apply_peer_max_payload(static_cast<std::uint16_t>(max_payload));
    // Comes last, since the move empties params and the steps above still read it.
    peer_parameters = std::move(params);
}

}  // namespace hallet_proto::connection
