#pragma once

// What a connection keeps for each of its streams that an operation waits on or a send half
// is open on: one entry per stream, in a vector sorted by stream id. A relayed connection
// holds one or two streams, and a hash table holds a node and a bucket array for even one of
// them (the bucket array also after its last entry went); here they share one block, given
// back when the last entry goes. The binary search keeps an application with many streams
// open at a logarithmic lookup per stream event.
//
// Adding or erasing an entry moves the values after it: a reference to a value is good only
// until the next `add` or `erase` of the same table. A `WaiterList` moved so takes its parked
// operations along (park.hpp).

#include <algorithm>
#include <cstddef>
#include <vector>

#include "hallet_proto/shared.hpp"

namespace hallet::connection {

template <class T>
class StreamTable {
public:
    struct Entry {
        explicit Entry(hallet_proto::StreamId stream) : id(stream) {}
        hallet_proto::StreamId id;
        T value{};
    };

    // The value of `id`, or null.
    [[nodiscard]] T* find(hallet_proto::StreamId id) noexcept {
        const auto it = lower_bound(id);
        return it != entries_.end() && it->id == id ? &it->value : nullptr;
    }

    // The value of `id`, default-made when it has none yet.
    T& add(hallet_proto::StreamId id) {
        auto it = lower_bound(id);
        if (it == entries_.end() || it->id != id) it = entries_.emplace(it, id);
        return it->value;
    }

    void erase(hallet_proto::StreamId id) {
        const auto it = lower_bound(id);
        if (it == entries_.end() || it->id != id) return;
        entries_.erase(it);
        if (entries_.empty()) entries_ = std::vector<Entry>();
    }

    // Storage held, in entries: none once the table emptied.
    [[nodiscard]] std::size_t capacity() const noexcept { return entries_.capacity(); }

    // By ascending stream id.
    [[nodiscard]] auto begin() noexcept { return entries_.begin(); }
    [[nodiscard]] auto end() noexcept { return entries_.end(); }

private:
    typename std::vector<Entry>::iterator lower_bound(hallet_proto::StreamId id) noexcept {
        return std::lower_bound(entries_.begin(), entries_.end(), id,
                                [](const Entry& entry, hallet_proto::StreamId key) { return entry.id < key; });
    }

    std::vector<Entry> entries_;
};

}  // namespace hallet::connection
