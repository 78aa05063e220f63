/*
 * Holds the reader's fixed-width big-endian reads and the slices it hands out. A read checks the
 * remaining length before it moves pos_, so a failed one leaves the cursor in place.
 */
#include "hallet_proto/coding.hpp"

#include <algorithm>

namespace hallet_proto::coding {
namespace {
template <class T>
Decoded<T> read_be(std::span<const std::uint8_t> input, std::size_t& pos) noexcept {
    // pos never exceeds the input size, so this subtraction cannot wrap.
    if (input.size() - pos < sizeof(T)) return std::unexpected(UnexpectedEnd{});
    T value = 0;
    // Bytes 0x12 0x34 give 0x1234. The cast narrows the result again after integer promotion.
    for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | input[pos + i]);
    pos += sizeof(T);
    return value;
}
}  // namespace

Decoded<std::uint16_t> Reader::u16() noexcept { return read_be<std::uint16_t>(input_, pos_); }
Decoded<std::uint32_t> Reader::u32() noexcept { return read_be<std::uint32_t>(input_, pos_); }
Decoded<std::uint64_t> Reader::u64() noexcept { return read_be<std::uint64_t>(input_, pos_); }

Decoded<util::Bytes> Reader::take_bytes(std::size_t n) {
    const auto part = take(n);
    if (!part) return std::unexpected(part.error());
    return share(*part);
}

util::Bytes Reader::take_rest() {
    util::Bytes rest = share(input_.subspan(pos_));
    pos_ = input_.size();
    return rest;
}

Decoded<void> Reader::skip(std::size_t n) noexcept {
    if (remaining() < n) return std::unexpected(UnexpectedEnd{});
    pos_ += n;
    return {};
}

// The clamp keeps pos_ within the input, which the length checks rely on.
void Reader::seek(std::size_t position) noexcept { pos_ = std::min(position, input_.size()); }

util::Bytes Reader::share(std::span<const std::uint8_t> part) const {
    if (part.empty()) return {};
    // An empty owner_ means a plain view, whose bytes may not outlive the caller, hence the copy.
    if (owner_.empty()) return util::Bytes::copy_from(part);
    return owner_.slice_ref(part);
}

}  // namespace hallet_proto::coding
