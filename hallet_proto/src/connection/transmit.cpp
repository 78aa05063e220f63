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
constexpr std::string_view kLogTarget = "hallet_proto::connection::transmit";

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
}  // namespace

std::optional<Transmit> Connection::poll_transmit(util::Instant now, std::size_t max_datagrams, util::BytesMut& buf) {
    if (max_datagrams == 0 || !buf.empty()) KLOG_FATAL("poll_transmit needs an empty buffer and room for a datagram");
    const auto wants_credit = [this](StreamId id) { return streams.wants_stream_credit(id); };

    // 1. Setup.
    max_datagrams = transport->enable_segmentation_offload() ? std::min(max_datagrams, kMaxBatch) : 1;
    std::size_t segment_size = path.current_mtu();
    // The challenge of an address the peer moved to waits for that address's budget (three
    // times what came from there) to hold a whole datagram, padded to 1200 bytes so that it
    // also proves the path's size. A peer that sends only small packets from there never
    // raises it that far: a third of the way to the validation deadline, the challenge goes
    // in a datagram cut down to the budget instead, padded no further.
    std::size_t padding_limit = kMinInitialSize;
    if (!path.validated && path.challenge_due && state.is_established()) {
        const std::uint64_t budget = util::saturating_sub(
            util::saturating_mul(path.bytes_received, paths::kAmplificationFactor), path.bytes_sent);
        const std::optional<util::Instant> deadline = timers.get(Timer::PathValidation);
        if (budget < segment_size && budget >= kMinAmplificationDatagram && deadline &&
            now + 2 * pto(SpaceId::Data) >= *deadline) {
            segment_size = static_cast<std::size_t>(budget);
            padding_limit = std::min(padding_limit, segment_size);
            max_datagrams = 1;
        }
    }

    // 2. The previous path's challenge, while that path's own anti-amplification budget allows.
    if (previous_path && previous_path->second.challenge_due &&
        !previous_path->second.amplification_blocked(kMinInitialSize) && space(SpaceId::Data).keys) {
        auto& [prev_cid, prev] = *previous_path;
        prev.challenge_due = false;
        if (!prev.challenge_token) KLOG_FATAL("a previous path's challenge is due without a token");
        buf.reserve(kMinInitialSize);
        auto b = PacketBuilder::make(now, SpaceId::Data, prev_cid, buf,
                                     std::max<std::size_t>(buf.capacity(), kMinInitialSize), 0, false, *this);
        if (!b) return std::nullopt;
        KLOG_TRACE("validating previous path with PATH_CHALLENGE {:08x}", *prev.challenge_token);
        varint::write(buf, frame::Type::PATH_CHALLENGE.code);
        buf.put_u64(*prev.challenge_token);
        ++counters.frame_tx.path_challenge;
        b->extend_to(kMinInitialSize);
        (void)std::move(*b).finish(*this, buf);
        prev.on_sent(buf.size());
        count_datagrams(counters, 1, buf.size());
        return Transmit{prev.remote, std::nullopt, buf.size(), std::nullopt, local_ip};
    }

    // 3. Probes: a space that owes probe packets gets something ack-eliciting to send.
    for (const SpaceId id : kSpaces) {
        space(id).maybe_queue_probe(id == SpaceId::Data && peer_parameters.min_ack_delay.has_value(), wants_credit);
    }

    // A peer that never acknowledges would in the end make our packet numbers unencodable.
    if (!state.is_closed() && (space(SpaceId::Data).keys || early_keys) &&
        doubled_distance(peek_data_number(*this), space(SpaceId::Data)) >= kPnDistanceLimit) {
        transport_error::Error e(transport_error::Code::PROTOCOL_VIOLATION, "peer does not acknowledge packets");
        KLOG_DEBUG("closing connection due to transport error: {}", e);
        frame::Close reason = events::close_frame(e);
        error = events::transport(std::move(e));
        close_inner(now, std::move(reason));
    }

    // 4. Close state.
    bool close = false;
    if (state.is_drained()) {
        app_limited = true;
        return std::nullopt;
    }
    if (state.is_closing() || state.is_draining()) {
        if (!close_pending) {
            app_limited = true;
            return std::nullopt;
        }
        close = true;
    }

    // 5. ACK frequency.
    if (const auto& config = transport->ack_frequency_config()) {
        space(SpaceId::Data).pending.ack_frequency = ack_frequency.ack_frequency_due(
            path.rtt.estimate(), config, peer_parameters, top_space == SpaceId::Data);
    }

    // 6. The bypass, decided once for the whole call.
    const bool cc_bypass = ignore_cc_on_dgram_egress && datagrams.outgoing_len() > 0;

    // 7. Spaces in order.
    std::size_t datagram_count = 0;
    std::size_t datagram_begin = 0;
    std::size_t batch_end = 0;
    bool can_coalesce = true;
    bool needs_min_padding = false;
    bool blocked_by_cc = false;
    std::optional<PacketBuilder> builder;
    std::optional<frame_writer::SentFrames> builder_sent;
    std::optional<std::uint64_t> last_number;

    const auto finish_current = [&] {
        last_number = builder->number();
        std::move(*builder).finish_and_track(now, *this, std::move(builder_sent), buf);
        builder.reset();
        builder_sent.reset();
    };

    bool stop = false;
    for (const SpaceId space_id : kSpaces) {
        if (stop) break;
        packet_space::PacketSpace& sp = space(space_id);
        while (true) {
            const std::uint64_t pn = peek_data_number(*this);
            std::size_t frame_room = util::saturating_sub(segment_size, predict_1rtt_overhead(pn));
            const transmit::SendReadiness readiness = space_can_send(space_id, frame_room);
            if (readiness.is_empty() && !(close && sp.keys)) break;
            // Close packets of a space without keys are never built (Data in 0-RTT included).
            if (close && !sp.keys) break;

            bool ack_eliciting = !sp.pending.is_empty(wants_credit) || sp.ping_queued || sp.immediate_ack_queued;
            if (space_id == SpaceId::Data) ack_eliciting = ack_eliciting || has_1rtt_work(frame_room);
            // A close packet carries the close alone, which elicits nothing: work left from
            // before the close must not put it under a window that nothing frees any more.
            if (close) ack_eliciting = false;
            // Set when the window or the pacer holds the space's data back but an ACK is due.
            bool ack_only = false;

            const std::size_t used_end = builder ? std::max(buf.size(), builder->min_end()) + builder->tag_size()
                                                 : buf.size();
            if (can_coalesce && batch_end >= used_end + kMinCoalesceRoom) {
                if (builder) finish_current();
            } else {
                if (batch_end >= segment_size * max_datagrams) {
                    stop = true;
                    break;
                }
                const send_admission::Input in{.validated = path.validated,
                                               .bytes_received = path.bytes_received,
                                               .bytes_sent = path.bytes_sent,
                                               .segment_size = segment_size,
                                               .datagram_count = datagram_count,
                                               .ack_eliciting = ack_eliciting,
                                               .probe = sp.probes_due > 0,
                                               .cc_bypass = cc_bypass,
                                               .in_flight = path.in_flight.bytes,
                                               .window = path.controller->window()};
                const std::uint64_t bytes_to_send = segment_size + (builder ? batch_end - builder->start() : 0);
                const send_admission::Admission admitted = send_admission::admit(
                    in, bytes_to_send, [&](std::uint64_t bytes) {
                        return path.pacer.delay(path.rtt.estimate(), bytes, path.current_mtu(), in.window, now);
                    });
                if (admitted.verdict == send_admission::Verdict::AmplificationBlocked) {
                    KLOG_TRACE("blocked by anti-amplification");
                    stop = true;
                    break;
                }
                if (admitted.verdict == send_admission::Verdict::PacingBlocked) {
                    timers.set(Timer::Pacing, *admitted.pacing_until);
                }
                if (admitted.verdict == send_admission::Verdict::CongestionBlocked ||
                    admitted.verdict == send_admission::Verdict::PacingBlocked) {
                    blocked_by_cc = true;
                    KLOG_TRACE("blocked by {}", admitted.verdict == send_admission::Verdict::PacingBlocked
                                                    ? "pacing"
                                                    : "congestion control");
                    // An ACK is never held back with the data: the peer's own window waits
                    // for it. It leaves alone, in a packet that counts for neither.
                    if (readiness.ack_due && !builder && datagram_count == 0) {
                        ack_only = true;
                        ack_eliciting = false;
                    } else if (admitted.verdict == send_admission::Verdict::PacingBlocked) {
                        stop = true;
                        break;
                    } else {
                        break;  // the next space's probes may still go
                    }
                }

                if (builder) {
                    if (needs_min_padding) builder->extend_to(padding_limit);
                    if (datagram_count > 1) {
                        const std::size_t unpadded = std::max(buf.size(), builder->min_end()) - datagram_begin +
                                                     builder->tag_size();
                        if (unpadded + kMaxSegmentPadding < segment_size) {
                            KLOG_TRACE("GSO truncated by demand for {} padding bytes", segment_size - unpadded);
                            stop = true;
                            break;
                        }
                        builder->extend_to(segment_size);
                    }
                    finish_current();
                    if (datagram_count == 1) {
                        // The first datagram's length is the segment size of the whole batch.
                        segment_size = buf.size();
                        batch_end = buf.size();
                        if (space_id == SpaceId::Data) {
                            frame_room = util::saturating_sub(segment_size, predict_1rtt_overhead(pn));
                            if (space_can_send(space_id, frame_room).is_empty()) {
                                stop = true;
                                break;
                            }
                        }
                    }
                }
                batch_end += segment_size;
                if (buf.capacity() < batch_end) buf.reserve(max_datagrams * segment_size);
                ++datagram_count;
                can_coalesce = true;
                needs_min_padding = false;
                datagram_begin = buf.size();
            }

            // 7.7 A packet is certain now.
            if (!is_server() && space_id == SpaceId::Handshake && space(SpaceId::Initial).keys) {
                discard_space(now, SpaceId::Initial);
            }
            if (previous_keys) previous_keys->update_unacknowledged = false;

            if (close && space_id == SpaceId::Data && doubled_distance(peek_data_number(*this), sp) >= kPnEncodeLimit) {
                stop = true;  // no number left that the peer could decode
                break;
            }
            builder = PacketBuilder::make(now, space_id, remote_cids.active(), buf, batch_end, datagram_begin,
                                          ack_eliciting, *this);
            if (!builder) return std::nullopt;
            can_coalesce = !builder->is_short();
            needs_min_padding = needs_min_padding || (space_id == SpaceId::Initial && (!is_server() || ack_eliciting));

            if (close) {
                KLOG_TRACE("sending CONNECTION_CLOSE");
                if (!sp.pending_acks.ranges().is_empty()) {
                    frame_writer::SentFrames throwaway;
                    populate_acks(now, peer_sends_ecn, throwaway, sp, buf, counters);
                }
                if (buf.size() + kCloseRoom < builder->max_end()) {
                    const std::size_t room = builder->max_end() - buf.size();
                    if (const auto* closing = std::get_if<state::Closing>(&state.value)) {
                        if (space_id == SpaceId::Data ||
                            std::holds_alternative<frame::ConnectionClose>(closing->reason.value)) {
                            closing->reason.encode(buf, room);
                        } else {
                            frame::ConnectionClose{transport_error::Code::APPLICATION_ERROR, std::nullopt, {}}.encode(
                                buf, room);
                        }
                    } else {
                        frame::ConnectionClose{transport_error::Code::NO_ERROR, std::nullopt, {}}.encode(buf, room);
                    }
                    ++counters.frame_tx.connection_close;
                }
                builder_sent.reset();
                if (space_id == top_space) {
                    close_pending = false;
                    stop = true;
                }
                break;
            }

            // 7.10 A response owed to another address than the current path's leaves alone, from
            // the first datagram, padded only as far as that address's own budget allows.
            if (space_id == SpaceId::Data && datagram_count == 1) {
                if (auto off_path = path_responses.take_off_path(path.remote)) {
                    varint::write(buf, frame::Type::PATH_RESPONSE.code);
                    buf.put_u64(off_path->token);
                    const std::size_t unpadded = std::max(buf.size(), builder->min_end()) + builder->tag_size();
                    if (off_path->budget >= kMinInitialSize) {
                        builder->extend_to(kMinInitialSize);
                    } else if (unpadded > off_path->budget) {
                        KLOG_DEBUG({{"token", off_path->token}},
                                   "dropping off-path PATH_RESPONSE beyond the address's budget");
                        buf.truncate(builder->start());
                        builder.reset();
                        continue;
                    }
                    KLOG_TRACE("PATH_RESPONSE {:08x} (off-path)", off_path->token);
                    ++counters.frame_tx.path_response;
                    std::move(*builder).finish_and_track(now, *this, frame_writer::SentFrames{}, buf);
                    path_responses.on_off_path_sent(off_path->remote, buf.size());
                    count_datagrams(counters, 1, buf.size());
                    return Transmit{off_path->remote, std::nullopt, buf.size(), std::nullopt, local_ip};
                }
            }

            if (ack_only) {
                frame_writer::SentFrames sent;
                populate_acks(now, peer_sends_ecn, sent, sp, buf, counters);
                sp.pending_acks.on_ack_frame_sent();
                timers.stop(Timer::MaxAckDelay);
                builder_sent = std::move(sent);
                stop = true;
                break;
            }

            // 7.11 The frames.
            frame_writer::SentFrames sent = fill_packet(now, space_id, buf, builder->max_end(), builder->number());
            needs_min_padding = needs_min_padding || sent.needs_padding;
            if (sent.largest_acked) {
                sp.pending_acks.on_ack_frame_sent();
                timers.stop(Timer::MaxAckDelay);
            }
            builder_sent = std::move(sent);
        }
    }

    // 8. The last packet, and the controller once for the whole buffer.
    if (builder) {
        if (needs_min_padding) builder->extend_to(padding_limit);
        finish_current();
    }
    if (last_number) path.controller->on_sent(now, buf.size(), *last_number);

    // 9.
    app_limited = buf.empty() && !blocked_by_cc;

    // 10. An MTU probe when nothing else went.
    if (buf.empty() && state.is_established()) {
        const auto probe_size = path.mtu_discovery.poll_transmit(now, peek_data_number(*this));
        if (!probe_size) return std::nullopt;
        buf.reserve(*probe_size);
        auto probe = PacketBuilder::make(now, SpaceId::Data, remote_cids.active(), buf, *probe_size, 0, true, *this);
        if (!probe) return std::nullopt;
        varint::write(buf, frame::Type::PING.code);
        ++counters.frame_tx.ping;
        if (peer_parameters.min_ack_delay) {
            varint::write(buf, frame::Type::IMMEDIATE_ACK.code);
            ++counters.frame_tx.immediate_ack;
        }
        probe->extend_to(*probe_size);
        std::move(*probe).finish_and_track(now, *this, frame_writer::SentFrames{}, buf);
        ++counters.path.sent_mtu_probes;
        datagram_count = 1;
        KLOG_TRACE({{"probe_size", *probe_size}}, "writing MTUD probe");
    }

    // 11.-13.
    if (buf.empty()) return std::nullopt;
    KLOG_TRACE("sending {} bytes in {} datagrams", buf.size(), datagram_count);
    path.on_sent(buf.size());
    count_datagrams(counters, datagram_count, buf.size());
    return Transmit{path.remote, path.ecn_enabled ? std::optional(EcnCodepoint::Ect0) : std::nullopt, buf.size(),
                    datagram_count > 1 ? std::optional(segment_size) : std::nullopt, local_ip};
}

}  // namespace hallet_proto::connection
