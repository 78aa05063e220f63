// The transmit path: which spaces send, how their packets share datagrams, how many datagrams
// go into one batch, and what may hold a datagram back (anti-amplification, the congestion
// window, the pacer, with the per-call bypass of the last two). The frames are the frame
// writer's; numbering, sealing and recording are the packet builder's.

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "common/logging/log.hpp"
#include "hallet_proto/connection/connection.hpp"
#include "hallet_proto/connection/frame_writer.hpp"
#include "hallet_proto/connection/packet_builder.hpp"
#include "hallet_proto/connection/send_admission.hpp"
#include "hallet_proto/util/saturating.hpp"

namespace hallet_proto::connection {
namespace {
// A target of this source's own, named at each line: beside it, the connection's other
// sources write under the namespace's kLogTarget.
constexpr std::string_view kTransmitLogTarget = "hallet_proto::connection::transmit";
using kestrune::common::logging::Level;

using packet_builder::kMinInitialSize;
using packet_builder::PacketBuilder;

// One call sends at most this many datagrams, however many the socket could take.
constexpr std::size_t kMaxBatch = 10;
// A packet goes into the open datagram only while this much room is left in it.
constexpr std::size_t kMinCoalesceRoom = 40;
// A datagram shorter than the batch's segment size by more than this ends the batch.
constexpr std::size_t kMaxSegmentPadding = 16;
// The smallest datagram cut down to an unvalidated address's budget: a short header with a
// 20-byte id, a PATH_CHALLENGE and the tag, with room to spare.
constexpr std::uint64_t kMinAmplificationDatagram = 64;
// A CONNECTION_CLOSE frame is written only when this much room is left.
constexpr std::size_t kCloseRoom = 25;
constexpr std::size_t kDefaultTagLen = 16;
constexpr std::array<SpaceId, 3> kSpaces{SpaceId::Initial, SpaceId::Handshake, SpaceId::Data};

// Truncated packet numbers are decoded against the largest acknowledged one: twice the
// distance must stay below 2^32. Some distance is kept in reserve for the close packets that
// follow once the peer is found never to acknowledge.
constexpr std::uint64_t kPnDistanceLimit = (std::uint64_t{1} << 32) - (std::uint64_t{1} << 16);
constexpr std::uint64_t kPnEncodeLimit = std::uint64_t{1} << 32;

std::uint64_t doubled_distance(std::uint64_t number, const packet_space::PacketSpace& space) noexcept {
    return util::saturating_mul<std::uint64_t>(util::saturating_sub(number, space.largest_acked_packet.value_or(0)), 2);
}
}  // namespace

std::size_t Connection::predict_1rtt_overhead(std::optional<std::uint64_t> number) const {
    std::size_t pn_len = 4;
    if (number) {
        const std::uint64_t range = doubled_distance(*number, space(SpaceId::Data));
        pn_len = range < (1U << 8) ? 1 : range < (1U << 16) ? 2 : range < (1U << 24) ? 3 : 4;
    }
    std::size_t tag_len = kDefaultTagLen;
    if (const auto& keys = space(SpaceId::Data).keys) {
        tag_len = keys->packet.local->tag_len();
    } else if (early_keys) {
        tag_len = early_keys->packet->tag_len();
    }
    return 1 + pn_len + remote_cids.active().size() + tag_len;
}

bool Connection::has_1rtt_work(std::size_t frame_room_1rtt) const {
    if (streams.has_stream_data_to_send() || path.challenge_due || !path_responses.is_empty()) return true;
    // The previous path's challenge counts only once that path's own budget lets it go.
    if (previous_path && previous_path->second.challenge_due &&
        !previous_path->second.amplification_blocked(packet_builder::kMinInitialSize)) {
        return true;
    }
    const auto head = datagrams.head_frame_size();
    return head && *head <= frame_room_1rtt;
}

transmit::SendReadiness Connection::space_can_send(SpaceId space_id, std::size_t frame_room_1rtt) const {
    const packet_space::PacketSpace& sp = space(space_id);
    if (!sp.keys && (space_id != SpaceId::Data || !early_keys || is_server())) return {};
    transmit::SendReadiness out;
    out.ack_due = sp.pending_acks.ack_ready();
    out.data_due = !sp.pending.is_empty([this](StreamId id) { return streams.wants_stream_credit(id); }) ||
                   sp.ping_queued || sp.immediate_ack_queued;
    if (space_id == SpaceId::Data) out.data_due = out.data_due || has_1rtt_work(frame_room_1rtt);
    return out;
}

namespace {
// The number the next Data packet will carry (the filter never hands out its skipped number).
std::uint64_t peek_data_number(const Connection& conn) noexcept {
    const std::uint64_t next = conn.space(SpaceId::Data).next_packet_number();
    return next == conn.pn_filter.next_skipped() ? next + 1 : next;
}

void count_datagrams(ConnectionStats& counters, std::uint64_t datagrams, std::uint64_t bytes) noexcept {
    counters.udp_tx.datagrams += datagrams;
    counters.udp_tx.bytes += bytes;
    counters.udp_tx.io_calls += 1;
}

// What one step of the batch tells the loop over the spaces.
enum class Flow : std::uint8_t {
    NextSpace,  // nothing more of this space may go now; the next space may still send
    EndBatch,   // no further packet in this call: the open one is finished and the batch sent
    EndCall,    // the call returns `Batch::result` as it stands
};

// One call's datagrams: those written so far into the caller's buffer and the packet still
// open in the last of them.
struct Batch {
    std::size_t max_datagrams = 1;
    // Every datagram of the batch but the last has this length; the first one finished sets it.
    std::size_t segment_size = 0;
    // A datagram that must be padded (it carries an Initial or a path probe) reaches this
    // length: 1200 bytes, less only for a challenge cut down to an unvalidated address's budget.
    std::size_t padding_limit = kMinInitialSize;
    bool close = false;      // every packet of the call carries the close and nothing else
    bool cc_bypass = false;  // the call's datagrams skip the congestion window and the pacer
    std::size_t datagram_count = 0;
    std::size_t datagram_begin = 0;                        // where the open datagram starts in the buffer
    std::size_t batch_end = 0;                             // where the open datagram may end
    bool can_coalesce = true;                              // another packet may follow the open one in its datagram
    bool needs_min_padding = false;                        // the open datagram is padded to `padding_limit`
    bool blocked_by_cc = false;                            // the window or the pacer held something back
    std::optional<PacketBuilder> builder;                  // the open packet
    std::optional<frame_writer::SentFrames> builder_sent;  // its frames, recorded when it is finished
    std::optional<std::uint64_t> last_number;              // of the last packet finished
    std::optional<Transmit> result;                        // what the call returns on Flow::EndCall

