#include "hallet_proto/connection/assembler.hpp"

#include <algorithm>

#include "common/logging/log.hpp"

namespace hallet_proto::connection::assembler {
namespace {
constexpr std::string_view kLogTarget = "hallet_proto::connection::assembler";
// Below this length a compacted piece is copied again at the next compaction, so that a run
// of small adjacent pieces ends up as one piece instead of many, each charged its overhead.
constexpr std::uint64_t kMinCompact = 16 * kPieceOverhead;
}  // namespace

bool Assembler::after(const Buffer& a, const Buffer& b) noexcept {
    if (a.offset != b.offset) return a.offset > b.offset;
    return a.bytes.size() < b.bytes.size();
}

void Assembler::push(Buffer piece) {
    heap_.push_back(std::move(piece));
    std::push_heap(heap_.begin(), heap_.end(), after);
}

Assembler::Buffer Assembler::pop() {
    std::pop_heap(heap_.begin(), heap_.end(), after);
    Buffer top = std::move(heap_.back());
    heap_.pop_back();
    return top;
}

void Assembler::insert(std::uint64_t offset, util::Bytes bytes, std::uint64_t allocation_size) {
    end_ = std::max(end_, offset + bytes.size());
    if (offset < bytes_read_) {
        if (offset + bytes.size() <= bytes_read_) return;  // all of it was read already
        bytes.advance(static_cast<std::size_t>(bytes_read_ - offset));
        offset = bytes_read_;
    }
    if (bytes.empty()) return;
    const std::uint64_t first = offset;
    const std::uint64_t last = offset + bytes.size();
    received_.insert(offset_ranges::Range{offset, last}, [&](offset_ranges::Range part) {
        // Built in its heap slot: a piece is large enough that extra moves show per packet.
        heap_.emplace_back(
            part.start,
            part.start == first && part.end == last
                ? std::move(bytes)  // all of it is new: no slice, no second reference
                : bytes.slice(static_cast<std::size_t>(part.start - first), static_cast<std::size_t>(part.end - first)),
            allocation_size, false);
        buffered_ += part.end - part.start;
        allocated_ += charge(heap_.back());
        std::push_heap(heap_.begin(), heap_.end(), after);
    });

    // `b` bounds the distinct bytes held; what is charged beyond it is waste.
    const std::uint64_t b = std::min(buffered_, end_ - bytes_read_);
    const std::uint64_t over = allocated_ - std::min(allocated_, b);
    if (over > std::max<std::uint64_t>(32768, b * 3 / 2) && heap_.size() >= defragment_floor_) defragment();
}

std::optional<Chunk> Assembler::read(std::size_t max_length) {
    while (!heap_.empty()) {
        Buffer& top = heap_.front();
        if (top.offset > bytes_read_) return std::nullopt;  // a gap
        if (top.offset + top.bytes.size() <= bytes_read_) {
            const Buffer stale = pop();  // left over from an overlap
            buffered_ -= stale.bytes.size();
            allocated_ -= charge(stale);
            continue;
        }
        if (top.offset == bytes_read_ && max_length >= top.bytes.size()) {
            // The common case, taken out of its slot without another move of the piece.
            Chunk out{top.offset, std::move(top.bytes)};
            bytes_read_ += out.bytes.size();
            buffered_ -= out.bytes.size();
            allocated_ -= top.allocation_size + kPieceOverhead;
            std::pop_heap(heap_.begin(), heap_.end(), after);
            heap_.pop_back();
            return out;
        }
        Buffer piece = pop();
        if (piece.offset < bytes_read_) {
            const auto cut = static_cast<std::size_t>(bytes_read_ - piece.offset);
            piece.bytes.advance(cut);
            buffered_ -= cut;
            piece.offset = bytes_read_;
        }
        if (max_length == 0) {
            push(std::move(piece));
            return std::nullopt;
        }
        if (max_length < piece.bytes.size()) {
            Chunk out{piece.offset, piece.bytes.split_to(max_length)};
            piece.offset += max_length;
            bytes_read_ += max_length;
            buffered_ -= max_length;
            push(std::move(piece));  // its offset grew: back into its place in the heap
            return out;
        }
        bytes_read_ += piece.bytes.size();
        buffered_ -= piece.bytes.size();
        allocated_ -= charge(piece);
        return Chunk{piece.offset, std::move(piece.bytes)};
    }
    return std::nullopt;
}

std::expected<void, IllegalOrderedRead> Assembler::ensure_ordering(bool ordered) const {
    if (!ordered) return std::unexpected(IllegalOrderedRead{});
    return {};
}

void Assembler::defragment() {
    std::vector<Buffer> pieces = std::move(heap_);
    heap_.clear();
    std::sort(pieces.begin(), pieces.end(), [](const Buffer& a, const Buffer& b) { return after(b, a); });

    buffered_ = 0;
    std::uint64_t run_end = 0;
    std::uint64_t fragmented = 0;
    for (Buffer& p : pieces) {
        const std::uint64_t dup = run_end > p.offset ? run_end - p.offset : 0;
        p.offset = std::max(p.offset, run_end);
        if (dup >= p.bytes.size()) {
            p.bytes = {};
            p.compact = true;
            p.allocation_size = 0;
        } else {
            p.bytes.advance(static_cast<std::size_t>(dup));
            // A piece too small to carry its charge well is merged again with its neighbours.
            p.compact = (p.compact || p.bytes.size() * 6 / 5 >= p.allocation_size) && p.bytes.size() >= kMinCompact;
            if (p.compact) p.allocation_size = p.bytes.size();
        }
        run_end = std::max(run_end, p.offset + p.bytes.size());
        buffered_ += p.bytes.size();
        if (!p.compact) fragmented += p.bytes.size();
    }

    // Non-compact pieces are copied into one block; runs of adjacent ones share it.
    util::BytesMut block(static_cast<std::size_t>(fragmented));
    struct Run {
        std::uint64_t offset;
        std::size_t from;
        std::size_t to;
    };
    std::vector<Run> runs;
    for (Buffer& p : pieces) {
        if (p.compact) {
            if (!p.bytes.empty()) heap_.push_back(std::move(p));
            continue;
        }
        if (runs.empty() || runs.back().offset + (runs.back().to - runs.back().from) != p.offset) {
            runs.push_back(Run{p.offset, block.size(), block.size()});
        }
        block.put(p.bytes.span());
        runs.back().to = block.size();
    }
    const util::Bytes frozen = std::move(block).freeze();
    for (const Run& r : runs) {
        heap_.push_back(Buffer{r.offset, frozen.slice(r.from, r.to), r.to - r.from, true});
    }
    std::make_heap(heap_.begin(), heap_.end(), after);

    allocated_ = 0;
    for (const Buffer& p : heap_) allocated_ += charge(p);
    defragment_floor_ = heap_.size() * 2;
    KLOG_TRACE("defragmented {} pieces into {}", pieces.size(), heap_.size());
}

bool Assembler::fits_after_compaction(std::uint64_t limit) {
    if (allocated_ <= limit) return true;
    defragment();
    return allocated_ <= limit;
}

void Assembler::clear() {
    heap_ = std::vector<Buffer>();
    received_.clear();
    buffered_ = 0;
    allocated_ = 0;
    defragment_floor_ = 0;
}

}  // namespace hallet_proto::connection::assembler
