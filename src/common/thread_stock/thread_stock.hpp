#pragma once

// A bounded stock of spare objects per thread. What a connection gives up when it goes
// quiet (a storage block, a transmit buffer, a cleared record) is kept for the next one the
// thread runs instead of going back to the heap: a quiet connection holds none, and a
// connection that wakes up takes one without allocating. Each user names its own stock by
// `Tag`. A thread's stock is destroyed at the thread's exit; an object given after that (by
// something destroyed later) stays with its giver, and a take finds nothing.
//
// Standard library only: the QUIC core keeps its spares here too.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace kestrune::common::thread_stock {

template <class Tag, class T, std::size_t kCapacity>
class ThreadStock {
public:
    // A spare object (the one given last), or none.
    [[nodiscard]] static std::optional<T> take() {
        Stock* stock = current();
        if (stock == nullptr || stock->items.empty()) return std::nullopt;
        std::optional<T> item(std::move(stock->items.back()));
        stock->items.pop_back();
        return item;
    }

    // For spares that differ (buffers of several sizes): of those `usable` accepts, the one
    // of least `key` (the first given of equals), or none.
    template <class Usable, class Key>
    [[nodiscard]] static std::optional<T> take_least(Usable usable, Key key) {
        Stock* stock = current();
        if (stock == nullptr) return std::nullopt;
        auto& items = stock->items;
        auto best = items.end();
        for (auto it = items.begin(); it != items.end(); ++it) {
            if (usable(*it) && (best == items.end() || key(*it) < key(*best))) best = it;
        }
        if (best == items.end()) return std::nullopt;
        std::optional<T> item(std::move(*best));
        items.erase(best);
        return item;
    }

    // Keeps `item` (moved from) when there is room; false leaves it with the caller.
    static bool give(T& item) noexcept {
        Stock* stock = current();
        if (stock == nullptr || stock->items.size() >= kCapacity) return false;
        stock->items.push_back(std::move(item));  // within the capacity reserved: no allocation
        return true;
    }

private:
    struct Stock {
        std::vector<T> items;
        Stock() { items.reserve(kCapacity); }
        Stock(const Stock&) = delete;
        Stock& operator=(const Stock&) = delete;
        ~Stock() { gone = true; }
    };

    static Stock* current() {
        if (gone) return nullptr;
        thread_local Stock stock;
        return &stock;
    }

    static inline thread_local bool gone = false;
};

}  // namespace kestrune::common::thread_stock
