#pragma once

// A small map in one sorted vector: for the few entries a connection keeps by a number (its
// live local ids by sequence, its streams' waiters by stream id), where a tree or a hash
// table takes an allocation of its own for every entry, and a hash table a bucket array
// besides, kept after its last entry went. Here the entries share one block, given back
// when the last one goes; lookups are a binary search, so an owner with many entries still
// finds one in logarithmic time.
//
// Adding or erasing an entry moves the entries after it: a reference or pointer to a value
// is good only until the next `try_emplace` or `erase` of the same table. A value that others
// point at must follow its moves itself (a waiter list takes its parked operations along).

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace hallet_proto::util {

// Stops the process: `at` found no entry for its key.
[[noreturn]] void sorted_table_missing_key();

template <class Key, class T>
class SortedTable {
public:
    struct Entry {
        template <class... Args>
        explicit Entry(const Key& k, Args&&... args) : key(k), value(std::forward<Args>(args)...) {}
        Key key;
        T value;
    };
    using iterator = typename std::vector<Entry>::iterator;
    using const_iterator = typename std::vector<Entry>::const_iterator;

    // The value of `key`, or null.
    [[nodiscard]] const T* find(const Key& key) const noexcept {
        const auto it = lower_bound(entries_, key);
        return it != entries_.end() && it->key == key ? &it->value : nullptr;
    }
    [[nodiscard]] T* find(const Key& key) noexcept { return const_cast<T*>(std::as_const(*this).find(key)); }

    // The value of `key`; the process stops when it has none (a broken invariant of the owner).
    [[nodiscard]] const T& at(const Key& key) const {
        const T* value = find(key);
        if (value == nullptr) sorted_table_missing_key();
        return *value;
    }

    // The value of `key`, made from `args` when it has none yet (an existing one is kept).
    template <class... Args>
    T& try_emplace(const Key& key, Args&&... args) {
        auto it = lower_bound(entries_, key);
        if (it == entries_.end() || it->key != key) it = entries_.emplace(it, key, std::forward<Args>(args)...);
        return it->value;
    }

    // True when `key` had an entry.
    bool erase(const Key& key) {
        const auto it = lower_bound(entries_, key);
        if (it == entries_.end() || it->key != key) return false;
        entries_.erase(it);
        if (entries_.empty()) entries_ = std::vector<Entry>();
        return true;
    }

    [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
    [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
    // Storage held, in entries: none once the table emptied.
    [[nodiscard]] std::size_t capacity() const noexcept { return entries_.capacity(); }

    // By ascending key.
    [[nodiscard]] iterator begin() noexcept { return entries_.begin(); }
    [[nodiscard]] iterator end() noexcept { return entries_.end(); }
    [[nodiscard]] const_iterator begin() const noexcept { return entries_.begin(); }
    [[nodiscard]] const_iterator end() const noexcept { return entries_.end(); }

private:
    template <class Entries>
    static auto lower_bound(Entries& entries, const Key& key) noexcept {
        return std::lower_bound(entries.begin(), entries.end(), key,
                                [](const Entry& entry, const Key& wanted) { return entry.key < wanted; });
    }

    std::vector<Entry> entries_;
};

}  // namespace hallet_proto::util
