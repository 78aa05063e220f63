// Recovery (RFC 9002): what an ACK frame acknowledges, the RTT sample it gives, ECN
// validation, loss by packet and time thresholds with persistent congestion, and the probe
// timeout. One timer, LossDetection, drives both the time threshold and the PTO.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/logging/log.hpp"
#include "hallet_proto/connection/connection.hpp"
#include "hallet_proto/connection/rtt.hpp"
#include "hallet_proto/range_set/array_range_set.hpp"
#include "hallet_proto/util/saturating.hpp"
#include "hallet_proto/util/try.hpp"

namespace hallet_proto::connection {
namespace {
// A target of this source's own, named at each line: beside it, the connection's other
// sources write under the namespace's kLogTarget.
constexpr std::string_view kLossDetectionLogTarget = "hallet_proto::connection::loss_detection";
using kestrune::common::logging::Level;

// Caps the PTO multiplier at 2^16 = 65536. pto_count itself may go on rising past 16, and the cap
// keeps the shift in pto_time_and_space within 64 bits.
constexpr std::uint32_t kMaxBackoffExponent = 16;

// "[3, 5) [7, 8)": the lost numbers of a trace line.
std::string ranges_text(const range_set::ArrayRangeSet& set) {
    std::string out;
    for (const range_set::Range r : set)
        fmt::format_to(std::back_inserter(out), "{}[{}, {})", out.empty() ? "" : " ", r.start, r.end);
    return out;
}

transport_error::Error unsent_packet_acked() {
    return transport_error::Error(transport_error::Code::PROTOCOL_VIOLATION, "unsent packet acked");
}

// The peer's ACK delay field in microseconds after its exponent; a peer's 2^62 saturates
// rather than wrapping into a small delay.
util::Duration scaled_ack_delay(std::uint64_t field, std::uint64_t exponent) noexcept {
    // The exponent is tested first because shifting a 64-bit value by 64 or more is undefined. The
    // second test asks whether the field still fits after the shift: with exponent 3, a field of
    // 1000 gives 8000 microseconds, while anything above 2^61 - 1 saturates.
    if (exponent >= 64 || field > (std::numeric_limits<std::uint64_t>::max() >> exponent)) {
        return util::Duration::from_micros(std::numeric_limits<std::uint64_t>::max());
    }
    return util::Duration::from_micros(field << exponent);
}

// The RTT times the threshold, in single precision like the threshold itself, rounded to the
// nearest nanosecond.
util::Duration times_threshold(util::Duration rtt, float threshold) noexcept {
    // An RTT of 80 ms and a threshold of 1.125 give 90 ms.
    const float product = static_cast<float>(rtt.as_secs_f64()) * threshold;
    return util::Duration::from_nanos(
        util::saturating_cast<std::uint64_t>(std::round(static_cast<double>(product) * 1e9)));
}

// A failed ECN validation's reason, none when the counts are believable.
std::optional<std::string_view> ecn_failure(const frame::EcnCounts& reported, const frame::EcnCounts& counts,
                                            std::uint64_t newly_acked, std::uint64_t packets_sent) noexcept {
    // The regression checks come first so that the subtractions below cannot wrap. The saturating
    // total then bounds the peer's three numbers by packets_sent, which also keeps the plain sum
    // of the increases from overflowing.
    if (counts.ect0 < reported.ect0) return "peer ECT(0) count regression";
    if (counts.ect1 < reported.ect1) return "peer ECT(1) count regression";
    if (counts.ce < reported.ce) return "peer CE count regression";
    // Counts are per packet received, so they can never pass the packets this space sent.
    const std::uint64_t total = util::saturating_add(util::saturating_add(counts.ect0, counts.ect1), counts.ce);
    if (total > packets_sent) return "ECN counts exceed packets sent";
    const std::uint64_t ect0 = counts.ect0 - reported.ect0;
    const std::uint64_t ect1 = counts.ect1 - reported.ect1;
    const std::uint64_t ce = counts.ce - reported.ce;
    // Each newly acknowledged packet should show up in some count. With 5 packets newly
    // acknowledged, increases of 3 for ECT(0) and 1 for CE leave one mark missing, so it was
    // erased on the way.
    if (ect0 + ect1 + ce < newly_acked) return "ECN bleaching";
    if (ect1 != 0 || ect0 + ce < newly_acked) return "ECN corruption";
    return std::nullopt;
}
}  // namespace

// Works in two passes: first collect the tracked numbers the frame covers, then take each packet
// out and settle it. The steps after that depend on their order: the RTT sample feeds the loss
// delay, and the timer comes last because it reads the loss times, the PTO count and the bytes in
// flight that the earlier steps change.
std::expected<void, transport_error::Error> Connection::on_ack_received(util::Instant now, SpaceId space_id,
                                                                        const frame::Ack& ack) {
    // Nothing of a discarded space is in flight any more, and its numbers went with it.
    if (spaces.is_discarded(space_id)) return {};
    packet_space::PacketSpace& sp = space(space_id);
    // With 10 as the next number, an ACK up to 9 is valid and one naming 10 ends in
    // PROTOCOL_VIOLATION.
    if (ack.largest >= sp.next_packet_number()) return std::unexpected(unsent_packet_acked());

    // Decided before the stored value is overwritten below. A repeated or reordered ACK is not a
    // new largest, so it gives neither an RTT sample nor an ECN check.
    const bool new_largest = !sp.largest_acked_packet || ack.largest > *sp.largest_acked_packet;
    // The sample is measured from the largest acknowledged packet's own send time: when that
    // packet is no longer tracked (an ACK-only packet forgotten from a long tail) the ACK gives
    // no sample rather than one measured from an older packet.
    bool largest_tracked = false;
    if (new_largest) {
        sp.largest_acked_packet = ack.largest;
        // The send time has to be read here, while the packet is still tracked: the second pass
        // removes it.
        if (const auto* info = sp.sent_packets().get(ack.largest)) {
            sp.largest_acked_sent_time = info->time_sent;
            largest_tracked = true;
        }
    }

    // Filled completely before any packet is taken, so the walk over sent_packets never runs while
    // entries are being removed, and a range refused by the filter returns with every packet still
    // tracked.
    range_set::ArrayRangeSet newly_acked;
    for (const frame::AckRange range : ack.ranges()) {
        HALLET_TRY(pn_filter.check_acked_range(space_id, range.smallest, range.largest));
        std::optional<std::uint64_t> run_start;
        std::uint64_t run_end = 0;
        // Steps from one tracked packet to the next, so a huge range costs no more than the
        // packets still tracked in it. With 3, 4 and 7 tracked, a range of 3 to 7 yields [3, 5)
        // when 7 breaks the run, and [7, 8) after the loop.
        for (auto n = sp.sent_packets().first_at_or_after(range.smallest); n && *n <= range.largest;
             n = sp.sent_packets().first_at_or_after(*n + 1)) {
            if (run_start && *n != run_end) {
                newly_acked.insert({*run_start, run_end});
                run_start.reset();
            }
            if (!run_start) run_start = *n;
            run_end = *n + 1;
            if (*n == range.largest) break;
        }
        if (run_start) newly_acked.insert({*run_start, run_end});
    }
    // A duplicate ACK ends here: without a newly acknowledged packet there is no loss detection,
    // no PTO reset and no change to the timer.
    if (newly_acked.is_empty()) return {};

    bool ack_eliciting_acked = false;
    std::uint64_t newly_acked_count = 0;
    for (const range_set::Range range : newly_acked) {
        for (std::uint64_t n = range.start; n < range.end; ++n) {
            std::optional<packet_space::SentPacket> packet = sp.take(n);
            if (!packet) KLOG_FATAL_AT(kLossDetectionLogTarget, "newly acknowledged packet {} is not tracked", n);
            ++newly_acked_count;
            // This packet carried an ACK of ours that has now arrived, so the numbers it reported
            // need no further reporting.
            if (packet->largest_acked) sp.pending_acks.forget_up_to(*packet->largest_acked);
            ack_eliciting_acked = ack_eliciting_acked || packet->ack_eliciting;
            // True for the MTU probe in flight alone. The controller learns the larger MTU before
            // it is credited with the packet's bytes.
            if (path.mtu_discovery.on_acked(space_id, n, packet->sent_bytes)) {
                path.controller->on_mtu_update(path.current_mtu());
            }
            ack_frequency.on_acked(n);
            // Comes last for the packet because it gives the packet away.
            on_packet_acked(now, n, std::move(*packet));
        }
    }

    // Runs once per ACK, after the loop, so the bytes in flight no longer include anything this
    // frame acknowledged.
    path.controller->on_end_acks(now, path.in_flight.bytes, app_limited, sp.largest_acked_packet);

    if (new_largest && largest_tracked && ack_eliciting_acked) {
        util::Duration ack_delay = util::Duration::zero();
        // The reported delay counts in the Data space alone and stays zero elsewhere. It is capped
        // at the peer's own limit: with exponent 3 and a limit of 25 ms, a field of 1000 gives 8
        // ms and a field of 5000 gives 25 ms instead of 40 ms.
        if (space_id == SpaceId::Data) {
            ack_delay = std::min(ack_frequency.peer_ack_delay(),
                                 scaled_ack_delay(ack.delay, peer_parameters.ack_delay_exponent.into_inner()));
        }
        const util::Duration rtt = now - sp.largest_acked_sent_time;
        path.rtt.update(ack_delay, rtt);
        // Set by the first sample and kept from then on by this function. Packets sent before it
        // cannot count towards persistent congestion.
        if (!path.rtt_sample_mark) path.rtt_sample_mark = std::pair{space_id, sp.next_packet_number()};
    }

    detect_lost_packets(now, space_id, true);

    // A client that cannot yet tell whether the server has validated its address keeps its
    // backoff, even though this ACK made progress.
    if (peer_validated_address()) pto_count = 0;

    if (path.ecn_enabled) {
        if (ack.ecn) {
            // An older ACK arriving late carries lower counts, which would look like a regression,
            // so only a new largest is checked.
            if (new_largest) process_ecn(now, space_id, newly_acked_count, *ack.ecn, sp.largest_acked_sent_time);
        } else {
            KLOG_AT(Level::Debug, kLossDetectionLogTarget, "ECN not acknowledged by peer");
            // A peer that sends an ACK without counts while packets are being marked does not
            // report ECN, so marking stops on this path.
            path.ecn_enabled = false;
        }
    }

    set_loss_detection_timer(now);
    return {};
}

void Connection::process_ecn(util::Instant now, SpaceId space_id, std::uint64_t newly_acked,
                             const frame::EcnCounts& ecn, util::Instant largest_sent_time) {
    packet_space::PacketSpace& sp = space(space_id);
    // The next packet number serves as the upper bound on packets sent in this space.
    if (const auto failure = ecn_failure(sp.ecn_reported, ecn, newly_acked, sp.next_packet_number())) {
        KLOG_AT(Level::Debug, kLossDetectionLogTarget, "halting ECN due to verification failure: {}", *failure);
        path.ecn_enabled = false;
        sp.ecn_reported = frame::EcnCounts{};
        return;
    }
    // Compared before the baseline is replaced. Only a rise in CE signals congestion: going from 2
    // to 3 does, staying at 3 does not.
    const bool ce_raised = ecn.ce > sp.ecn_reported.ce;
    sp.ecn_reported = ecn;
    if (ce_raised) {
        counters.path.congestion_events += 1;
        // A CE mark is no loss, hence no persistent congestion and zero lost bytes. The event is
        // timed by the largest acknowledged packet's send time.
        path.controller->on_congestion_event(now, largest_sent_time, false, 0);
    }
}

// Settles one packet already taken out of its space: its bytes leave the path's count, the
// controller may be credited, and the streams learn which resets and frames arrived.
void Connection::on_packet_acked(util::Instant now, std::uint64_t number, packet_space::SentPacket packet) {
    remove_in_flight(number, packet);
    // Acknowledgements that arrive while the current path is being validated say nothing
    // about that path's capacity.
    if (packet.ack_eliciting && !path.challenge_token) {
        path.controller->on_ack(now, packet.time_sent, packet.sent_bytes, app_limited, path.rtt);
    }
    if (const sent_packet::Retransmits* data = packet.resend_data.get()) {
        for (const auto& [id, code] : data->reset_stream) streams.reset_acked(id);
    }
    for (std::size_t i = 0; i < packet.stream_frames.size(); ++i) streams.received_ack_of(packet.stream_frames[i]);
}

// Walks the tracked packets below the largest acknowledged one in number order and declares lost
// those that are too old or too far behind. The space must have an acknowledged packet. Lost
// packets are gathered first and taken out afterwards, because the walk reads the same container.
void Connection::detect_lost_packets(util::Instant now, SpaceId space_id, bool due_to_ack) {
    packet_space::PacketSpace& sp = space(space_id);
    if (!sp.largest_acked_packet)
        KLOG_FATAL_AT(kLossDetectionLogTarget, "loss detection in a space with nothing acknowledged");
    // MTU probes are Data-space packets.
    const std::optional<std::uint64_t> in_flight_probe = space_id == SpaceId::Data
                                                             ? path.mtu_discovery.probe_in_flight()
                                                             : std::nullopt;
    // The granularity is a floor: on a path with a tiny RTT, the delay would otherwise be shorter
    // than a timer can resolve.
    const util::Duration loss_delay = std::max(
        times_threshold(path.rtt.conservative_rtt(), transport->time_threshold()), kTimerGranularity);
    const util::Instant lost_send_time = now - loss_delay;
    const std::uint64_t largest = *sp.largest_acked_packet;
    const util::Duration congestion_period = pto(SpaceId::Data) * transport->persistent_congestion_threshold();
    const std::uint64_t packet_threshold = transport->packet_threshold();

    range_set::ArrayRangeSet lost;
    std::uint64_t lost_bytes = 0;
    std::optional<std::uint64_t> lost_probe;
    std::optional<util::Instant> start;
    std::optional<std::uint64_t> previous;
    bool persistent = false;

    // Rebuilt on each run from the packets that survive it, so no deadline outlives the packet it
    // was set for.
    sp.loss_time.reset();
    for (auto n = sp.sent_packets().first(); n && *n < largest; n = sp.sent_packets().first_at_or_after(*n + 1)) {
        const packet_space::SentPacket& info = *sp.sent_packets().get(*n);
        // A packet acknowledged between two lost ones breaks the run.
        if (previous != *n - 1) start.reset();
        previous = *n;
        // With largest 10 and a packet threshold of 3, packet 7 is lost at once (10 >= 7 + 3),
        // while 8 and 9 wait for the time threshold.
        const bool is_lost = info.time_sent <= lost_send_time || largest >= util::saturating_add(*n, packet_threshold);
        if (!is_lost) {
            // The moment this packet becomes lost by age. The earliest of these is what the timer
            // is armed for.
            const util::Instant when = info.time_sent + loss_delay;
            sp.loss_time = sp.loss_time ? std::min(*sp.loss_time, when) : when;
            // A packet still undecided breaks the run just as an acknowledged one does.
            start.reset();
            continue;
        }
        // A lost probe suggests that its size does not fit, not that the path is congested, so it
        // stays out of the lost bytes and the congestion event. It does not break the run either,
        // as previous already holds its number.
        if (in_flight_probe == *n) {
            lost_probe = *n;
            continue;
        }
        lost.insert_one(*n);
        lost_bytes += info.sent_bytes;
        if (info.ack_eliciting && due_to_ack) {
            if (start) {
                // The run must span strictly more than the period: with a period of 300 ms,
                // ack-eliciting packets lost at 0 and 350 ms make it persistent. Lost packets that
                // are not ack-eliciting neither start nor extend a run.
                if (info.time_sent - *start > congestion_period) persistent = true;
            } else if (path.rtt_sample_mark && *path.rtt_sample_mark <= std::pair{space_id, *n}) {
                // The mark is the number the first packet after the first RTT sample took:
                // that packet and every later one count.
                start = info.time_sent;
            }
        }
    }

    if (!lost.is_empty()) {
        // Compared again after the removals: if the count has not moved, none of the lost packets
        // was in flight and the controller is left alone.
        const std::uint64_t in_flight_before = path.in_flight.bytes;
        const std::uint64_t lost_count = [&] {
            std::uint64_t count = 0;
            for (const range_set::Range r : lost) count += r.end - r.start;
            return count;
        }();
        counters.path.lost_packets += lost_count;
        counters.path.lost_bytes += lost_bytes;
        KLOG_AT(Level::Trace, kLossDetectionLogTarget, "packets lost: {}, bytes lost: {}", ranges_text(lost),
                lost_bytes);
        // The congestion response is timed by the newest lost packet that was in flight: a
        // lost ACK-only packet sent later says nothing about the window.
        std::optional<util::Instant> largest_lost_in_flight;
        for (const range_set::Range r : lost) {
            for (std::uint64_t n = r.start; n < r.end; ++n) {
                std::optional<packet_space::SentPacket> packet = sp.take(n);
                if (!packet) KLOG_FATAL_AT(kLossDetectionLogTarget, "lost packet {} is not tracked", n);
                remove_in_flight(n, *packet);
                // Ranges run in ascending order, so the last assignment belongs to the newest such
                // packet.
                if (packet->sent_bytes > 0) largest_lost_in_flight = packet->time_sent;
                for (std::size_t i = 0; i < packet->stream_frames.size(); ++i) {
                    streams.requeue_lost(packet->stream_frames[i]);
                }
                // Whatever else the packet carried for resending joins the space's pending data,
                // beside the stream frames queued again above.
                if (auto data = packet->resend_data.take()) sp.pending |= std::move(*data);
                // The detector joins consecutive numbers into bursts, so losses have to reach it
                // in ascending order.
                path.mtu_discovery.on_non_probe_lost(n, packet->sent_bytes);
            }
        }
        // Asked once, after every loss of this run is reported, because asking closes the open
        // burst.
        if (path.mtu_discovery.black_hole_detected(now)) {
            stats::bump(counters.path.black_holes);
            path.controller->on_mtu_update(path.current_mtu());
            if (const auto max = datagram_max_size()) datagrams.drop_too_large(*max);
        }
        if (path.in_flight.bytes != in_flight_before && largest_lost_in_flight) {
            counters.path.congestion_events += 1;
            path.controller->on_congestion_event(now, *largest_lost_in_flight, persistent, lost_bytes);
        }
    }

    if (lost_probe) {
        if (std::optional<packet_space::SentPacket> packet = space(SpaceId::Data).take(*lost_probe)) {
            // The probe's bytes are released from the count, but no congestion event follows.
            remove_in_flight(*lost_probe, *packet);
        }
        path.mtu_discovery.on_probe_lost();
        stats::bump(counters.path.lost_mtu_probes);
    }
}

std::optional<std::pair<util::Instant, SpaceId>> Connection::pto_time_and_space(util::Instant now) const {
    // A pto_count of 3 multiplies the timeout by 8.
    const std::uint64_t backoff = std::uint64_t{1} << std::min(pto_count, kMaxBackoffExponent);
    util::Duration duration = path.rtt.base_pto() * backoff;

    if (path.in_flight.ack_eliciting == 0) {
        // Nothing to probe for but the peer's address validation: keep the handshake moving.
        return std::pair{now + duration, top_space == SpaceId::Handshake ? SpaceId::Handshake : SpaceId::Initial};
    }

    std::optional<std::pair<util::Instant, SpaceId>> best;
    // Data has to stay last, because the acknowledgement delay is added to the shared duration for
    // that space only. With a base of 100 ms, a delay of 25 ms and a backoff of 2, Initial and
    // Handshake wait 200 ms and Data 250 ms.
    for (const SpaceId id : {SpaceId::Initial, SpaceId::Handshake, SpaceId::Data}) {
        const packet_space::PacketSpace& sp = space(id);
        if (sp.bytes_in_flight() == 0) continue;
        if (id == SpaceId::Data) {
            // During the handshake the Data space gets no PTO, so the result is whatever the two
            // earlier spaces gave, possibly nothing.
            if (state.is_handshake()) return best;
            duration += ack_frequency.max_ack_delay_for_pto() * backoff;
        }
        if (!sp.time_of_last_ack_eliciting_packet) continue;
        const util::Instant candidate = *sp.time_of_last_ack_eliciting_packet + duration;
        // On a tie the earlier space wins.
        if (!best || candidate < best->first) best = std::pair{candidate, id};
    }
    return best;
}

void Connection::set_loss_detection_timer(util::Instant now) {
    if (state.is_closed()) return;
    // A pending time threshold goes before the PTO: packets about to be declared lost need no
    // probe.
    if (const auto loss = earliest_loss_time()) {
        timers.set(Timer::LossDetection, loss->first);
        return;
    }
    // Blocked by the anti-amplification limit a probe could not go out anyway; the next
    // datagram received re-arms the timer.
    if (path.amplification_blocked(1)) {
        timers.stop(Timer::LossDetection);
        return;
    }
    // With nothing to probe for, the timer stops, but only once the peer has validated this
    // address. Until then a client stays armed with nothing in flight, since the server may be
    // blocked from sending.
    if (path.in_flight.ack_eliciting == 0 && peer_validated_address()) {
        timers.stop(Timer::LossDetection);
        return;
    }
    if (const auto pto_at = pto_time_and_space(now)) {
        timers.set(Timer::LossDetection, pto_at->first);
    } else {
        timers.stop(Timer::LossDetection);
    }
}

void Connection::on_loss_timer(util::Instant now) {
    if (const auto loss = earliest_loss_time()) {
        // Passing false means a run started by the timer never finds persistent congestion.
        detect_lost_packets(now, loss->second, false);
        set_loss_detection_timer(now);
        return;
    }
    const auto pto_at = pto_time_and_space(now);
    if (!pto_at) {
        KLOG_AT(Level::Error, kLossDetectionLogTarget, "PTO expired while unset");
        return;
    }
    const SpaceId space_id = pto_at->second;
    KLOG_AT(Level::Trace, kLossDetectionLogTarget,
            {{"in_flight", path.in_flight.bytes}, {"count", pto_count}, {"space", fmt::format("{}", space_id)}},
            "PTO fired");
    // An expired PTO declares nothing lost, it only asks for probes: two when ack-eliciting data
    // is in flight, one when the aim is just to get the address validated.
    const std::uint32_t probes = path.in_flight.ack_eliciting == 0 ? 1 : 2;
    packet_space::PacketSpace& sp = space(space_id);
    sp.probes_due = util::saturating_add(sp.probes_due, probes);
    // Raised before re-arming, so the next timeout already has the doubled backoff.
    pto_count = util::saturating_add(pto_count, std::uint32_t{1});
    set_loss_detection_timer(now);
}

void Connection::remove_in_flight(std::uint64_t number, const packet_space::SentPacket& packet) {
    if (path.remove_in_flight(number, packet)) return;
    // A packet the current path did not count may have been sent before a path change, so the
    // previous path is tried next.
    if (previous_path) previous_path->second.remove_in_flight(number, packet);
}

std::optional<std::pair<util::Instant, SpaceId>> Connection::earliest_loss_time() const noexcept {
    std::optional<std::pair<util::Instant, SpaceId>> best;
    for (const SpaceId id : {SpaceId::Initial, SpaceId::Handshake, SpaceId::Data}) {
        const auto& loss_time = space(id).loss_time;
        if (loss_time && (!best || *loss_time < best->first)) best = std::pair{*loss_time, id};
    }
    return best;
}

// Only an open client connection can get false. An acknowledgement in the Handshake or Data space
// proves that the server has processed a protected packet, and Data keys without Handshake keys
// mean the handshake is over.
bool Connection::peer_validated_address() const noexcept {
    if (is_server() || state.is_closed()) return true;
    if (space(SpaceId::Handshake).largest_acked_packet || space(SpaceId::Data).largest_acked_packet) return true;
    return space(SpaceId::Data).keys.has_value() && !space(SpaceId::Handshake).keys.has_value();
}

}  // namespace hallet_proto::connection
