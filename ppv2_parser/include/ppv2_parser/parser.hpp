#pragma once

// The PROXY protocol version 2 header parser: a pure function over a byte buffer. A load
// balancer puts the header in front of a TCP stream or a datagram; the parser returns
// what it says and the bytes that follow it, untouched.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "ppv2_parser/connection_metadata.hpp"
#include "ppv2_parser/parse_error.hpp"

namespace ppv2_parser {

// The 12 bytes every version 2 header starts with.
inline constexpr std::uint8_t kSignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// Signature, version/command, family/transport and the 2-byte length.
inline constexpr std::size_t kFixedHeaderSize = 16;

// A LOCAL header: the balancer speaks for itself (its own health probe); no client.
struct Local {
    friend bool operator==(const Local&, const Local&) = default;
};
// A PROXY header describing the client the balancer forwards.
struct Proxy {
    // User-provided, so that making one runs the record's own initialisers rather than
    // zeroing its several hundred bytes first.
    Proxy() {}  // NOLINT(modernize-use-equals-default)
    explicit Proxy(Ppv2ProxiedConnection record) : connection(std::move(record)) {}
    Ppv2ProxiedConnection connection;
    friend bool operator==(const Proxy&, const Proxy&) = default;
};
using Ppv2Header = std::variant<Local, Proxy>;

struct ParsedHeader {
    Ppv2Header header;
    std::span<const std::uint8_t> remaining;  // the bytes after the header
};

// Parses the header at the start of `buffer`. Texts of a `Proxy` record borrow `buffer`.
std::expected<ParsedHeader, Ppv2ParseError> parse_header(std::span<const std::uint8_t> buffer);

// "Local" or "Proxy(Ppv2ProxiedConnection { ... })".
std::string debug(const Ppv2Header& header);

// A read position over a buffer that never moves past `limit`.
class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> buffer) : buffer_(buffer), limit_(buffer.size()) {}
    Cursor(std::span<const std::uint8_t> buffer, std::size_t limit)
        : buffer_(buffer), limit_(limit < buffer.size() ? limit : buffer.size()) {}

    [[nodiscard]] std::size_t position() const { return position_; }
    [[nodiscard]] std::size_t remaining() const { return limit_ - position_; }
    // The next `count` bytes, advancing past them; none (and no move) when fewer remain.
    std::optional<std::span<const std::uint8_t>> take(std::size_t count);
    // Moves to `position`; false (and no move) when it lies beyond the limit.
    bool seek(std::size_t position);

private:
    std::span<const std::uint8_t> buffer_;
    std::size_t limit_;
    std::size_t position_ = 0;
};

// Reads 12 bytes and compares them with the signature: `MissingSignature` on a mismatch
// or when fewer than 12 bytes remain.
std::expected<void, Ppv2ParseError> check_ppv2_signature(Cursor& cursor);

// The next `count` bytes as UTF-8 text borrowed from the buffer: `UnexpectedEnd` when
// fewer remain, `InvalidUtf8` when they are not UTF-8.
std::expected<std::string_view, Ppv2ParseError> read_string_from_cursor(Cursor& cursor, std::size_t count);

// The endpoint policy version of the composite TLV: none for 00 00, the second character
// for 00 and an alphanumeric, both characters when both are alphanumeric; otherwise a
// static reason text.
std::expected<std::optional<std::string>, std::string_view> parse_policy_url(std::uint8_t first, std::uint8_t second);

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace ppv2_parser
