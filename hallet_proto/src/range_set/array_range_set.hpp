#pragma once

// A sorted set of disjoint half-open u64 ranges for acknowledgement state. The usual state
// (one or two ranges) lives inline; a third range moves the whole list to the heap. The
// ranges are stored as the ACK encoder reads them, ascending, so it takes `ranges()` as is.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "hallet_proto/frame.hpp"

namespace hallet_proto::range_set {

using Range = frame::PacketRange;

class ArrayRangeSet {
public:
    ArrayRangeSet() noexcept = default;

    // Adds [r.start, r.end); true when anything was added. Empty ranges add nothing.
    bool insert(Range r);
    bool insert_one(std::uint64_t n) { return insert({n, n + 1}); }
    // Removes [r.start, r.end); true when anything was removed.
    bool remove(Range r);
    // Drops the lowest range (nothing when empty).
    void pop_min() noexcept;

    [[nodiscard]] bool contains(std::uint64_t n) const noexcept;
    [[nodiscard]] std::optional<std::uint64_t> min() const noexcept;
    [[nodiscard]] std::optional<std::uint64_t> max() const noexcept;
    // The number of ranges.
    [[nodiscard]] std::size_t len() const noexcept { return heap_ ? heap_list_.size() : inline_len_; }
    [[nodiscard]] bool is_empty() const noexcept { return len() == 0; }
    // Whether the list has moved to the heap (kept there once moved: it is likely to grow again).
    [[nodiscard]] bool on_heap() const noexcept { return heap_; }

    [[nodiscard]] std::span<const Range> ranges() const noexcept {
        return heap_ ? std::span<const Range>(heap_list_) : std::span<const Range>(inline_.data(), inline_len_);
    }
    [[nodiscard]] auto begin() const noexcept { return ranges().begin(); }
    [[nodiscard]] auto end() const noexcept { return ranges().end(); }

private:
    [[nodiscard]] Range& at(std::size_t i) noexcept { return heap_ ? heap_list_[i] : inline_[i]; }
    void insert_at(std::size_t i, Range r);
    void erase_at(std::size_t i, std::size_t count) noexcept;

    std::array<Range, 2> inline_{};
    // At most the inline capacity: four bytes, so that it and the flag share one 8-byte stretch.
    std::uint32_t inline_len_ = 0;
    bool heap_ = false;
    std::vector<Range> heap_list_;
};

}  // namespace hallet_proto::range_set
