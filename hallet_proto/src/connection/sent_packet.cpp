#include "hallet_proto/connection/sent_packet.hpp"

#include <algorithm>
#include <bit>
#include <iterator>
#include <utility>

#include "common/logging/log.hpp"
#include "common/thread_stock/thread_stock.hpp"

namespace hallet_proto::connection::sent_packet {
namespace {
constexpr std::string_view kLogTarget = "hallet_proto::connection::sent_packet";
// Enough for a handshake's packets and a quiet connection's keep-alive.
constexpr std::size_t kInitialSlots = 8;
// Enough for what a connection that went quiet keeps: its last answer to the peer's
// keep-alive and its own next keep-alive. Eight slots would hold most of a kilobyte for
// the connection's idle life.
constexpr std::size_t kQuietSlots = 2;
constexpr std::size_t kWordBits = 64;
}  // namespace

// The storage of a ring that no longer tracks anything: every slot empty, every bit clear.
struct SpareRing {
    std::vector<SentPacket> slots;
    std::vector<std::uint64_t> occupied;
    std::vector<std::uint64_t> summary;
};

namespace {
// Rings larger than the smallest, given up by connections whose flight was acknowledged to
// its last packet and taken by the next that needs a larger ring: a connection sending in
// bursts takes its ring back at each burst instead of growing one from the smallest, and a
// quiet connection holds the smallest ring at most. Rings above the largest kept size go
// back to the heap.
constexpr std::size_t kSpareRings = 4;
constexpr std::size_t kLargestSpareSlots = 8192;
struct SpareRingsTag {};
using SpareRings = kestrune::common::thread_stock::ThreadStock<SpareRingsTag, SpareRing, kSpareRings>;
}  // namespace

Retransmits& Retransmits::operator|=(Retransmits&& other) {
    max_data |= other.max_data;
    max_stream_id[0] |= other.max_stream_id[0];
    max_stream_id[1] |= other.max_stream_id[1];
    ack_frequency |= other.ack_frequency;
    handshake_done |= other.handshake_done;
    reset_stream.insert(reset_stream.end(), other.reset_stream.begin(), other.reset_stream.end());
    stop_sending.insert(stop_sending.end(), other.stop_sending.begin(), other.stop_sending.end());
    for (const StreamId id : other.max_stream_data) max_stream_data.insert(id);
    crypto.insert(crypto.begin(), std::make_move_iterator(other.crypto.begin()),
                  std::make_move_iterator(other.crypto.end()));
    new_cids.insert(new_cids.end(), other.new_cids.begin(), other.new_cids.end());
    retire_cids.insert(retire_cids.end(), other.retire_cids.begin(), other.retire_cids.end());
    return *this;
}

void Retransmits::clear() noexcept {
    max_data = false;
    max_stream_id = {};
    reset_stream.clear();
    stop_sending.clear();
    max_stream_data.clear();
    crypto.clear();
    new_cids.clear();
    retire_cids.clear();
    ack_frequency = false;
    handshake_done = false;
}

bool StreamIdSet::insert(StreamId id) {
    const auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (at != ids_.end() && *at == id) return false;
    ids_.insert(at, id);
    return true;
}

bool StreamIdSet::contains(StreamId id) const noexcept { return std::binary_search(ids_.begin(), ids_.end(), id); }

namespace {

// Room for the streams a fresh Retransmits may owe credit: it is made once and then kept in
// the stock with its storage, so a sent packet that later takes MAX_STREAM_DATA frames finds
// the room there instead of allocating on the transmit path.
constexpr std::size_t kReservedCredits = 4;

// Cleared Retransmits, kept per thread. Bounded: a burst of control frames beyond it gives
// its extra objects back to the heap.
struct SpareRetransmitsTag {};
using SpareRetransmits =
    kestrune::common::thread_stock::ThreadStock<SpareRetransmitsTag, std::unique_ptr<Retransmits>, 256>;

}  // namespace

void RecycleRetransmits::operator()(Retransmits* data) const noexcept {
    std::unique_ptr<Retransmits> owned(data);
    owned->clear();
    (void)SpareRetransmits::give(owned);  // freed here when the stock is full
}

Retransmits& ThinRetransmits::get_or_create() {
    if (data_) return *data_;
    if (std::optional<std::unique_ptr<Retransmits>> spare = SpareRetransmits::take()) {
        data_ = RetransmitsPtr(spare->release());
    } else {
        auto fresh = std::make_unique<Retransmits>();
        fresh->max_stream_data.reserve(kReservedCredits);
        data_ = RetransmitsPtr(fresh.release());
    }
    return *data_;
}

void StreamFrames::push_back(const frame::StreamMeta& meta) {
    if (!first_) {
        first_ = meta;
    } else {
        rest_.push_back(meta);
    }
}

std::optional<std::size_t> SentPackets::slot(std::uint64_t number) const noexcept {
    if (tracked_ == 0 || number < base_ || number - base_ >= span_) return std::nullopt;
    return (head_ + static_cast<std::size_t>(number - base_)) & (slots_.size() - 1);
}

SentPacket* SentPackets::get(std::uint64_t number) noexcept {
    const std::optional<std::size_t> index = slot(number);
    return index && is_marked(*index) ? &slots_[*index] : nullptr;
}

const SentPacket* SentPackets::get(std::uint64_t number) const noexcept {
    return const_cast<SentPackets*>(this)->get(number);
}

void SentPackets::resize_ring(std::size_t needed, std::size_t least, bool may_take_spare) {
    const std::size_t size = std::bit_ceil(std::max(needed, least));
    SpareRing ring;
    std::optional<SpareRing> spare;
    if (may_take_spare) spare = SpareRings::take();
    if (spare && spare->slots.size() >= size) {
        ring = std::move(*spare);
    } else {
        ring.slots.resize(size);
        ring.occupied.assign((size + kWordBits - 1) / kWordBits, 0);
        ring.summary.assign((ring.occupied.size() + kWordBits - 1) / kWordBits, 0);
    }
    // The new storage in place, the old in `ring`: the tracked packets move over, and the
    // old slots and bits are left empty for the thread's spares.
    std::swap(slots_, ring.slots);
    std::swap(occupied_, ring.occupied);
    std::swap(summary_, ring.summary);
    const std::size_t old_mask = ring.slots.size() - 1;
    for (std::size_t k = 0; k < span_; ++k) {
        const std::size_t from = (head_ + k) & old_mask;
        if (((ring.occupied[from / kWordBits] >> (from % kWordBits)) & 1U) == 0) continue;
        slots_[k] = std::exchange(ring.slots[from], SentPacket{});
        mark(k);
    }
    std::fill(ring.occupied.begin(), ring.occupied.end(), 0);
    std::fill(ring.summary.begin(), ring.summary.end(), 0);
    give_back(std::move(ring));
    head_ = 0;
}

void SentPackets::give_back(SpareRing&& ring) noexcept {
    if (ring.slots.size() <= kInitialSlots || ring.slots.size() > kLargestSpareSlots) return;
    (void)SpareRings::give(ring);  // freed here when the stock is full
}

void SentPackets::mark(std::size_t index) noexcept {
    const std::size_t word = index / kWordBits;
    occupied_[word] |= std::uint64_t{1} << (index % kWordBits);
    summary_[word / kWordBits] |= std::uint64_t{1} << (word % kWordBits);
}

void SentPackets::unmark(std::size_t index) noexcept {
    const std::size_t word = index / kWordBits;
    occupied_[word] &= ~(std::uint64_t{1} << (index % kWordBits));
    if (occupied_[word] == 0) summary_[word / kWordBits] &= ~(std::uint64_t{1} << (word % kWordBits));
}

std::optional<std::size_t> SentPackets::next_occupied(std::size_t from, std::size_t to) const noexcept {
    if (from >= to) return std::nullopt;
    std::size_t word = from / kWordBits;
    const std::uint64_t first = occupied_[word] & (~std::uint64_t{0} << (from % kWordBits));
    std::optional<std::size_t> found;
    if (first != 0) {
        found = word * kWordBits + static_cast<std::size_t>(std::countr_zero(first));
    } else {
        // Whole words from here on: the summary names the next one that is not empty.
        ++word;
        const std::size_t words = (to + kWordBits - 1) / kWordBits;
        while (word < words && !found) {
            const std::size_t group = word / kWordBits;
            const std::uint64_t nonempty = summary_[group] & (~std::uint64_t{0} << (word % kWordBits));
            if (nonempty == 0) {
                word = (group + 1) * kWordBits;
                continue;
            }
            word = group * kWordBits + static_cast<std::size_t>(std::countr_zero(nonempty));
            if (word < words) found = word * kWordBits + static_cast<std::size_t>(std::countr_zero(occupied_[word]));
        }
    }
    if (found && *found >= to) return std::nullopt;
    return found;
}

void SentPackets::insert(std::uint64_t number, SentPacket packet) {
    if (tracked_ == 0) {
        base_ = number;
        span_ = 0;
    } else if (number < base_) {
        KLOG_FATAL("sent packet {} below the lowest tracked packet {}", number, base_);
    }
    const std::uint64_t offset = number - base_;
    if (offset >= slots_.size()) {
        if (offset >= (std::uint64_t{1} << 40)) KLOG_FATAL("sent packet {} too far above {}", number, base_);
        resize_ring(static_cast<std::size_t>(offset) + 1, kInitialSlots, true);
    }
    span_ = std::max(span_, static_cast<std::size_t>(offset) + 1);
    const std::size_t index = (head_ + static_cast<std::size_t>(offset)) & (slots_.size() - 1);
    if (!is_marked(index)) {
        ++tracked_;
        mark(index);
    }
    slots_[index] = std::move(packet);
}

std::optional<SentPacket> SentPackets::take(std::uint64_t number) {
    const std::optional<std::size_t> index = slot(number);
    if (!index || !is_marked(*index)) return std::nullopt;
    std::optional<SentPacket> out = std::exchange(slots_[*index], SentPacket{});
    unmark(*index);
    --tracked_;
    if (tracked_ == 0) {
        span_ = 0;
        head_ = 0;
    } else {
        // Keep the ring starting and ending at tracked packets.
        if (number == base_) {
            const std::uint64_t next = *first_at_or_after(number + 1);
            head_ = (head_ + static_cast<std::size_t>(next - base_)) & (slots_.size() - 1);
            span_ -= static_cast<std::size_t>(next - base_);
            base_ = next;
        }
        while (!is_marked((head_ + span_ - 1) & (slots_.size() - 1))) --span_;
    }
    // The ring keeps its size while anything is in flight, so that a flight that ebbs and
    // swells neither shrinks nor regrows it; once the last packet is gone a ring larger than
    // the smallest goes to the thread's spares.
    if (tracked_ == 0 && slots_.size() > kInitialSlots) release();
    return out;
}

void SentPackets::release() noexcept {
    if (tracked_ != 0) KLOG_FATAL("releasing the storage of {} tracked packets", tracked_);
    give_back(SpareRing{std::exchange(slots_, {}), std::exchange(occupied_, {}), std::exchange(summary_, {})});
    head_ = 0;
    span_ = 0;
}

bool SentPackets::oversized() const noexcept {
    return slots_.size() > kInitialSlots && slots_.size() / 2 >= std::max(span_, kInitialSlots);
}

void SentPackets::shrink_to_fit() {
    // A spare is at least as large as this ring's need only by chance, and one taken and found
    // too small is lost to the next connection that grows: a shrunk ring is a new one.
    if (oversized()) resize_ring(span_, kInitialSlots, false);
}

void SentPackets::shrink_quiet() {
    if (slots_.size() > std::bit_ceil(std::max(span_, kQuietSlots))) resize_ring(span_, kQuietSlots, false);
}

std::optional<std::uint64_t> SentPackets::first_at_or_after(std::uint64_t number) const noexcept {
    if (tracked_ == 0) return std::nullopt;
    const std::uint64_t from = std::max(number, base_);
    if (from - base_ >= span_) return std::nullopt;
    // The logical range [from, base_ + span_) is at most two runs of slots: up to the end of the
    // vector, then from its start.
    const std::size_t start = (head_ + static_cast<std::size_t>(from - base_)) & (slots_.size() - 1);
    const std::size_t length = span_ - static_cast<std::size_t>(from - base_);
    const std::size_t first_run = std::min(length, slots_.size() - start);
    if (const auto index = next_occupied(start, start + first_run)) return from + (*index - start);
    if (const auto index = next_occupied(0, length - first_run)) return from + first_run + *index;
    return std::nullopt;
}

}  // namespace hallet_proto::connection::sent_packet
