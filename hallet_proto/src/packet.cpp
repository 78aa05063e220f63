/*
 * Encodes QUIC packet headers into a byte buffer and decodes them from received datagrams. On the
 * way out, the header is appended with a blank Length and described by a small record of offsets;
 * once the payload follows it, that record drives the patching of Length, then sealing, then
 * header protection. On the way in, plain fields are parsed first and a cursor stops at the packet
 * number; a second, consuming step unmasks the number and cuts the buffer into header and payload.
 * Both directions rely on offsets counted from the packet's first byte, so nothing may be inserted
 * or removed before the packet between the two steps.
 */
#include "hallet_proto/packet.hpp"

#include <algorithm>

#include "common/logging/log.hpp"
#include "hallet_proto/varint.hpp"

namespace hallet_proto::packet {
namespace {
constexpr std::string_view kLogTarget = "hallet_proto::packet";

constexpr std::uint8_t kLongForm = 0x80;
constexpr std::uint8_t kFixedBit = 0x40;
constexpr std::uint8_t kSpinBit = 0x20;
// Header protection masks this bit together with the two width bits below it, so on receipt it
// means nothing until decrypt_header has run.
constexpr std::uint8_t kKeyPhaseBit = 0x04;
// The long-header type codes in bits 0x30 (version 1 and the drafts share them).
constexpr std::uint8_t kTypeInitial = 0, kTypeZeroRtt = 1, kTypeHandshake = 2, kTypeRetry = 3;
// The Length field is always written in two bytes, so it must stay below 2^14.
constexpr std::size_t kMaxLength = 1 << 14;

// The error holds only a view of the text, so pass string constants such as the k... messages, not
// a temporary string.
PacketDecodeError invalid(std::string_view text) { return {InvalidHeader{text}}; }

void put_cid(util::BytesMut& out, const ConnectionId& cid) {
    out.put_u8(static_cast<std::uint8_t>(cid.size()));
    out.put(cid.bytes());
}

// A CID preceded by its length byte; the length must be at most 20 and the bytes there.
std::expected<ConnectionId, PacketDecodeError> read_cid(coding::Reader& r) {
    const auto len = r.u8();
    if (!len || *len > ConnectionId::kMaxSize || *len > r.remaining()) return std::unexpected(invalid(kMalformedCid));
    return ConnectionId::from_buf(r, *len);
}
}  // namespace

// Needs number >= largest_acked, because the subtraction is unsigned and would wrap. Example: a
// distance of 127 gives a range of 254 and one byte, while 128 gives 256 and takes two.
PacketNumber PacketNumber::make(std::uint64_t number, std::uint64_t largest_acked) {
    // Twice the distance, so the peer's window centred on its expectation covers the number.
    const std::uint64_t range = (number - largest_acked) * 2;
    if (range < (std::uint64_t{1} << 8)) return {1, number};
    if (range < (std::uint64_t{1} << 16)) return {2, number};
    if (range < (std::uint64_t{1} << 24)) return {3, number};
    if (range < (std::uint64_t{1} << 32)) return {4, number};
    KLOG_FATAL("packet number too large to encode");
}

// Reads big-endian, first byte most significant. The result is still truncated; expand turns it
// into the full number.
coding::Decoded<PacketNumber> PacketNumber::decode(std::size_t width, coding::Reader& r) noexcept {
    const auto bytes = r.take(width);
    if (!bytes) return std::unexpected(bytes.error());
    std::uint64_t value = 0;
    for (const std::uint8_t b : *bytes) value = (value << 8) | b;
    return PacketNumber(width, value);
}

// The decrement happens inside the condition, so i runs from width_ - 1 down to 0 and the top byte
// goes first: width 2 with 0x1234 writes 0x12, then 0x34.
void PacketNumber::encode(util::BytesMut& out) const {
    for (std::size_t i = width_; i-- > 0;) out.put_u8(static_cast<std::uint8_t>(value_ >> (8 * i)));
}

// Puts the low bits into expected's own window, then moves one window up or down if that lands
// more than half a window away. With one byte and expected 0x1FF, the value 0x02 gives candidate
// 0x102, which is too far below, so the result is 0x202. With expected 0x201, the value 0xFE gives
// 0x2FE, too far above, so the result is 0x1FE.
std::uint64_t PacketNumber::expand(std::uint64_t expected) const noexcept {
    // RFC 9000 appendix A.3.
    const std::uint64_t window = std::uint64_t{1} << (8 * width_);
    const std::uint64_t half = window / 2;
    const std::uint64_t candidate = (expected & ~(window - 1)) | value_;
    // The first test keeps expected - half from wrapping below zero; the last keeps the result
    // under 2^62, the limit for QUIC packet numbers.
    if (expected >= half && candidate <= expected - half && candidate < (std::uint64_t{1} << 62) - window)
        return candidate + window;
    // Without candidate >= window the subtraction could wrap for numbers near zero.
    if (candidate > expected + half && candidate >= window) return candidate - window;
    return candidate;
}

void PartialEncode::finish(util::BytesMut& buf, const crypto::HeaderKey* header_key,
                           const crypto::PacketKey* packet_key, std::uint64_t number) const {
    // Retry and Version Negotiation stop here, before the key check, so null keys are fine for
    // them.
    if (!pn) return;
    if (header_key == nullptr || packet_key == nullptr) KLOG_FATAL("finishing a packet without its keys");
    const auto packet = buf.span().subspan(start);
    // Relative to the packet, not to buf, since the subspan already dropped whatever precedes
    // start.
    const std::size_t pn_offset = header_len - pn->width;
    if (pn->has_length) {
        // Length counts the packet number, the payload and the tag. With a 1200-byte packet, a
        // 30-byte header and a 2-byte number it is 1200 - 30 + 2 = 1172, or 0x494, stored as 0x44
        // 0x94.
        const std::size_t length = packet.size() - header_len + pn->width;
        if (length >= kMaxLength) KLOG_FATAL("a packet Length of {} does not fit two bytes", length);
        // The 0x40 prefix marks a two-byte varint. A larger length would spill into those prefix
        // bits, hence the check above.
        packet[pn_offset - 2] = static_cast<std::uint8_t>(0x40 | (length >> 8));
        packet[pn_offset - 1] = static_cast<std::uint8_t>(length);
    }
    // Sealing must come after Length is filled in, because the header is authenticated with the
    // payload, and before header protection, whose mask is derived from a sample of the
    // ciphertext.
    packet_key->encrypt(number, packet, header_len);
    header_key->encrypt(pn_offset, packet);
}

PartialEncode Header::encode(util::BytesMut& out) const {
    // The buffer may already hold earlier packets, so every offset handed to finish is measured
    // from here.
    const std::size_t start = out.size();
    const auto long_start = [&](std::uint8_t type, const PacketNumber* number, std::uint32_t version,
                                const ConnectionId& dst, const ConnectionId& src) {
        // Widths of 1 to 4 are stored as 0 to 3; decrypt_header adds the one back. Retry has no
        // number and leaves the bits zero.
        const std::uint8_t width_bits = number ? static_cast<std::uint8_t>(number->len() - 1) : 0;
        out.put_u8(static_cast<std::uint8_t>(kLongForm | kFixedBit | type << 4 | width_bits));
        out.put_u32(version);
        put_cid(out, dst);
        put_cid(out, src);
    };
    const auto numbered = [&](const PacketNumber& number, bool has_length) {
        // Two placeholder bytes directly before the packet number. PartialEncode::finish finds
        // them at pn_offset - 2, so nothing may be written between them and the number.
        if (has_length) out.put_u16(0);
        number.encode(out);
        return PartialEncode{start, out.size() - start, PartialEncode::Number{number.len(), has_length}};
    };
    struct Visitor {
        decltype(long_start)& begin;
        decltype(numbered)& finish;
        util::BytesMut& out;
        std::size_t start;

        PartialEncode operator()(const InitialHeader& h) const {
            begin(kTypeInitial, &h.number, h.version, h.dst_cid, h.src_cid);
            // An empty token still writes its length, a single zero, because the decoder reads
            // this field in every Initial.
            varint::write(out, h.token.size());
            out.put(h.token);
            return finish(h.number, true);
        }
        PartialEncode operator()(const LongHeader& h) const {
            begin(h.ty == LongType::ZeroRtt ? kTypeZeroRtt : kTypeHandshake, &h.number, h.version, h.dst_cid,
                  h.src_cid);
            return finish(h.number, true);
        }
        PartialEncode operator()(const RetryHeader& h) const {
            begin(kTypeRetry, nullptr, h.version, h.dst_cid, h.src_cid);
            return {start, out.size() - start, std::nullopt};
        }
        PartialEncode operator()(const ShortHeader& h) const {
            out.put_u8(static_cast<std::uint8_t>(kFixedBit | (h.spin ? kSpinBit : 0) |
                                                 (h.key_phase ? kKeyPhaseBit : 0) | (h.number.len() - 1)));
            // No length byte precedes the id, so the reader has to know the length beforehand;
            // PartialDecode::make takes it as local_cid_len.
            out.put(h.dst_cid.bytes());
            return finish(h.number, false);
        }
        PartialEncode operator()(const VersionNegotiateHeader& h) const {
            out.put_u8(static_cast<std::uint8_t>(kLongForm | h.random));
            // Version zero is what marks the packet as Version Negotiation when it is read back.
            out.put_u32(0);
            put_cid(out, h.dst_cid);
            put_cid(out, h.src_cid);
            return {start, out.size() - start, std::nullopt};
        }
    };
    return std::visit(Visitor{long_start, numbered, out, start}, value);
}

// Retry and Version Negotiation carry no packet number and fall through to Initial.
// PartialDecode::space uses the same mapping, and the two must stay in step.
SpaceId Header::space() const noexcept {
    if (const auto* h = std::get_if<LongHeader>(&value))
        return h->ty == LongType::Handshake ? SpaceId::Handshake : SpaceId::Data;
    if (is_short()) return SpaceId::Data;
    return SpaceId::Initial;
}

bool Header::is_0rtt() const noexcept {
    const auto* h = std::get_if<LongHeader>(&value);
    return h != nullptr && h->ty == LongType::ZeroRtt;
}

const ConnectionId& Header::dst_cid() const noexcept {
    // Compiles only while every header alternative has a dst_cid member. The reference points into
    // this Header and lives no longer than it.
    return std::visit([](const auto& h) -> const ConnectionId& { return h.dst_cid; }, value);
}

std::optional<PacketNumber> Header::number() const noexcept {
    if (const auto* h = std::get_if<InitialHeader>(&value)) return h->number;
    if (const auto* h = std::get_if<LongHeader>(&value)) return h->number;
    if (const auto* h = std::get_if<ShortHeader>(&value)) return h->number;
    return std::nullopt;
}

bool Header::key_phase() const noexcept {
    const auto* h = std::get_if<ShortHeader>(&value);
    return h != nullptr && h->key_phase;
}

// The reader looks into datagram, so all parsing and the final r.position() must come before
// datagram is moved into buf_. Any failure returns an error and drops the whole datagram,
// including packets coalesced behind the first.
std::expected<PartialDecode::Split, PacketDecodeError> PartialDecode::make(
    util::BytesMut datagram, std::size_t local_cid_len, std::span<const std::uint32_t> supported_versions,
    bool grease_quic_bit) {
    PartialDecode d;
    coding::Reader r(datagram.span());
    const auto first = r.u8();
    if (!first) return std::unexpected(invalid(kUnexpectedEnd));
    d.first_ = *first;
    // A version negotiation packet's seven low bits are arbitrary, the fixed bit among them:
    // it is checked once the version says which packet this is.
    const bool fixed_bit_unset = (d.first_ & kFixedBit) == 0 && !grease_quic_bit;

    if ((d.first_ & kLongForm) == 0) {
        if (fixed_bit_unset) return std::unexpected(invalid(kFixedBitUnset));
        // An id that fills the datagram exactly passes here; decrypt_header later rejects the
        // packet as too short for a sample.
        if (r.remaining() < local_cid_len) return std::unexpected(invalid(kTooSmall));
        d.kind_ = Kind::Short;
        d.dst_cid_ = ConnectionId::from_buf(r, local_cid_len);
        d.pos_ = r.position();
        d.buf_ = std::move(datagram);
        return Split{std::move(d), std::nullopt};
    }

    const auto version = r.u32();
    if (!version) return std::unexpected(invalid(kUnexpectedEnd));
    d.version_ = *version;
    auto dst = read_cid(r);
    if (!dst) return std::unexpected(dst.error());
    auto src = read_cid(r);
    if (!src) return std::unexpected(src.error());
    d.dst_cid_ = *dst;
    d.src_cid_ = *src;

    // For packets without a Length field: nothing tells where they end, so they take the rest of
    // the datagram and leave no remainder. It moves both d and datagram, so callers must return
    // its result at once.
    const auto whole_datagram = [&](Kind kind) -> std::expected<Split, PacketDecodeError> {
        d.kind_ = kind;
        d.pos_ = r.position();
        d.buf_ = std::move(datagram);
        return Split{std::move(d), std::nullopt};
    };
    if (d.version_ == 0) return whole_datagram(Kind::VersionNegotiate);
    if (fixed_bit_unset) return std::unexpected(invalid(kFixedBitUnset));
    // Tested after both ids are read, so the error can carry them for a reply. What follows the
    // ids depends on the version and is not parsed for an unknown one.
    if (std::ranges::find(supported_versions, d.version_) == supported_versions.end())
        return std::unexpected(PacketDecodeError{UnsupportedVersion{d.src_cid_, d.dst_cid_, d.version_}});

    // These two bits are readable before decryption because long-header protection masks only the
    // low four bits of the first byte.
    const auto type = static_cast<std::uint8_t>((d.first_ & 0x30) >> 4);
    if (type == kTypeRetry) return whole_datagram(Kind::Retry);
    if (type == kTypeInitial) {
        d.kind_ = Kind::Initial;
        const auto token_len = varint::read(r);
        if (!token_len) return std::unexpected(invalid(kUnexpectedEnd));
        // Bounding the length by the remaining bytes also makes the narrowing to size_t below
        // lossless.
        if (*token_len > r.remaining()) return std::unexpected(invalid(kTokenOutOfBounds));
        d.token_pos_ = r.position();
        d.token_len_ = static_cast<std::size_t>(*token_len);
        (void)r.skip(d.token_len_);
    } else {
        d.kind_ = Kind::Long;
        d.long_type_ = type == kTypeZeroRtt ? LongType::ZeroRtt : LongType::Handshake;
    }
    const auto length = varint::read(r);
    if (!length) return std::unexpected(invalid(kUnexpectedEnd));
    if (*length > r.remaining()) return std::unexpected(invalid(kTooShortForLength));
    d.pos_ = r.position();
    // pos_ sits on the packet number, which Length includes: position 28 with Length 1172 ends the
    // packet at 1200, and bytes beyond that become rest.
    const std::size_t end = d.pos_ + static_cast<std::size_t>(*length);

    std::optional<util::BytesMut> rest;
    if (end < datagram.size()) rest = datagram.split_off(end);
    d.buf_ = std::move(datagram);
    return Split{std::move(d), std::move(rest)};
}

SpaceId PartialDecode::space() const noexcept {
    switch (kind_) {
        case Kind::Long: return long_type_ == LongType::Handshake ? SpaceId::Handshake : SpaceId::Data;
        case Kind::Short: return SpaceId::Data;
        default: return SpaceId::Initial;
    }
}

std::expected<PacketNumber, PacketDecodeError> PartialDecode::decrypt_header(const crypto::HeaderKey& key) {
    const std::size_t pn_offset = pos_;
    // The sample begins four bytes past the start of the number whatever its real width, which is
    // still masked. With pos_ 28 and a 16-byte sample, the packet needs at least 48 bytes.
    if (buf_.size() < pn_offset + 4 + key.sample_size()) return std::unexpected(invalid(kTooShortForSample));
    // Unmasks in place, so this must run only once per packet; first_ is read again afterwards
    // because its low bits have changed.
    key.decrypt(pn_offset, buf_.span());
    first_ = buf_[0];
    coding::Reader r(buf_.span());
    r.seek(pn_offset);
    const auto number = PacketNumber::decode(std::size_t{1} + (first_ & 0x03), r);
    if (!number) return std::unexpected(invalid(kUnexpectedEnd));
    // Moves the cursor past the number, to the start of the sealed payload, where finish splits
    // the buffer.
    pos_ = r.position();
    return *number;
}

// Consumes the object: buf_ is divided between header_data and payload. For Retry and Version
// Negotiation pos_ is still just after the ids, so all that follows them becomes payload.
std::expected<Packet, PacketDecodeError> PartialDecode::finish(const crypto::HeaderKey* header_key) && {
    Header header;
    switch (kind_) {
        case Kind::Retry: header.value = RetryHeader{dst_cid_, src_cid_, version_}; break;
        case Kind::VersionNegotiate:
            // This struct lists the source id first, unlike the others. Both ids have the same
            // type, so a swap would compile silently.
            header.value = VersionNegotiateHeader{static_cast<std::uint8_t>(first_ & 0x7f), src_cid_, dst_cid_};
            break;
        default: {
            if (header_key == nullptr) KLOG_FATAL("removing header protection without a key");
            const auto number = decrypt_header(*header_key);
            if (!number) return std::unexpected(number.error());
            if (kind_ == Kind::Short) {
                header.value = ShortHeader{(first_ & kSpinBit) != 0, (first_ & kKeyPhaseBit) != 0, dst_cid_, *number};
            } else if (kind_ == Kind::Long) {
                header.value = LongHeader{long_type_, dst_cid_, src_cid_, *number, version_};
            } else {
                // The token stays empty for now and is filled in below, once the header bytes have
                // been frozen and can be sliced.
                header.value = InitialHeader{dst_cid_, src_cid_, {}, *number, version_};
            }
        }
    }
    // The split keeps the header at offset zero, so token_pos_ from make still points at the token
    // within header_data.
    util::Bytes header_data = std::move(buf_.split_to(pos_)).freeze();
    if (auto* initial = std::get_if<InitialHeader>(&header.value))
        initial->token = header_data.slice(token_pos_, token_pos_ + token_len_);
    return Packet{std::move(header), std::move(header_data), std::move(buf_)};
}

}  // namespace hallet_proto::packet

// The debug form prints the version in decimal and includes both ids; the plain form prints it in
// hex without a prefix, so version 26 appears as 26 in one and 1a in the other.
auto fmt::formatter<hallet_proto::packet::PacketDecodeError>::format(const hallet_proto::packet::PacketDecodeError& e,
                                                                     fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
    using namespace hallet_proto::packet;
    if (const auto* u = std::get_if<UnsupportedVersion>(&e.value)) {
        if (debug)
            return fmt::format_to(ctx.out(), "UnsupportedVersion {{ source: {:?}, destination: {:?}, version: {} }}",
                                  u->source, u->destination, u->version);
        return fmt::format_to(ctx.out(), "unsupported version {:x}", u->version);
    }
    // PacketDecodeError has just two alternatives, so this get cannot throw after the check above;
    // a third one would need its own branch.
    const auto& h = std::get<InvalidHeader>(e.value);
    if (debug) return fmt::format_to(ctx.out(), "InvalidHeader(\"{}\")", h.text);
    return fmt::format_to(ctx.out(), "invalid header: {}", h.text);
}
