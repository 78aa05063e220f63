#pragma once

// The reassembly buffer under a receive stream and under each CRYPTO stream: it keeps the
// received pieces as views of their packets (no copy), hands them out in offset order and
// compacts them once the packets they keep alive cost much more than the bytes they hold.
// Pieces mostly arrive in order, each continuing the one before: those queue in arrival
// order, and only the others are ordered through a heap, whose cost grows with what a slow
// reader leaves held.
// Bytes already received are skipped on insert, so overlapping retransmits hold nothing
// twice and, when they differ, the bytes that arrived first are the ones read.
//
// Every held piece is charged `kPieceOverhead` bytes on top of the memory it keeps alive, so
// a flood of tiny pieces shows up in `allocated` even after compaction; the owner bounds the
// sum of its assemblers' charges.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "hallet_proto/connection/offset_ranges.hpp"
#include "hallet_proto/util/bytes.hpp"

namespace hallet_proto::connection::assembler {

// What one held piece costs beyond its buffer: its record and heap slot, rounded up.
inline constexpr std::uint64_t kPieceOverhead = 64;

struct Chunk {
    std::uint64_t offset = 0;
    util::Bytes bytes;
};

struct IllegalOrderedRead {
    friend bool operator==(IllegalOrderedRead, IllegalOrderedRead) = default;
};

class Assembler {
public:
    // Adds bytes received at `offset`; `allocation_size` is the size of the memory block the
    // bytes keep alive (the packet payload they point into).
    void insert(std::uint64_t offset, util::Bytes bytes, std::uint64_t allocation_size);
    // The next bytes in offset order, at most `max_length`; none at a gap or when empty.
    // Only ordered reads exist: every reader of this core reads in order.
    [[nodiscard]] std::optional<Chunk> read(std::size_t max_length);
    // Ordered reads always succeed; unordered reads are not offered.
    [[nodiscard]] std::expected<void, IllegalOrderedRead> ensure_ordering(bool ordered) const;
    // Copies the pieces that waste their packets into one buffer, merging adjacent ones and
    // removing overlaps.
    void defragment();
    // Holds the charge within `limit`: compacts once it passes, and reports false when it is
    // still above after that (the owner then closes with a flow-control or crypto-buffer error).
    [[nodiscard]] bool fits_after_compaction(std::uint64_t limit);
    // Drops every piece and frees their storage; the read offset and the highest end stay.
    void clear();

    [[nodiscard]] std::uint64_t bytes_read() const noexcept { return bytes_read_; }
    [[nodiscard]] std::uint64_t end() const noexcept { return end_; }
    // Bytes held, overlaps counted twice.
    [[nodiscard]] std::uint64_t buffered() const noexcept { return buffered_; }
    // Memory charged for the pieces held (their blocks plus the per-piece overhead).
    [[nodiscard]] std::uint64_t allocated() const noexcept { return allocated_; }
    [[nodiscard]] std::size_t pieces() const noexcept {
        return held_ ? held_->heap.size() + held_->run.size() - held_->run_head : 0;
    }

private:
    struct Buffer {
        std::uint64_t offset = 0;
        util::Bytes bytes;
        std::uint64_t allocation_size = 0;
        bool compact = false;
    };
    // Heap order: the lowest offset on top, of equal offsets the longer piece.
    static bool after(const Buffer& a, const Buffer& b) noexcept;
    // Whether a new piece at `offset` joins the run (it continues the run's last piece, or the
    // run is empty).
    [[nodiscard]] bool continues_run(std::uint64_t offset) const noexcept;
    // Drops the next piece to read: the run's first or the heap's top.
    void drop_next(bool from_run);
    // Puts the heap's top, whose offset grew, back into its place.
    void resift_top();
    static std::uint64_t charge(const Buffer& piece) noexcept { return piece.allocation_size + kPieceOverhead; }

    // Pieces held: the run (from `run_head` on, contiguous, in offset order) and the heap
    // (the rest, the lowest offset on top). The next to read is the lower of their fronts.
    struct Held {
        std::vector<Buffer> run;
        std::size_t run_head = 0;
        std::vector<Buffer> heap;
    };
    // Made with the first piece and kept until `clear`: an assembler that never received
    // (most CRYPTO streams once the handshake is over, every stream of a quiet session
    // before its first byte) costs the connection's record one pointer, which keeps that
    // record within its allocator class.
    std::unique_ptr<Held> held_;
    offset_ranges::OffsetRanges received_;  // offsets ever inserted, read ones included
    std::uint64_t buffered_ = 0;
    std::uint64_t allocated_ = 0;
    std::uint64_t bytes_read_ = 0;
    std::uint64_t end_ = 0;
    // The over-allocation check compacts again only once the piece count has doubled since
    // the last compaction, so pieces that cannot merge are not re-copied every few inserts.
    std::size_t defragment_floor_ = 0;
};

}  // namespace hallet_proto::connection::assembler
