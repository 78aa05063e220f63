/*
 * Converts transport parameters to and from a sequence of records, each an id, a length and a
 * value. Writing leaves out varint fields that hold their default, and reading starts from a
 * default record, so an omitted field comes back with the same value. Reading first parses the
 * records, then checks ranges, then checks what the sending role may include. Malformed stands for
 * bytes that do not parse or a detected repeat, IllegalValue for well-formed values that break a
 * limit or a role rule. The resumption check works on two records that are already parsed.
 */
#include "hallet_proto/transport_parameters.hpp"

#include <algorithm>

namespace hallet_proto::transport_parameters {
namespace {
// Parameter ids.
constexpr std::uint64_t kOriginalDcid = 0x00, kMaxIdleTimeout = 0x01, kStatelessResetToken = 0x02,
                        kMaxUdpPayloadSize = 0x03, kInitialMaxData = 0x04, kInitialMaxStreamDataBidiLocal = 0x05,
                        kInitialMaxStreamDataBidiRemote = 0x06, kInitialMaxStreamDataUni = 0x07,
                        kInitialMaxStreamsBidi = 0x08, kInitialMaxStreamsUni = 0x09, kAckDelayExponent = 0x0a,
                        kMaxAckDelay = 0x0b, kDisableActiveMigration = 0x0c, kPreferredAddress = 0x0d,
                        kActiveConnectionIdLimit = 0x0e, kInitialScid = 0x0f, kRetryScid = 0x10,
                        kMaxDatagramFrameSize = 0x20, kGreaseQuicBit = 0x2ab2, kMinAckDelay = 0xff04de1b;
// A reserved id (31 * 5 + 27) sent with an empty value, so that peers keep skipping
// unknown parameters.
constexpr std::uint64_t kReservedId = 0xb6;
// A stream id is a 62-bit number whose low two bits give the stream type, which leaves 60 bits to
// count streams. The limit itself is accepted.
constexpr std::uint64_t kMaxStreams = std::uint64_t{1} << 60;

// Pairs a member with its wire id, so that the writer can loop over the fields and the reader can
// look one up. It holds no default values; those come from a default-constructed
// TransportParameters. A plain VarInt field left out of the table is neither written nor
// recognised by these paths.
struct Defaults {
    VarInt TransportParameters::*field;
    std::uint64_t id;
};

// The varint parameters, in the order they are written.
constexpr Defaults kVarintParameters[] = {
    {&TransportParameters::max_idle_timeout, kMaxIdleTimeout},
    {&TransportParameters::max_udp_payload_size, kMaxUdpPayloadSize},
    {&TransportParameters::initial_max_data, kInitialMaxData},
    {&TransportParameters::initial_max_stream_data_bidi_local, kInitialMaxStreamDataBidiLocal},
    {&TransportParameters::initial_max_stream_data_bidi_remote, kInitialMaxStreamDataBidiRemote},
    {&TransportParameters::initial_max_stream_data_uni, kInitialMaxStreamDataUni},
    {&TransportParameters::initial_max_streams_bidi, kInitialMaxStreamsBidi},
    {&TransportParameters::initial_max_streams_uni, kInitialMaxStreamsUni},
    {&TransportParameters::ack_delay_exponent, kAckDelayExponent},
    {&TransportParameters::max_ack_delay, kMaxAckDelay},
    {&TransportParameters::active_connection_id_limit, kActiveConnectionIdLimit},
};

// The length comes before the value, so callers must know the exact byte count they append next. A
// length of 0 makes a complete record, which is how the flags are sent.
void write_header(util::BytesMut& out, std::uint64_t id, std::size_t len) {
    varint::write(out, id);
    varint::write(out, len);
}

void write_varint_parameter(util::BytesMut& out, std::uint64_t id, VarInt value) {
    // The length is that of the value's own encoding: 1200 takes two bytes as a varint, so its
    // record carries length 2.
    write_header(out, id, value.size());
    value.encode(out);
}

void write_cid_parameter(util::BytesMut& out, std::uint64_t id, const std::optional<shared::ConnectionId>& cid) {
    // Absent and empty differ: an absent id writes nothing, while a present zero-length id writes
    // a record with length 0, and read restores it as present.
    if (!cid) return;
    write_header(out, id, cid->size());
    out.put(cid->bytes());
}

// A varint that fills exactly its declared value.
std::expected<VarInt, Error> read_exact_varint(std::span<const std::uint8_t> value) {
    coding::Reader r(value);
    const auto v = VarInt::decode(r);
    // A declared length of 2 around a one-byte varint leaves a byte over and is malformed; so is
    // an empty value, which has nothing to decode.
    if (!v || !r.empty()) return std::unexpected(Error::Malformed);
    return *v;
}

std::expected<PreferredAddress, Error> read_preferred_address(std::span<const std::uint8_t> value) {
    coding::Reader r(value);
    PreferredAddress pa;
    const auto v4 = r.take(4);
    const auto v4_port = r.u16();
    const auto v6 = r.take(16);
    const auto v6_port = r.u16();
    const auto cid_len = r.u8();
    // The reads above are tested together, before any of their results is dereferenced.
    if (!v4 || !v4_port || !v6 || !v6_port || !cid_len) return std::unexpected(Error::Malformed);
    // Both bounds must hold before from_buf, whose result is stored without a check: the id has to
    // fit its type and its bytes have to be there.
    if (*cid_len > shared::ConnectionId::kMaxSize || r.remaining() < *cid_len) return std::unexpected(Error::Malformed);
    pa.connection_id = shared::ConnectionId::from_buf(r, *cid_len);
    const auto token = r.take(frame::kResetTokenSize);
    if (!token) return std::unexpected(Error::Malformed);
    std::copy(token->begin(), token->end(), pa.stateless_reset_token.begin());

    SocketAddressV4 a4;
    std::copy(v4->begin(), v4->end(), a4.ip.begin());
    a4.port = *v4_port;
    // An address and port that are both zero mean that the family is not offered. A zero address
    // with a nonzero port still counts as present.
    if (a4 != SocketAddressV4{}) pa.address_v4 = a4;
    SocketAddressV6 a6;
    std::copy(v6->begin(), v6->end(), a6.ip.begin());
    a6.port = *v6_port;
    if (a6 != SocketAddressV6{}) pa.address_v6 = a6;
    // The bytes parsed but offer no address at all, hence IllegalValue and not Malformed.
    if (!pa.address_v4 && !pa.address_v6) return std::unexpected(Error::IllegalValue);
    return pa;
}
}  // namespace

transport_error::Error to_transport_error(Error e) {
    return transport_error::Error(transport_error::Code::TRANSPORT_PARAMETER_ERROR,
                                  e == Error::Malformed ? "malformed" : "illegal value");
}

void TransportParameters::write(util::BytesMut& out) const {
    // Built once and shared by later calls. A max_ack_delay of 25 equals its default and is not
    // sent; read then supplies 25 from its own default record.
    static const TransportParameters defaults;
    for (const auto& p : kVarintParameters) {
        if (this->*p.field != defaults.*p.field) write_varint_parameter(out, p.id, this->*p.field);
    }
    write_header(out, kReservedId, 0);
    if (stateless_reset_token) {
        write_header(out, kStatelessResetToken, stateless_reset_token->size());
        out.put(*stateless_reset_token);
    }
    if (disable_active_migration) write_header(out, kDisableActiveMigration, 0);
    if (max_datagram_frame_size) write_varint_parameter(out, kMaxDatagramFrameSize, *max_datagram_frame_size);
    if (preferred_address) {
        const PreferredAddress& pa = *preferred_address;
        // The sum must match the puts below byte for byte, or the peer would look for the next
        // record in the wrong place. The fixed part is 25 bytes, so an 8-byte connection id gives
        // 33 plus the token.
        write_header(out, kPreferredAddress, 4 + 2 + 16 + 2 + 1 + pa.connection_id.size() + frame::kResetTokenSize);
        // A missing family is still written, as zeros, because the layout has fixed positions;
        // read_preferred_address turns the zeros back into an absent address.
        const SocketAddressV4 v4 = pa.address_v4.value_or(SocketAddressV4{});
        out.put(v4.ip);
        out.put_u16(v4.port);
        const SocketAddressV6 v6 = pa.address_v6.value_or(SocketAddressV6{});
        out.put(v6.ip);
        out.put_u16(v6.port);
        out.put_u8(static_cast<std::uint8_t>(pa.connection_id.size()));
        out.put(pa.connection_id.bytes());
        out.put(pa.stateless_reset_token);
    }
    write_cid_parameter(out, kOriginalDcid, original_destination_connection_id);
    write_cid_parameter(out, kInitialScid, initial_source_connection_id);
    write_cid_parameter(out, kRetryScid, retry_source_connection_id);
    if (grease_quic_bit) write_header(out, kGreaseQuicBit, 0);
    if (min_ack_delay) write_varint_parameter(out, kMinAckDelay, *min_ack_delay);
}

std::expected<TransportParameters, Error> TransportParameters::read(Side side, std::span<const std::uint8_t> input) {
    TransportParameters params;
    // Which of the ids below 0x20 have been seen, and the two extension ids that must not repeat.
    std::uint32_t seen = 0;
    // These ids do not fit the 32-bit mask: 0x20 is already 32, one past its highest bit.
    bool seen_datagram = false;
    bool seen_min_ack_delay = false;
    // Tests and marks in one step: the first 0x04 sets bit 4 and returns true, a second one finds
    // it set and returns false. The id must be below 32, since a wider shift is undefined, so a
    // larger id added to the varint table would need another way to track repeats.
    const auto first_time = [&seen](std::uint64_t id) {
        const std::uint32_t bit = std::uint32_t{1} << id;
        const bool first = (seen & bit) == 0;
        seen |= bit;
        return first;
    };

    coding::Reader r(input);
    while (!r.empty()) {
        const auto id = varint::read(r);
        if (!id) return std::unexpected(Error::Malformed);
        const auto len = varint::read(r);
        // The length is compared as a full varint before it is narrowed to size_t, so the cast
        // loses nothing and the take below has enough bytes to succeed.
        if (!len || *len > r.remaining()) return std::unexpected(Error::Malformed);
        // Each value is read from exactly its declared bytes.
        const auto value = *r.take(static_cast<std::size_t>(*len));

        // Ids in the table are handled here and skip the switch, which deals with the other types
        // and the optional varints.
        const auto varint_field = std::ranges::find(kVarintParameters, *id, &Defaults::id);
        if (varint_field != std::end(kVarintParameters)) {
            const auto v = read_exact_varint(value);
            if (!v || !first_time(*id)) return std::unexpected(Error::Malformed);
            params.*varint_field->field = *v;
            continue;
        }
        switch (*id) {
            case kOriginalDcid:
            case kInitialScid:
            case kRetryScid: {
                // The size is checked before the ConnectionId is built from the value. An empty
                // value passes and gives a present, zero-length id.
                if (value.size() > shared::ConnectionId::kMaxSize || !first_time(*id))
                    return std::unexpected(Error::Malformed);
                auto& field = *id == kOriginalDcid  ? params.original_destination_connection_id
                              : *id == kInitialScid ? params.initial_source_connection_id
                                                    : params.retry_source_connection_id;
                field = shared::ConnectionId(value);
                break;
            }
            case kStatelessResetToken: {
                if (value.size() != frame::kResetTokenSize || !first_time(*id))
                    return std::unexpected(Error::Malformed);
                frame::ResetTokenBytes token{};
                std::copy(value.begin(), value.end(), token.begin());
                params.stateless_reset_token = token;
                break;
            }
            case kDisableActiveMigration:
                if (!value.empty() || !first_time(*id)) return std::unexpected(Error::Malformed);
                params.disable_active_migration = true;
                break;
            case kPreferredAddress: {
                if (!first_time(*id)) return std::unexpected(Error::Malformed);
                auto pa = read_preferred_address(value);
                // Passes on the helper's own error, which keeps a truncated value apart from one
                // that offers no address.
                if (!pa) return std::unexpected(pa.error());
                params.preferred_address = *pa;
                break;
            }
            case kMaxDatagramFrameSize: {
                const auto v = read_exact_varint(value);
                if (!v || seen_datagram) return std::unexpected(Error::Malformed);
                seen_datagram = true;
                params.max_datagram_frame_size = *v;
                break;
            }
            case kGreaseQuicBit:
                if (!value.empty()) return std::unexpected(Error::Malformed);
                params.grease_quic_bit = true;
                break;
            case kMinAckDelay: {
                const auto v = read_exact_varint(value);
                if (!v || seen_min_ack_delay) return std::unexpected(Error::Malformed);
                seen_min_ack_delay = true;
                params.min_ack_delay = *v;
                break;
            }
            default: break;  // unknown and reserved ids are skipped
        }
    }

    // These checks wait until the loop ends because records may come in any order and
    // min_ack_delay is measured against max_ack_delay. The factor 1000 turns milliseconds into
    // microseconds: the default of 25 allows up to 25000. The earlier test caps max_ack_delay at
    // 16383, which also keeps that product small, so it should stay ahead of it.
    if (params.ack_delay_exponent.into_inner() > 20 || params.max_ack_delay.into_inner() >= (1u << 14) ||
        params.active_connection_id_limit.into_inner() < 2 || params.max_udp_payload_size.into_inner() < 1200 ||
        params.initial_max_streams_bidi.into_inner() > kMaxStreams ||
        params.initial_max_streams_uni.into_inner() > kMaxStreams ||
        (params.min_ack_delay && params.min_ack_delay->into_inner() > params.max_ack_delay.into_inner() * 1000))
        return std::unexpected(Error::IllegalValue);

    // The side is the reader's own, so Server means that a client sent these parameters. The four
    // fields tested here are reserved for servers, and their mere presence is an error.
    if (side == Side::Server) {
        if (params.original_destination_connection_id || params.preferred_address ||
            params.retry_source_connection_id || params.stateless_reset_token)
            return std::unexpected(Error::IllegalValue);
    } else if (params.preferred_address && params.preferred_address->connection_id.empty()) {
        // A client has to address the server by this connection id once it moves to the preferred
        // address, so an empty one is refused.
        return std::unexpected(Error::IllegalValue);
    }
    return params;
}

std::expected<void, transport_error::Error> TransportParameters::validate_resumption_from(
    const TransportParameters& cached) const {
    // Equal or higher limits pass: a remembered initial_max_data of 100 accepts 100 or 200 but not
    // 99. For the datagram size, a missing value counts as a reduction if one was remembered,
    // while a newly offered one is fine. Fields outside this list, such as the idle timeout, may
    // change freely.
    const bool reduced = active_connection_id_limit < cached.active_connection_id_limit ||
                         initial_max_data < cached.initial_max_data ||
                         initial_max_stream_data_bidi_local < cached.initial_max_stream_data_bidi_local ||
                         initial_max_stream_data_bidi_remote < cached.initial_max_stream_data_bidi_remote ||
                         initial_max_stream_data_uni < cached.initial_max_stream_data_uni ||
                         initial_max_streams_bidi < cached.initial_max_streams_bidi ||
                         initial_max_streams_uni < cached.initial_max_streams_uni ||
                         (cached.max_datagram_frame_size &&
                          (!max_datagram_frame_size || *max_datagram_frame_size < *cached.max_datagram_frame_size)) ||
                         (cached.grease_quic_bit && !grease_quic_bit);
    // Each value may be legal by itself and the conflict lies between two connections, so the
    // error is built here with its own code and does not go through to_transport_error.
    if (reduced)
        return std::unexpected(transport_error::Error(transport_error::Code::PROTOCOL_VIOLATION,
                                                      "0-RTT accepted with incompatible transport parameters"));
    return {};
}

}  // namespace hallet_proto::transport_parameters