    // Whether another packet still fits into the open datagram after the open packet.
    [[nodiscard]] bool open_datagram_has_room(const util::BytesMut& buf) const {
        const std::size_t used_end = builder ? std::max(buf.size(), builder->min_end()) + builder->tag_size()
                                             : buf.size();
        return can_coalesce && batch_end >= used_end + kMinCoalesceRoom;
    }
};

// The batch's bounds on the current path. An address the peer moved to gets no more than
// three times what came from there until its challenge is answered. While that budget holds
// less than a whole datagram, the batch is one datagram cut down to it: the challenge goes at
// once with the ACK and whatever else fits, padded only as far as the budget allows (RFC 9000
// section 8.2.1). A quiet peer may send nothing more from there, so a challenge that waited
// for a whole datagram's budget would wait for the peer's retransmissions, or time out and
// send everything back to the address the peer left.
Batch plan_batch(const Connection& conn, std::size_t max_datagrams) {
    Batch batch;
    batch.max_datagrams = conn.transport->enable_segmentation_offload() ? std::min(max_datagrams, kMaxBatch) : 1;
    batch.segment_size = conn.path.current_mtu();
    const paths::PathData& path = conn.path;
    if (!path.validated && path.challenge_token && conn.state.is_established()) {
        const std::uint64_t budget = util::saturating_sub(
            util::saturating_mul(path.bytes_received, paths::kAmplificationFactor), path.bytes_sent);
        if (budget < batch.segment_size && budget >= kMinAmplificationDatagram) {
            batch.segment_size = static_cast<std::size_t>(budget);
            batch.padding_limit = std::min(batch.padding_limit, batch.segment_size);
            batch.max_datagrams = 1;
        }
    }
    return batch;
}

// The previous path's challenge goes once that path's own anti-amplification budget allows
// a padded datagram.
bool previous_path_challenge_due(const Connection& conn) {
    return conn.previous_path && conn.previous_path->second.challenge_due &&
           !conn.previous_path->second.amplification_blocked(kMinInitialSize) && conn.space(SpaceId::Data).keys;
}

// The previous path's PATH_CHALLENGE, alone in a datagram padded to 1200 bytes; none when
// the packet cannot be built.
std::optional<Transmit> challenge_previous_path(Connection& conn, util::Instant now, util::BytesMut& buf) {
    auto& [prev_cid, prev] = *conn.previous_path;
    prev.challenge_due = false;
    if (!prev.challenge_token) KLOG_FATAL_AT(kTransmitLogTarget, "a previous path's challenge is due without a token");
    buf.reserve(kMinInitialSize);
    auto b = PacketBuilder::make(now, SpaceId::Data, prev_cid, buf,
                                 std::max<std::size_t>(buf.capacity(), kMinInitialSize), 0, false, conn);
    if (!b) return std::nullopt;
    KLOG_AT(Level::Trace, kTransmitLogTarget, "validating previous path with PATH_CHALLENGE {:08x}",
            *prev.challenge_token);
    varint::write(buf, frame::Type::PATH_CHALLENGE.code);
    buf.put_u64(*prev.challenge_token);
    stats::bump(conn.counters.frame_tx.path_challenge);
    b->extend_to(kMinInitialSize);
    (void)std::move(*b).finish(conn, buf);
    prev.on_sent(buf.size());
    count_datagrams(conn.counters, 1, buf.size());
    return Transmit{prev.remote, std::nullopt, buf.size(), std::nullopt, conn.local_ip};
}

// A space that owes probe packets gets something ack-eliciting to send.
void queue_probes(Connection& conn) {
    const auto wants_credit = [&conn](StreamId id) { return conn.streams.wants_stream_credit(id); };
    for (const SpaceId id : kSpaces) {
        if (conn.spaces.is_discarded(id)) continue;  // it owes nothing, and is not built for a look
        conn.space(id).maybe_queue_probe(id == SpaceId::Data && conn.peer_parameters.min_ack_delay.has_value(),
                                         wants_credit);
    }
}

// A peer that never acknowledges would in the end make our packet numbers unencodable: the
// connection closes while a close packet can still be numbered.
void close_before_numbers_run_out(Connection& conn, util::Instant now) {
    if (conn.state.is_closed() || (!conn.space(SpaceId::Data).keys && !conn.early_keys)) return;
    if (doubled_distance(peek_data_number(conn), conn.space(SpaceId::Data)) < kPnDistanceLimit) return;
    transport_error::Error e(transport_error::Code::PROTOCOL_VIOLATION, "peer does not acknowledge packets");
    KLOG_AT(Level::Debug, kTransmitLogTarget, "closing connection due to transport error: {}", e);
    frame::Close reason = events::close_frame(e);
    conn.error = events::transport(std::move(e));
    conn.close_inner(now, std::move(reason));
}

// Pads, seals and records the open packet.
void finish_packet(Connection& conn, util::Instant now, Batch& batch, util::BytesMut& buf) {
    batch.last_number = batch.builder->number();
    std::move(*batch.builder).finish_and_track(now, conn, std::move(batch.builder_sent), buf);
    batch.builder.reset();
    batch.builder_sent.reset();
}

// Whether a new datagram may open, and for what.
enum class Opening : std::uint8_t {
    Open,       // for the space's packet
    AckOnly,    // for an ACK alone: the window or the pacer holds the space's data back
    NextSpace,  // not for this space; the next space's probes may still go
    EndBatch,   // not in this call
};

// The batch's room, anti-amplification, and for ack-eliciting packets that are not probes
// the congestion window and the pacer. An ACK is never held back with the data (the peer's
// own window waits for it): it leaves alone, first in the batch, in a packet that counts for
// neither.
Opening admit_datagram(Connection& conn, util::Instant now, const packet_space::PacketSpace& sp,
                       const transmit::SendReadiness& readiness, bool ack_eliciting, Batch& batch) {
    if (batch.batch_end >= batch.segment_size * batch.max_datagrams) return Opening::EndBatch;
    paths::PathData& path = conn.path;
    const send_admission::Input in{.validated = path.validated,
                                   .bytes_received = path.bytes_received,
                                   .bytes_sent = path.bytes_sent,
                                   .segment_size = batch.segment_size,
                                   .datagram_count = batch.datagram_count,
                                   .ack_eliciting = ack_eliciting,
                                   .probe = sp.probes_due > 0,
                                   .cc_bypass = batch.cc_bypass,
                                   .in_flight = path.in_flight.bytes,
                                   .window = path.controller->window()};
    const std::uint64_t bytes_to_send = batch.segment_size +
                                        (batch.builder ? batch.batch_end - batch.builder->start() : 0);
    const send_admission::Admission admitted = send_admission::admit(in, bytes_to_send, [&](std::uint64_t bytes) {
        return path.pacer.delay(path.rtt.estimate(), bytes, path.current_mtu(), in.window, now);
    });
    if (admitted.verdict == send_admission::Verdict::AmplificationBlocked) {
        KLOG_AT(Level::Trace, kTransmitLogTarget, "blocked by anti-amplification");
        return Opening::EndBatch;
    }
    if (admitted.verdict == send_admission::Verdict::Open) return Opening::Open;
    const bool pacing = admitted.verdict == send_admission::Verdict::PacingBlocked;
    if (pacing) conn.timers.set(Timer::Pacing, *admitted.pacing_until);
    batch.blocked_by_cc = true;
    KLOG_AT(Level::Trace, kTransmitLogTarget, "blocked by {}", pacing ? "pacing" : "congestion control");
    if (readiness.ack_due && !batch.builder && batch.datagram_count == 0) return Opening::AckOnly;
    return pacing ? Opening::EndBatch : Opening::NextSpace;
}

// Ends the open datagram before the next one opens: its packet is padded (to the minimum
// where that is due, and past the first datagram to the segment size) and finished, and the
// first datagram's length becomes the segment size of the whole batch. False when the batch
// ends here instead: a later datagram would need more padding than a segment may carry, or
// nothing of the Data space fits the first datagram's length.
bool end_open_datagram(Connection& conn, util::Instant now, SpaceId space_id, std::uint64_t pn, Batch& batch,
                       util::BytesMut& buf) {
    if (!batch.builder) return true;
    if (batch.needs_min_padding) batch.builder->extend_to(batch.padding_limit);
    if (batch.datagram_count > 1) {
        const std::size_t unpadded = std::max(buf.size(), batch.builder->min_end()) - batch.datagram_begin +
                                     batch.builder->tag_size();
        if (unpadded + kMaxSegmentPadding < batch.segment_size) {
            KLOG_AT(Level::Trace, kTransmitLogTarget, "GSO truncated by demand for {} padding bytes",
                    batch.segment_size - unpadded);
            return false;
        }
        batch.builder->extend_to(batch.segment_size);
    }
    finish_packet(conn, now, batch, buf);
    if (batch.datagram_count == 1) {
        batch.segment_size = buf.size();
        batch.batch_end = buf.size();
        if (space_id == SpaceId::Data) {
            const std::size_t frame_room = util::saturating_sub(batch.segment_size, conn.predict_1rtt_overhead(pn));
            if (conn.space_can_send(space_id, frame_room).is_empty()) return false;
        }
    }
    return true;
}

void open_datagram(Batch& batch, util::BytesMut& buf) {
    batch.batch_end += batch.segment_size;
    if (buf.capacity() < batch.batch_end) buf.reserve(batch.max_datagrams * batch.segment_size);
    ++batch.datagram_count;
    batch.can_coalesce = true;
    batch.needs_min_padding = false;
    batch.datagram_begin = buf.size();
}

// The open packet as a close packet: the space's ACK when it owes one, then CONNECTION_CLOSE
// while room is left. Below the Data space an application's close goes out as a transport
// close with APPLICATION_ERROR, which tells nothing of the application's reason. The close of
// the highest space ends the batch.
Flow write_close_packet(Connection& conn, util::Instant now, SpaceId space_id, Batch& batch, util::BytesMut& buf) {
    KLOG_AT(Level::Trace, kTransmitLogTarget, "sending CONNECTION_CLOSE");
    packet_space::PacketSpace& sp = conn.space(space_id);
    if (!sp.pending_acks.ranges().is_empty()) {
        frame_writer::SentFrames throwaway;
        Connection::populate_acks(now, conn.peer_sends_ecn, throwaway, sp, buf, conn.counters);
    }
    if (buf.size() + kCloseRoom < batch.builder->max_end()) {
        const std::size_t room = batch.builder->max_end() - buf.size();
        if (const auto* closing = std::get_if<state::Closing>(&conn.state.value)) {
            if (space_id == SpaceId::Data || std::holds_alternative<frame::ConnectionClose>(closing->reason.value)) {
                closing->reason.encode(buf, room);
            } else {
                frame::ConnectionClose{transport_error::Code::APPLICATION_ERROR, std::nullopt, {}}.encode(buf, room);
            }
        } else {
            frame::ConnectionClose{transport_error::Code::NO_ERROR, std::nullopt, {}}.encode(buf, room);
        }
        stats::bump(conn.counters.frame_tx.connection_close);
    }
    batch.builder_sent.reset();
    if (space_id != conn.top_space) return Flow::NextSpace;
    conn.close_pending = false;
    return Flow::EndBatch;
}

// The open packet (the first of the batch) as a PATH_RESPONSE owed to another address than
// the current path's: it leaves alone, padded only as far as that address's own budget
// allows. False when even the unpadded packet is beyond that budget: the response is dropped
// and the packet taken back out of the buffer.
bool answer_off_path(Connection& conn, util::Instant now, const path_responses::OffPathResponse& off_path, Batch& batch,
                     util::BytesMut& buf) {
    varint::write(buf, frame::Type::PATH_RESPONSE.code);
    buf.put_u64(off_path.token);
    const std::size_t unpadded = std::max(buf.size(), batch.builder->min_end()) + batch.builder->tag_size();
    if (off_path.budget >= kMinInitialSize) {
        batch.builder->extend_to(kMinInitialSize);
    } else if (unpadded > off_path.budget) {
        KLOG_AT(Level::Debug, kTransmitLogTarget, {{"token", off_path.token}},
                "dropping off-path PATH_RESPONSE beyond the address's budget");
        buf.truncate(batch.builder->start());
        batch.builder.reset();
        return false;
    }
    KLOG_AT(Level::Trace, kTransmitLogTarget, "PATH_RESPONSE {:08x} (off-path)", off_path.token);
    stats::bump(conn.counters.frame_tx.path_response);
    std::move(*batch.builder).finish_and_track(now, conn, frame_writer::SentFrames{}, buf);
    conn.path_responses.on_off_path_sent(off_path.remote, buf.size());
    count_datagrams(conn.counters, 1, buf.size());
    batch.result = Transmit{off_path.remote, std::nullopt, buf.size(), std::nullopt, conn.local_ip};
    return true;
}

// The frames of the open packet: an ACK alone when only that may go, else whatever the frame
// writer puts in.
void write_frames(Connection& conn, util::Instant now, SpaceId space_id, bool ack_only, Batch& batch,
                  util::BytesMut& buf) {
    packet_space::PacketSpace& sp = conn.space(space_id);
    frame_writer::SentFrames sent;
    if (ack_only) {
        Connection::populate_acks(now, conn.peer_sends_ecn, sent, sp, buf, conn.counters);
    } else {
        sent = conn.fill_packet(now, space_id, buf, batch.builder->max_end(), batch.builder->number());
        batch.needs_min_padding = batch.needs_min_padding || sent.needs_padding;
        // Its answer will not show that the path carries datagrams of 1200 bytes.
        if (sent.path_challenge && batch.padding_limit < kMinInitialSize) conn.path.challenge_undersized = true;
    }
    if (ack_only || sent.largest_acked) {
        sp.pending_acks.on_ack_frame_sent();
        conn.timers.stop(Timer::MaxAckDelay);
    }
    batch.builder_sent = std::move(sent);
}

// The packets of one space, each coalesced into the open datagram while it has room and
// otherwise in a new datagram of the batch.
Flow write_space(Connection& conn, util::Instant now, SpaceId space_id, Batch& batch, util::BytesMut& buf) {
    packet_space::PacketSpace& sp = conn.space(space_id);
    while (true) {
        const std::uint64_t pn = peek_data_number(conn);
        const std::size_t frame_room = util::saturating_sub(batch.segment_size, conn.predict_1rtt_overhead(pn));
        const transmit::SendReadiness readiness = conn.space_can_send(space_id, frame_room);
        // Close packets of a space without keys are never built (Data in 0-RTT included).
        if (batch.close ? !sp.keys : readiness.is_empty()) return Flow::NextSpace;
        // A close packet carries the close alone, which elicits nothing: work left from before
        // the close must not put it under a window that nothing frees any more.
        bool ack_eliciting = readiness.data_due && !batch.close;
        bool ack_only = false;

        if (batch.open_datagram_has_room(buf)) {
            if (batch.builder) finish_packet(conn, now, batch, buf);
        } else {
            const Opening opening = admit_datagram(conn, now, sp, readiness, ack_eliciting, batch);
            if (opening == Opening::EndBatch) return Flow::EndBatch;
            if (opening == Opening::NextSpace) return Flow::NextSpace;
            if (opening == Opening::AckOnly) {
                ack_only = true;
                ack_eliciting = false;
            }
            if (!end_open_datagram(conn, now, space_id, pn, batch, buf)) return Flow::EndBatch;
            open_datagram(batch, buf);
        }

        // A packet is certain now.
        if (!conn.is_server() && space_id == SpaceId::Handshake && conn.space(SpaceId::Initial).keys) {
            conn.discard_space(now, SpaceId::Initial);
        }
        if (conn.previous_keys) conn.previous_keys->update_unacknowledged = false;

        if (batch.close && space_id == SpaceId::Data &&
            doubled_distance(peek_data_number(conn), sp) >= kPnEncodeLimit) {
            return Flow::EndBatch;  // no number left that the peer could decode
        }
        batch.builder = PacketBuilder::make(now, space_id, conn.remote_cids.active(), buf, batch.batch_end,
                                            batch.datagram_begin, ack_eliciting, conn);
        if (!batch.builder) return Flow::EndCall;
        batch.can_coalesce = !batch.builder->is_short();
        batch.needs_min_padding = batch.needs_min_padding ||
                                  (space_id == SpaceId::Initial && (!conn.is_server() || ack_eliciting));

        if (batch.close) return write_close_packet(conn, now, space_id, batch, buf);
        if (space_id == SpaceId::Data && batch.datagram_count == 1) {
            if (auto off_path = conn.path_responses.take_off_path(conn.path.remote)) {
                if (answer_off_path(conn, now, *off_path, batch, buf)) return Flow::EndCall;
                continue;
            }
        }
        write_frames(conn, now, space_id, ack_only, batch, buf);
        if (ack_only) return Flow::EndBatch;
    }
}

// An MTU probe: PING, with IMMEDIATE_ACK when the peer takes it, padded to the size under
// test. False when none is due or its packet cannot be built.
bool write_mtu_probe(Connection& conn, util::Instant now, util::BytesMut& buf) {
    // Not while the peer's address is unvalidated: a probe would pass the anti-amplification
    // limit, and the path may yet be given up.
    if (!conn.path.validated) return false;
    const auto probe_size = conn.path.mtu_discovery.poll_transmit(now, peek_data_number(conn));
    if (!probe_size) return false;
    buf.reserve(*probe_size);
    auto probe = PacketBuilder::make(now, SpaceId::Data, conn.remote_cids.active(), buf, *probe_size, 0, true, conn);
    if (!probe) return false;
    varint::write(buf, frame::Type::PING.code);
    stats::bump(conn.counters.frame_tx.ping);
    if (conn.peer_parameters.min_ack_delay) {
        varint::write(buf, frame::Type::IMMEDIATE_ACK.code);
        stats::bump(conn.counters.frame_tx.immediate_ack);
    }
    probe->extend_to(*probe_size);
    std::move(*probe).finish_and_track(now, conn, frame_writer::SentFrames{}, buf);
    stats::bump(conn.counters.path.sent_mtu_probes);
    KLOG_AT(Level::Trace, kTransmitLogTarget, {{"probe_size", *probe_size}}, "writing MTUD probe");
    return true;
}
}  // namespace

std::optional<Transmit> Connection::poll_transmit(util::Instant now, std::size_t max_datagrams, util::BytesMut& buf) {
    if (max_datagrams == 0 || !buf.empty())
        KLOG_FATAL_AT(kTransmitLogTarget, "poll_transmit needs an empty buffer and room for a datagram");
    Batch batch = plan_batch(*this, max_datagrams);
    if (previous_path_challenge_due(*this)) return challenge_previous_path(*this, now, buf);
    queue_probes(*this);
    close_before_numbers_run_out(*this, now);

    // A closed connection sends only the close it still owes, and nothing once drained.
    if (state.is_drained() || (state.is_closed() && !close_pending)) {
        app_limited = true;
        return std::nullopt;
    }
    batch.close = state.is_closed();
    if (const auto& config = transport->ack_frequency_config()) {
        space(SpaceId::Data).pending.ack_frequency = ack_frequency.ack_frequency_due(
            path.rtt.estimate(), config, peer_parameters, top_space == SpaceId::Data);
    }
    // The bypass, decided once for the whole call.
    batch.cc_bypass = ignore_cc_on_dgram_egress && datagrams.outgoing_len() > 0;

    for (const SpaceId space_id : kSpaces) {
        // A discarded space sends nothing: an established connection skips its handshake spaces.
        if (spaces.is_discarded(space_id)) continue;
        const Flow flow = write_space(*this, now, space_id, batch, buf);
        if (flow == Flow::EndCall) return std::move(batch.result);
        if (flow == Flow::EndBatch) break;
    }

    // The last packet, and the controller once for the whole buffer.
    if (batch.builder) {
        if (batch.needs_min_padding) batch.builder->extend_to(batch.padding_limit);
        finish_packet(*this, now, batch, buf);
    }
    if (batch.last_number) path.controller->on_sent(now, buf.size(), *batch.last_number);
    app_limited = buf.empty() && !batch.blocked_by_cc;

    // An MTU probe when nothing else went.
    if (buf.empty() && state.is_established()) {
        if (!write_mtu_probe(*this, now, buf)) return std::nullopt;
        batch.datagram_count = 1;
    }

    if (buf.empty()) return std::nullopt;
    KLOG_AT(Level::Trace, kTransmitLogTarget, "sending {} bytes in {} datagrams", buf.size(), batch.datagram_count);
    path.on_sent(buf.size());
    count_datagrams(counters, batch.datagram_count, buf.size());
    return Transmit{path.remote, path.ecn_enabled ? std::optional(EcnCodepoint::Ect0) : std::nullopt, buf.size(),
                    batch.datagram_count > 1 ? std::optional(batch.segment_size) : std::nullopt, local_ip};
}

}  // namespace hallet_proto::connection
