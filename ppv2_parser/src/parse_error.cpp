/*
 * Turns a parse error into text: display gives a sentence for people, debug the variant's name
 * with the data it carries. Both switch on the kind and use the byte or the two texts just for the
 * kinds that set them.
 */
#include "ppv2_parser/parse_error.hpp"

#include <fmt/format.h>

namespace ppv2_parser::parse_error {

std::string Ppv2ParseError::display() const {
    switch (kind_) {
        case Kind::MissingSignature: return "header signature is missing";
        case Kind::UnsupportedVersionCommand:
            // Hexadecimal without padding: byte 0x05 shows as 0x5.
            return fmt::format("unsupported version or command value (0x{:X})", byte_);
        case Kind::UnsupportedTransportFamily:
            return fmt::format("unsupported transport protocol/family (0x{:X})", byte_);
        case Kind::LengthExceedsBuffer: return "the length reported in the header would be larger than the buffer";
        case Kind::UnexpectedEnd: return "the buffer end was encountered while parsing";
        case Kind::InvalidTlvLength: return "the length of a TLV field is different than the expected one";
        case Kind::InvalidUtf8: return "a string TLV contains invalid utf-8";
        case Kind::InvalidTlvValue: return fmt::format("Invalid TLV value {}: {}", name_, reason_);
    }
    // Reached only if kind_ holds a value outside the enumerators; the switch has no default, so a
    // compiler can warn about a kind added without a text.
    return "unknown PROXY v2 parse error";
}

std::string Ppv2ParseError::debug() const {
    switch (kind_) {
        case Kind::MissingSignature: return "MissingSignature";
        // Decimal here, unlike display: byte 0x31 gives 49.
        case Kind::UnsupportedVersionCommand: return fmt::format("UnsupportedVersionCommand({})", byte_);
        case Kind::UnsupportedTransportFamily: return fmt::format("UnsupportedTransportFamily({})", byte_);
        case Kind::LengthExceedsBuffer: return "LengthExceedsBuffer";
        case Kind::UnexpectedEnd: return "UnexpectedEnd";
        case Kind::InvalidTlvLength: return "InvalidTlvLength";
        case Kind::InvalidUtf8: return "InvalidUtf8";
        case Kind::InvalidTlvValue:
            // The texts go between the quotes as they are, without escaping.
            return fmt::format("InvalidTlvValue {{ name: \"{}\", reason: \"{}\" }}", name_, reason_);
    }
    return "Unknown";
}

}  // namespace ppv2_parser::parse_error
