/*
 * Stores the ranges in an ordered map from start to end, in which neighbours neither overlap nor
 * touch. That rule lets a lookup check just one entry before the `upper_bound` position. The
 * template `insert` in the header reports the gaps through `first_touching` first and then merges
 * here, since merging would erase the gaps.
 */
#include "hallet_proto/connection/offset_ranges.hpp"

#include <algorithm>

namespace hallet_proto::connection::offset_ranges {

OffsetRanges::Map::iterator OffsetRanges::first_touching(std::uint64_t offset) {
    auto it = ranges_.upper_bound(offset);
    if (it != ranges_.begin() && std::prev(it)->second > offset) --it;
    return it;
}

void OffsetRanges::insert(Range range) {
    if (range.start >= range.end) return;
    auto it = ranges_.upper_bound(range.start);
    Map::iterator merged;
    // With {0-10, 20-30}, inserting 10-20 grows the first entry to 20; the loop then absorbs
    // 20-30, leaving 0-30.
    if (it != ranges_.begin() && std::prev(it)->second >= range.start) {
        merged = std::prev(it);  // grows in place: no node is allocated
        merged->second = std::max(merged->second, range.end);
    } else {
        merged = ranges_.emplace_hint(it, range.start, range.end);
        it = std::next(merged);
    }
    while (it != ranges_.end() && it->first <= merged->second) {
        merged->second = std::max(merged->second, it->second);
        it = ranges_.erase(it);
    }
}

std::optional<Range> OffsetRanges::min() const noexcept {
    if (ranges_.empty()) return std::nullopt;
    return Range{ranges_.begin()->first, ranges_.begin()->second};
}

std::optional<Range> OffsetRanges::pop_min() {
    auto first = min();
    if (first) ranges_.erase(ranges_.begin());
    return first;
}

std::uint64_t OffsetRanges::total() const noexcept {
    std::uint64_t sum = 0;
    for (const auto& [start, end] : ranges_) sum += end - start;
    return sum;
}

}  // namespace hallet_proto::connection::offset_ranges
