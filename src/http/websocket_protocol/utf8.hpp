#pragma once

// An incremental UTF-8 check: a text message may be cut anywhere by fragments and reads,
// so the decoder keeps its state between pieces and the end is checked separately.

#include <cstdint>
#include <span>

namespace kestrune::http::websocket_protocol {

class Utf8Validator {
public:
    // False once the bytes so far cannot start valid UTF-8 (overlong forms, surrogates,
    // code points above U+10FFFF, stray continuation bytes); stays false.
    bool feed(std::span<const std::uint8_t> bytes) noexcept;
    // True when the bytes so far are valid and end on a whole code point.
    [[nodiscard]] bool complete() const noexcept { return state_ == kAccept; }
    void reset() noexcept { state_ = kAccept; }

    static constexpr std::uint8_t kAccept = 0;
    static constexpr std::uint8_t kReject = 1;

private:
    std::uint8_t state_ = kAccept;
};

// A whole text at once.
[[nodiscard]] bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace kestrune::http::websocket_protocol
