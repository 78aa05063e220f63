#pragma once

// A FIFO queue on a circular buffer: pushing at the back and popping at the front move no
// other element and, once the buffer has grown to the queue's largest length, allocate
// nothing. Per-connection queues (datagrams both ways) sit on it.
//
// A queue that is empty most of its life (a connection's event queues, drained by every
// driver run) names a thread stock of spare buffers as `Spares` (a ThreadStock of
// std::vector<T>): the pop that empties it gives its buffer to the stock, and the next push
// takes one from there, so that an idle owner holds no buffer and a busy one allocates
// nothing.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace hallet_proto::util {

// A ring without spares: it keeps its buffer.
struct NoSpareBuffers {};

template <class T, class Spares = NoSpareBuffers>
class Ring {
public:
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::size_t capacity() const noexcept { return slots_.size(); }
    [[nodiscard]] T& front() noexcept { return slots_[head_]; }
    [[nodiscard]] const T& front() const noexcept { return slots_[head_]; }
    [[nodiscard]] const T& operator[](std::size_t i) const noexcept { return slots_[wrap(head_ + i)]; }
    [[nodiscard]] const T& back() const noexcept { return slots_[wrap(head_ + size_ - 1)]; }

    void push_back(T value) {
        if (size_ == slots_.size()) grow();
        slots_[wrap(head_ + size_)] = std::move(value);
        ++size_;
    }
    // Removes the front element (the queue must not be empty) and returns it.
    T pop_front() {
        T out = std::move(slots_[head_]);
        slots_[head_] = T{};
        head_ = wrap(head_ + 1);
        --size_;
        if constexpr (!std::is_same_v<Spares, NoSpareBuffers>) {
            // Every slot holds a default value again: the buffer is as good as a new one.
            if (size_ == 0 && Spares::give(slots_)) {
                slots_ = std::vector<T>();
                head_ = 0;
            }
        }
        return out;
    }
    // Removes the elements `drop` selects; the others keep their order.
    template <class F>
    void erase_if(F&& drop) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < size_; ++i) {
            T& slot = slots_[wrap(head_ + i)];
            if (drop(std::as_const(slot))) {
                slot = T{};
                continue;
            }
            if (kept != i) {
                slots_[wrap(head_ + kept)] = std::move(slot);
                slot = T{};
            }
            ++kept;
        }
        size_ = kept;
    }

    // Gives back memory after a burst: the buffer becomes the least power of two, at least 8,
    // with room for twice the elements held.
    void shrink() { resize(std::max<std::size_t>(8, std::bit_ceil(size_ * 2))); }

private:
    [[nodiscard]] std::size_t wrap(std::size_t i) const noexcept { return i & (slots_.size() - 1); }
    void grow() {
        if constexpr (!std::is_same_v<Spares, NoSpareBuffers>) {
            if (slots_.empty()) {
                if (std::optional<std::vector<T>> spare = Spares::take()) {
                    slots_ = std::move(*spare);
                    head_ = 0;
                    return;
                }
            }
        }
        resize(slots_.empty() ? 8 : slots_.size() * 2);
    }
    void resize(std::size_t slots) {
        if (slots == slots_.size() || slots < size_) return;
        std::vector<T> moved(slots);
        for (std::size_t i = 0; i < size_; ++i) moved[i] = std::move(slots_[wrap(head_ + i)]);
        slots_ = std::move(moved);
        head_ = 0;
    }

    std::vector<T> slots_;  // a power of two long, or empty
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace hallet_proto::util
