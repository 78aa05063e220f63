// The frames of one packet, always in the same order and only as far as the packet's room
// allows; what must go out again if the packet is lost is noted in its SentFrames.

#include "hallet_proto/connection/frame_writer.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "common/logging/log.hpp"
#include "hallet_proto/connection/connection.hpp"
#include "hallet_proto/varint.hpp"

namespace hallet_proto::connection {
namespace {
// A target of this source's own, named at each line: beside it, the connection's other
// sources write under the namespace's kLogTarget.
constexpr std::string_view kFrameWriterLogTarget = "hallet_proto::connection::frame_writer";
using kestrune::common::logging::Level;

// Room a frame needs before it is started (the tests are strict: length + room < max_end).
constexpr std::size_t kCryptoRoom = 17;
constexpr std::size_t kNewCidRoom = 44;
// One byte of frame type and at most eight bytes of value: a path token or the longest varint.
// With the strict test, a packet that ends at 1200 takes such a frame at length 1190 (1199 < 1200)
// but no longer at 1191.
constexpr std::size_t kSmallFrameRoom = 9;
// A CRYPTO frame's data stays below 2^14 so that its length takes two bytes at most.
constexpr std::size_t kMaxCryptoData = 16383;
// ACK delays are sent in units of 2^3 microseconds.
constexpr unsigned kAckDelayExponent = 3;

// The code goes out as a varint, so a type below 64 takes one byte and a larger one takes more.
// kSmallFrameRoom counts on the one-byte form.
void put_type(util::BytesMut& buf, frame::Type ty) { varint::write(buf, ty.code); }

// The token is a fixed eight bytes and not a varint, so the frame's size does not depend on its
// value.
void put_path_frame(util::BytesMut& buf, frame::Type ty, std::uint64_t token) {
    put_type(buf, ty);
    buf.put_u64(token);
}

// Control frames of the stream layer that wait in `pending`.
bool has_stream_control(const sent_packet::Retransmits& pending) {
    // Tells whether something waits, not whether it fits: write_control_frames is given max_end
    // for that.
    return pending.max_data || pending.max_stream_id[0] || pending.max_stream_id[1] || !pending.reset_stream.empty() ||
           !pending.stop_sending.empty() || !pending.max_stream_data.empty();
}
}  // namespace

// HANDSHAKE_DONE, CRYPTO and connection id entries leave the space's queues as their frames are
// written, and from then on the returned SentFrames is what still knows of them. The caller must
// keep it with packet `number`, or they could not be queued again after a loss. Entries that find
// no room stay queued for a later packet.
frame_writer::SentFrames Connection::fill_packet(util::Instant now, SpaceId space_id, util::BytesMut& buf,
                                                 std::size_t max_end, std::uint64_t number) {
    frame_writer::SentFrames sent;
    packet_space::PacketSpace& sp = space(space_id);
    // A Data packet built before the 1-RTT keys exist is a 0-RTT packet, which may carry neither
    // HANDSHAKE_DONE nor CRYPTO. Both tests below leave the entry pending, so it goes out once the
    // keys are there.
    const bool is_0rtt = space_id == SpaceId::Data && !sp.keys;
    const bool is_data = space_id == SpaceId::Data;
    sp.pending_acks.check_non_eliciting_backlog();

    if (sp.pending.handshake_done && !is_0rtt) {
        sp.pending.handshake_done = false;
        put_type(buf, frame::Type::HANDSHAKE_DONE);
        sent.resend_data.get_or_create().handshake_done = true;
        stats::bump(counters.frame_tx.handshake_done);
    }
    // PING and IMMEDIATE_ACK are one-shot: the flag is cleared here and nothing is noted in
    // resend_data, so a lost packet does not bring them back through that record.
    if (sp.ping_queued) {
        sp.ping_queued = false;
        KLOG_AT(Level::Trace, kFrameWriterLogTarget, "PING");
        put_type(buf, frame::Type::PING);
        stats::bump(counters.frame_tx.ping);
    }
    if (sp.immediate_ack_queued) {
        sp.immediate_ack_queued = false;
        KLOG_AT(Level::Trace, kFrameWriterLogTarget, "IMMEDIATE_ACK");
        put_type(buf, frame::Type::IMMEDIATE_ACK);
        stats::bump(counters.frame_tx.immediate_ack);
    }
    if (sp.pending_acks.ack_wanted()) populate_acks(now, peer_sends_ecn, sent, sp, buf, counters);

    if (sp.pending.ack_frequency) {
        // Cleared before the configuration is looked at: a request made without one is dropped and
        // not tried again with every packet.
        sp.pending.ack_frequency = false;
        if (const auto& config = transport->ack_frequency_config()) {
            const frame::AckFrequency f = ack_frequency.write_frame(number, path.rtt.estimate(), *config,
                                                                    peer_parameters);
            KLOG_AT(Level::Trace, kFrameWriterLogTarget, {{"max_ack_delay", f.request_max_ack_delay.into_inner()}},
                    "ACK_FREQUENCY");
            f.encode(buf);
            sent.resend_data.get_or_create().ack_frequency = true;
            stats::bump(counters.frame_tx.ack_frequency);
        }
    }

    if (is_data && buf.size() + kSmallFrameRoom < max_end) {
        if (const auto challenge = path.challenge_frame()) {
            KLOG_AT(Level::Trace, kFrameWriterLogTarget, "PATH_CHALLENGE {:08x}", challenge->value);
            put_path_frame(buf, frame::Type::PATH_CHALLENGE, challenge->value);
            sent.needs_padding = true;
            // Neither path frame enters resend_data; the caller learns of them through these two
            // flags alone.
            sent.path_challenge = true;
            stats::bump(counters.frame_tx.path_challenge);
        }
    }
    if (is_data && buf.size() + kSmallFrameRoom < max_end) {
        if (const auto token = path_responses.take_on_path(path.remote)) {
            KLOG_AT(Level::Trace, kFrameWriterLogTarget, "PATH_RESPONSE {:08x}", *token);
            put_path_frame(buf, frame::Type::PATH_RESPONSE, *token);
            sent.needs_padding = true;
            stats::bump(counters.frame_tx.path_response);
        }
    }

    while (!is_0rtt && buf.size() + kCryptoRoom < max_end && !sp.pending.crypto.empty()) {
        frame::Crypto& head = sp.pending.crypto.front();
        // Bytes left for data after the type, the offset and a two-byte length. kCryptoRoom leaves
        // at least 18 bytes here and the longest header takes 1 + 8 + 2 = 11, so the subtraction
        // cannot wrap and 7 or more bytes fit. With 100 bytes written, max_end 1200 and offset 0,
        // room is 1200 - 100 - 1 - 1 - 2 = 1096; of 2000 waiting bytes, 904 stay queued at offset
        // 1096.
        const std::size_t room = max_end - buf.size() - 1 - varint::size_of(head.offset) - 2;
        const std::size_t take = std::min({head.data.size(), room, kMaxCryptoData});
        // Cut before the queue changes: the erase below ends the life of `head`, and the other
        // branch moves its offset. The log and the resend record therefore use `piece`.
        frame::Crypto piece{head.offset, head.data.slice(0, take)};
        KLOG_AT(Level::Trace, kFrameWriterLogTarget, "CRYPTO: off {} len {}", piece.offset, take);
        piece.encode(buf);
        stats::bump(counters.frame_tx.crypto);
        if (take == head.data.size()) {
            sp.pending.crypto.erase(sp.pending.crypto.begin());
        } else {
            head.offset += take;
            head.data.advance(take);
        }
        sent.resend_data.get_or_create().crypto.push_back(std::move(piece));
    }

    if (is_data && has_stream_control(sp.pending)) {
        // The stream layer writes these frames and notes each in the packet's resend data:
        // what the record gained is what this packet carries.
        sent_packet::Retransmits& resend = sent.resend_data.get_or_create();
        const std::size_t resets = resend.reset_stream.size();
        const std::size_t stops = resend.stop_sending.size();
        const std::size_t credits = resend.max_stream_data.size();
        const bool max_data = resend.max_data;
        const std::array<bool, 2> max_streams = resend.max_stream_id;
        streams.write_control_frames(buf, sp.pending, resend, max_end);
        stats::bump(counters.frame_tx.reset_stream, resend.reset_stream.size() - resets);
        stats::bump(counters.frame_tx.stop_sending, resend.stop_sending.size() - stops);
        stats::bump(counters.frame_tx.max_stream_data, resend.max_stream_data.size() - credits);
        // A flag has no size to subtract, so a frame is counted when its flag went from false to
        // true during the call.
        stats::bump(counters.frame_tx.max_data, resend.max_data && !max_data ? 1U : 0U);
        stats::bump(counters.frame_tx.max_streams_bidi, resend.max_stream_id[0] && !max_streams[0] ? 1U : 0U);
        stats::bump(counters.frame_tx.max_streams_uni, resend.max_stream_id[1] && !max_streams[1] ? 1U : 0U);
    }

    while (buf.size() + kNewCidRoom < max_end && !sp.pending.new_cids.empty()) {
        const cid_state::IssuedCid issued = sp.pending.new_cids.back();
        sp.pending.new_cids.pop_back();
        KLOG_AT(Level::Trace, kFrameWriterLogTarget, {{"sequence", issued.sequence}}, "NEW_CONNECTION_ID");
        // retire_prior_to is read at the time of writing and is not kept in the resend entry, so
        // an id that is sent again carries the value current at that moment.
        frame::NewConnectionId{issued.sequence, local_cids.retire_prior_to(), issued.id, issued.reset_token}.encode(
            buf);
        sent.resend_data.get_or_create().new_cids.push_back(issued);
        stats::bump(counters.frame_tx.new_connection_id);
        // Ids are issued in a batch after the handshake and one at a time after a retirement:
        // the queue is empty for nearly all of a connection's life, so it keeps no storage.
        if (sp.pending.new_cids.empty()) sp.pending.new_cids.shrink_to_fit();
    }
    while (buf.size() + kSmallFrameRoom < max_end && !sp.pending.retire_cids.empty()) {
        const std::uint64_t sequence = sp.pending.retire_cids.back();
        sp.pending.retire_cids.pop_back();
        KLOG_AT(Level::Trace, kFrameWriterLogTarget, {{"sequence", sequence}}, "RETIRE_CONNECTION_ID");
        put_type(buf, frame::Type::RETIRE_CONNECTION_ID);
        varint::write(buf, sequence);
        sent.resend_data.get_or_create().retire_cids.push_back(sequence);
        stats::bump(counters.frame_tx.retire_connection_id);
    }

    if (is_data) {
        bool wrote_datagram = false;
        // Datagrams go before stream data and so have first claim on the room. They leave no entry
        // in `sent`: a lost datagram is not repeated.
        while (buf.size() + kSmallFrameRoom < max_end && datagrams.write(buf, max_end)) {
            wrote_datagram = true;
            ++counters.frame_tx.datagram;
        }
        // The order of the test matters: the unblocked mark is taken only when this packet carried
        // a datagram, otherwise it stays for a later one.
        if (wrote_datagram && datagrams.take_writer_unblocked()) {
            app_events.push_back(Event{events::event::DatagramSendUnblocked{}});
        }
        const std::size_t before = sent.stream_frames.size();
        // Last, so that stream data fills what the other frames left. Its frames are recorded
        // apart from resend_data, and the growth of that list gives the count.
        streams.write_stream_frames(buf, max_end, sent.stream_frames);
        counters.frame_tx.stream += sent.stream_frames.size() - before;
    }
    return sent;
}

void Connection::populate_acks(util::Instant now, bool ecn_in_use, frame_writer::SentFrames& sent,
                               packet_space::PacketSpace& sp, util::BytesMut& buf, ConnectionStats& stats) {
    const auto& ranges = sp.pending_acks.ranges();
    // The largest number is dereferenced below, so callers must ask ack_wanted first and there
    // must be a range to report.
    if (ranges.is_empty()) KLOG_FATAL_AT(kFrameWriterLogTarget, "an ACK frame without ranges");
    sent.largest_acked = ranges.max();
    const std::uint64_t delay_micros = sp.pending_acks.ack_delay_since_largest(now).as_micros();
    KLOG_AT(Level::Trace, kFrameWriterLogTarget, "ACK {} ranges up to {}, Delay = {}us", ranges.len(),
            *sent.largest_acked, delay_micros);
    const std::optional<frame::EcnCounts> ecn = ecn_in_use ? std::optional(sp.ecn_received) : std::nullopt;
    // The shift drops the remainder: a delay of 1003 microseconds is sent as 125, which the peer
    // reads as 1000. ECN counts go along only if the peer uses ECN.
    frame::Ack::encode(delay_micros >> kAckDelayExponent, ranges.ranges(), ecn, buf);
    ++stats.frame_tx.acks;
}

}  // namespace hallet_proto::connection
