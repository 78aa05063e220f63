#pragma once

// Which keys are seen most, in bounded memory: a fixed number of monitored keys kept in
// a min-heap by count; a key that is not monitored takes over the slot of the smallest
// one and inherits its count, so counts may over-estimate by at most that smallest count
// (the Space-Saving method).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrune::common::heavy_hitters {

template <class K>
struct HeavyHitter {
    K key{};
    std::uint64_t count = 0;
};

// The largest entries, smallest selected count first (not sorted further); the entries
// stay valid until the counter changes. `total` covers every monitored entry.
template <class K>
struct TopHitters {
    std::vector<std::reference_wrapper<const HeavyHitter<K>>> entries;
    std::uint64_t total = 0;
};

template <class K>
class HeavyHitters {
public:
    virtual ~HeavyHitters() = default;
    virtual void add(const K& key, std::uint64_t weight) = 0;
    virtual void clear() = 0;
    [[nodiscard]] virtual TopHitters<K> top(std::size_t n) const = 0;
};

namespace detail {
[[nodiscard]] inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}
}  // namespace detail

template <class K, class Hash = std::hash<K>>
class SpaceSavingHeavyHitters final : public HeavyHitters<K> {
public:
    explicit SpaceSavingHeavyHitters(std::size_t capacity)
        : max_length_(capacity == SIZE_MAX ? SIZE_MAX : capacity + 1) {
        // Room for the usual capacities up front; a larger one grows as keys arrive.
        constexpr std::size_t kReserveAtMost = 4096;
        heap_.reserve(std::min(max_length_, kReserveAtMost));
        slot_of_.reserve(std::min(max_length_, kReserveAtMost));
        heap_.push_back(HeavyHitter<K>{});  // the placeholder of slot 0
        slot_of_.push_back(nullptr);
    }

    void add(const K& key, std::uint64_t weight) override {
        if (max_length_ < 2) return;
        if (const auto found = index_.find(key); found != index_.end()) {
            HeavyHitter<K>& entry = heap_[found->second];
            entry.count = detail::saturating_add(entry.count, weight);
            bubble_down(found->second);
            return;
        }
        if (heap_.size() < max_length_) {
            std::size_t slot = heap_.size();
            heap_.push_back(HeavyHitter<K>{key, weight});
            slot_of_.push_back(&index_.emplace(key, slot).first->second);
            while (slot >= 2 && heap_[slot].count < heap_[slot / 2].count) {
                swap(slot, slot / 2);
                slot /= 2;
            }
            return;
        }
        // Full: the smallest entry gives its slot and its count to the newcomer.
        HeavyHitter<K>& smallest = heap_[1];
        auto node = index_.extract(smallest.key);
        smallest.key = key;
        smallest.count = detail::saturating_add(smallest.count, weight);
        node.key() = key;
        slot_of_[1] = &index_.insert(std::move(node)).position->second;
        bubble_down(1);
    }

    void clear() override {
        index_.clear();
        heap_.resize(1);
        slot_of_.resize(1);
    }

    [[nodiscard]] TopHitters<K> top(std::size_t n) const override {
        TopHitters<K> top;
        top.entries.reserve(std::min(n, heap_.size() - 1));
        auto& selection = top.entries;
        for (std::size_t slot = 1; slot < heap_.size(); ++slot) {
            const HeavyHitter<K>& entry = heap_[slot];
            top.total = detail::saturating_add(top.total, entry.count);
            if (n == 0) continue;
            if (selection.size() < n) {
                push_selected(selection, entry);
            } else if (entry.count > selection.front().get().count) {
                pop_smallest(selection);
                push_selected(selection, entry);
            }
        }
        return top;
    }

    [[nodiscard]] std::size_t capacity() const { return max_length_ - 1; }
    [[nodiscard]] std::size_t size() const { return heap_.size() - 1; }

private:
    using Selected = std::reference_wrapper<const HeavyHitter<K>>;

    void bubble_down(std::size_t slot) {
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

    void swap(std::size_t a, std::size_t b) {
        std::swap(heap_[a], heap_[b]);
        std::swap(slot_of_[a], slot_of_[b]);
        *slot_of_[a] = a;
        *slot_of_[b] = b;
    }

    // The selection of top(): a min-heap by count over an array, children of i at 2i + 1
    // and 2i + 2. A smaller count moves up strictly, so among equal counts the earlier
    // one stays.
    static void push_selected(std::vector<Selected>& heap, const HeavyHitter<K>& entry) {
        heap.emplace_back(entry);
        sift_up(heap, heap.size() - 1);
    }
    static void sift_up(std::vector<Selected>& heap, std::size_t i) {
        while (i > 0) {
            const std::size_t parent = (i - 1) / 2;
            if (heap[i].get().count >= heap[parent].get().count) return;
            std::swap(heap[i], heap[parent]);
            i = parent;
        }
    }
    // Removes the smallest: the last element takes the root, sinks to the bottom along
    // the smaller children, then rises while smaller than its parent.
    static void pop_smallest(std::vector<Selected>& heap) {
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

    // Slot 0 is a placeholder outside the heap; slots 1.. form a min-heap by count whose
    // children of slot i are 2i and 2i + 1.
    std::vector<HeavyHitter<K>> heap_;
    std::unordered_map<K, std::size_t, Hash> index_;
    // The index's slot number of each heap slot's key, so that a swap re-points both
    // entries without looking their keys up again (map nodes keep their address).
    std::vector<std::size_t*> slot_of_;
    std::size_t max_length_;
};

}  // namespace kestrune::common::heavy_hitters
