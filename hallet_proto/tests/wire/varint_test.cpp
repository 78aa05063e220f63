/*
 * Checks the small building blocks of the QUIC wire format against fixed values: variable-length
 * integers, truncated packet numbers, the text and equality of identifiers, and the constant-time
 * comparison. Decoding goes through a coding::Reader, whose position afterwards is checked as well
 * as the value.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hallet_proto/coding.hpp"
#include "hallet_proto/constant_time.hpp"
#include "hallet_proto/packet.hpp"
#include "hallet_proto/shared.hpp"
#include "hallet_proto/varint.hpp"
#include "support/hex_bytes.hpp"

namespace hallet_proto {
namespace {

using kestrune::testing::hex_bytes;
using kestrune::testing::to_hex;

std::string encoded(std::uint64_t value) {
    util::BytesMut out;
    varint::write(out, value);
    return to_hex(out);
}

TEST(VarInt, DecodesTheRfcSamplesIncludingLongerThanNeededForms) {
    struct Row {
        const char* hex;
        std::uint64_t value;
    };
    // The top two bits of the first byte give the length and are not part of the value: 7bbd is
    // 0x3bbd, or 15293. 4025 spends two bytes on 37 and is still accepted.
    const Row rows[] = {
        {"c2197c5eff14e88c", 151288809941952652u}, {"9d7f3e7d", 494878333}, {"7bbd", 15293}, {"25", 37}, {"4025", 37},
    };
    for (const auto& row : rows) {
        const auto bytes = hex_bytes(row.hex);
        coding::Reader r{std::span<const std::uint8_t>(bytes)};
        const auto v = VarInt::decode(r);
        ASSERT_TRUE(v.has_value()) << row.hex;
        EXPECT_EQ(v->into_inner(), row.value) << row.hex;
        EXPECT_TRUE(r.empty()) << row.hex;
    }
}

TEST(VarInt, EncodesTheShortestFormAtEveryBoundary) {
    struct Row {
        std::uint64_t value;
        const char* hex;
    };
    // One, two, four and eight bytes carry 6, 14, 30 and 62 bits, so the form grows at 64, 16384
    // and 2^30. 64 becomes 0x4000 | 0x40, written 4040.
    const Row rows[] = {
        {37, "25"},
        {63, "3f"},
        {64, "4040"},
        {15293, "7bbd"},
        {16383, "7fff"},
        {16384, "80004000"},
        {1073741823, "bfffffff"},
        {1073741824, "c000000040000000"},
        {VarInt::kMax, "ffffffffffffffff"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(encoded(row.value), row.hex) << row.value;
        EXPECT_EQ(VarInt::from_u64(row.value)->size(), std::string(row.hex).size() / 2) << row.value;
    }
    EXPECT_TRUE(VarInt::from_u64(VarInt::kMax).has_value());
    EXPECT_EQ(VarInt::from_u64(VarInt::kMax + 1), std::unexpected(varint::VarIntBoundsExceeded{}));
    EXPECT_EQ(fmt::format("{} / {:?}", varint::VarIntBoundsExceeded{}, varint::VarIntBoundsExceeded{}),
              "value too large for varint encoding / VarIntBoundsExceeded");
    EXPECT_EQ(fmt::format("{} {:?} {:x}", VarInt(255), VarInt(255), VarInt(255)), "255 255 ff");
}

TEST(VarInt, ShortInputIsUnexpectedEnd) {
    // Each non-empty input is one byte or more short of the length its first byte promises: 80
    // calls for four bytes and gets three.
    for (const char* hex : {"", "40", "80ffff", "c0000000000000"}) {
        const auto bytes = hex_bytes(hex);
        coding::Reader r{std::span<const std::uint8_t>(bytes)};
        EXPECT_EQ(VarInt::decode(r), std::unexpected(coding::UnexpectedEnd{})) << hex;
    }
    // Fixed widths consume nothing when short.
    const auto seven = hex_bytes("01020304050607");
    coding::Reader r{std::span<const std::uint8_t>(seven)};
    EXPECT_FALSE(r.u64().has_value());
    EXPECT_EQ(r.remaining(), 7u);
    // Reading from the first byte again, in big-endian order, proves that the failed u64 left the
    // position alone.
    EXPECT_EQ(r.u32(), 0x01020304u);
}

TEST(PacketNumber, TakesTheWidthThePeerCanExpandAndExpandsAsTheRfcDoes) {
    // The width must span more than twice the distance to the largest acknowledged number:
    // 0xac5c02 - 0xabe8b3 is 29519, doubled 59038, which fits in 16 bits. The next row's 65611
    // does not.
    struct Width {
        std::uint64_t number, largest_acked;
        std::size_t width;
    };
    for (const Width& row : {Width{0xac5c02, 0xabe8b3, 2}, Width{0xace8fe, 0xabe8b3, 3}, Width{1000, 990, 1},
                             Width{300, 10, 2}, Width{0, 0, 1}}) {
        EXPECT_EQ(packet::PacketNumber::make(row.number, row.largest_acked).len(), row.width) << row.number;
    }
    // Expanding picks the number nearest to the expected one with the given low bits. For 5 with
    // 250 expected, 5 is over 128 away, so 256 is added to give 261; for 250 with 260 expected,
    // 506 is too high and drops to 250. 255 with 1 expected stays, as it cannot go below zero.
    struct Expand {
        std::size_t width;
        std::uint64_t truncated, expected, full;
    };
    for (const Expand& row :
         {Expand{2, 0x9b32, 0xa82f30eb, 0xa82f9b32}, Expand{1, 5, 250, 261}, Expand{1, 250, 260, 250},
          Expand{1, 255, 1, 255}, Expand{1, 32, 300, 288}, Expand{4, 0xffffffff, 0, 0xffffffff}}) {
        EXPECT_EQ(packet::PacketNumber(row.width, row.truncated).expand(row.expected), row.full) << row.truncated;
    }
}

TEST(Identifiers, PrintAsTheirTextsSay) {
    const shared::ConnectionId cid(hex_bytes("01ab02"));
    EXPECT_EQ(fmt::format("{} {:?}", cid, cid), "01ab02 [1, 171, 2]");
    const shared::ConnectionId empty;
    EXPECT_EQ(fmt::format("<{}> {:?}", empty, empty), "<> []");
    EXPECT_EQ(shared::ConnectionId(hex_bytes("01ab02")), cid);
    EXPECT_NE(shared::ConnectionId(hex_bytes("01ab0200")), cid);

    EXPECT_EQ(fmt::format("{}", StreamId(0)), "client bidirectional stream 0");
    // 7 is binary 111: the lowest bit means server, the next unidirectional, and the rest is the
    // index, 7 >> 2 = 1.
    EXPECT_EQ(fmt::format("{} {:?}", StreamId(7), StreamId(7)), "server unidirectional stream 1 StreamId(7)");
    EXPECT_EQ(StreamId::make(Side::Server, Dir::Uni, 1), StreamId(7));
    EXPECT_EQ(fmt::format("{} {:?} {:?}", Dir::Uni, Dir::Bi, Side::Server), "unidirectional Bi Server");
    EXPECT_EQ(fmt::format("{:?}", packet::SpaceId::Handshake), "Handshake");
}

TEST(ConstantTime, ReportsTheOrOfAllDifferences) {
    auto a = hex_bytes("000102030405060708090a0b0c0d0e0f");
    auto b = a;
    EXPECT_EQ(constant_time::constant_time_ne(a, b), 0);
    b.back() ^= 0x5a;
    EXPECT_EQ(constant_time::constant_time_ne(a, b), 0x5a);

    // Differences in a word and in the bytes past the last whole word are both counted.
    auto c = hex_bytes("00010203040506070809");
    // Ten bytes are one eight-byte word and two more. Index 2 falls in the word and index 9 after
    // it, and 0x81 | 0x04 is 0x85.
    auto d = c;
    d[2] ^= 0x81;
    d[9] ^= 0x04;
    EXPECT_EQ(constant_time::constant_time_ne(c, d), 0x85);
}

}  // namespace
}  // namespace hallet_proto
