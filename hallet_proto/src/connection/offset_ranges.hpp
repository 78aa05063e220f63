#pragma once

// Disjoint half-open ranges of stream offsets, merged on insert: the received parts of a
// reassembly buffer, the acknowledged and lost parts of a send buffer. Extending the last
// range in place allocates nothing, which is the common case of in-order data.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

namespace hallet_proto::connection::offset_ranges {

struct Range {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend bool operator==(const Range&, const Range&) = default;
};

class OffsetRanges {
public:
    // Adds `range`; calls `on_new(part)` first for each part of it not present yet, in order.
    template <class F>
    void insert(Range range, F&& on_new) {
        if (range.start >= range.end) return;
        if (!ranges_.empty() && std::prev(ranges_.end())->second == range.start) {
            on_new(range);  // in-order data: extends the last range, nothing to look up
            std::prev(ranges_.end())->second = range.end;
            return;
        }
        std::uint64_t cursor = range.start;
        for (auto it = first_touching(range.start); it != ranges_.end() && it->first < range.end; ++it) {
            if (it->first > cursor) on_new(Range{cursor, it->first});
            if (it->second > cursor) cursor = it->second;
        }
        if (cursor < range.end) on_new(Range{cursor, range.end});
        insert(range);
    }
    void insert(Range range);
    [[nodiscard]] bool empty() const noexcept { return ranges_.empty(); }
    [[nodiscard]] std::optional<Range> min() const noexcept;
    std::optional<Range> pop_min();
    // Total length of the ranges.
    [[nodiscard]] std::uint64_t total() const noexcept;
    [[nodiscard]] std::size_t size() const noexcept { return ranges_.size(); }
    void clear() noexcept { ranges_.clear(); }

private:
    using Map = std::map<std::uint64_t, std::uint64_t>;  // start -> end
    // The first range that ends after `offset`.
    Map::iterator first_touching(std::uint64_t offset);
    Map ranges_;
};

}  // namespace hallet_proto::connection::offset_ranges
