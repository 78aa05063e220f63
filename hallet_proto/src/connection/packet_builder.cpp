/*
 * Builds a packet in two phases around the frames that the caller writes into the same buffer.
 * `make` checks key usage, takes a packet number, writes the header and works out the bounds
 * `min_end_` and `max_end_`. `finish` pads up to the lower bound, makes room for the tag and
 * seals. `finish_and_track` also enters the packet into the path's and the space's accounting, and
 * updates timers and pacer. Both finishing methods consume the builder, and they need the sending
 * keys of its space to be still present.
 */
#include "hallet_proto/connection/packet_builder.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/logging/log.hpp"
#include "hallet_proto/util/saturating.hpp"

namespace hallet_proto::connection::packet_builder {
namespace {
constexpr std::string_view kLogTarget = "hallet_proto::connection::packet_builder";

constexpr std::uint8_t kFixedBit = 0x40;

// Borrowed pointers into keys that the connection owns. `make` and `finish` each look them up anew
// instead of keeping them in the builder.
struct LocalKeys {
    const crypto::HeaderKey* header;
    const crypto::PacketKey* packet;
};

// The sending keys of `space`: a Data space without 1-RTT keys uses the 0-RTT keys.
LocalKeys local_keys(const Connection& conn, SpaceId space) {
    if (const auto& keys = conn.space(space).keys) return {keys->header.local.get(), keys->packet.local.get()};
    if (space == SpaceId::Data && conn.early_keys)
        return {conn.early_keys->header.get(), conn.early_keys->packet.get()};
    KLOG_FATAL("a packet of space {} is built without keys", space);
}

transport_error::Error confidentiality_limit_error() {
    return transport_error::Error(transport_error::Code::AEAD_LIMIT_REACHED, "confidentiality limit reached");
}
}  // namespace

std::optional<PacketBuilder> PacketBuilder::make(util::Instant now, SpaceId space, const shared::ConnectionId& dst_cid,
                                                 util::BytesMut& buf, std::size_t limit, std::size_t datagram_offset,
                                                 bool ack_eliciting, Connection& conn) {
    packet_space::PacketSpace& sp = conn.space(space);
    if (space == SpaceId::Data) {
        // Must come before the header is written, because the short header carries
        // `conn.key_phase`.
        if (sp.sent_in_key_phase() >= conn.key_update_threshold) conn.initiate_key_update();
    } else {
        const std::uint64_t confidentiality = sp.keys->packet.local->confidentiality_limit();
        const std::uint64_t sent = sp.sent_in_key_phase();
        // With a limit of 100, a count of 99 closes the connection but still goes on to build this
        // packet, while a count of 101 kills it and builds nothing.
        if (util::saturating_add<std::uint64_t>(sent, 1) == confidentiality) {
            conn.close_inner(now, events::close_frame(confidentiality_limit_error()));
        } else if (sent > confidentiality) {
            conn.kill(events::transport(confidentiality_limit_error()));
            return std::nullopt;
        }
    }

    // Each packet built uses up one owed probe and is held to 1200 bytes from the datagram's
    // start, whatever larger `limit` the caller passed.
    if (sp.probes_due > 0) {
        --sp.probes_due;
        limit = std::min(limit, datagram_offset + kMinInitialSize);
    }

    PacketBuilder b;
    // Only Data numbers pass through the filter, which may skip one, so numbers in that space can
    // have gaps. The number is then shortened for the wire relative to the largest acknowledged
    // one.
    b.number_ = space == SpaceId::Data ? conn.pn_filter.allocate(conn.random, sp) : sp.next_tx_number();
    const packet::PacketNumber pn = packet::PacketNumber::make(b.number_, sp.largest_acked_packet.value_or(0));

    packet::Header header;
    if (space == SpaceId::Data && sp.keys) {
        // With the spin bit disabled a random value goes out in each packet, so the bit carries no
        // round-trip signal.
        const bool spin = conn.spin_bit_enabled ? conn.spin_bit : (conn.random.next_u32() & 1U) != 0;
        header.value = packet::ShortHeader{spin, conn.key_phase, dst_cid, pn};
    } else if (space == SpaceId::Initial) {
        header.value = packet::InitialHeader{dst_cid, conn.local_handshake_cid, conn.initial_token, pn,
                                             conn.quic_version};
    } else {
        const auto ty = space == SpaceId::Data ? packet::LongType::ZeroRtt : packet::LongType::Handshake;
        header.value = packet::LongHeader{ty, dst_cid, conn.local_handshake_cid, pn, conn.quic_version};
    }
    b.encoding_ = header.encode(buf);
    // The flip happens before `finish`, because QUIC packet protection authenticates the header
    // bytes as well.
    if (conn.peer_parameters.grease_quic_bit && (conn.random.next_u32() & 1U) != 0) {
        buf[b.encoding_.start] ^= kFixedBit;
    }

    const LocalKeys keys = local_keys(conn, space);
    const std::size_t sample_size = keys.header->sample_size();
    b.tag_size_ = keys.packet->tag_len();
    const std::size_t pn_len = pn.len();
    // RFC 9001 section 5.4.2: packet number and protected payload reach 4 bytes past the sample.
    const std::size_t sample_pad = sample_size + 4 > pn_len + b.tag_size_ ? sample_size + 4 - pn_len - b.tag_size_ : 0;
    // With a 16-byte sample, a 16-byte tag and a 1-byte packet number, `sample_pad` is 20 - 17 = 3
    // bytes of payload. The second bound makes the whole packet at least `dst_cid.size() + 6`
    // bytes plus the tag: 30 bytes for an 8-byte id.
    b.min_end_ = std::max(buf.size() + sample_pad, b.encoding_.start + dst_cid.size() + 6);

    b.is_short_ = header.is_short();
    if (!b.is_short_) {
        // The Length field counts from the packet number to the end of the tag in two bytes.
        const std::size_t pn_offset = b.encoding_.start + b.encoding_.header_len - pn_len;
        limit = std::min(limit, pn_offset + kMaxLongPacketLength);
    }
    // Frames must end here so that the tag still fits: a limit of 1200 with a 16-byte tag leaves
    // frames up to offset 1184.
    b.max_end_ = limit - b.tag_size_;
    b.datagram_offset_ = datagram_offset;
    b.space_ = space;
    b.ack_eliciting_ = ack_eliciting;
    return b;
}

PacketBuilder::Finished PacketBuilder::finish(Connection& conn, util::BytesMut& buf) && {
    // Padding belongs to the sealed payload, so it has to be in place before the buffer grows by
    // the tag.
    const bool padded = buf.size() < min_end_;
    if (padded) {
        KLOG_TRACE("PADDING * {}", min_end_ - buf.size());
        buf.resize(min_end_);
    }
    const LocalKeys keys = local_keys(conn, space_);
    buf.resize(buf.size() + tag_size_);
    encoding_.finish(buf, keys.header, keys.packet, number_);
    // The size runs from this packet's first byte, not from the datagram's, which may hold earlier
    // packets.
    return {buf.size() - encoding_.start, padded};
}

void PacketBuilder::finish_and_track(util::Instant now, Connection& conn, std::optional<frame_writer::SentFrames> sent,
                                     util::BytesMut& buf) && {
    const SpaceId space = space_;
    const std::uint64_t number = number_;
    const bool ack_eliciting = ack_eliciting_;
    const Finished done = std::move(*this).finish(conn, buf);
    if (!sent) return;

    // A packet that is neither ack-eliciting nor padded, such as a bare ACK, counts as 0 bytes and
    // so takes no congestion window.
    const auto sent_bytes = static_cast<std::uint16_t>(
        done.padded || ack_eliciting ? std::min<std::size_t>(done.size, 0xffff) : 0);
    sent_packet::SentPacket packet{.time_sent = now,
                                   .largest_acked = sent->largest_acked,
                                   .resend_data = std::move(sent->resend_data),
                                   .stream_frames = std::move(sent->stream_frames),
                                   .sent_bytes = sent_bytes,
                                   .ack_eliciting = ack_eliciting};
    // Runs before `sent`, which moves `packet` away.
    conn.path.add_in_flight(number, packet);
    const std::uint64_t forgotten = conn.space(space).sent(number, std::move(packet),
                                                           conn.pto(space) * packet_space::kNonElicitingTailAgePtos);
    // The space has dropped these bytes from its own sum without an acknowledgement or a loss, so
    // the path's sum must drop them too.
    conn.path.in_flight.bytes = util::saturating_sub(conn.path.in_flight.bytes, forgotten);
    conn.counters.path.sent_packets += 1;

    if (const auto interval = conn.transport->keep_alive_interval(); interval && conn.state.is_established()) {
        conn.timers.set(Timer::KeepAlive, now + *interval);
    }
    // Packets of 0 counted bytes are still recorded above, but they leave the loss timer and the
    // pacer's tokens alone.
    if (sent_bytes == 0) return;
    if (ack_eliciting) {
        conn.space(space).time_of_last_ack_eliciting_packet = now;
        // Only the first ack-eliciting packet after arming restarts the idle timeout; later ones
        // find the flag cleared.
        if (conn.idle_restart_armed) conn.reset_idle_timeout(now, space);
        conn.idle_restart_armed = false;
    }
    conn.set_loss_detection_timer(now);
    conn.path.pacer.consume(sent_bytes);
}

}  // namespace hallet_proto::connection::packet_builder
