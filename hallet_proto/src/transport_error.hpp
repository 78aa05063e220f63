/*
 * Holds a transport error as a 64-bit code with an optional frame type and a reason, and renders
 * it as plain or debug text. A code may have any value, so a number without a name can still be
 * stored, compared and printed. The Error formatter hands its code to the Code formatter in the
 * matching style, and that one sorts crypto codes from the rest before it asks code_name or
 * code_description.
 */
#pragma once

// The transport error every protocol failure of the QUIC core ends in (RFC 9000 section
// 20.1): a code, the frame that caused it when known, and a reason text.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "hallet_proto/coding.hpp"
#include "hallet_proto/shared.hpp"

namespace hallet_proto::transport_error {

struct Code {
    std::uint64_t value = 0;

    // Declared without values because Code is still incomplete inside its own body; the constants
    // get their values right after the class.
    static const Code NO_ERROR, INTERNAL_ERROR, CONNECTION_REFUSED, FLOW_CONTROL_ERROR, STREAM_LIMIT_ERROR,
        STREAM_STATE_ERROR, FINAL_SIZE_ERROR, FRAME_ENCODING_ERROR, TRANSPORT_PARAMETER_ERROR,
        CONNECTION_ID_LIMIT_ERROR, PROTOCOL_VIOLATION, INVALID_TOKEN, APPLICATION_ERROR, CRYPTO_BUFFER_EXCEEDED,
        KEY_UPDATE_ERROR, AEAD_LIMIT_REACHED, NO_VIABLE_PATH;

    // 0x100 + the TLS alert description.
    [[nodiscard]] static constexpr Code crypto(std::uint8_t alert) noexcept { return Code{0x100u + alert}; }

    // The defaulted <=> also brings an implicit ==, which the defaulted comparison of Error needs
    // for its code member.
    friend constexpr auto operator<=>(Code, Code) noexcept = default;
};

// These values double as indices into the name table, so a new constant needs a row at that same
// position. Being inline lets several sources include the header without duplicate definitions.
inline constexpr Code Code::NO_ERROR{0x00}, Code::INTERNAL_ERROR{0x01}, Code::CONNECTION_REFUSED{0x02},
    Code::FLOW_CONTROL_ERROR{0x03}, Code::STREAM_LIMIT_ERROR{0x04}, Code::STREAM_STATE_ERROR{0x05},
    Code::FINAL_SIZE_ERROR{0x06}, Code::FRAME_ENCODING_ERROR{0x07}, Code::TRANSPORT_PARAMETER_ERROR{0x08},
    Code::CONNECTION_ID_LIMIT_ERROR{0x09}, Code::PROTOCOL_VIOLATION{0x0a}, Code::INVALID_TOKEN{0x0b},
    Code::APPLICATION_ERROR{0x0c}, Code::CRYPTO_BUFFER_EXCEEDED{0x0d}, Code::KEY_UPDATE_ERROR{0x0e},
    Code::AEAD_LIMIT_REACHED{0x0f}, Code::NO_VIABLE_PATH{0x10};

struct Error {
    Code code;
    std::optional<frame::Type> frame;
    std::string reason;

    Error(Code c, std::string r) : code(c), reason(std::move(r)) {}
    Error(Code c, std::optional<frame::Type> f, std::string r) : code(c), frame(f), reason(std::move(r)) {}

    // The reason text takes part, so two errors with the same code and frame but different wording
    // are unequal.
    friend bool operator==(const Error&, const Error&) = default;
};

// The name of a named code ("NO_ERROR"), empty otherwise.
[[nodiscard]] std::string_view code_name(Code code) noexcept;
// The description of a named code; "unknown error" for others; crypto codes are the caller's.
[[nodiscard]] std::string_view code_description(Code code) noexcept;

}  // namespace hallet_proto::transport_error

template <>
struct fmt::formatter<hallet_proto::transport_error::Code> : hallet_proto::coding::TextFormatter {
    auto format(hallet_proto::transport_error::Code code, fmt::format_context& ctx) const -> decltype(ctx.out()) {
        namespace te = hallet_proto::transport_error;
        // The low byte is the TLS alert. For 0x128 it is 0x28: debug text shows it in hex as
        // "Code::crypto(28)", plain text in decimal as "error 40".
        const bool crypto = code.value >= 0x100 && code.value <= 0x1ff;
        if (debug) {
            if (crypto) return fmt::format_to(ctx.out(), "Code::crypto({:02x})", code.value & 0xff);
            const std::string_view name = te::code_name(code);
            if (!name.empty()) return fmt::format_to(ctx.out(), "{}", name);
            // Unnamed codes print in hex without a prefix, so 0x11 reads "Code(11)".
            return fmt::format_to(ctx.out(), "Code({:x})", code.value);
        }
        if (crypto) return fmt::format_to(ctx.out(), "the cryptographic handshake failed: error {}", code.value & 0xff);
        return fmt::format_to(ctx.out(), "{}", te::code_description(code));
    }
};

// "<code text>[ in <frame type>][: <reason>]"; debug "Error { code: …, frame: …, reason: "…" }".
template <>
struct fmt::formatter<hallet_proto::transport_error::Error> : hallet_proto::coding::TextFormatter {
    auto format(const hallet_proto::transport_error::Error& e, fmt::format_context& ctx) const -> decltype(ctx.out()) {
        auto out = ctx.out();
        if (debug) {
            out = fmt::format_to(out, "Error {{ code: {:?}, frame: ", e.code);
            out = e.frame ? fmt::format_to(out, "Some({:?})", *e.frame) : fmt::format_to(out, "None");
            return fmt::format_to(out, ", reason: \"{}\" }}", e.reason);
        }
        // Absent parts drop their separators too: INVALID_TOKEN without a frame and with reason
        // "expired" ends in "client Initial: expired".
        out = fmt::format_to(out, "{}", e.code);
        if (e.frame) out = fmt::format_to(out, " in {}", *e.frame);
        if (!e.reason.empty()) out = fmt::format_to(out, ": {}", e.reason);
        return out;
    }
};
