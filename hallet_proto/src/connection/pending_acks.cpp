/*
 * Detects duplicate packet numbers and decides when an acknowledgement must go out. A number has
 * to be in the window before the reordering test runs, because that test searches the same window
 * for holes. An ack-eliciting packet may then set the immediate flag or start the delay from which
 * the deadline is computed. Sending an ACK resets the counters, flag and delay but leaves the
 * ranges, so they stay available for later frames until they are forgotten.
 */
#include "hallet_proto/connection/pending_acks.hpp"

#include <algorithm>

namespace hallet_proto::connection::pending_acks {

bool DuplicateWindow::record(std::uint64_t pn) noexcept {
    if (pn >= next_) {
        const std::uint64_t gap = pn - next_;
        // From a gap of 128 on, the previous highest would be shifted past the last bit, so
        // nothing survives. For a smaller gap, next_ 5 and packet 7 move the previous highest, 4,
        // to bit 2, which matches 8 - 2 - 2.
        if (gap >= kBits) {
            window_.reset();
        } else {
            // The previous highest becomes bit 0, then everything moves by the gap.
            window_ <<= 1;
            window_.set(0);
            window_ <<= static_cast<std::size_t>(gap);
        }
        next_ = pn + 1;
        return false;
    }
    const std::uint64_t d = next_ - 1 - pn;
    // Distance 0 is the highest packet, which has no bit of its own; distances 1 to 128 use bits 0
    // to 127.
    if (d == 0 || d > kBits) return true;
    const auto bit = static_cast<std::size_t>(d - 1);
    const bool seen = window_.test(bit);
    window_.set(bit);
    return seen;
}

bool DuplicateWindow::received(std::uint64_t pn) const noexcept {
    if (pn >= next_) return false;
    const std::uint64_t d = next_ - 1 - pn;
    if (d == 0 || d > kBits) return true;
    return window_.test(static_cast<std::size_t>(d - 1));
}

std::optional<std::uint64_t> DuplicateWindow::smallest_missing_between(std::uint64_t low,
                                                                       std::uint64_t high) const noexcept {
    if (high <= low || high - low < 2) return std::nullopt;
    // Only the window can hold a gap: what lies below it counts as received.
    const std::uint64_t window_floor = next_ > kBits + 1 ? next_ - kBits - 1 : 0;
    for (std::uint64_t n = std::max(low + 1, window_floor); n < high; ++n) {
        if (!received(n)) return n;  // at the latest `next_`: the loop visits at most the window
    }
    return std::nullopt;
}

bool PendingAcks::packet_received(util::Instant now, std::uint64_t pn, bool ack_eliciting,
                                  const DuplicateWindow& duplicates) noexcept {
    if (!ack_eliciting) {
        ++non_eliciting_since_ack_;
        return false;
    }
    const std::uint64_t prev = largest_eliciting_received_.value_or(0);
    largest_eliciting_received_ = largest_eliciting_received_ ? std::max(prev, pn) : pn;
    ++eliciting_since_ack_;
    // With the default threshold of 1, the second ack-eliciting packet since the last ACK sets the
    // flag.
    ack_immediately_ |= eliciting_since_ack_ > ack_eliciting_threshold_;
    ack_immediately_ |= out_of_order(pn, prev, duplicates);
    // Only the first waiting packet starts the delay; restarting it for later ones would keep
    // pushing the deadline back.
    if (!earliest_unacked_eliciting_ && !ack_ready()) {
        earliest_unacked_eliciting_ = now;
        return true;
    }
    return false;
}

bool PendingAcks::out_of_order(std::uint64_t pn, std::uint64_t prev, const DuplicateWindow& duplicates) const {
    if (reordering_threshold_ == 0) return false;
    if (reordering_threshold_ == 1) {
        // A packet below the largest, or one that leaves a hole behind it.
        return pn < prev || duplicates.smallest_missing_between(prev, pn).has_value();
    }
    const std::uint64_t t = reordering_threshold_;
    // The last test also keeps the subtraction for the lost edge from wrapping below zero.
    if (!largest_eliciting_acked_ || !largest_eliciting_received_ || t > *largest_eliciting_acked_) return false;
    const std::uint64_t largest_unacked = *largest_eliciting_received_;
    // The largest packet the sender may already have declared lost.
    const std::uint64_t lost_edge = *largest_eliciting_acked_ - t + 1;
    const std::optional<std::uint64_t> missing = duplicates.smallest_missing_between(lost_edge, largest_unacked);
    // With threshold 3, 10 acknowledged and 14 received, a smallest missing 11 is 3 behind and
    // counts; 12 would not.
    return missing && largest_unacked - *missing >= t;
}

void PendingAcks::record_received(std::uint64_t pn, util::Instant now) {
    ranges_.insert_one(pn);
    // A late, lower number leaves the pair alone, so the ACK delay still runs from the largest
    // packet's arrival.
    if (!largest_seen_ || pn > largest_seen_->first) largest_seen_ = {pn, now};
    if (ranges_.len() > kMaxAckRanges) ranges_.pop_min();
}

util::Duration PendingAcks::ack_delay_since_largest(util::Instant now) const noexcept {
    return largest_seen_ ? now - largest_seen_->second : util::Duration::zero();
}

void PendingAcks::on_ack_frame_sent() noexcept {
    ack_immediately_ = false;
    eliciting_since_ack_ = 0;
    non_eliciting_since_ack_ = 0;
    earliest_unacked_eliciting_.reset();
    largest_eliciting_acked_ = largest_eliciting_received_;
}

void PendingAcks::check_non_eliciting_backlog() noexcept {
    if (non_eliciting_since_ack_ > kMaxNonElicitingBacklog) ack_immediately_ = true;
}

std::optional<util::Instant> PendingAcks::ack_deadline(util::Duration max_ack_delay) const noexcept {
    if (!earliest_unacked_eliciting_) return std::nullopt;
    return *earliest_unacked_eliciting_ + max_ack_delay;
}

void PendingAcks::forget_up_to(std::uint64_t largest) {
    // The end is exclusive, so 9 passes {0, 10}; at UINT64_MAX the + 1 would wrap to 0.
    ranges_.remove({0, largest == UINT64_MAX ? largest : largest + 1});
}

void PendingAcks::apply_ack_frequency(const frame::AckFrequency& frame) noexcept {
    ack_eliciting_threshold_ = frame.ack_eliciting_threshold.into_inner();
    reordering_threshold_ = frame.reordering_threshold.into_inner();
}

}  // namespace hallet_proto::connection::pending_acks
