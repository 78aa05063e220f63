#pragma once

// What a sent packet leaves behind until it is acknowledged or declared lost: its size and
// time, the control data to queue again on loss (`Retransmits`, held only by packets that
// carry some), and the STREAM frames it carried (offsets only; the bytes stay in the send
// stream). `SentPackets` keeps them in a ring indexed by packet number, so tracking a packet
// allocates nothing once the ring has grown to the flight size; a ring acknowledged to its
// last packet is handed to the next connection of the thread that needs one (or its own
// next burst).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "hallet_proto/connection/cid_state.hpp"
#include "hallet_proto/frame.hpp"
#include "hallet_proto/shared.hpp"
#include "hallet_proto/util/time.hpp"
#include "hallet_proto/varint.hpp"

namespace hallet_proto::connection::sent_packet {

struct SpareRing;

// Stream ids in ascending order, each once: a sorted vector, so that a set that is cleared and
// filled again keeps its storage (the few streams owed credit at a time make inserts cheap).
class StreamIdSet {
public:
    // False when `id` was there already.
    bool insert(StreamId id);
    void erase_first() { ids_.erase(ids_.begin()); }
    [[nodiscard]] StreamId first() const noexcept { return ids_.front(); }
    [[nodiscard]] bool contains(StreamId id) const noexcept;
    [[nodiscard]] bool empty() const noexcept { return ids_.empty(); }
    [[nodiscard]] std::size_t size() const noexcept { return ids_.size(); }
    void clear() noexcept { ids_.clear(); }
    void reserve(std::size_t count) { ids_.reserve(count); }
    [[nodiscard]] auto begin() const noexcept { return ids_.begin(); }
    [[nodiscard]] auto end() const noexcept { return ids_.end(); }

private:
    std::vector<StreamId> ids_;
};

// Control data waiting to be sent in a space, or carried by a sent packet.
struct Retransmits {
    std::vector<std::pair<StreamId, VarInt>> reset_stream;
    std::vector<std::pair<StreamId, VarInt>> stop_sending;
    StreamIdSet max_stream_data;
    // A few frames at most, and a vector holds no storage while empty (a deque does), which
    // every packet space's queue is for most of a connection's life.
    std::vector<frame::Crypto> crypto;
    std::vector<cid_state::IssuedCid> new_cids;
    std::vector<std::uint64_t> retire_cids;
    // The flags together after the lists: one 8-byte stretch, where a flag before the lists
    // would take one of its own (every packet space holds a queue).
    bool max_data = false;
    std::array<bool, 2> max_stream_id{};  // indexed by Dir: bidirectional, unidirectional
    bool ack_frequency = false;
    bool handshake_done = false;

    // Nothing to send. A MAX_STREAM_DATA entry counts only while `wants_stream_credit(id)`
    // says the stream still takes credit (its receive side may be gone).
    template <class WantsCredit>
    [[nodiscard]] bool is_empty(WantsCredit&& wants_stream_credit) const {
        if (max_data || max_stream_id[0] || max_stream_id[1] || ack_frequency || handshake_done) return false;
        if (!reset_stream.empty() || !stop_sending.empty() || !crypto.empty() || !new_cids.empty() ||
            !retire_cids.empty()) {
            return false;
        }
        for (const StreamId id : max_stream_data) {
            if (wants_stream_credit(id)) return false;
        }
        return true;
    }

