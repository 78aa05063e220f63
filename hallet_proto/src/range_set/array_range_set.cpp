/*
 * Keeps a short ascending list of ranges by linear scan over whichever storage is live. insert and
 * remove find the position through at(), edit bounds in place, and leave the shifting to insert_at
 * and erase_at, the only functions here that change the number of ranges. Between calls the ranges
 * are non-empty, ascending and separated by a gap; the early exits in the scans, min and max rely
 * on that.
 */
#include "hallet_proto/range_set/array_range_set.hpp"

#include <algorithm>

namespace hallet_proto::range_set {

void ArrayRangeSet::insert_at(std::size_t i, Range r) {
    if (!heap_ && inline_len_ < inline_.size()) {
        // Shifts from the back so that no range is overwritten before it has been copied up.
        for (std::size_t k = inline_len_; k > i; --k) inline_[k] = inline_[k - 1];
        inline_[i] = r;
        ++inline_len_;
        return;
    }
    // Both inline ranges move over before the insertion, so index i means the same position in
    // either storage.
    if (!heap_) {
        heap_list_.assign(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(inline_len_));
        inline_len_ = 0;
        heap_ = true;
    }
    heap_list_.insert(heap_list_.begin() + static_cast<std::ptrdiff_t>(i), r);
}

void ArrayRangeSet::erase_at(std::size_t i, std::size_t count) noexcept {
    if (heap_) {
        const auto first = heap_list_.begin() + static_cast<std::ptrdiff_t>(i);
        heap_list_.erase(first, first + static_cast<std::ptrdiff_t>(count));
        return;
    }
    // A count of 0 changes nothing, which insert relies on when it has absorbed no neighbour.
    for (std::size_t k = i; k + count < inline_len_; ++k) inline_[k] = inline_[k + count];
    inline_len_ -= static_cast<std::uint32_t>(count);
}

bool ArrayRangeSet::insert(Range r) {
    if (r.start >= r.end) return false;
    for (std::size_t i = 0; i < len(); ++i) {
        Range& cur = at(i);
        // Strictly less: with r.end == cur.start the two touch, and r must extend cur rather than
        // become a separate range.
        if (r.end < cur.start) {
            insert_at(i, r);
            return true;
        }
        bool changed = false;
        if (r.start < cur.start) {
            cur.start = r.start;
            changed = true;
        }
        if (cur.end >= r.end) return changed;
        // Inserting [3, 5) into [1, 3), [5, 7) first grows the left range to [1, 5), then absorbs
        // the right one, leaving [1, 7).
        if (cur.end >= r.start) {
            cur.end = r.end;
            // Absorb every following range the grown one now reaches or touches.
            std::size_t absorbed = 0;
            while (i + 1 + absorbed < len() && at(i + 1 + absorbed).start <= at(i).end) {
                at(i).end = std::max(at(i).end, at(i + 1 + absorbed).end);
                ++absorbed;
            }
            erase_at(i + 1, absorbed);
            return true;
        }
    }
    insert_at(len(), r);
    return true;
}

bool ArrayRangeSet::remove(Range r) {
    if (r.start >= r.end) return false;
    bool changed = false;
    for (std::size_t i = 0; i < len();) {
        // A copy, because the split below still needs the old end after at(i).end is overwritten.
        const Range cur = at(i);
        if (cur.end <= r.start) {
            ++i;
            continue;
        }
        if (cur.start >= r.end) break;
        changed = true;
        // Removing [3, 5) from [0, 10) leaves [0, 3) and [5, 10). This adds a range, so a removal
        // can also move a full inline list to the heap.
        if (cur.start < r.start && r.end < cur.end) {
            at(i).end = r.start;
            insert_at(i + 1, {r.end, cur.end});
            break;
        }
        if (cur.start < r.start) {
            at(i).end = r.start;
            ++i;
        } else if (r.end < cur.end) {
            at(i).start = r.end;
            break;
        } else {
            // i stays put, since the next range has shifted into this slot.
            erase_at(i, 1);
        }
    }
    return changed;
}

void ArrayRangeSet::pop_min() noexcept {
    if (!is_empty()) erase_at(0, 1);
}

bool ArrayRangeSet::contains(std::uint64_t n) const noexcept {
    return std::ranges::any_of(ranges(), [n](const Range& r) { return r.start <= n && n < r.end; });
}

std::optional<std::uint64_t> ArrayRangeSet::min() const noexcept {
    if (is_empty()) return std::nullopt;
    return ranges().front().start;
}

std::optional<std::uint64_t> ArrayRangeSet::max() const noexcept {
    if (is_empty()) return std::nullopt;
    // The end is exclusive, and a stored range is never empty, so its end is at least 1 and the
    // subtraction cannot wrap.
    return ranges().back().end - 1;
}

}  // namespace hallet_proto::range_set
