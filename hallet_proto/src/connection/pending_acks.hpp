#pragma once

// Receive-side acknowledgement state of one packet-number space: which packet numbers were
// seen (`DuplicateWindow`), which still need acknowledging and when an ACK must go out
// (`PendingAcks`). Both are fixed-size: the window is 129 packet numbers, the ranges are at
// most 64, so a peer that skips far ahead or leaves many gaps grows nothing.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "hallet_proto/frame.hpp"
#include "hallet_proto/range_set/array_range_set.hpp"
#include "hallet_proto/util/time.hpp"

namespace hallet_proto::connection::pending_acks {

class DuplicateWindow {
public:
    // Records a received packet number; true when it may be a duplicate (seen already, or
    // older than the window), and the packet is then dropped.
    bool record(std::uint64_t pn) noexcept;
    // Whether `pn` counts as received: the highest, a set bit, or anything older than the window.
    [[nodiscard]] bool received(std::uint64_t pn) const noexcept;
    // The smallest packet number strictly between `low` and `high` that was not received.
    [[nodiscard]] std::optional<std::uint64_t> smallest_missing_between(std::uint64_t low,
                                                                        std::uint64_t high) const noexcept;
    // One more than the highest packet number received (0 before any).
    [[nodiscard]] std::uint64_t next() const noexcept { return next_; }

private:
    static constexpr std::uint64_t kBits = 128;
    std::uint64_t next_ = 0;
    std::bitset<kBits> window_;  // bit k: packet next_ - 2 - k was received
};

// Ranges kept for ACK frames; the oldest range goes first when more arrive.
inline constexpr std::size_t kMaxAckRanges = 64;
// Non-ack-eliciting packets received since the last ACK after which one is sent anyway.
inline constexpr std::uint64_t kMaxNonElicitingBacklog = 10;

class PendingAcks {
public:
    // Counts a received packet (after it was recorded in `duplicates`); true when the
    // max-ACK-delay timer must be armed.
    bool packet_received(util::Instant now, std::uint64_t pn, bool ack_eliciting,
                         const DuplicateWindow& duplicates) noexcept;
    // Adds an authenticated packet's number to the ranges to acknowledge.
    void record_received(std::uint64_t pn, util::Instant now);
    void require_immediate_ack() noexcept { ack_immediately_ = true; }
    [[nodiscard]] bool ack_ready() const noexcept { return ack_immediately_ && !ranges_.is_empty(); }
    // Whether a packet that goes out anyway carries an ACK frame: when one is due, and also
    // while an ack-eliciting packet waits for its delayed ACK. Riding along costs a few bytes;
    // held back, the ACK would be forced out alone as soon as the next ack-eliciting packet
    // arrives, which in a request-reply exchange is every other one.
    [[nodiscard]] bool ack_wanted() const noexcept {
        return (ack_immediately_ || eliciting_since_ack_ > 0) && !ranges_.is_empty();
    }
    // The ACK Delay of an outgoing ACK: time since the largest packet arrived.
    [[nodiscard]] util::Duration ack_delay_since_largest(util::Instant now) const noexcept;
    void on_ack_frame_sent() noexcept;
    void check_non_eliciting_backlog() noexcept;
    void on_ack_delay_timer() noexcept { ack_immediately_ = eliciting_since_ack_ > 0; }
    [[nodiscard]] std::optional<util::Instant> ack_deadline(util::Duration max_ack_delay) const noexcept;
    // The peer acknowledged an ACK that covered up to `largest`: those need no more acknowledging.
    void forget_up_to(std::uint64_t largest);
    void apply_ack_frequency(const frame::AckFrequency& frame) noexcept;

    [[nodiscard]] const range_set::ArrayRangeSet& ranges() const noexcept { return ranges_; }
    [[nodiscard]] bool ack_immediately() const noexcept { return ack_immediately_; }
    [[nodiscard]] std::optional<util::Instant> earliest_unacked_eliciting() const noexcept {
        return earliest_unacked_eliciting_;
    }
    [[nodiscard]] std::uint64_t ack_eliciting_threshold() const noexcept { return ack_eliciting_threshold_; }
    [[nodiscard]] std::uint64_t reordering_threshold() const noexcept { return reordering_threshold_; }

private:
    [[nodiscard]] bool out_of_order(std::uint64_t pn, std::uint64_t prev, const DuplicateWindow& duplicates) const;

    bool ack_immediately_ = false;
    std::uint64_t eliciting_since_ack_ = 0;
    std::uint64_t non_eliciting_since_ack_ = 0;
    std::uint64_t ack_eliciting_threshold_ = 1;
    std::uint64_t reordering_threshold_ = 1;
    std::optional<util::Instant> earliest_unacked_eliciting_;
    range_set::ArrayRangeSet ranges_;
    std::optional<std::pair<std::uint64_t, util::Instant>> largest_seen_;
    std::optional<std::uint64_t> largest_eliciting_received_;
    std::optional<std::uint64_t> largest_eliciting_acked_;
};

}  // namespace hallet_proto::connection::pending_acks
