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
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace hallet_proto::util {

namespace detail {
// An allocator whose value-initialisation leaves bytes as they are.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    using value_type = T;
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}  // NOLINT: rebinding
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
}  // namespace detail

class BytesMut;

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
    friend class BytesMut;
    Bytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size) noexcept
        : owner_(std::move(owner)), data_(data), size_(size) {}

    std::shared_ptr<const void> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool from_mut_ = false;  // the owner is a BytesMut storage, which `BytesMut::reclaim` can take back
};

// A growable, mutable buffer. Like `Bytes` it can be split into disjoint windows that share
// one storage (a datagram into its coalesced packets, a packet into header and payload)
// and frozen into a `Bytes` without copying. While a buffer is the only user of its
// storage, `clear` keeps the capacity and appending grows in place; appending to a window
// whose storage is shared moves the window's bytes to storage of its own first.
class BytesMut {
public:
    BytesMut() = default;
    explicit BytesMut(std::size_t capacity);
    [[nodiscard]] static BytesMut copy_from(std::span<const std::uint8_t> data);
    // The same for a received datagram, into storage lent from a ring of the thread's: a
    // storage is lent again once every slice of its last datagram is gone (the connection
    // decoded it, the application read the stream data the assembler kept of it), and one
    // still lent is passed over for a new one. In steady state a datagram in costs a copy
    // and no allocation; a datagram larger than a ring's storage takes one of its own.
    [[nodiscard]] static BytesMut copy_datagram(std::span<const std::uint8_t> data);

    [[nodiscard]] const std::uint8_t* data() const noexcept { return store_ ? store_->data() + offset_ : nullptr; }
    [[nodiscard]] std::uint8_t* data() noexcept { return store_ ? store_->data() + offset_ : nullptr; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    // The bytes this buffer can hold before it has to move to larger storage.
    [[nodiscard]] std::size_t capacity() const noexcept;
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return {data(), size_}; }
    [[nodiscard]] std::span<std::uint8_t> span() noexcept { return {data(), size_}; }
    // A contiguous range, so that it converts to a std::span like any container.
    [[nodiscard]] const std::uint8_t* begin() const noexcept { return data(); }
    [[nodiscard]] const std::uint8_t* end() const noexcept { return data() + size_; }
    [[nodiscard]] std::uint8_t* begin() noexcept { return data(); }
    [[nodiscard]] std::uint8_t* end() noexcept { return data() + size_; }
    [[nodiscard]] std::uint8_t& operator[](std::size_t i) noexcept { return data()[i]; }
    [[nodiscard]] std::uint8_t operator[](std::size_t i) const noexcept { return data()[i]; }

    // Empties the buffer; its capacity stays when it is the only user of its storage.
    void clear() noexcept;
    void reserve(std::size_t additional);
    // Grows with zero bytes or shrinks to n bytes.
    void resize(std::size_t n);
    // Keeps at most the first n bytes.
    void truncate(std::size_t n) noexcept;

    void put_u8(std::uint8_t v);
    // Fixed-width integers, big-endian (network order).
    void put_u16(std::uint16_t v);
    void put_u32(std::uint32_t v);
    void put_u64(std::uint64_t v);
    void put(std::span<const std::uint8_t> bytes);
    void put_zeros(std::size_t n);

    // Removes and returns the first n bytes (n <= size()), sharing the storage.
    [[nodiscard]] BytesMut split_to(std::size_t n);
    // Removes and returns the bytes from n on (n <= size()), sharing the storage.
    [[nodiscard]] BytesMut split_off(std::size_t n);
    // Hands the bytes over as a shared slice without copying; the buffer is left empty.
    [[nodiscard]] Bytes freeze() &&;
    // The storage of a frozen buffer back as an empty buffer with its capacity, when
    // `bytes` is its last user (so a receive loop can reuse one datagram buffer); else an
    // empty buffer without storage.
    [[nodiscard]] static BytesMut reclaim(Bytes&& bytes) noexcept;

private:
    // Growing leaves the new bytes uninitialised (every caller writes them at once), so that
    // copying a datagram in does not first clear its room.
    using Store = std::vector<std::uint8_t, detail::UninitialisedAllocator<std::uint8_t>>;
    BytesMut(std::shared_ptr<Store> store, std::size_t offset, std::size_t size) noexcept
        : store_(std::move(store)), offset_(offset), size_(size) {}
    // Makes room for `additional` more bytes at the end of the window, in place when the
    // storage is this buffer's alone, else in storage of its own.
    std::uint8_t* grow(std::size_t additional);

    std::shared_ptr<Store> store_;
    std::size_t offset_ = 0;
    std::size_t size_ = 0;
};

// A byte string as a text: lower-case hexadecimal, two digits a byte, no separator.
void append_hex(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace hallet_proto::util
