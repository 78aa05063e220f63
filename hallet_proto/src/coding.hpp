#pragma once

// The small encode/decode interface of the wire types. Values decode from a `Reader`, a
// cursor over received bytes, and encode by appending to a `util::BytesMut`. A decoder
// that runs out of input reports `UnexpectedEnd`; callers turn that into the error of
// what they were reading (a header, a frame, a transport parameter).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include <fmt/format.h>

#include "hallet_proto/util/bytes.hpp"

namespace hallet_proto::coding {

struct UnexpectedEnd {
    friend bool operator==(UnexpectedEnd, UnexpectedEnd) = default;
};

template <class T>
using Decoded = std::expected<T, UnexpectedEnd>;

// A read cursor. Built over a `Bytes`, the slices it hands out share that storage; built
// over a plain byte view, `take_bytes` copies (the view does not own its bytes).
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> input) noexcept : input_(input) {}
    explicit Reader(util::Bytes input) noexcept : owner_(std::move(input)), input_(owner_.span()) {}

    [[nodiscard]] std::size_t remaining() const noexcept { return input_.size() - pos_; }
    [[nodiscard]] bool empty() const noexcept { return remaining() == 0; }
    [[nodiscard]] std::size_t position() const noexcept { return pos_; }
    // The bytes not yet read.
    [[nodiscard]] std::span<const std::uint8_t> rest() const noexcept { return input_.subspan(pos_); }
    // All the input, read or not.
    [[nodiscard]] std::span<const std::uint8_t> input() const noexcept { return input_; }

    [[nodiscard]] Decoded<std::uint8_t> u8() noexcept {
        if (pos_ == input_.size()) return std::unexpected(UnexpectedEnd{});
        return input_[pos_++];
    }
    [[nodiscard]] Decoded<std::uint16_t> u16() noexcept;
    [[nodiscard]] Decoded<std::uint32_t> u32() noexcept;
    // Consumes nothing when fewer than 8 bytes remain (likewise every fixed width).
    [[nodiscard]] Decoded<std::uint64_t> u64() noexcept;
    // The next n bytes as a view into the input.
    [[nodiscard]] Decoded<std::span<const std::uint8_t>> take(std::size_t n) noexcept {
        if (remaining() < n) return std::unexpected(UnexpectedEnd{});
        const auto part = input_.subspan(pos_, n);
        pos_ += n;
        return part;
    }
    // The next n bytes as a shared slice (a copy when the input is a plain view).
    [[nodiscard]] Decoded<util::Bytes> take_bytes(std::size_t n);
    // Everything left, as a shared slice; the reader is empty afterwards.
    [[nodiscard]] util::Bytes take_rest();
    [[nodiscard]] Decoded<void> skip(std::size_t n) noexcept;
    // Moves the cursor to `position` (at most the input's size).
    void seek(std::size_t position) noexcept;
    // Ends the reading: nothing is left afterwards.
    void clear() noexcept { pos_ = input_.size(); }

    // The shared slice for `part`, a view of this reader's input.
    [[nodiscard]] util::Bytes share(std::span<const std::uint8_t> part) const;

private:
    util::Bytes owner_;
    std::span<const std::uint8_t> input_;
    std::size_t pos_ = 0;
};

// The base of the texts of wire values: `{}` gives the display text, `{:?}` the debug text.
struct TextFormatter {
    bool debug = false;

    constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '?') {
            debug = true;
            ++it;
        }
        if (it != ctx.end() && *it != '}') throw fmt::format_error("only {} and {:?} are supported");
        return it;
    }
};

}  // namespace hallet_proto::coding

template <>
struct fmt::formatter<hallet_proto::coding::UnexpectedEnd> : hallet_proto::coding::TextFormatter {
    auto format(hallet_proto::coding::UnexpectedEnd, fmt::format_context& ctx) const -> decltype(ctx.out()) {
        return fmt::format_to(ctx.out(), "UnexpectedEnd");
    }
};
