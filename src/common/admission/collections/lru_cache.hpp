#pragma once

// A bounded least-recently-used map. A list keeps the recency order and a hash map finds
// a key's list node. Nodes are made only while the cache fills; once it is full, an
// insertion takes over the least recently used node in both structures (list splice and
// map node re-keyed), so a full cache allocates nothing on a hit or a miss. Nothing is
// reserved up front: a cache sized for a million keys costs only what it holds.

#include <cstddef>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

namespace kestrune::common::collections {

template <class K, class V, class Hash = std::hash<K>, class Equal = std::equal_to<K>>
class LruCache {
public:
    // A capacity of 0 is taken as 1.
    explicit LruCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    LruCache(const LruCache&) = delete;
    LruCache& operator=(const LruCache&) = delete;
    LruCache(LruCache&&) noexcept = default;
    LruCache& operator=(LruCache&&) noexcept = default;

    [[nodiscard]] std::size_t capacity() const { return capacity_; }
    [[nodiscard]] std::size_t size() const { return index_.size(); }

    // The value of `key`, which becomes the most recently used; nullptr when absent.
    [[nodiscard]] V* get(const K& key) {
        const auto found = index_.find(key);
        if (found == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, found->second);
        return &found->second->second;
    }

    // Whether `key` is held, without touching the order.
    [[nodiscard]] bool contains(const K& key) const { return index_.contains(key); }

    // Stores `value` under `key` as the most recently used, replacing the value of a held
    // key; a new key in a full cache evicts the least recently used one.
    V& put(const K& key, V value) {
        if (V* held = get(key)) {
            *held = std::move(value);
            return *held;
        }
        if (index_.size() < capacity_) {
            order_.emplace_front(key, std::move(value));
            index_.emplace(key, order_.begin());
            return order_.front().second;
        }
        // Re-use the oldest entry: its map node gets the new key, its list node moves front.
        const auto oldest = std::prev(order_.end());
        auto node = index_.extract(oldest->first);
        node.key() = key;
        oldest->first = key;
        oldest->second = std::move(value);
        order_.splice(order_.begin(), order_, oldest);
        index_.insert(std::move(node));
        return oldest->second;
    }

    void clear() {
        index_.clear();
        order_.clear();
    }

private:
    using Order = std::list<std::pair<K, V>>;
    std::size_t capacity_;
    Order order_;  // most recently used first
    std::unordered_map<K, typename Order::iterator, Hash, Equal> index_;
};

}  // namespace kestrune::common::collections
