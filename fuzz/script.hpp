#pragma once

// The input of a script-driven fuzz target, read front to back: past the end every byte
// reads as 0 and every run of bytes as empty, so that any input is a complete script.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrune::fuzz {

class Script {
public:
    explicit Script(std::span<const std::uint8_t> data) : data_(data) {}
    [[nodiscard]] bool done() const { return data_.empty(); }
    std::uint8_t byte() {
        if (data_.empty()) return 0;
        const std::uint8_t b = data_[0];
        data_ = data_.subspan(1);
        return b;
    }
    // Two bytes, big-endian.
    std::uint16_t u16() {
        const auto high = byte();
        return static_cast<std::uint16_t>((high << 8) | byte());
    }
    std::span<const std::uint8_t> take(std::size_t n) {
        n = std::min(n, data_.size());
        auto out = data_.first(n);
        data_ = data_.subspan(n);
        return out;
    }

private:
    std::span<const std::uint8_t> data_;
};

}  // namespace kestrune::fuzz
