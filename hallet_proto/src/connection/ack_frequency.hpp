#pragma once

// The acknowledgement-frequency extension, both ways: the ACK delay this side keeps (set by
// the peer's ACK_FREQUENCY frames) and the one the peer keeps (its transport parameter, then
// what our own ACK_FREQUENCY frames asked for once acknowledged).

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "hallet_proto/config.hpp"
#include "hallet_proto/connection/pending_acks.hpp"
#include "hallet_proto/frame.hpp"
#include "hallet_proto/transport_error.hpp"
#include "hallet_proto/transport_parameters.hpp"
#include "hallet_proto/util/time.hpp"
#include "hallet_proto/varint.hpp"

namespace hallet_proto::connection::ack_frequency {

// The max_ack_delay transport parameter's default, and the floor of the upper bound of a
// requested delay.
inline constexpr util::Duration kDefaultMaxAckDelay = util::Duration::from_millis(25);
// A requested delay below the timer granularity cannot be honoured.
inline constexpr util::Duration kMinRequestedDelay = util::Duration::from_millis(1);
// A requested delay of this much or more is refused.
inline constexpr util::Duration kMaxRequestedDelay = util::Duration::from_millis(std::uint64_t{1} << 14);
// A new frame goes out only when the wanted delay is this far (relative) from the one in force.
inline constexpr float kMaxRelativeError = 0.2F;

// What a received ACK_FREQUENCY frame did.
struct Received {
    bool processed = false;  // false: stale, ignored
    // Where the Data space's max-ACK-delay timer must now be, when it waits for an ACK.
    std::optional<util::Instant> max_ack_delay_timer;
};

class AckFrequencyState {
public:
    // The delay to assume for the peer when computing the Data-space probe timeout.
    [[nodiscard]] util::Duration max_ack_delay_for_pto() const noexcept;
    // The delay to ask the peer for: the configured one (else the peer's current), clamped into
    // [peer's min_ack_delay, max(rtt, 25 ms)]; an empty clamp gives its upper bound.
    [[nodiscard]] util::Duration candidate_max_ack_delay(util::Duration rtt, const config::AckFrequencyConfig& config,
                                                         const transport_parameters::TransportParameters& peer) const;
    [[nodiscard]] bool should_send_ack_frequency(util::Duration rtt, const config::AckFrequencyConfig& config,
                                                 const transport_parameters::TransportParameters& peer) const;
    // Whether the Data space owes an ACK_FREQUENCY frame, decided afresh at the start of every
    // transmit attempt: only with a configuration, once the Data space is reached, and to a
    // peer that announced min_ack_delay.
    [[nodiscard]] bool ack_frequency_due(util::Duration rtt, const std::optional<config::AckFrequencyConfig>& config,
                                         const transport_parameters::TransportParameters& peer,
                                         bool data_space_reached) const;
    [[nodiscard]] VarInt next_sequence_number();
    void ack_frequency_sent(std::uint64_t packet_number, util::Duration requested) noexcept;
    // The frame to write into packet `packet_number`; records it as in flight. The caller
    // marks the packet's resend data with `ack_frequency`.
    [[nodiscard]] frame::AckFrequency write_frame(std::uint64_t packet_number, util::Duration rtt,
                                                  const config::AckFrequencyConfig& config,
                                                  const transport_parameters::TransportParameters& peer);
    // Called for every newly acknowledged packet.
    void on_acked(std::uint64_t packet_number) noexcept;
    [[nodiscard]] std::expected<Received, transport_error::Error> ack_frequency_received(
        const frame::AckFrequency& frame, pending_acks::PendingAcks& data_space_acks);

    // The peer's max_ack_delay transport parameter, once known.
    void set_peer_ack_delay(util::Duration delay) noexcept { peer_ack_delay_ = delay; }
    [[nodiscard]] util::Duration peer_ack_delay() const noexcept { return peer_ack_delay_; }
    [[nodiscard]] util::Duration max_ack_delay() const noexcept { return max_ack_delay_; }
    [[nodiscard]] std::optional<std::pair<std::uint64_t, util::Duration>> in_flight() const noexcept {
        return in_flight_;
    }

private:
    std::optional<std::uint64_t> last_received_sequence_;
    util::Duration peer_ack_delay_ = kDefaultMaxAckDelay;
    util::Duration max_ack_delay_ = kDefaultMaxAckDelay;
    std::optional<std::pair<std::uint64_t, util::Duration>> in_flight_;
    VarInt next_sequence_{0};
};

}  // namespace hallet_proto::connection::ack_frequency
