#pragma once

// The errors of the PROXY v2 parser. Each has a fixed display text; the two that carry
// a byte show it in upper-case hexadecimal, and an invalid TLV value names the TLV and
// the reason. Nothing here allocates until the text is formatted.

#include <cstdint>
#include <string>
#include <string_view>

namespace ppv2_parser::parse_error {

class Ppv2ParseError {
public:
    enum class Kind : std::uint8_t {
        MissingSignature,
        UnsupportedVersionCommand,
        UnsupportedTransportFamily,
        LengthExceedsBuffer,
        UnexpectedEnd,
        InvalidTlvLength,
        InvalidUtf8,
        InvalidTlvValue,
    };

    static constexpr Ppv2ParseError missing_signature() { return Ppv2ParseError(Kind::MissingSignature); }
    static constexpr Ppv2ParseError unsupported_version_command(std::uint8_t byte) {
        return Ppv2ParseError(Kind::UnsupportedVersionCommand, byte);
    }
    static constexpr Ppv2ParseError unsupported_transport_family(std::uint8_t byte) {
        return Ppv2ParseError(Kind::UnsupportedTransportFamily, byte);
    }
    static constexpr Ppv2ParseError length_exceeds_buffer() { return Ppv2ParseError(Kind::LengthExceedsBuffer); }
    static constexpr Ppv2ParseError unexpected_end() { return Ppv2ParseError(Kind::UnexpectedEnd); }
    static constexpr Ppv2ParseError invalid_tlv_length() { return Ppv2ParseError(Kind::InvalidTlvLength); }
    static constexpr Ppv2ParseError invalid_utf8() { return Ppv2ParseError(Kind::InvalidUtf8); }
    // `name` and `reason` must be static texts: the error keeps only views of them.
    static constexpr Ppv2ParseError invalid_tlv_value(std::string_view name, std::string_view reason) {
        Ppv2ParseError error(Kind::InvalidTlvValue);
        error.name_ = name;
        error.reason_ = reason;
        return error;
    }

    [[nodiscard]] constexpr Kind kind() const { return kind_; }
    // The refused byte of the two unsupported-value errors; 0 for the others.
    [[nodiscard]] constexpr std::uint8_t byte() const { return byte_; }
    [[nodiscard]] constexpr std::string_view tlv_name() const { return name_; }
    [[nodiscard]] constexpr std::string_view tlv_reason() const { return reason_; }

    // "header signature is missing", "unsupported version or command value (0x11)", ...
    [[nodiscard]] std::string display() const;
    // The variant's name with what it carries: "UnsupportedTransportFamily(49)".
    [[nodiscard]] std::string debug() const;

    friend constexpr bool operator==(const Ppv2ParseError&, const Ppv2ParseError&) = default;

private:
    constexpr explicit Ppv2ParseError(Kind kind, std::uint8_t byte = 0) : kind_(kind), byte_(byte) {}

    Kind kind_;
    std::uint8_t byte_;
    std::string_view name_;
    std::string_view reason_;
};

}  // namespace ppv2_parser::parse_error

namespace ppv2_parser {
using parse_error::Ppv2ParseError;
}  // namespace ppv2_parser