    // Merges `other` in: flags ORed, lists appended, and `other`'s CRYPTO frames put ahead of
    // the queued ones (resent CRYPTO data goes out before new data). `other` is left as it
    // was or emptied; either way its storage stays with it.
    Retransmits& operator|=(Retransmits&& other);
    // Empties every list and clears every flag, keeping the lists' storage.
    void clear() noexcept;
};

// Gives a sent packet's Retransmits back, cleared, to a small per-thread stock that later
// packets take theirs from: after warm-up a packet that carries control frames allocates
// nothing for them.
struct RecycleRetransmits {
    void operator()(Retransmits* data) const noexcept;
};
using RetransmitsPtr = std::unique_ptr<Retransmits, RecycleRetransmits>;

// A sent packet's Retransmits, absent for the common packet that carries only ACK and STREAM
// frames.
class ThinRetransmits {
public:
    [[nodiscard]] Retransmits& get_or_create();
    [[nodiscard]] const Retransmits* get() const noexcept { return data_.get(); }
    [[nodiscard]] RetransmitsPtr take() noexcept { return std::move(data_); }
    [[nodiscard]] bool has_value() const noexcept { return data_ != nullptr; }

private:
    RetransmitsPtr data_;
};

// The STREAM frames of one packet, the first kept inline.
class StreamFrames {
public:
    void push_back(const frame::StreamMeta& meta);
    [[nodiscard]] std::size_t size() const noexcept { return first_ ? 1 + rest_.size() : 0; }
    [[nodiscard]] bool empty() const noexcept { return !first_; }
    [[nodiscard]] const frame::StreamMeta& operator[](std::size_t i) const noexcept {
        return i == 0 ? *first_ : rest_[i - 1];
    }

private:
    std::optional<frame::StreamMeta> first_;
    std::vector<frame::StreamMeta> rest_;
};

// An optional packet number in the 8 bytes of the number: packet numbers stay below 2^62,
// so the largest value stands for none. Every slot of a sent-packet ring holds one, where
// std::optional would take 16.
class OptionalPacketNumber {
public:
    constexpr OptionalPacketNumber() noexcept = default;
    constexpr OptionalPacketNumber(std::optional<std::uint64_t> number) noexcept  // NOLINT: as an optional
        : value_(number.value_or(kNone)) {}
    [[nodiscard]] constexpr bool has_value() const noexcept { return value_ != kNone; }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    // Precondition: a number is held.
    [[nodiscard]] constexpr std::uint64_t operator*() const noexcept { return value_; }

private:
    static constexpr std::uint64_t kNone = ~std::uint64_t{0};
    std::uint64_t value_ = kNone;
};

struct SentPacket {
    util::Instant time_sent;
    // The largest packet number an ACK frame in this packet acknowledged.
    OptionalPacketNumber largest_acked;
    ThinRetransmits resend_data;
    StreamFrames stream_frames;
    // Counted for congestion control: the packet's size when ack-eliciting or padded, else 0.
    std::uint16_t sent_bytes = 0;
    bool ack_eliciting = false;
};

// Sent packets by number, ascending. A ring of slots from the lowest tracked number up:
// the numbers a connection has in flight are nearly contiguous (a skipped number leaves one
// empty slot), so lookups are an index and removal at either end is cheap. The holes can
// still be long (an old packet kept while thousands after it are acknowledged or forgotten),
// so a bitmap of occupied slots, with one summary bit per bitmap word, finds the next tracked
// number in a few word reads however long the hole.
class SentPackets {
public:
    // Stores `packet` under `number` (replacing one already there). Numbers below the lowest
    // tracked one are a broken invariant: packets are numbered in increasing order.
    void insert(std::uint64_t number, SentPacket packet);
    [[nodiscard]] std::optional<SentPacket> take(std::uint64_t number);
    [[nodiscard]] SentPacket* get(std::uint64_t number) noexcept;
    [[nodiscard]] const SentPacket* get(std::uint64_t number) const noexcept;
    // The lowest tracked number at or above `number`.
    [[nodiscard]] std::optional<std::uint64_t> first_at_or_after(std::uint64_t number) const noexcept;
    [[nodiscard]] std::optional<std::uint64_t> first() const noexcept { return first_at_or_after(0); }
    // The highest tracked number.
    [[nodiscard]] std::optional<std::uint64_t> last() const noexcept {
        if (tracked_ == 0) return std::nullopt;
        return base_ + span_ - 1;
    }
    [[nodiscard]] std::size_t size() const noexcept { return tracked_; }
    [[nodiscard]] bool empty() const noexcept { return tracked_ == 0; }
    [[nodiscard]] std::size_t capacity() const noexcept { return slots_.size(); }
    // Gives up the ring of a space that sends no more (its keys are gone); nothing is tracked.
    void release() noexcept;
    // The ring has at least twice the slots the tracked span needs, and more than the smallest.
    [[nodiscard]] bool oversized() const noexcept;
    // Moves the tracked packets into a ring of the size their span needs; the larger ring goes
    // to the thread's spares.
    void shrink_to_fit();
    // As `shrink_to_fit`, for a connection that has gone quiet: the ring may go below the
    // smallest a flight starts with, down to the few slots keep-alives need.
    void shrink_quiet();

    // Calls f(number, packet&) in ascending order.
    template <class F>
    void for_each(F&& f) {
        for (std::size_t k = 0; k < span_; ++k) {
            const std::size_t index = (head_ + k) & (slots_.size() - 1);
            if (is_marked(index)) f(base_ + k, slots_[index]);
        }
    }

private:
    // The slot index of `number`, when it lies in the tracked span (its slot may be empty).
    [[nodiscard]] std::optional<std::size_t> slot(std::uint64_t number) const noexcept;
    // Whether slot `index` holds a packet (its bit in `occupied_`).
    [[nodiscard]] bool is_marked(std::size_t index) const noexcept {
        return ((occupied_[index / kBitsPerWord] >> (index % kBitsPerWord)) & 1U) != 0;
    }
    // Moves the tracked packets into a ring of the least power of two slots (at least
    // `least`) that holds `needed`: a spare ring of the thread's when one is large enough and
    // `may_take_spare`, else a new one.
    void resize_ring(std::size_t needed, std::size_t least, bool may_take_spare);
    // Keeps an emptied ring's storage for the thread's next ring, or frees it.
    static void give_back(SpareRing&& ring) noexcept;
    void mark(std::size_t index) noexcept;
    void unmark(std::size_t index) noexcept;
    // The lowest occupied slot index in [from, to), within the slot vector (no wrapping).
    [[nodiscard]] std::optional<std::size_t> next_occupied(std::size_t from, std::size_t to) const noexcept;

    static constexpr std::size_t kBitsPerWord = 64;
    // A power of two long, or empty. An empty slot holds a default packet (which holds no
    // storage); `occupied_` tells which slots hold one, so a slot needs no flag of its own.
    std::vector<SentPacket> slots_;
    std::size_t head_ = 0;    // slot of `base_`
    std::uint64_t base_ = 0;  // the lowest tracked number when not empty
    std::size_t span_ = 0;    // slots from head_ up to the highest tracked
    std::size_t tracked_ = 0;
    std::vector<std::uint64_t> occupied_;  // bit i: slots_[i] holds a packet
    std::vector<std::uint64_t> summary_;   // bit w: occupied_[w] is not zero
};

}  // namespace hallet_proto::connection::sent_packet
