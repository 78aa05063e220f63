#pragma once

// A concurrent map from metric key to a cell, for the recorder. Entries are created on
// first use and never removed, which lets readers go without any lock: each part of the
// map publishes an open-addressed slot array through an atomic pointer, a new entry is
// published by a release store into its slot, and a grown array replaces the old one
// while the old one stays alive for readers still walking it (the arrays of a part add
// up to at most twice the last one). Writers of one part take that part's mutex.
//
// Finding an existing key costs one hash, one pointer load and a probe; entries are
// aligned to cache lines, so updates of different keys do not share a line.

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/metric_catalogue/key.hpp"

namespace kestrune::common::metrics::recorder {

template <class Cell>
class KeyTable {
public:
    struct alignas(64) Entry {
        Entry(const MetricKeyView& view, std::size_t key_hash) : hash(key_hash), key(view) {}
        Cell cell;
        const std::size_t hash;
        const MetricKey key;
    };

    KeyTable() = default;
    KeyTable(const KeyTable&) = delete;
    KeyTable& operator=(const KeyTable&) = delete;

    [[nodiscard]] Entry* find(const MetricKeyView& view, std::size_t hash) const noexcept {
        return find_in(part(hash).slots.load(std::memory_order_acquire), view, hash);
    }

    // The entry of the key, made when missing; second is true when it was made now.
    std::pair<Entry*, bool> find_or_insert(const MetricKeyView& view, std::size_t hash) {
        if (Entry* found = find(view, hash)) return {found, false};
        Part& p = part(hash);
        const std::lock_guard lock(p.mutex);
        Slots* slots = p.slots.load(std::memory_order_relaxed);
        if (Entry* found = find_in(slots, view, hash)) return {found, false};
        if (slots == nullptr || (p.entries.size() + 1) * 2 > slots->mask + 1) slots = grow(p, slots);
        auto entry = std::make_unique<Entry>(view, hash);
        place(*slots, entry.get(), std::memory_order_release);
        p.entries.push_back(std::move(entry));
        return {p.entries.back().get(), true};
    }

    // Every entry, copied part by part; entries made meanwhile may be missing.
    [[nodiscard]] std::vector<Entry*> entries() const {
        std::vector<Entry*> out;
        for (const Part& p : parts_) {
            const std::lock_guard lock(p.mutex);
            for (const auto& entry : p.entries) out.push_back(entry.get());
        }
        return out;
    }

private:
    static constexpr std::size_t kPartBits = 4;
    static constexpr std::size_t kInitialSlots = 16;
    static_assert(sizeof(std::size_t) == 8);

    struct Slots {
        explicit Slots(std::size_t count) : mask(count - 1), slot(std::make_unique<std::atomic<Entry*>[]>(count)) {}
        std::size_t mask;
        std::unique_ptr<std::atomic<Entry*>[]> slot;
    };

    struct alignas(64) Part {
        std::atomic<Slots*> slots{nullptr};
        mutable std::mutex mutex;
        std::vector<std::unique_ptr<Slots>> arrays;  // every array made, the current one last
        std::vector<std::unique_ptr<Entry>> entries;
    };

    // The part comes from the high bits, the slot from the low ones.
    [[nodiscard]] Part& part(std::size_t hash) noexcept { return parts_[hash >> (64 - kPartBits)]; }
    [[nodiscard]] const Part& part(std::size_t hash) const noexcept { return parts_[hash >> (64 - kPartBits)]; }

    static Entry* find_in(const Slots* slots, const MetricKeyView& view, std::size_t hash) noexcept {
        if (slots == nullptr) return nullptr;
        // At most half the slots are used, so the walk meets an empty one.
        for (std::size_t i = hash & slots->mask;; i = (i + 1) & slots->mask) {
            Entry* entry = slots->slot[i].load(std::memory_order_acquire);
            if (entry == nullptr) return nullptr;
            if (entry->hash == hash && view.equals(entry->key)) return entry;
        }
    }

    static void place(Slots& slots, Entry* entry, std::memory_order order) noexcept {
        std::size_t i = entry->hash & slots.mask;
        while (slots.slot[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & slots.mask;
        slots.slot[i].store(entry, order);
    }

    static Slots* grow(Part& p, const Slots* old) {
        const std::size_t count = old == nullptr ? kInitialSlots : (old->mask + 1) * 2;
        auto fresh = std::make_unique<Slots>(count);
        for (const auto& entry : p.entries) place(*fresh, entry.get(), std::memory_order_relaxed);
        Slots* raw = fresh.get();
        p.arrays.push_back(std::move(fresh));
        p.slots.store(raw, std::memory_order_release);
        return raw;
    }

    std::array<Part, std::size_t{1} << kPartBits> parts_;
};

}  // namespace kestrune::common::metrics::recorder
