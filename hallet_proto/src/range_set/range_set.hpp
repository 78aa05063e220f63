#pragma once

// A set of disjoint half-open u64 ranges kept in an ordered map (start -> end), for stream
// data: bytes received, bytes to resend, bytes acknowledged. Touching ranges merge, so
// inserting [a, b) beside [b, c) leaves [a, c). A range costs one map node whatever its
// length, so a huge range costs no more than a small one.

#include <cstdint>
#include <map>
#include <optional>

#include "hallet_proto/range_set/array_range_set.hpp"

namespace hallet_proto::range_set {

class RangeSet {
public:
    using Map = std::map<std::uint64_t, std::uint64_t>;

    // Adds [r.start, r.end); true when anything was added.
    bool insert(Range r);
    bool insert_one(std::uint64_t n) { return insert({n, n + 1}); }
    // Removes [r.start, r.end); true when anything was removed.
    bool remove(Range r);

    // Adds `r` and calls `on_present(Range)` for each part of `r` that was already in the
    // set, in ascending order, before the set changes shape (the receive side uses it to skip
    // bytes it already has).
    template <class F>
    void replace(Range r, F&& on_present);

    [[nodiscard]] bool contains(std::uint64_t n) const noexcept;
    [[nodiscard]] std::optional<Range> peek_min() const noexcept;
    [[nodiscard]] std::optional<Range> pop_min();
    [[nodiscard]] std::optional<std::uint64_t> min() const noexcept;
    [[nodiscard]] std::optional<std::uint64_t> max() const noexcept;
    [[nodiscard]] std::size_t len() const noexcept { return map_.size(); }
    [[nodiscard]] bool is_empty() const noexcept { return map_.empty(); }
    void clear() noexcept { map_.clear(); }

    // Iteration yields (start, end) pairs in ascending order.
    [[nodiscard]] Map::const_iterator begin() const noexcept { return map_.begin(); }
    [[nodiscard]] Map::const_iterator end() const noexcept { return map_.end(); }

private:
    Map map_;
};

template <class F>
void RangeSet::replace(Range r, F&& on_present) {
    if (r.start >= r.end) return;
    std::uint64_t start = r.start;
    std::uint64_t end = r.end;
    // A stored range that starts at or before us and reaches us: its part inside `r` is present.
    auto it = map_.upper_bound(r.start);
    if (it != map_.begin()) {
        const auto prev = std::prev(it);
        if (prev->second >= r.start) {
            const std::uint64_t overlap_end = std::min(r.end, prev->second);
            if (r.start < overlap_end) on_present(Range{r.start, overlap_end});
            start = prev->first;
            end = std::max(end, prev->second);
            map_.erase(prev);
        }
    }
    // Later ranges that start inside (or touch) the growing range are absorbed; their part
    // inside `r` is reported unless they only touched it.
    for (it = map_.upper_bound(r.start); it != map_.end() && it->first <= end; it = map_.erase(it)) {
        const std::uint64_t overlap_end = std::min(end, it->second);
        if (it->first < overlap_end && it->first < r.end) on_present(Range{it->first, std::min(overlap_end, r.end)});
        end = std::max(end, it->second);
    }
    map_.emplace(start, end);
}

}  // namespace hallet_proto::range_set
