/*
 * Edits the map by looking at the one range that starts at or before the given start, then walking
 * forward over those that start later. Since stored ranges are disjoint and do not touch, only
 * that single predecessor can reach the start from the left. Keys cannot be changed in place, so a
 * range whose start moves is erased and inserted again.
 */
#include "hallet_proto/range_set/range_set.hpp"

#include <algorithm>
#include <iterator>

namespace hallet_proto::range_set {

bool RangeSet::insert(Range r) {
    if (r.start >= r.end) return false;
    std::uint64_t start = r.start;
    std::uint64_t end = r.end;
    auto it = map_.upper_bound(start);
    if (it != map_.begin()) {
        const auto prev = std::prev(it);
        if (prev->second >= end) return false;  // already covered
        // Touching counts: with [0, 5) and [8, 10) stored, inserting [5, 8) takes start 0 from the
        // left range, then the loop raises end to 10, leaving [0, 10).
        if (prev->second >= start) {
            start = prev->first;
            map_.erase(prev);
        }
    }
    for (it = map_.upper_bound(start); it != map_.end() && it->first <= end; it = map_.erase(it)) {
        end = std::max(end, it->second);
    }
    // No entry with this key is left, so emplace does insert; it would not overwrite an existing
    // one.
    map_.emplace(start, end);
    return true;
}

bool RangeSet::remove(Range r) {
    if (r.start >= r.end) return false;
    bool changed = false;
    auto it = map_.upper_bound(r.start);
    if (it != map_.begin()) {
        const auto prev = std::prev(it);
        if (prev->second > r.start) {
            changed = true;
            // Saved before the entry is shortened or erased, because it decides whether a tail
            // survives.
            const std::uint64_t prev_end = prev->second;
            if (prev->first < r.start) {
                prev->second = r.start;
            } else {
                map_.erase(prev);
            }
            // The hole lies inside one range, so nothing later can overlap it: [0, 10) without [3,
            // 5) becomes [0, 3) and [5, 10).
            if (prev_end > r.end) {
                map_.emplace(r.end, prev_end);
                return true;
            }
        }
    }
    it = map_.lower_bound(r.start);
    while (it != map_.end() && it->first < r.end) {
        changed = true;
        const std::uint64_t cur_end = it->second;
        it = map_.erase(it);
        // Only the last overlapped range can stick out past r.end; its tail returns under the new
        // key r.end.
        if (cur_end > r.end) {
            map_.emplace_hint(it, r.end, cur_end);
            break;
        }
    }
    return changed;
}

bool RangeSet::contains(std::uint64_t n) const noexcept {
    auto it = map_.upper_bound(n);
    if (it == map_.begin()) return false;
    --it;
    return n < it->second;
}

std::optional<Range> RangeSet::peek_min() const noexcept {
    if (map_.empty()) return std::nullopt;
    return Range{map_.begin()->first, map_.begin()->second};
}

std::optional<Range> RangeSet::pop_min() {
    auto r = peek_min();
    // peek_min returned a copy, so the result outlives the erased node.
    if (r) map_.erase(map_.begin());
    return r;
}

std::optional<std::uint64_t> RangeSet::min() const noexcept {
    if (map_.empty()) return std::nullopt;
    return map_.begin()->first;
}

std::optional<std::uint64_t> RangeSet::max() const noexcept {
    if (map_.empty()) return std::nullopt;
    return std::prev(map_.end())->second - 1;
}

}  // namespace hallet_proto::range_set
