/*
 * Pins the wire form of QUIC transport parameters and the checks made on them. Sets are written
 * and compared as hex, or hex is read back and checked for the parameters or the error it gives.
 * The Side passed to read is the one doing the reading, so Side::Client judges what a server sent.
 * One fully populated set serves both the round trip and the 0-RTT resumption checks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hallet_proto/transport_parameters.hpp"
#include "support/hex_bytes.hpp"

namespace hallet_proto::transport_parameters {
namespace {

using kestrune::testing::hex_bytes;
using kestrune::testing::to_hex;

std::string written(const TransportParameters& params) {
    util::BytesMut out;
    params.write(out);
    return to_hex(out);
}

// Takes the reader's side, not the sender's. The hex may hold spaces between fields, as the table
// of bad input does.
std::expected<TransportParameters, Error> read_hex(Side side, const std::string& hex) {
    return TransportParameters::read(side, hex_bytes(hex));
}

// Everything a server may send, each away from its default.
TransportParameters full_server_set() {
    TransportParameters p;
    p.max_idle_timeout = VarInt(30000);
    p.max_udp_payload_size = VarInt(1472);
    p.initial_max_data = VarInt(2500000);
    // The stream windows and stream counts all differ, so a reader that put one into another's
    // field would fail the round trip.
    p.initial_max_stream_data_bidi_local = VarInt(1);
    p.initial_max_stream_data_bidi_remote = VarInt(2);
    p.initial_max_stream_data_uni = VarInt(3);
    p.initial_max_streams_bidi = VarInt(100);
    p.initial_max_streams_uni = VarInt(101);
    p.ack_delay_exponent = VarInt(4);
    p.max_ack_delay = VarInt(26);
    p.active_connection_id_limit = VarInt(8);
    p.disable_active_migration = true;
    p.max_datagram_frame_size = VarInt(65535);
    p.original_destination_connection_id = shared::ConnectionId(hex_bytes("0102030405060708"));
    p.initial_source_connection_id = shared::ConnectionId(hex_bytes("aabb"));
    // An empty connection ID is still a present parameter, sent with length 0, and must not come
    // back as absent.
    p.retry_source_connection_id = shared::ConnectionId();
    frame::ResetTokenBytes token{};
    token.fill(0x5a);
    p.stateless_reset_token = token;
    p.preferred_address = PreferredAddress{SocketAddressV4{{127, 0, 0, 1}, 4433}, std::nullopt,
                                           shared::ConnectionId(hex_bytes("0909")), token};
    p.grease_quic_bit = true;
    // Counted in microseconds, while max_ack_delay is in milliseconds: 1000 stays under 26 * 1000,
    // and a value above that would be refused on reading.
    p.min_ack_delay = VarInt(1000);
    return p;
}

TEST(TransportParameters, DefaultsWriteOnlyTheReservedParameterAndValuesTheirShortestForm) {
    // 40b6 is the two-byte varint of 182, which is 31 * 5 + 27 and so a reserved id that receivers
    // ignore; 00 is the length of its empty value. Parameters at their defaults are left out.
    EXPECT_EQ(written(TransportParameters{}), "40b600");
    TransportParameters p;
    p.max_idle_timeout = VarInt(30000);
    p.max_udp_payload_size = VarInt(1472);
    // 30000 is over 16383, the two-byte limit, so it takes four bytes: 0x7530 under the prefix
    // bits 10. 1472 (0x05c0) fits in two, where the prefix 01 turns 05 into 45.
    EXPECT_EQ(written(p),
              "010480007530"
              "030245c0"
              "40b600");
    EXPECT_EQ(read_hex(Side::Client, ""), TransportParameters{});
}

TEST(TransportParameters, EveryParameterRoundTrips) {
    const TransportParameters sent = full_server_set();
    util::BytesMut out;
    sent.write(out);
    EXPECT_EQ(TransportParameters::read(Side::Client, out), sent);
    // The server-only parameters make the same bytes unacceptable from a client.
    EXPECT_EQ(TransportParameters::read(Side::Server, out), std::unexpected(Error::IllegalValue));
}

TEST(TransportParameters, BadInputIsMalformedOrIllegal) {
    struct Row {
        const char* name;
        Side reader;
        std::string hex;
        std::optional<Error> error;  // none: accepted
    };
    // Also placed after the zero-length rows: a reader that ignored the length 0 would take the 01
    // here as the value and go on from the wrong byte.
    const std::string idle =
        "0102"
        "4010";  // max_idle_timeout 16 in two bytes
    // Broken framing and wrong lengths are Malformed; well-framed values out of range or from the
    // wrong side are IllegalValue. Rows sit on both sides of a limit: 7fff is 16383 and 80004000
    // is 16384, while 800061a8 is 25000 microseconds, equal to the default max_ack_delay of 25
    // milliseconds. A preferred address has 24 bytes of addresses and ports, a CID length, the CID
    // and a 16-byte token, so a one-byte CID makes 42, or 2a.
    const Row rows[] = {
        {"varint shorter than its length", Side::Client, "01 01 4010", Error::Malformed},
        {"varint longer than its length", Side::Client, "01 03 4010 00", Error::Malformed},
        {"a parameter twice", Side::Client, idle + idle, Error::Malformed},
        {"length past the input", Side::Client, "01 05 00", Error::Malformed},
        {"id cut short", Side::Client, "40", Error::Malformed},
        {"length cut short", Side::Client, "01", Error::Malformed},
        {"zero-length max_datagram_frame_size mid-list", Side::Client, "20 00 " + idle, Error::Malformed},
        {"zero-length min_ack_delay mid-list", Side::Client, "c0000000ff04de1b 00 " + idle, Error::Malformed},
        {"zero-length min_ack_delay last", Side::Client, "c0000000ff04de1b 00", Error::Malformed},
        {"min_ack_delay twice", Side::Client, "c0000000ff04de1b 01 05 c0000000ff04de1b 01 05", Error::Malformed},
        {"max_datagram_frame_size of length 9", Side::Client, "20 09 c000000000000001 00", Error::Malformed},
        {"max_datagram_frame_size twice", Side::Client, "20 01 05 20 01 05", Error::Malformed},
        {"disable_active_migration with a value", Side::Client, "0c 01 00", Error::Malformed},
        {"grease_quic_bit with a value", Side::Client, "6ab2 01 00", Error::Malformed},
        {"grease_quic_bit twice", Side::Client, "6ab2 00 6ab2 00", std::nullopt},
        {"reset token of 15 bytes", Side::Client, "02 0f" + std::string(30, '0'), Error::Malformed},
        {"a CID of 21 bytes", Side::Client, "0f 15" + std::string(42, '0'), Error::Malformed},
        {"ack_delay_exponent 20", Side::Client, "0a 01 14", std::nullopt},
        {"ack_delay_exponent 21", Side::Client, "0a 01 15", Error::IllegalValue},
        {"max_ack_delay 16383", Side::Client, "0b 02 7fff", std::nullopt},
        {"max_ack_delay 16384", Side::Client, "0b 04 80004000", Error::IllegalValue},
        {"max_udp_payload_size 1200", Side::Client, "03 02 44b0", std::nullopt},
        {"max_udp_payload_size 1199", Side::Client, "03 02 44af", Error::IllegalValue},
        {"active_connection_id_limit 1", Side::Client, "0e 01 01", Error::IllegalValue},
        {"initial_max_streams_bidi 2^60", Side::Client, "08 08 d000000000000000", std::nullopt},
        {"initial_max_streams_uni 2^60+1", Side::Client, "09 08 d000000000000001", Error::IllegalValue},
        {"min_ack_delay 25000 under max_ack_delay 25", Side::Client, "c0000000ff04de1b 04 800061a8", std::nullopt},
        {"min_ack_delay 25001 under max_ack_delay 25", Side::Client, "c0000000ff04de1b 04 800061a9",
         Error::IllegalValue},
        {"reset token from a client", Side::Server, "02 10" + std::string(32, '1'), Error::IllegalValue},
        {"reset token from a server", Side::Client, "02 10" + std::string(32, '1'), std::nullopt},
        {"original DCID from a client", Side::Server, "00 01 aa", Error::IllegalValue},
        {"retry SCID from a client", Side::Server, "10 00", Error::IllegalValue},
        {"preferred address without addresses", Side::Client,
         "0d 2a" + std::string(48, '0') + "01aa" + std::string(32, '0'), Error::IllegalValue},
        {"preferred address with an empty CID", Side::Client,
         "0d 29 7f000001 115c" + std::string(36, '0') + "00" + std::string(32, '0'), Error::IllegalValue},
        {"preferred address CID past its value", Side::Client, "0d 19 7f000001 115c" + std::string(36, '0') + "05",
         Error::Malformed},
        {"preferred address from a client", Side::Server,
         "0d 2a 7f000001 115c" + std::string(36, '0') + "01aa" + std::string(32, '0'), Error::IllegalValue},
        {"reserved and unknown ids are skipped", Side::Client, "40b6 00 1f 03 010203 21 01 ff", std::nullopt},
    };
    for (const auto& row : rows) {
        const auto result = read_hex(row.reader, row.hex);
        if (row.error) {
            EXPECT_EQ(result, std::unexpected(*row.error)) << row.name;
        } else {
            EXPECT_TRUE(result.has_value()) << row.name;
        }
    }
    EXPECT_EQ(to_transport_error(Error::IllegalValue),
              transport_error::Error(transport_error::Code::TRANSPORT_PARAMETER_ERROR, "illegal value"));
}

TEST(TransportParameters, SkipsSixtyFourKibibytesOfUnknownIds) {
    // Unknown id 0x21 with a 1-byte value, repeated: each skip costs constant time.
    std::string hex;
    // Makes 21845 entries of three bytes, 65535 bytes in all. The repeated id is not refused as a
    // duplicate, unlike a repeated max_idle_timeout.
    for (int i = 0; i < 64 * 1024 / 3; ++i) hex += "2101ff";
    // A known parameter at the very end shows that the reader kept its place throughout.
    hex += "0e0108";
    const auto params = read_hex(Side::Client, hex);
    ASSERT_TRUE(params.has_value());
    EXPECT_EQ(params->active_connection_id_limit, VarInt(8));
}

TEST(TransportParameters, ResumptionRefusesReducedLimits) {
    const TransportParameters cached = full_server_set();
    // The call is made on the new set, with the remembered one as argument; equal limits pass, and
    // so does a raised one.
    EXPECT_TRUE(cached.validate_resumption_from(cached).has_value());

    TransportParameters more = cached;
    more.initial_max_data = VarInt(3000000);
    EXPECT_TRUE(more.validate_resumption_from(cached).has_value());

    // Each case changes a new copy of the cached set, so only that one field can cause the
    // refusal.
    const auto reduced = [&](auto change) {
        TransportParameters p = cached;
        change(p);
        return p.validate_resumption_from(cached);
    };
    const transport_error::Error refusal(transport_error::Code::PROTOCOL_VIOLATION,
                                         "0-RTT accepted with incompatible transport parameters");
    EXPECT_EQ(reduced([](auto& p) { p.initial_max_streams_uni = VarInt(1); }), std::unexpected(refusal));
    EXPECT_EQ(reduced([](auto& p) { p.active_connection_id_limit = VarInt(2); }), std::unexpected(refusal));
    // Losing the parameter counts as a reduction, just as lowering 101 to 1 does, and so does
    // clearing the flag below.
    EXPECT_EQ(reduced([](auto& p) { p.max_datagram_frame_size.reset(); }), std::unexpected(refusal));
    EXPECT_EQ(reduced([](auto& p) { p.grease_quic_bit = false; }), std::unexpected(refusal));
}

}  // namespace
}  // namespace hallet_proto::transport_parameters
