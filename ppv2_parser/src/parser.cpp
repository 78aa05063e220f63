/*
 * Decodes a version 2 header in one forward pass. parse_header checks the signature, the declared
 * length and the command; a LOCAL header ends there, while a PROXY one goes on to read_proxied,
 * which decodes the addresses and then hands the cursor to read_tlv until the header is used up.
 * That cursor is limited to the header's declared end, so a wrong length inside a TLV gives an
 * error instead of reading into the payload. Text values stay views of the input, and ids sent as
 * numbers are formatted into the record's inline storage. The first error ends the parse and drops
 * the partly filled record.
 */
#include "ppv2_parser/parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <iterator>

namespace ppv2_parser {
namespace {

// The whole byte is compared, so another version with a known command is refused just like an
// unknown command.
constexpr std::uint8_t kCommandLocal = 0x20;
constexpr std::uint8_t kCommandProxy = 0x21;

constexpr std::uint8_t kTlvCrc32c = 0x03;
constexpr std::uint8_t kTlvNoop = 0x04;
constexpr std::uint8_t kTlvFrellPublic = 0xEA;
constexpr std::uint8_t kTlvFrellInternal = 0xEC;

constexpr std::uint8_t kPublicVpcEndpointId = 0x01;
constexpr std::uint8_t kPublicAirportCode = 0x02;
constexpr std::uint8_t kInternalSourceQesh = 0x01;
constexpr std::uint8_t kInternalConnectionId = 0x03;
constexpr std::uint8_t kInternalVpcId = 0x04;
constexpr std::uint8_t kInternalOmbrineComposite = 0x20;

// Value length of the composite private-link TLV: subtype, one spare byte, the endpoint
// id, the form marker, the vpc id, the account, the policy bytes and the flags.
constexpr std::size_t kCompositeLength = 31;
constexpr std::uint8_t kVpcIdLongFormMarker = 0x30;  // the character '0'

// Errors keep only a view of this name, so it needs static storage.
constexpr std::string_view kPolicyTlvName = "OMBRINE_TLV_VPC_ENDPOINT_POLICY_URL";

using Parse = std::expected<void, Ppv2ParseError>;

// Big-endian, as the header sends its numbers: 01 02 gives 258. The span is not checked, so the
// caller must pass at least two bytes.
std::uint16_t read_u16(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

std::uint32_t read_u32(std::span<const std::uint8_t> bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

// One load and a byte swap: a loop of shifts was not merged by the compiler.
std::uint64_t read_u64(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    // Copied rather than read through a cast pointer, because the field can start at an address
    // not aligned for 64 bits.
    std::memcpy(&value, bytes.data(), sizeof value);
    if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
    return value;
}

// Cursor::take with a missing run of bytes turned into UnexpectedEnd, so callers can pass the
// error straight on.
std::expected<std::span<const std::uint8_t>, Ppv2ParseError> take(Cursor& cursor, std::size_t count) {
    if (auto bytes = cursor.take(count)) return *bytes;
    return std::unexpected(Ppv2ParseError::unexpected_end());
}

// The digits of `value` in `base`, zero-padded to `min_digits`, after a "0" when
// `prefixed`, written into `out` (room for 21 characters); gives their count.
// std::to_chars divides by multiplying; a loop of `% base` was compiled to a hardware
// division per digit.
template <int base>
std::size_t format_digits(char* out, std::uint64_t value, std::size_t min_digits, bool prefixed) {
    char digits[20];  // 2^64 - 1 has 20 decimal digits
    const auto count = static_cast<std::size_t>(std::to_chars(digits, std::end(digits), value, base).ptr - digits);
    // Padding never cuts digits off. For 0x1a2b with 8 digits, count is 4 and width 8, giving
    // "00001a2b"; for 5 with 2 digits and the prefix, two zeros go before the digit, giving "005".
    const std::size_t width = std::max(count, min_digits);
    const std::size_t at = prefixed ? 1 : 0;
    std::fill_n(out, at + width - count, '0');
    std::copy_n(digits, count, out + at + width - count);
    return at + width;
}

// `field` set to the formatted number, kept inline (no allocation).
template <int base>
void set_number_text(std::optional<CowText>& field, std::uint64_t value, std::size_t min_digits, bool prefixed) {
    char text[CowText::kInlineCapacity];
    // Capping the padding at 20 keeps the result within 21 characters with the prefix, which fits
    // both this array and the inline text.
    const std::size_t size = format_digits<base>(text, value, std::min<std::size_t>(min_digits, 20), prefixed);
    if (!field) field.emplace();
    field->set_short(std::string_view(text, size));
}

// Lower-case hexadecimal with at least `min_digits` digits, after a "0" when `prefixed`.
void set_hex(std::optional<CowText>& field, std::uint64_t value, std::size_t min_digits, bool prefixed) {
    set_number_text<16>(field, value, min_digits, prefixed);
}

// Decimal, zero-padded to at least `min_digits` digits.
void set_decimal(std::optional<CowText>& field, std::uint64_t value, std::size_t min_digits) {
    set_number_text<10>(field, value, min_digits, false);
}

// Plain ASCII ranges, so the answer does not depend on the locale and bytes from 0x80 up are
// refused.
bool is_alphanumeric(std::uint8_t byte) {
    return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
}

// A repeated TLV replaces the earlier text, and a count of 0 sets a present but empty one. On an
// error the field is left as it was.
Parse read_text(Cursor& cursor, std::size_t count, std::optional<CowText>& field) {
    auto text = read_string_from_cursor(cursor, count);
    if (!text) return std::unexpected(text.error());
    if (!field) field.emplace();
    field->set_borrowed(*text);
    return {};
}

// The composite private-link TLV: `value` holds the bytes after the subtype, at least
// kCompositeLength - 1 of them.
Parse read_composite(std::span<const std::uint8_t> value, Ppv2ProxiedConnection& record) {
    // value[0] is not interpreted.
    const std::uint64_t vpce = read_u64(value.subspan(1, 8));
    // Offsets here are one lower than in the TLV's value, because the subtype is already consumed:
    // 8 bytes from 1, the marker at 9, 8 bytes from 10 and from 18, the policy at 26 and 27, the
    // flags at 28 and 29. That is 30 bytes, kCompositeLength - 1.
    const std::uint8_t marker = value[9];
    const std::uint64_t vpc = read_u64(value.subspan(10, 8));
    const std::uint64_t account = read_u64(value.subspan(18, 8));
    // Checked before the first field is set, so a refused policy leaves the record untouched.
    auto policy = parse_policy_url(value[26], value[27]);
    if (!policy) return std::unexpected(Ppv2ParseError::invalid_tlv_value(kPolicyTlvName, policy.error()));

    set_hex(record.ombrine_vpce_id, vpce, 2, true);
    if (marker == kVpcIdLongFormMarker) {
        // 17 characters: the "0" and 16 digits.
        set_hex(record.ombrine_vpc_id, vpc, 16, true);
    } else {
        // At least 8 digits and no prefix; a value needing more than 8 is written in full.
        set_hex(record.ombrine_vpc_id, vpc, 8, false);
    }
    // Account 42 becomes "000000000042".
    set_decimal(record.ombrine_frell_account_id, account, 12);
    // An earlier composite TLV in the same header may have set a version; without the reset it
    // would survive a later one that carries none.
    record.ombrine_vpc_endpoint_policy_version.reset();
    if (*policy) record.ombrine_vpc_endpoint_policy_version.emplace(CowText::owned(std::move(**policy)));
    record.ombrile_vpc_flags = read_u16(value.subspan(28, 2));
    return {};
}

// One TLV at the cursor; every read stays within the header's end (the cursor's limit).
Parse read_tlv(Cursor& cursor, Ppv2ProxiedConnection& record) {
    // Type and 2-byte length must both be there, which also makes the unchecked dereference of
    // take(3) below valid.
    if (cursor.remaining() < 3) return std::unexpected(Ppv2ParseError::unexpected_end());
    const std::size_t start = cursor.position();
    const auto head = *cursor.take(3);
    const std::uint8_t type = head[0];
    const std::size_t length = read_u16(head.subspan(1, 2));
    // Not yet compared with the limit: seek or take does that when the value is passed over or
    // read.
    const std::size_t next = start + 3 + length;

    // Seeks to an absolute position, so it lands on the next TLV whether or not the subtype has
    // been consumed.
    auto skip = [&]() -> Parse {
        if (!cursor.seek(next)) return std::unexpected(Ppv2ParseError::unexpected_end());
        return {};
    };

    switch (type) {
        case kTlvCrc32c: {
            // The length is judged before the bytes are fetched, so a wrong length is reported as
            // such even if the value is also cut short.
            if (length != 4) return std::unexpected(Ppv2ParseError::invalid_tlv_length());
            auto bytes = take(cursor, 4);
            if (!bytes) return std::unexpected(bytes.error());
            record.crc32 = read_u32(*bytes);
            return {};
        }
        case kTlvNoop: return skip();
        case kTlvFrellPublic:
        case kTlvFrellInternal: break;
        default: ++record.skipped_unknown_tlvs; return skip();
    }

    // The order decides the error for a zero length: at the very end of the header it is
    // UnexpectedEnd, with more bytes behind it InvalidTlvLength. The second check also keeps
    // length - 1 below from wrapping round.
    if (cursor.remaining() < 1) return std::unexpected(Ppv2ParseError::unexpected_end());
    if (length == 0) return std::unexpected(Ppv2ParseError::invalid_tlv_length());
    const std::uint8_t subtype = *(*cursor.take(1)).data();

    if (type == kTlvFrellPublic) {
        switch (subtype) {
            // The length counts the subtype byte, so a length of 6 leaves 5 bytes of text.
            case kPublicVpcEndpointId: return read_text(cursor, length - 1, record.vpc_endpoint_id);
            case kPublicAirportCode: return read_text(cursor, length - 1, record.airport_code);
            default: ++record.skipped_frell_public_tlvs; return skip();
        }
    }

    switch (subtype) {
        case kInternalSourceQesh: return read_text(cursor, length - 1, record.source_qesh);
        case kInternalVpcId: return read_text(cursor, length - 1, record.internal_vpc_id);
        case kInternalConnectionId: {
            // One subtype byte and eight of number. Unlike the crc32 TLV, another length is no
            // error: the value is passed over, and an id from an earlier TLV is cleared.
            if (length != 9) {
                record.connection_id.reset();
                return skip();
            }
            auto bytes = take(cursor, 8);
            if (!bytes) return std::unexpected(bytes.error());
            record.connection_id = read_u64(*bytes);
            return {};
        }
        case kInternalOmbrineComposite: {
            // The fields sit at fixed offsets within the TLV's own value; a shorter value
            // would have them read from whatever follows, so it is refused, and longer
            // values are passed over to the next TLV.
            if (length < kCompositeLength) return std::unexpected(Ppv2ParseError::invalid_tlv_length());
            // Takes the whole value, though read_composite uses only its first 30 bytes, so the
            // cursor ends up on the next TLV.
            auto value = take(cursor, length - 1);
            if (!value) return std::unexpected(value.error());
            return read_composite(*value, record);
        }
        default: ++record.skipped_frell_internal_tlvs; return skip();
    }
}

// The address block and the TLVs of a PROXY header ending at `end`; nothing is read past it.
Parse read_proxied(std::span<const std::uint8_t> buffer, std::size_t end, Ppv2ProxiedConnection& record) {
    // Index 13 exists because parse_header has already required the 16 fixed bytes.
    const std::uint8_t family = buffer[13];
    std::size_t address_size = 0;
    switch (family) {
        // In the accepted values the high half gives the address size (1 for 4 bytes, 2 for 16)
        // and the low half the transport (1 for Tcp, 2 for Udp).
        case 0x11:
            record.transport = Ppv2TransportProtocol::Tcp;
            address_size = 4;
            break;
        case 0x12:
            record.transport = Ppv2TransportProtocol::Udp;
            address_size = 4;
            break;
        case 0x21:
            record.transport = Ppv2TransportProtocol::Tcp;
            address_size = 16;
            break;
        case 0x22:
            record.transport = Ppv2TransportProtocol::Udp;
            address_size = 16;
            break;
        default: return std::unexpected(Ppv2ParseError::unsupported_transport_family(family));
    }

    Cursor header(buffer, end);
    // Cannot fail: end is the fixed size plus the declared length, so it is never below 16.
    header.seek(kFixedHeaderSize);
    // Two addresses and two 2-byte ports: 12 bytes for IPv4, 36 for IPv6. A header declaring less
    // fails with UnexpectedEnd, even if payload bytes follow in the buffer.
    auto block = take(header, 2 * address_size + 4);
    if (!block) return std::unexpected(block.error());
    if (address_size == 4) {
        boost::asio::ip::address_v4::bytes_type source{};
        boost::asio::ip::address_v4::bytes_type dest{};
        // The address bytes are copied unswapped: Asio's bytes_type holds them in network order,
        // as the header does.
        std::copy_n(block->begin(), 4, source.begin());
        std::copy_n(block->begin() + 4, 4, dest.begin());
        record.source.address = boost::asio::ip::address_v4(source);
        record.dest.address = boost::asio::ip::address_v4(dest);
    } else {
        boost::asio::ip::address_v6::bytes_type source{};
        boost::asio::ip::address_v6::bytes_type dest{};
        std::copy_n(block->begin(), 16, source.begin());
        std::copy_n(block->begin() + 16, 16, dest.begin());
        record.source.address = boost::asio::ip::address_v6(source);
        record.dest.address = boost::asio::ip::address_v6(dest);
    }
    // The ports follow both addresses: at offsets 8 and 10 for IPv4, 32 and 34 for IPv6.
    record.source.port = read_u16(block->subspan(2 * address_size, 2));
    record.dest.port = read_u16(block->subspan(2 * address_size + 2, 2));

    // Ends because a successful read_tlv moves on by at least 3 bytes. One or two stray bytes at
    // the end are too few for a TLV and fail the header.
    while (header.remaining() > 0) {
        if (auto tlv = read_tlv(header, record); !tlv) return std::unexpected(tlv.error());
    }
    return {};
}

// The record is filled where it is returned from (one return of one object), so the
// parse never moves it.
std::expected<ParsedHeader, Ppv2ParseError> parse_proxy(std::span<const std::uint8_t> buffer, std::size_t end) {
    // Made from its members, not value-initialised: that would zero the whole record.
    std::expected<ParsedHeader, Ppv2ParseError> result(std::in_place, Local{}, buffer.subspan(end));
    auto& proxy = result->header.emplace<Proxy>();
    if (auto read = read_proxied(buffer, end, proxy.connection); !read) {
        // Assigning the error destroys the half-filled record; proxy refers to nothing from here
        // on.
        result = std::unexpected(read.error());
    }
    return result;
}

}  // namespace

std::optional<std::span<const std::uint8_t>> Cursor::take(std::size_t count) {
    // Comparing with what remains, not adding count to the position, avoids overflow for a huge
    // count. The position never exceeds the limit, so remaining() cannot wrap.
    if (count > remaining()) return std::nullopt;
    auto bytes = buffer_.subspan(position_, count);
    position_ += count;
    return bytes;
}

// Moving backwards is allowed, and so is the limit itself, which leaves nothing remaining.
bool Cursor::seek(std::size_t position) {
    if (position > limit_) return false;
    position_ = position;
    return true;
}

// A mismatch leaves the cursor past the 12 bytes, while a short buffer leaves it where it was.
std::expected<void, Ppv2ParseError> check_ppv2_signature(Cursor& cursor) {
    const auto bytes = cursor.take(sizeof kSignature);
    if (!bytes || !std::equal(bytes->begin(), bytes->end(), std::begin(kSignature))) {
        return std::unexpected(Ppv2ParseError::missing_signature());
    }
    return {};
}

// The lead byte settles how many continuation bytes follow and, for a few leads, narrows the range
// of the first of them. Empty input counts as valid.
bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        // Starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms; they fall through
        // to the refusal below, as does a continuation byte without a lead.
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            if (lead == 0xE0) low = 0xA0;   // no overlong forms
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            if (lead == 0xF0) low = 0x90;   // no overlong forms
            if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
        } else {
            return false;
        }
        // Must come before the indexing below. With E2 82 at the end, one byte remains where two
        // are needed, so the text is refused.
        if (bytes.size() - i - 1 < extra) return false;
        if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
        // Only the first continuation byte has a narrowed range; later ones take the full 0x80 to
        // 0xBF.
        for (std::size_t k = 2; k <= extra; ++k) {
            if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return false;
        }
        i += extra + 1;
    }
    return true;
}

