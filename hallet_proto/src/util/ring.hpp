#pragma once

// A FIFO queue on a circular buffer: pushing at the back and popping at the front move no
// other element and, once the buffer has grown to the queue's largest length, allocate
// nothing. Per-connection queues (datagrams both ways) sit on it.

#include <cstddef>
#include <utility>
#include <vector>

namespace hallet_proto::util {

template <class T>
class Ring {
public:
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] T& front() noexcept { return slots_[head_]; }
    [[nodiscard]] const T& front() const noexcept { return slots_[head_]; }
    [[nodiscard]] const T& operator[](std::size_t i) const noexcept { return slots_[wrap(head_ + i)]; }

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

private:
    [[nodiscard]] std::size_t wrap(std::size_t i) const noexcept { return i & (slots_.size() - 1); }
    void grow() {
        std::vector<T> bigger(slots_.empty() ? 8 : slots_.size() * 2);
        for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[wrap(head_ + i)]);
        slots_ = std::move(bigger);
        head_ = 0;
    }

    std::vector<T> slots_;  // a power of two long, or empty
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace hallet_proto::util
