/*
 * Owns a byte vector and zeroes it on destruction and before assignment replaces it. A copy is an
 * independent buffer that wipes itself; a move hands the buffer over and leaves the source empty.
 */
#pragma once

// A byte buffer for secrets (private keys): its bytes are overwritten with zeros before
// the memory is given back. Standard types only.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kestrune::common::tls {

class WipedBytes {
public:
    WipedBytes() = default;
    explicit WipedBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    WipedBytes(const WipedBytes&) = default;
    WipedBytes(WipedBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    // The self check is essential: wipe() would otherwise destroy the bytes about to be copied.
    WipedBytes& operator=(const WipedBytes& other) {
        if (this != &other) {
            wipe();
            bytes_ = other.bytes_;
        }
        return *this;
    }
    WipedBytes& operator=(WipedBytes&& other) noexcept {
        if (this != &other) {
            // The vector's own move assignment may free the old memory, so the zeros must be
            // written first.
            wipe();
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }
    ~WipedBytes() { wipe(); }

    [[nodiscard]] std::span<const std::uint8_t> bytes() const { return bytes_; }
    [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }
    [[nodiscard]] std::size_t size() const { return bytes_.size(); }
    [[nodiscard]] bool empty() const { return bytes_.empty(); }
    friend bool operator==(const WipedBytes& a, const WipedBytes& b) { return a.bytes_ == b.bytes_; }

private:
    // The volatile pointer keeps these writes from being optimised away just before the memory is
    // freed.
    void wipe() noexcept {
        volatile std::uint8_t* p = bytes_.data();
        for (std::size_t i = 0; i < bytes_.size(); ++i) p[i] = 0;
        bytes_.clear();
    }
    std::vector<std::uint8_t> bytes_;
};

}  // namespace kestrune::common::tls
