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

void Assembler::insert(std::uint64_t offset, util::Bytes bytes, std::uint64_t allocation_size) {
    end_ = std::max(end_, offset + bytes.size());
    if (offset < bytes_read_) {
        if (offset + bytes.size() <= bytes_read_) return;  // all of it was read already
        bytes.advance(static_cast<std::size_t>(bytes_read_ - offset));
        offset = bytes_read_;
    }
    if (bytes.empty()) return;
    if (!held_) held_ = std::make_unique<Held>();
    const std::uint64_t first = offset;
    const std::uint64_t last = offset + bytes.size();
    received_.insert(offset_ranges::Range{offset, last}, [&](offset_ranges::Range part) {
        util::Bytes piece_bytes = part.start == first && part.end == last
                                      ? std::move(bytes)  // all of it is new: no slice, no second reference
                                      : bytes.slice(static_cast<std::size_t>(part.start - first),
                                                    static_cast<std::size_t>(part.end - first));
        buffered_ += part.end - part.start;
        allocated_ += allocation_size + kPieceOverhead;
        // Built in its slot: a piece is large enough that extra moves show per packet.
        if (continues_run(part.start)) {
            if (held_->run.size() == held_->run.capacity() && held_->run_head * 2 >= held_->run.size()) {
                // Reuse the slots already read instead of growing: a reader that keeps up
                // leaves the run's storage at the size of what it holds at once.
                held_->run.erase(held_->run.begin(), held_->run.begin() + static_cast<std::ptrdiff_t>(held_->run_head));
                held_->run_head = 0;
            }
            held_->run.emplace_back(part.start, std::move(piece_bytes), allocation_size, false);
            return;
        }
        held_->heap.emplace_back(part.start, std::move(piece_bytes), allocation_size, false);
        std::push_heap(held_->heap.begin(), held_->heap.end(), after);
    });

    // `b` bounds the distinct bytes held; what is charged beyond it is waste.
    const std::uint64_t b = std::min(buffered_, end_ - bytes_read_);
    const std::uint64_t over = allocated_ - std::min(allocated_, b);
    if (over > std::max<std::uint64_t>(32768, b * 3 / 2) && pieces() >= defragment_floor_) defragment();
}

void Assembler::resift_top() {
    std::pop_heap(held_->heap.begin(), held_->heap.end(), after);
    std::push_heap(held_->heap.begin(), held_->heap.end(), after);
}

bool Assembler::continues_run(std::uint64_t offset) const noexcept {
    if (held_->run_head == held_->run.size()) return true;
    const Buffer& last = held_->run.back();
    return offset == last.offset + last.bytes.size();
}

void Assembler::drop_next(bool from_run) {
    if (!from_run) {
        std::pop_heap(held_->heap.begin(), held_->heap.end(), after);
        held_->heap.pop_back();
        return;
    }
    held_->run[held_->run_head].bytes = {};  // the packet it points into is not kept alive by a read slot
    if (++held_->run_head == held_->run.size()) {
        held_->run.clear();
        held_->run_head = 0;
    }
}

std::optional<Chunk> Assembler::read(std::size_t max_length) {
    if (!held_) return std::nullopt;
    for (;;) {
        const bool from_run = held_->run_head < held_->run.size() &&
                              (held_->heap.empty() || !after(held_->run[held_->run_head], held_->heap.front()));
        if (!from_run && held_->heap.empty()) return std::nullopt;
        Buffer& next = from_run ? held_->run[held_->run_head] : held_->heap.front();
        if (next.offset > bytes_read_) return std::nullopt;  // a gap
        if (next.offset + next.bytes.size() <= bytes_read_) {
            buffered_ -= next.bytes.size();  // left over from an overlap
            allocated_ -= charge(next);
            drop_next(from_run);
            continue;
        }
        if (next.offset < bytes_read_) {
            const auto cut = static_cast<std::size_t>(bytes_read_ - next.offset);
            next.bytes.advance(cut);
            buffered_ -= cut;
            next.offset = bytes_read_;
            if (!from_run) {
                resift_top();
                continue;
            }
        }
        if (max_length == 0) return std::nullopt;
        if (max_length < next.bytes.size()) {
            Chunk out{next.offset, next.bytes.split_to(max_length)};
            next.offset += max_length;
            bytes_read_ += max_length;
            buffered_ -= max_length;
            if (!from_run) resift_top();
            return out;
        }
        // The common case, taken out of its slot without another move of the piece.
        Chunk out{next.offset, std::move(next.bytes)};
        bytes_read_ += out.bytes.size();
        buffered_ -= out.bytes.size();
        allocated_ -= next.allocation_size + kPieceOverhead;
        drop_next(from_run);
        return out;
    }
}

std::expected<void, IllegalOrderedRead> Assembler::ensure_ordering(bool ordered) const {
    if (!ordered) return std::unexpected(IllegalOrderedRead{});
    return {};
}

void Assembler::defragment() {
    if (!held_) {
        defragment_floor_ = 0;
        return;
    }
    std::vector<Buffer> pieces = std::move(held_->heap);
    held_->heap.clear();
    for (std::size_t i = held_->run_head; i < held_->run.size(); ++i) pieces.push_back(std::move(held_->run[i]));
    held_->run.clear();
    held_->run_head = 0;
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
            if (!p.bytes.empty()) held_->heap.push_back(std::move(p));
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
        held_->heap.push_back(Buffer{r.offset, frozen.slice(r.from, r.to), r.to - r.from, true});
    }
    std::make_heap(held_->heap.begin(), held_->heap.end(), after);

    allocated_ = 0;
    for (const Buffer& p : held_->heap) allocated_ += charge(p);
    defragment_floor_ = held_->heap.size() * 2;
    KLOG_TRACE("defragmented {} pieces into {}", pieces.size(), held_->heap.size());
}

bool Assembler::fits_after_compaction(std::uint64_t limit) {
    if (allocated_ <= limit) return true;
    defragment();
    return allocated_ <= limit;
}

void Assembler::clear() {
    held_.reset();
    received_.clear();
    buffered_ = 0;
    allocated_ = 0;
    defragment_floor_ = 0;
}

}  // namespace hallet_proto::connection::assembler
