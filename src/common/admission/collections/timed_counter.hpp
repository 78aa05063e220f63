#pragma once

// Runs of one key: how many times in a row a key was seen with gaps no longer than a
// window, for a bounded number of keys (the least recently seen is forgotten first).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/admission/collections/lru_cache.hpp"
#include "common/sync/clock.hpp"

namespace kestrune::common::collections {

template <class K, class Hash = std::hash<K>>
class TimedCounter {
public:
    TimedCounter(std::size_t capacity, std::chrono::nanoseconds window, sync::Clock clock = {})
        : entries_(capacity), window_(window), clock_(clock) {}

    // Counts one occurrence of `key`; returns the length of its current run (1 for a new
    // run). A gap of exactly the window keeps the run going.
    std::uint64_t add(const K& key) { return add(key, clock_.now()); }
    // The same at `now`, read from this counter's clock by a caller that needs it too.
    std::uint64_t add(const K& key, sync::Instant now) {
        if (Run* run = entries_.get(key); run != nullptr && now - run->last_seen <= window_) {
            if (run->count != UINT64_MAX) ++run->count;
            run->last_seen = now;
            return run->count;
        }
        entries_.put(key, Run{1, now});
        return 1;
    }

    [[nodiscard]] std::size_t size() const { return entries_.size(); }

private:
    struct Run {
        std::uint64_t count;
        sync::Instant last_seen;
    };
    LruCache<K, Run, Hash> entries_;
    std::chrono::nanoseconds window_;
    sync::Clock clock_;
};

}  // namespace kestrune::common::collections
