#include "http/websocket_protocol/utf8.hpp"

#include <cstring>

namespace kestrune::http::websocket_protocol {
namespace {

// States between bytes: what the next continuation byte must be and how many follow.
constexpr std::uint8_t kNeed1 = 2;    // one more byte 80..BF
constexpr std::uint8_t kNeed2 = 3;    // two more, the first 80..BF
constexpr std::uint8_t kNeed2E0 = 4;  // after E0: A0..BF (no overlong three-byte form)
constexpr std::uint8_t kNeed2ED = 5;  // after ED: 80..9F (no surrogate)
constexpr std::uint8_t kNeed3 = 6;    // three more, the first 80..BF
constexpr std::uint8_t kNeed3F0 = 7;  // after F0: 90..BF (no overlong four-byte form)
constexpr std::uint8_t kNeed3F4 = 8;  // after F4: 80..8F (nothing above U+10FFFF)

std::uint8_t lead(std::uint8_t byte) noexcept {
    if (byte < 0x80) return Utf8Validator::kAccept;
    if (byte < 0xC2) return Utf8Validator::kReject;  // continuation bytes, C0 and C1
    if (byte < 0xE0) return kNeed1;
    if (byte == 0xE0) return kNeed2E0;
    if (byte == 0xED) return kNeed2ED;
    if (byte < 0xF0) return kNeed2;
    if (byte == 0xF0) return kNeed3F0;
    if (byte < 0xF4) return kNeed3;
    if (byte == 0xF4) return kNeed3F4;
    return Utf8Validator::kReject;
}

std::uint8_t next(std::uint8_t state, std::uint8_t byte) noexcept {
    const auto in = [byte](unsigned low, unsigned high) { return byte >= low && byte <= high; };
    switch (state) {
        case Utf8Validator::kAccept: return lead(byte);
        case kNeed1: return in(0x80, 0xBF) ? Utf8Validator::kAccept : Utf8Validator::kReject;
        case kNeed2: return in(0x80, 0xBF) ? kNeed1 : Utf8Validator::kReject;
        case kNeed2E0: return in(0xA0, 0xBF) ? kNeed1 : Utf8Validator::kReject;
        case kNeed2ED: return in(0x80, 0x9F) ? kNeed1 : Utf8Validator::kReject;
        case kNeed3: return in(0x80, 0xBF) ? kNeed2 : Utf8Validator::kReject;
        case kNeed3F0: return in(0x90, 0xBF) ? kNeed2 : Utf8Validator::kReject;
        case kNeed3F4: return in(0x80, 0x8F) ? kNeed2 : Utf8Validator::kReject;
        default: return Utf8Validator::kReject;
    }
}

}  // namespace

bool Utf8Validator::feed(std::span<const std::uint8_t> bytes) noexcept {
    const std::uint8_t* p = bytes.data();
    const std::uint8_t* const end = p + bytes.size();
    std::uint8_t state = state_;
    while (p != end && state != kReject) {
        if (state == kAccept) {
            // Text is mostly ASCII: skip it eight bytes at a time.
            while (end - p >= 8) {
                std::uint64_t word;
                std::memcpy(&word, p, sizeof word);
                if (word & 0x8080808080808080ULL) break;
                p += 8;
            }
            if (p == end) break;
        }
        state = next(state, *p++);
    }
    state_ = state;
    return state != kReject;
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
    Utf8Validator validator;
    return validator.feed(bytes) && validator.complete();
}

}  // namespace kestrune::http::websocket_protocol
