/*
 * Handles both directions of ACK_FREQUENCY: asking the peer to change its ACK delay, and obeying
 * the peer's own requests. For sending, ack_frequency_due decides, write_frame numbers the request
 * and records it in in_flight_, and on_acked turns it into peer_ack_delay_ once its packet is
 * acknowledged. For receiving, ack_frequency_received drops stale frames, checks the delay and
 * hands the frame to the pending ACKs.
 */
#include "hallet_proto/connection/ack_frequency.hpp"

#include <algorithm>
#include <cmath>

#include "common/logging/log.hpp"

namespace hallet_proto::connection::ack_frequency {
namespace {
constexpr std::string_view kLogTarget = "hallet_proto::connection::ack_frequency";
}  // namespace

// The peer may or may not have applied an unacknowledged request, so the longer delay counts: with
// 25 ms confirmed, a request for 40 ms gives 40 at once, while one for 10 ms leaves 25 until it is
// acknowledged.
util::Duration AckFrequencyState::max_ack_delay_for_pto() const noexcept {
    return in_flight_ ? std::max(in_flight_->second, peer_ack_delay_) : peer_ack_delay_;
}

util::Duration AckFrequencyState::candidate_max_ack_delay(util::Duration rtt, const config::AckFrequencyConfig& config,
                                                          const transport_parameters::TransportParameters& peer) const {
    const util::Duration wanted = config.max_ack_delay.value_or(peer_ack_delay_);
    const util::Duration low = peer.min_ack_delay ? util::Duration::from_micros(peer.min_ack_delay->into_inner())
                                                  : util::Duration::zero();
    const util::Duration high = std::max(rtt, kDefaultMaxAckDelay);
    // A peer minimum above our ceiling leaves no valid value; the ceiling is the closest.
    if (low > high) return high;
    // std::clamp is undefined when low exceeds high, so the return above must stay ahead of it.
    return std::clamp(wanted, low, high);
}

bool AckFrequencyState::should_send_ack_frequency(util::Duration rtt, const config::AckFrequencyConfig& config,
                                                  const transport_parameters::TransportParameters& peer) const {
    // No sequence number has been used yet, so the first request goes out whatever the delays are.
    if (next_sequence_.into_inner() == 0) return true;
    // Comparing with the outstanding request first keeps the same wish from being sent again while
    // its acknowledgement is pending.
    const util::Duration current = in_flight_ ? in_flight_->second : peer_ack_delay_;
    const util::Duration desired = candidate_max_ack_delay(rtt, config, peer);
    // Going from 40 ms to 50 ms gives 1.25, a deviation of 0.25. If current is zero, a nonzero
    // wish gives infinity and is sent; zero over zero is NaN, which compares false and sends
    // nothing.
    const auto ratio = static_cast<float>(desired.as_secs_f64()) / static_cast<float>(current.as_secs_f64());
    return std::fabs(ratio - 1.0F) > kMaxRelativeError;
}

bool AckFrequencyState::ack_frequency_due(util::Duration rtt, const std::optional<config::AckFrequencyConfig>& config,
                                          const transport_parameters::TransportParameters& peer,
                                          bool data_space_reached) const {
    // The order matters: config is dereferenced only after it is known to be set.
    return config && data_space_reached && peer.min_ack_delay && should_send_ack_frequency(rtt, *config, peer);
}

VarInt AckFrequencyState::next_sequence_number() {
    const VarInt current = next_sequence_;
    next_sequence_ = VarInt::from_u64_checked(current.into_inner() + 1);
    return current;
}

void AckFrequencyState::ack_frequency_sent(std::uint64_t packet_number, util::Duration requested) noexcept {
    // A newer request replaces the older record, so a late acknowledgement of the older packet no
    // longer matches.
    in_flight_ = {packet_number, requested};
}

frame::AckFrequency AckFrequencyState::write_frame(std::uint64_t packet_number, util::Duration rtt,
                                                   const config::AckFrequencyConfig& config,
                                                   const transport_parameters::TransportParameters& peer) {
    // This uses up a sequence number and, below, replaces the request in flight, so call it only
    // for a frame that really goes into packet_number.
    const VarInt sequence = next_sequence_number();
    const util::Duration requested = candidate_max_ack_delay(rtt, config, peer);
    KLOG_TRACE({{"max_ack_delay", requested.as_micros()}}, "ACK_FREQUENCY");
    ack_frequency_sent(packet_number, requested);
    const VarInt requested_us = VarInt::from_u64(requested.as_micros()).value_or(VarInt::max());
    return {sequence, config.ack_eliciting_threshold, requested_us, config.reordering_threshold};
}

void AckFrequencyState::on_acked(std::uint64_t packet_number) noexcept {
    if (in_flight_ && in_flight_->first == packet_number) {
        peer_ack_delay_ = in_flight_->second;
        in_flight_.reset();
    }
}

std::expected<Received, transport_error::Error> AckFrequencyState::ack_frequency_received(
    const frame::AckFrequency& frame, pending_acks::PendingAcks& data_space_acks) {
    const std::uint64_t sequence = frame.sequence.into_inner();
    // Packets can arrive out of order: after sequence 5, a 5 or a 3 changes nothing, while a 7 is
    // taken despite the gap.
    if (last_received_sequence_ && sequence <= *last_received_sequence_) return Received{};
    last_received_sequence_ = sequence;
    const util::Duration requested = util::Duration::from_micros(frame.request_max_ack_delay.into_inner());
    if (requested < kMinRequestedDelay) {
        return std::unexpected(
            transport_error::Error(transport_error::Code::PROTOCOL_VIOLATION,
                                   "Requested Max Ack Delay in ACK_FREQUENCY frame is less than min_ack_delay"));
    }
    // RFC 9000's own max_ack_delay stops below 2^14 ms; a larger request would only push the
    // ACK deadline and the probe timeout towards the ends of time arithmetic.
    if (requested >= kMaxRequestedDelay) {
        return std::unexpected(transport_error::Error(transport_error::Code::PROTOCOL_VIOLATION,
                                                      "Requested Max Ack Delay in ACK_FREQUENCY frame is too large"));
    }
    // Reached only when both limits hold, so a rejected request leaves the delay as it was. The
    // deadline is asked for last, with the new delay and after the frame has been applied.
    max_ack_delay_ = requested;
    data_space_acks.apply_ack_frequency(frame);
    return Received{true, data_space_acks.ack_deadline(max_ack_delay_)};
}

}  // namespace hallet_proto::connection::ack_frequency