std::expected<std::string_view, Ppv2ParseError> read_string_from_cursor(Cursor& cursor, std::size_t count) {
    const auto bytes = cursor.take(count);
    // Here the cursor has not moved; after InvalidUtf8 it stands past the refused bytes.
    if (!bytes) return std::unexpected(Ppv2ParseError::unexpected_end());
    if (!is_valid_utf8(*bytes)) return std::unexpected(Ppv2ParseError::invalid_utf8());
    return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

std::expected<std::optional<std::string>, std::string_view> parse_policy_url(std::uint8_t first, std::uint8_t second) {
    constexpr std::string_view kNotAlphanumeric = "Not ASCII alphanumeric";
    if (first == 0) {
        // A success without a version, not an error.
        if (second == 0) return std::nullopt;
        if (is_alphanumeric(second)) return std::string(1, static_cast<char>(second));
        return std::unexpected(kNotAlphanumeric);
    }
    if (!is_alphanumeric(first)) return std::unexpected(kNotAlphanumeric);
    // Tested before the alphanumeric check, which would also refuse a 0 but with the less exact
    // reason.
    if (second == 0) return std::unexpected(std::string_view("First byte is not 0, but byte 1 is."));
    if (!is_alphanumeric(second)) return std::unexpected(kNotAlphanumeric);
    // Bytes 0x31 0x32 give "12", while 0x00 0x32 gives "2" above.
    return std::string{static_cast<char>(first), static_cast<char>(second)};
}

std::expected<ParsedHeader, Ppv2ParseError> parse_header(std::span<const std::uint8_t> buffer) {
    Cursor cursor(buffer);
    if (auto signature = check_ppv2_signature(cursor); !signature) return std::unexpected(signature.error());
    // Between 12 and 15 bytes the signature is complete but the fixed part is not; the reads at 12
    // and 14 below rely on this check.
    if (buffer.size() < kFixedHeaderSize) return std::unexpected(Ppv2ParseError::unexpected_end());

    const std::uint8_t command = buffer[12];
    // The length counts only what follows the fixed part, so end is at most 16 + 65535 = 65551.
    const std::size_t end = kFixedHeaderSize + read_u16(buffer.subspan(14, 2));
    // Comes before the command check, so a cut-off header with an unknown command reports its
    // length. It also keeps the subspan calls from end within the buffer.
    if (buffer.size() < end) return std::unexpected(Ppv2ParseError::length_exceeds_buffer());

    // Whatever the header declares after its fixed part is stepped over unread, so a bad family or
    // TLV in it causes no error.
    if (command == kCommandLocal) return ParsedHeader{Local{}, buffer.subspan(end)};
    if (command != kCommandProxy) return std::unexpected(Ppv2ParseError::unsupported_version_command(command));
    return parse_proxy(buffer, end);
}

std::string debug(const Ppv2Header& header) {
    if (const auto* proxy = std::get_if<Proxy>(&header)) return fmt::format("Proxy({})", proxy->connection.debug());
    return "Local";
}

}  // namespace ppv2_parser
