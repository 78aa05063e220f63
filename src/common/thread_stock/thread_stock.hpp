#pragma once

// A bounded stock of spare objects per thread. What a connection gives up when it goes
// quiet (a storage block, a transmit buffer, a cleared record) is kept for the next one the
// thread runs instead of going back to the heap: a quiet connection holds none, and a
// connection that wakes up takes one without allocating. Each user names its own stock by
// `Tag`. A thread's stock is destroyed at the thread's exit; an object given after that (by
// something destroyed later) stays with its giver, and a take finds nothing.
//
// Standard library only: the QUIC core keeps its spares here too.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace kestrune::common::thread_stock {

template <class Tag, class T, std::size_t kCapacity>
class ThreadStock {
public:
    // A spare object (the one given last), or none.
    [[nodiscard]] static std::optional<T> take() {
        Stock* stock = current();
        if (stock == nullptr || stock->count == 0) return std::nullopt;
        T* last = stock->items + --stock->count;
        std::optional<T> item(std::move(*last));
        std::destroy_at(last);
        return item;
    }

    // For spares that differ (buffers of several sizes): of those `usable` accepts, the one
    // of least `key` (the first given of equals), or none.
    template <class Usable, class Key>
    [[nodiscard]] static std::optional<T> take_least(Usable usable, Key key) {
        Stock* stock = current();
        if (stock == nullptr) return std::nullopt;
        T* const end = stock->items + stock->count;
        T* best = end;
        for (T* it = stock->items; it != end; ++it) {
            if (usable(*it) && (best == end || key(*it) < key(*best))) best = it;
        }
        if (best == end) return std::nullopt;
        std::optional<T> item(std::move(*best));
        std::move(best + 1, end, best);  // the others keep their order
        std::destroy_at(end - 1);
        --stock->count;
        return item;
    }

    // Keeps `item` (moved from) when there is room; false leaves it with the caller.
    static bool give(T& item) noexcept {
        Stock* stock = current();
        if (stock == nullptr || stock->count == kCapacity) return false;
        std::construct_at(stock->items + stock->count, std::move(item));
        ++stock->count;
        return true;
    }

private:
    // Room for kCapacity spares, taken from the heap at the thread's first use, so that a
    // give never allocates; the spares are its first `count` places.
    struct Stock {
        T* items = std::allocator<T>().allocate(kCapacity);
        std::size_t count = 0;
        Stock() = default;
        Stock(const Stock&) = delete;
        Stock& operator=(const Stock&) = delete;
        ~Stock() {
            std::destroy_n(items, count);
            std::allocator<T>().deallocate(items, kCapacity);
            gone = true;
        }
    };

    static Stock* current() {
        if (gone) return nullptr;
        thread_local Stock stock;
        return &stock;
    }

    static inline thread_local bool gone = false;
};

}  // namespace kestrune::common::thread_stock
