#include "common/heavy_hitters/heavy_hitters.hpp"

#include <algorithm>
#include <utility>

namespace kestrune::common::heavy_hitters {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

using Selected = std::reference_wrapper<const HeavyHitter>;

// The selection of top(): a min-heap by count over an array, children of i at 2i + 1 and
// 2i + 2. A smaller count moves up strictly, so among equal counts the earlier one stays.
void sift_up(std::vector<Selected>& heap, std::size_t i) {
    while (i > 0) {
        const std::size_t parent = (i - 1) / 2;
        if (heap[i].get().count >= heap[parent].get().count) return;
        std::swap(heap[i], heap[parent]);
        i = parent;
    }
}

// Removes the smallest: the last element takes the root, sinks to the bottom along the
// smaller children, then rises while smaller than its parent.
void pop_smallest(std::vector<Selected>& heap) {
    heap.front() = heap.back();
    heap.pop_back();
    if (heap.empty()) return;
    std::size_t i = 0;
    for (;;) {
        const std::size_t left = 2 * i + 1;
        if (left >= heap.size()) break;
        const std::size_t right = left + 1;
        const std::size_t child = right < heap.size() && heap[right].get().count < heap[left].get().count ? right
                                                                                                          : left;
        std::swap(heap[i], heap[child]);
        i = child;
    }
    sift_up(heap, i);
}

}  // namespace

SpaceSavingHeavyHitters::SpaceSavingHeavyHitters(std::size_t capacity)
    : max_length_(capacity == SIZE_MAX ? SIZE_MAX : capacity + 1) {
    // Room for the usual capacities up front; a larger one grows as keys arrive.
    constexpr std::size_t kReserveAtMost = 4096;
    heap_.reserve(std::min(max_length_, kReserveAtMost));
    heap_.push_back(HeavyHitter{"n/a", 0});
}

void SpaceSavingHeavyHitters::add(std::string_view key, std::uint64_t weight) {
    if (max_length_ < 2) return;
    if (const auto found = index_.find(key); found != index_.end()) {
        HeavyHitter& entry = heap_[found->second];
        entry.count = saturating_add(entry.count, weight);
        bubble_down(found->second);
        return;
    }
    if (heap_.size() < max_length_) {
        std::size_t slot = heap_.size();
        heap_.push_back(HeavyHitter{std::string(key), weight});
        index_.emplace(key, slot);
        while (slot >= 2 && heap_[slot].count < heap_[slot / 2].count) {
            swap(slot, slot / 2);
            slot /= 2;
        }
        return;
    }
    // Full: the smallest entry gives its slot and its count to the newcomer.
    HeavyHitter& smallest = heap_[1];
    auto node = index_.extract(smallest.key);
    smallest.key.assign(key);
    smallest.count = saturating_add(smallest.count, weight);
    node.key() = smallest.key;
    index_.insert(std::move(node));
    bubble_down(1);
}

void SpaceSavingHeavyHitters::bubble_down(std::size_t slot) {
    for (;;) {
        const std::size_t left = 2 * slot;
        if (left >= heap_.size()) return;
        const std::size_t right = left + 1;
        const std::size_t child = right < heap_.size() && heap_[right].count < heap_[left].count ? right : left;
        if (heap_[slot].count <= heap_[child].count) return;
        swap(slot, child);
        slot = child;
    }
}

void SpaceSavingHeavyHitters::swap(std::size_t a, std::size_t b) {
    std::swap(heap_[a], heap_[b]);
    if (index_.empty()) return;
    index_.find(heap_[a].key)->second = a;
    index_.find(heap_[b].key)->second = b;
}

void SpaceSavingHeavyHitters::clear() {
    index_.clear();
    heap_.resize(1);
}

TopHitters SpaceSavingHeavyHitters::top(std::size_t n) const {
    TopHitters top;
    top.entries.reserve(std::min(n, heap_.size() - 1));
    for (std::size_t slot = 1; slot < heap_.size(); ++slot) {
        const HeavyHitter& entry = heap_[slot];
        top.total = saturating_add(top.total, entry.count);
        if (n == 0) continue;
        if (top.entries.size() < n) {
            top.entries.emplace_back(entry);
            sift_up(top.entries, top.entries.size() - 1);
        } else if (entry.count > top.entries.front().get().count) {
            pop_smallest(top.entries);
            top.entries.emplace_back(entry);
            sift_up(top.entries, top.entries.size() - 1);
        }
    }
    return top;
}

}  // namespace kestrune::common::heavy_hitters
