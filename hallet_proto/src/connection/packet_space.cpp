#include "hallet_proto/connection/packet_space.hpp"

#include <limits>

#include "common/logging/log.hpp"
#include "hallet_proto/util/saturating.hpp"

namespace hallet_proto::connection::packet_space {
namespace {
constexpr std::string_view kLogTarget = "hallet_proto::connection::packet_space";
// QUIC packet numbers must stay below 2^62, so 2^62 - 1 is the last one handed out.
constexpr std::uint64_t kMaxPacketNumber = std::uint64_t{1} << 62;

// What a discarded space reads as, for the callers that only read.
const PacketSpace& discarded_space() noexcept {
    static const PacketSpace discarded{util::Instant{}};
    return discarded;
}

// What a discarded space is for the callers that may write: one per thread, put back to the
// empty state each time it is handed out. Nothing writes to a space without keys, and were
// something to, no later read, of this connection or another, would see it.
PacketSpace& writable_discarded_space() noexcept {
    thread_local PacketSpace discarded{util::Instant{}};
    discarded = PacketSpace(util::Instant{});
    return discarded;
}

// 2^e, saturating at the largest u64.
std::uint64_t pow2(std::uint32_t e) noexcept {
    // Shifting a 64-bit value by 64 or more is undefined in C++, hence the separate case.
    return e >= 64 ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t{1} << e;
}
}  // namespace

std::uint64_t PacketSpace::next_tx_number() {
    if (next_packet_number_ >= kMaxPacketNumber) KLOG_FATAL("packet numbers exhausted");
    // Counts numbers handed out, so one that the filter skips is counted as well although no
    // packet carries it.
    ++sent_in_key_phase_;
    return next_packet_number_++;
}

// Stores a sent packet and returns the bytes of old tail packets dropped to make room. The caller
// must take those bytes off the path's own in-flight sum, which this class does not touch.
std::uint64_t PacketSpace::sent(std::uint64_t number, SentPacket packet, util::Duration tail_age_limit) {
    std::uint64_t forgotten = 0;
    const std::optional<std::uint64_t> newest = sent_packets_.last();
    const std::optional<util::Instant> previous = newest ? std::optional(sent_packets_.get(*newest)->time_sent)
                                                         : time_of_last_ack_eliciting_packet;
    // Worked out before the insertion below, after which `last()` could be the new packet itself.
    // With nothing stored, the last ack-eliciting send time stands in; with neither, the space
    // does not count as quiet.
    const bool quiet = previous && *previous + tail_age_limit < packet.time_sent;
    if (packet.ack_eliciting) {
        non_eliciting_tail_ = 0;
        // An ack-eliciting packet ends the tail. Earlier non-eliciting packets stay stored but are
        // no longer counted or aged out here.
        tail_start_ = number + 1;
    } else {
        // Drops from the oldest end. Above `kMaxNonElicitingTail` a packet goes whatever its age;
        // at or below it, only if older than `tail_age_limit`. A count one above the maximum is
        // thus cut to the maximum, and the new packet brings it back to one above, which is the
        // most the tail holds.
        while (non_eliciting_tail_ > 0) {
            const std::optional<std::uint64_t> oldest = sent_packets_.first_at_or_after(tail_start_);
            if (!oldest) KLOG_FATAL("non-ack-eliciting tail of {} packets is not tracked", non_eliciting_tail_);
            const bool full = non_eliciting_tail_ > kMaxNonElicitingTail;
            if (!full && sent_packets_.get(*oldest)->time_sent + tail_age_limit >= packet.time_sent) break;
            forgotten += forget_from_tail(*oldest);
        }
        ++non_eliciting_tail_;
    }
    bytes_in_flight_ += packet.sent_bytes;
    // Storing under a number already present replaces that packet, so its bytes must be read and
    // removed before `insert` overwrites it.
    if (const SentPacket* replaced = sent_packets_.get(number)) bytes_in_flight_ -= replaced->sent_bytes;
    sent_packets_.insert(number, std::move(packet));
    if (quiet) {
        sent_packets_.shrink_quiet();
    } else if (forgotten > 0) {
        shrink_if_only_tail();
    }
    return forgotten;
}

// Hands the packet over to the caller, or nothing if the number is not stored, which leaves all
// counts as they were.
std::optional<SentPacket> PacketSpace::take(std::uint64_t number) {
    std::optional<SentPacket> packet = sent_packets_.take(number);
    if (!packet) return std::nullopt;
    bytes_in_flight_ -= packet->sent_bytes;
    // Removing an ack-eliciting packet may leave just the tail behind, the case in which storage
    // is cut back. A non-eliciting one lowers the tail count only if it lies in the tail, as older
    // ones left the count when `tail_start_` moved.
    if (packet->ack_eliciting) {
        shrink_if_only_tail();
    } else if (number >= tail_start_) {
        if (non_eliciting_tail_ == 0) KLOG_FATAL("non-ack-eliciting tail count below its packets");
        --non_eliciting_tail_;
    }
    return packet;
}

// The number must be stored and lie in the tail: the result of the lookup is used unchecked and
// the tail count drops by one.
std::uint64_t PacketSpace::forget_from_tail(std::uint64_t number) {
    const std::uint64_t bytes = sent_packets_.take(number)->sent_bytes;
    bytes_in_flight_ -= bytes;
    --non_eliciting_tail_;
    return bytes;
}

void PacketSpace::shrink_if_only_tail() {
    if (!sent_packets_.oversized()) return;
    const std::optional<std::uint64_t> first = sent_packets_.first();
    // Since numbers are ordered, the first one being in the tail means that all are. An empty
    // store is left as it is.
    if (first && *first >= tail_start_) sent_packets_.shrink_to_fit();
}

void PacketSpace::release_storage() { sent_packets_.release(); }

Spaces::Spaces(util::Instant now)
    : initial_(std::make_unique<PacketSpace>(now)), handshake_(std::make_unique<PacketSpace>(now)), data_(now) {}

// A reference to a live Initial or Handshake space dangles once that space is discarded or
// replaced. The Data space is held by value, so its reference stays valid as long as this object
// stays in place.
PacketSpace& Spaces::operator[](packet::SpaceId id) noexcept {
    switch (id) {
        case packet::SpaceId::Initial: return initial_ ? *initial_ : writable_discarded_space();
        case packet::SpaceId::Handshake: return handshake_ ? *handshake_ : writable_discarded_space();
        case packet::SpaceId::Data: break;
    }
    return data_;
}

const PacketSpace& Spaces::operator[](packet::SpaceId id) const noexcept {
    switch (id) {
        case packet::SpaceId::Initial: return initial_ ? *initial_ : discarded_space();
        case packet::SpaceId::Handshake: return handshake_ ? *handshake_ : discarded_space();
        case packet::SpaceId::Data: break;
    }
    return data_;
}

bool Spaces::is_discarded(packet::SpaceId id) const noexcept {
    switch (id) {
        case packet::SpaceId::Initial: return !initial_;
        case packet::SpaceId::Handshake: return !handshake_;
        case packet::SpaceId::Data: break;
    }
    return false;
}

void Spaces::discard(packet::SpaceId id) noexcept {
    switch (id) {
        case packet::SpaceId::Initial: initial_.reset(); return;
        case packet::SpaceId::Handshake: handshake_.reset(); return;
        case packet::SpaceId::Data: KLOG_FATAL("the Data space is never discarded");
    }
}

// Also brings back a space that was discarded, since a new object is allocated for it.
void Spaces::replace(packet::SpaceId id, PacketSpace space) {
    switch (id) {
        case packet::SpaceId::Initial: initial_ = std::make_unique<PacketSpace>(std::move(space)); return;
        case packet::SpaceId::Handshake: handshake_ = std::make_unique<PacketSpace>(std::move(space)); return;
        case packet::SpaceId::Data: data_ = std::move(space); return;
    }
}

void PacketSpace::count_ecn(std::optional<EcnCodepoint> codepoint) noexcept {
    if (!codepoint) return;
    switch (*codepoint) {
        case EcnCodepoint::Ect0: ++ecn_received.ect0; break;
        case EcnCodepoint::Ect1: ++ecn_received.ect1; break;
        case EcnCodepoint::Ce: ++ecn_received.ce; break;
    }
}

// Moves the resend data of the oldest packet that has some into `pending`. That packet remains
// stored and its bytes remain in flight; only its data is gone. False means that no stored packet
// had anything to resend.
bool PacketSpace::take_oldest_resend_data() {
    for (std::optional<std::uint64_t> n = sent_packets_.first(); n; n = sent_packets_.first_at_or_after(*n + 1)) {
        SentPacket& packet = *sent_packets_.get(*n);
        const Retransmits* data = packet.resend_data.get();
        if (data && !data->is_empty([](StreamId) { return true; })) {
            // The packet keeps nothing to resend: a loss of this copy resends nothing twice.
            pending |= std::move(*packet.resend_data.take());
            return true;
        }
    }
    return false;
}

// Keeping the top 6 of 64 random bits puts the first skipped number between 0 and 63.
PacketNumberFilter::PacketNumberFilter(util::ConnectionRng& rng) noexcept : next_skipped_(rng.next_u64() >> 58) {}

// A number due to be skipped is used up but not returned, and the one after it is returned
// instead. The next skip is then drawn from a band that doubles each time: with `exponent_` at 6,
// `low` is 64 and the band is 64 wide; the following one starts at 128. Skips therefore grow rarer
// as the connection sends more.
std::uint64_t PacketNumberFilter::allocate(util::ConnectionRng& rng, PacketSpace& space) {
    const std::uint64_t n = space.next_tx_number();
    if (n != next_skipped_) return n;
    KLOG_TRACE("skipping pn {}", n);
    prev_skipped_ = n;
    const std::uint32_t next_exponent = util::saturating_add<std::uint32_t>(exponent_, 1);
    const std::uint64_t low = pow2(exponent_);
    next_skipped_ = low + rng.below(pow2(next_exponent) - low);
    exponent_ = next_exponent;
    return space.next_tx_number();
}

// An acknowledgement covering a number that no packet carried shows that the peer acknowledges
// what it did not receive. Both ends are inclusive: with 40 skipped, 38 to 42 is an error and 41
// to 42 passes. Only the latest skipped number is remembered.
std::expected<void, transport_error::Error> PacketNumberFilter::check_acked_range(packet::SpaceId space,
                                                                                  std::uint64_t smallest,
                                                                                  std::uint64_t largest) const {
    if (space == packet::SpaceId::Data && prev_skipped_ && smallest <= *prev_skipped_ && *prev_skipped_ <= largest) {
        return std::unexpected(
            transport_error::Error(transport_error::Code::PROTOCOL_VIOLATION, "unsent packet acked"));
    }
    return {};
}

}  // namespace hallet_proto::connection::packet_space
