#include "hallet_proto/util/bytes.hpp"

#include <algorithm>

#include "common/logging/log.hpp"

namespace hallet_proto::util {
namespace {
constexpr std::string_view kLogTarget = "hallet_proto::util::bytes";
}  // namespace

Bytes Bytes::copy_from(std::span<const std::uint8_t> data) {
    return from_vector(std::vector<std::uint8_t>(data.begin(), data.end()));
}

Bytes Bytes::from_vector(std::vector<std::uint8_t> data) {
    if (data.empty()) return {};
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
    const std::uint8_t* start = owner->data();
    const std::size_t size = owner->size();
    return Bytes(std::move(owner), start, size);
}

Bytes Bytes::from_static(std::span<const std::uint8_t> data) noexcept { return Bytes({}, data.data(), data.size()); }

Bytes Bytes::slice(std::size_t from, std::size_t to) const {
    if (from > to || to > size_) KLOG_FATAL("Bytes::slice [{}, {}) outside a slice of {} bytes", from, to, size_);
    return Bytes(owner_, data_ + from, to - from);
}

Bytes Bytes::slice_ref(std::span<const std::uint8_t> part) const {
    if (part.empty()) return {};
    const auto* first = part.data();
    if (first < data_ || first + part.size() > data_ + size_)
        KLOG_FATAL("Bytes::slice_ref of {} bytes outside its slice", part.size());
    return Bytes(owner_, first, part.size());
}

Bytes Bytes::split_to(std::size_t n) {
    Bytes head = slice(0, n);
    data_ += n;
    size_ -= n;
    return head;
}

Bytes Bytes::split_off(std::size_t n) {
    Bytes tail = slice(n, size_);
    size_ = n;
    return tail;
}

void Bytes::advance(std::size_t n) {
    if (n > size_) KLOG_FATAL("Bytes::advance by {} past a slice of {} bytes", n, size_);
    data_ += n;
    size_ -= n;
}

void Bytes::truncate(std::size_t n) noexcept { size_ = std::min(size_, n); }

bool operator==(const Bytes& a, const Bytes& b) noexcept { return a == b.span(); }

bool operator==(const Bytes& a, std::span<const std::uint8_t> b) noexcept { return std::ranges::equal(a.span(), b); }

void BytesMut::put_u16(std::uint16_t v) {
    put_u8(static_cast<std::uint8_t>(v >> 8));
    put_u8(static_cast<std::uint8_t>(v));
}

void BytesMut::put_u32(std::uint32_t v) {
    put_u16(static_cast<std::uint16_t>(v >> 16));
    put_u16(static_cast<std::uint16_t>(v));
}

void BytesMut::put_u64(std::uint64_t v) {
    put_u32(static_cast<std::uint32_t>(v >> 32));
    put_u32(static_cast<std::uint32_t>(v));
}

Bytes BytesMut::freeze() && {
    Bytes frozen = Bytes::from_vector(std::move(buf_));
    buf_ = {};
    return frozen;
}

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (const std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
}

}  // namespace hallet_proto::util
