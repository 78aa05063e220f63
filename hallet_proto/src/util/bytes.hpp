#pragma once

// Byte buffers of the QUIC core.
//
// `Bytes` is a shared, immutable slice: copying or slicing one shares the storage it came
// from (a received datagram, a frozen buffer), so decoded frames point into the datagram
// instead of copying it. `BytesMut` is a growable buffer meant to be reused: `clear` keeps
// its capacity, so a sender that encodes every packet into the same buffer stops
// allocating once the buffer has grown to the largest packet.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace hallet_proto::util {

class Bytes {
public:
    Bytes() noexcept = default;

    // A copy of `data` in storage of its own.
    [[nodiscard]] static Bytes copy_from(std::span<const std::uint8_t> data);
    // Takes `data` over without copying its bytes.
    [[nodiscard]] static Bytes from_vector(std::vector<std::uint8_t> data);
    // Refers to bytes that outlive every copy (constants); nothing is shared or copied.
    [[nodiscard]] static Bytes from_static(std::span<const std::uint8_t> data) noexcept;

    [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] const std::uint8_t* begin() const noexcept { return data_; }
    [[nodiscard]] const std::uint8_t* end() const noexcept { return data_ + size_; }
    [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
    operator std::span<const std::uint8_t>() const noexcept { return span(); }  // NOLINT: a view, as cheap
    [[nodiscard]] std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }

    // Bytes [from, to) of this slice, sharing its storage. Requires from <= to <= size().
    [[nodiscard]] Bytes slice(std::size_t from, std::size_t to) const;
    // The Bytes for `part`, a view that lies inside this slice, sharing its storage.
    [[nodiscard]] Bytes slice_ref(std::span<const std::uint8_t> part) const;
    // Removes and returns the first n bytes (n <= size()).
    [[nodiscard]] Bytes split_to(std::size_t n);
    // Removes and returns the bytes from n on (n <= size()).
    [[nodiscard]] Bytes split_off(std::size_t n);
    // Drops the first n bytes (n <= size()).
    void advance(std::size_t n);
    // Keeps at most the first n bytes.
    void truncate(std::size_t n) noexcept;

    // Equal contents, wherever they are stored.
    friend bool operator==(const Bytes& a, const Bytes& b) noexcept;
    friend bool operator==(const Bytes& a, std::span<const std::uint8_t> b) noexcept;

private:
    Bytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size) noexcept
        : owner_(std::move(owner)), data_(data), size_(size) {}

    std::shared_ptr<const void> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

class BytesMut {
public:
    BytesMut() = default;
    explicit BytesMut(std::size_t capacity) { buf_.reserve(capacity); }

    [[nodiscard]] const std::uint8_t* data() const noexcept { return buf_.data(); }
    [[nodiscard]] std::uint8_t* data() noexcept { return buf_.data(); }
    [[nodiscard]] std::size_t size() const noexcept { return buf_.size(); }
    [[nodiscard]] std::size_t capacity() const noexcept { return buf_.capacity(); }
    [[nodiscard]] bool empty() const noexcept { return buf_.empty(); }
    [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return buf_; }
    [[nodiscard]] std::span<std::uint8_t> span() noexcept { return buf_; }
    operator std::span<const std::uint8_t>() const noexcept { return buf_; }  // NOLINT: a view, as cheap
    [[nodiscard]] std::uint8_t& operator[](std::size_t i) noexcept { return buf_[i]; }
    [[nodiscard]] std::uint8_t operator[](std::size_t i) const noexcept { return buf_[i]; }

    // Empties the buffer and keeps its capacity.
    void clear() noexcept { buf_.clear(); }
    void reserve(std::size_t capacity) { buf_.reserve(capacity); }
    // Grows with zero bytes or shrinks to n bytes.
    void resize(std::size_t n) { buf_.resize(n); }
    void truncate(std::size_t n) noexcept {
        if (n < buf_.size()) buf_.resize(n);
    }

    void put_u8(std::uint8_t v) { buf_.push_back(v); }
    // Fixed-width integers, big-endian (network order).
    void put_u16(std::uint16_t v);
    void put_u32(std::uint32_t v);
    void put_u64(std::uint64_t v);
    void put(std::span<const std::uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
    void put_zeros(std::size_t n) { buf_.resize(buf_.size() + n); }

    // Hands the bytes over as a shared slice; the buffer is left empty, without capacity.
    [[nodiscard]] Bytes freeze() &&;

private:
    std::vector<std::uint8_t> buf_;
};

// A byte string as a text: lower-case hexadecimal, two digits a byte, no separator.
void append_hex(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace hallet_proto::util
