/*
 * Pins the byte layout of QUIC frames in both directions, and the texts that frame types, close
 * reasons and transport errors print as. Hex strings go through decode_all, which drains an Iter,
 * and the returned list is compared whole in most checks, so a surplus frame shows up as well as a
 * wrong one. Encoders are held to exact bytes or read back through that same decoder. The table
 * from every_frame_type feeds two tests, one that lengthens the type code and one that cuts frames
 * short, so a row added there gets both.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hallet_proto/frame.hpp"
#include "support/hex_bytes.hpp"

namespace hallet_proto::frame {
namespace {

using kestrune::testing::hex_bytes;
using kestrune::testing::to_hex;
using Result = std::expected<Frame, InvalidFrame>;

util::Bytes bytes(const char* hex) { return util::Bytes::copy_from(hex_bytes(hex)); }

// Every frame the payload yields, the failure last.
std::vector<Result> decode_all(const util::Bytes& payload) {
    // A payload that Iter::make refuses gives an empty list, so the empty-payload check calls
    // Iter::make itself to see the error. The loop relies on next() returning nothing once a
    // failure has been handed out; otherwise it would not end.
    std::vector<Result> out;
    auto it = Iter::make(payload);
    if (!it) return out;
    while (auto next = it->next()) out.push_back(std::move(*next));
    return out;
}

std::vector<Result> decode_all(const char* hex) { return decode_all(bytes(hex)); }

Result invalid(std::optional<std::uint64_t> ty, std::string_view reason) {
    return std::unexpected(InvalidFrame{ty ? std::optional(Type{*ty}) : std::nullopt, reason});
}

shared::ConnectionId cid(const char* hex) { return shared::ConnectionId(hex_bytes(hex)); }

ResetTokenBytes token16() {
    ResetTokenBytes t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(0xa0 + i);
    return t;
}

// hex starts with the type code: both tests that walk the table read it off the front with
// varint::read and dereference the result unchecked, so each row needs a complete code.
struct Row {
    const char* name;
    const char* hex;  // the frame after its type byte
    Frame frame;
    // STREAM without LEN and DATAGRAM 0x30 run to the end: a shorter payload is still a frame.
    bool takes_the_rest = false;
};

// One row per frame type, each written in its one-byte type code.
std::vector<Row> every_frame_type() {
    // Integers are QUIC varints whose top two bits give their size: 4102 is two bytes holding
    // 0x102, and 0xaf needs 40af because one byte stops at 63. The STREAM types are 0x08 plus 1
    // for FIN, 2 for LEN and 4 for OFF; without OFF the offset is 0. In the ACK row, 0a 05 01 is
    // the largest number, the delay and the count of further ranges, and the bytes from the first
    // range on, 02 06 00, are kept raw in the frame.
    return {
        {"PADDING", "00", {Padding{}}},
        {"PING", "01", {Ping{}}},
        {"ACK", "02 0a 05 01 02 06 00", {Ack{10, 5, bytes("02 06 00"), std::nullopt}}},
        {"ACK_ECN", "03 05 00 00 05 01 02 03", {Ack{5, 0, bytes("05"), EcnCounts{1, 2, 3}}}},
        {"RESET_STREAM", "04 04 4102 05", {ResetStream{StreamId(4), VarInt(0x102), VarInt(5)}}},
        {"STOP_SENDING", "05 03 07", {StopSending{StreamId(3), VarInt(7)}}},
        {"CRYPTO", "06 4400 03 aabbcc", {Crypto{0x400, bytes("aabbcc")}}},
        {"NEW_TOKEN", "07 02 abcd", {NewToken{bytes("abcd")}}},
        {"STREAM", "08 01 0a0b", {Stream{StreamId(1), 0, false, bytes("0a0b")}}, true},
        {"STREAM+FIN", "09 01 0a", {Stream{StreamId(1), 0, true, bytes("0a")}}, true},
        {"STREAM+LEN", "0a 01 02 0a0b", {Stream{StreamId(1), 0, false, bytes("0a0b")}}},
        {"STREAM+LEN+FIN", "0b 01 00", {Stream{StreamId(1), 0, true, {}}}},
        {"STREAM+OFF", "0c 05 10 ff", {Stream{StreamId(5), 16, false, bytes("ff")}}, true},
        {"STREAM+OFF+FIN", "0d 05 10", {Stream{StreamId(5), 16, true, {}}}, true},
        {"STREAM+OFF+LEN", "0e 05 10 01 ff", {Stream{StreamId(5), 16, false, bytes("ff")}}},
        {"STREAM+OFF+LEN+FIN", "0f 05 10 01 ff", {Stream{StreamId(5), 16, true, bytes("ff")}}},
        {"MAX_DATA", "10 4400", {MaxData{VarInt(0x400)}}},
        {"MAX_STREAM_DATA", "11 08 20", {MaxStreamData{StreamId(8), 0x20}}},
        {"MAX_STREAMS_BIDI", "12 24", {MaxStreams{Dir::Bi, 0x24}}},
        {"MAX_STREAMS_UNI", "13 05", {MaxStreams{Dir::Uni, 5}}},
        {"DATA_BLOCKED", "14 07", {DataBlocked{7}}},
        {"STREAM_DATA_BLOCKED", "15 02 03", {StreamDataBlocked{StreamId(2), 3}}},
        {"STREAMS_BLOCKED_BIDI", "16 09", {StreamsBlocked{Dir::Bi, 9}}},
        {"STREAMS_BLOCKED_UNI", "17 0a", {StreamsBlocked{Dir::Uni, 10}}},
        {"NEW_CONNECTION_ID",
         "18 03 01 04 0a0b0c0d a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
         {NewConnectionId{3, 1, cid("0a0b0c0d"), token16()}}},
        {"RETIRE_CONNECTION_ID", "19 02", {RetireConnectionId{2}}},
        {"PATH_CHALLENGE", "1a 0102030405060708", {PathChallenge{0x0102030405060708}}},
        {"PATH_RESPONSE", "1b 0102030405060708", {PathResponse{0x0102030405060708}}},
        {"CONNECTION_CLOSE",
         "1c 0a 08 02 6869",
         {Close{ConnectionClose{transport_error::Code::PROTOCOL_VIOLATION, Type{0x08}, bytes("6869")}}}},
        {"APPLICATION_CLOSE", "1d 07 03 616263", {Close{ApplicationClose{VarInt(7), bytes("616263")}}}},
        {"HANDSHAKE_DONE", "1e", {HandshakeDone{}}},
        {"IMMEDIATE_ACK", "1f", {ImmediateAck{}}},
        {"DATAGRAM", "30 0102", {Datagram{bytes("0102")}}, true},
        {"DATAGRAM+LEN", "31 02 0102", {Datagram{bytes("0102")}}},
        {"ACK_FREQUENCY", "40af 01 02 4064 03", {AckFrequency{VarInt(1), VarInt(2), VarInt(100), VarInt(3)}}},
    };
}

TEST(FrameIter, DecodesEveryFrameTypeAlsoWithItsTypeInEightBytes) {
    for (const auto& row : every_frame_type()) {
        EXPECT_EQ(decode_all(row.hex), std::vector<Result>{row.frame}) << row.name;

        // The same frame with its type code written as an 8-byte varint.
        auto body = hex_bytes(row.hex);
        coding::Reader r{std::span<const std::uint8_t>(body)};
        const std::uint64_t code = *varint::read(r);
        util::BytesMut long_form;
        // The two top bits set mark an 8-byte varint and leave 62 bits for the value, so 0x0a
        // becomes c00000000000000a. The decoder has to accept this longer spelling and give the
        // same frame.
        long_form.put_u64(0xc000'0000'0000'0000 | code);
        long_form.put(r.rest());
        EXPECT_EQ(decode_all(std::move(long_form).freeze()), std::vector<Result>{row.frame}) << row.name;
    }
}

// Cuts start right after the type code, so the type is known and the error must name it. 05 03 07
// is tried as 05 and as 05 03; PING is a type code alone and gets no cut.
TEST(FrameIter, EveryFrameCutShortIsUnexpectedEndOfItsType) {
    for (const auto& row : every_frame_type()) {
        const auto whole = hex_bytes(row.hex);
        coding::Reader r{std::span<const std::uint8_t>(whole)};
        const std::uint64_t code = *varint::read(r);
        for (std::size_t cut = r.position(); cut < whole.size(); ++cut) {
            const auto results = decode_all(util::Bytes::copy_from(std::span(whole).first(cut)));
            ASSERT_FALSE(results.empty()) << row.name << " cut at " << cut;
            // Such a frame still fails when the cut hits a field before its data: 0c 05 lacks the
            // offset and is an error, while 0c 05 10 is a STREAM frame with empty data. The flag
            // alone therefore cannot excuse a row.
            if (row.takes_the_rest && results.back().has_value()) continue;
            EXPECT_EQ(results.back(), invalid(code, kUnexpectedEnd)) << row.name << " cut at " << cut;
        }
    }
}

TEST(FrameIter, NamesTheFrameThatFailedAndStopsThere) {
    struct Case {
        const char* name;
        const char* hex;
        std::vector<Result> results;
    };
    // ACK ranges count down. With largest 10 and first length 2 the first range is 8..=10, and the
    // next ends at 8 - gap - 2: gap 6 gives 0, gap 7 falls below zero, and gap 5 gives 1, which a
    // length of 2 takes below zero. The NEW_CONNECTION_ID cases fix the order of checks: a retire
    // number above the sequence, or an ID length of 0 or 21, is malformed even though the bytes
    // after it are absent.
    const Case cases[] = {
        {"one padding byte", "00", {Frame{Padding{}}}},
        {"a run of padding is one frame", "00 00 00 01 00 00", {Frame{Padding{}}, Frame{Ping{}}, Frame{Padding{}}}},
        {"a type cut short names the previous frame", "01 40", {Frame{Ping{}}, invalid(0x01, kUnexpectedEnd)}},
        {"a type cut short first names none", "c0", {invalid(std::nullopt, kUnexpectedEnd)}},
        {"PING in two bytes", "4001", {Frame{Ping{}}}},
        {"unknown 0x20", "20 01", {invalid(0x20, kInvalidFrameId)}},
        {"unknown 0x21", "21", {invalid(0x21, kInvalidFrameId)}},
        {"unknown 0x32", "4032", {invalid(0x32, kInvalidFrameId)}},
        {"unknown 0xb0", "40b0", {invalid(0xb0, kInvalidFrameId)}},
        {"unknown 2^62-1", "ffffffffffffffff", {invalid(VarInt::kMax, kInvalidFrameId)}},
        {"bytes after a failure are not read", "21 01 01", {invalid(0x21, kInvalidFrameId)}},
        // ACK ranges.
        {"ACK down to zero", "02 05 00 00 05", {Frame{Ack{5, 0, bytes("05"), std::nullopt}}}},
        {"ACK first range above largest", "02 05 00 00 06", {invalid(0x02, kMalformed)}},
        {"ACK gap to exactly zero", "02 0a 00 01 02 06 00", {Frame{Ack{10, 0, bytes("02 06 00"), std::nullopt}}}},
        {"ACK gap below zero", "02 0a 00 01 02 07 00", {invalid(0x02, kMalformed)}},
        {"ACK range length below zero", "02 0a 00 01 02 05 02", {invalid(0x02, kMalformed)}},
        {"ACK claiming 2^62-1 ranges", "02 0a 00 ffffffffffffffff 00 00 00", {invalid(0x02, kUnexpectedEnd)}},
        // NEW_CONNECTION_ID.
        {"retire prior to above sequence", "18 02 03", {invalid(0x18, kMalformed)}},
        {"id length 0", "18 03 01 00", {invalid(0x18, kMalformed)}},
        {"id length 21", "18 03 01 15", {invalid(0x18, kMalformed)}},
        {"id length 8 with 4 bytes left", "18 03 01 08 01020304", {invalid(0x18, kUnexpectedEnd)}},
        // Lengths past the payload.
        {"close reason past the payload", "1c 01 00 05 6869", {invalid(0x1c, kUnexpectedEnd)}},
        {"application reason past the payload", "1d 01 40ff 6869", {invalid(0x1d, kUnexpectedEnd)}},
        {"DATAGRAM past the payload", "31 03 0102", {invalid(0x31, kUnexpectedEnd)}},
        {"STREAM length past the payload", "0e 00 00 05 01", {invalid(0x0e, kUnexpectedEnd)}},
        {"CRYPTO length 2^62-1", "06 00 ffffffffffffffff 01", {invalid(0x06, kUnexpectedEnd)}},
        // Offsets at the top of the range decode; the connection checks the sum.
        {"STREAM offset 2^62-1",
         "0e 00 ffffffffffffffff 01 aa",
         {Frame{Stream{StreamId(0), VarInt::kMax, false, bytes("aa")}}}},
        {"CONNECTION_CLOSE without a frame type",
         "1c 00 00 00",
         {Frame{Close{ConnectionClose{transport_error::Code::NO_ERROR, std::nullopt, {}}}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_all(c.hex), c.results) << c.name;

    // An empty payload is refused by Iter::make, before there is an iterator to call next() on.
    const auto empty = Iter::make(util::Bytes());
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(fmt::format("{}", empty.error()),
              "detected an error with protocol compliance that was not covered by more specific error codes: packet "
              "payload is empty");
}

TEST(Ack, RangesComeHighestFirstAndEncodeFromTheRangeSet) {
    const auto frames = decode_all("02 0a 00 01 02 06 00");
    // ack refers into frames, so frames has to stay alive while ack is in use.
    const auto& ack = *frames.at(0)->get<Ack>();
    std::vector<AckRange> ranges(ack.ranges().begin(), ack.ranges().end());
    EXPECT_EQ(ranges, (std::vector<AckRange>{{8, 10}, {0, 0}}));
    EXPECT_EQ(fmt::format("{:?}", *frames.at(0)),
              "Ack(Ack { largest: 10, delay: 0, ecn: None, ranges: \"[8..=10,0..=0]\" })");

    // A PacketRange excludes its end, so this is packets 0 to 2 and 5 to 7. The encoder starts
    // from the top: largest 07, delay 09, one further range, first length 02 (7 - 5), gap 01,
    // length 02 (2 - 0). The gap is one less than the two missing packets, 3 and 4, so that 5 - 1
    // - 2 = 2 ends the lower range.
    const PacketRange set[] = {{0, 3}, {5, 8}};
    util::BytesMut out;
    Ack::encode(9, set, std::nullopt, out);
    EXPECT_EQ(to_hex(out), "02070901020102");
    out.clear();
    Ack::encode(0, set, EcnCounts{1, 2, 3}, out);
    const auto with_ecn = decode_all(std::move(out).freeze());
    ASSERT_TRUE(with_ecn.at(0).has_value());
    EXPECT_EQ(with_ecn.at(0)->get<Ack>()->ecn, (EcnCounts{1, 2, 3}));
    // ty() reports ACK for a frame with ECN counts too, although its type code on the wire is 03.
    EXPECT_EQ(with_ecn.at(0)->ty(), Type::ACK);
}

TEST(FrameEncoders, WriteWhatTheDecoderReadsBack) {
    util::BytesMut out;
    const Crypto crypto{70000, bytes("010203")};
    crypto.encode(out);
    const NewConnectionId ncid{9, 4, cid("0102030405060708"), token16()};
    ncid.encode(out);
    const Datagram datagram{bytes("aabb")};
    // This has to write a length: a DATAGRAM without one runs to the end of the payload and would
    // swallow the ACK_FREQUENCY frame after it.
    datagram.encode(out);
    const AckFrequency freq{VarInt(1), VarInt(2), VarInt(25000), VarInt(3)};
    freq.encode(out);
    EXPECT_EQ(decode_all(std::move(out).freeze()),
              (std::vector<Result>{Frame{crypto}, Frame{ncid}, Frame{datagram}, Frame{freq}}));

    // encode writes the frame's header without its data. The offsets exclude their end, so {70,
    // 72} gives offset 4046 and length 02. An offset of 0 is left out together with its type bit,
    // which makes the first row 0b.
    struct Meta {
        StreamMeta meta;
        bool length;
        const char* hex;
    };
    for (const auto& row :
         {Meta{{StreamId(4), {0, 10}, true}, true, "0b040a"}, Meta{{StreamId(4), {5, 5}, false}, false, "0c0405"},
          Meta{{StreamId(4), {70, 72}, true}, true, "0f04404602"}}) {
        util::BytesMut meta;
        row.meta.encode(row.length, meta);
        EXPECT_EQ(to_hex(meta), row.hex);
    }

    // A size is one type byte, the length varint if wanted, and the data. The varint grows at 64
    // and at 16384: 63 bytes cost 1 + 1 + 63 = 65, and 16384 cost 1 + 4 + 16384 = 16389.
    struct Size {
        std::size_t len, with_length, without_length;
    };
    for (const Size& row : {Size{100, 103, 101}, Size{63, 65, 64}, Size{16384, 16389, 16385}}) {
        const Datagram d{util::Bytes::copy_from(std::vector<std::uint8_t>(row.len))};
        EXPECT_EQ(d.size(true), row.with_length);
        EXPECT_EQ(d.size(false), row.without_length);
    }
}

// The reason is cut so that the whole frame fits the budget, whatever the size of the code.
TEST(CloseEncode, StaysWithinItsBudgetWithAnyErrorCode) {
    const util::Bytes reason = util::Bytes::copy_from(std::vector<std::uint8_t>(1000, 'r'));
    {
        util::BytesMut out;
        // Type 1d, code 00 and the two-byte length 405f come to 4 bytes, and 95 bytes of reason
        // make 99, one below the budget.
        Close{ApplicationClose{VarInt(0), reason}}.encode(out, 100);
        EXPECT_EQ(to_hex(out.span().first(4)), "1d00405f");  // Length 95
        EXPECT_EQ(out.size(), 99u);
    }
    // Besides 0, these are the largest codes that fit varints of 1, 2, 4 and 8 bytes, so the room
    // left for the reason varies.
    for (const std::uint64_t code : std::initializer_list<std::uint64_t>{0, 0x3f, 0x3fff, 0x3fffffff, VarInt::kMax}) {
        for (const bool application : {false, true}) {
            for (const std::size_t max_len : {std::size_t{30}, std::size_t{100}, std::size_t{1200}}) {
                // Type{0x1234} is a two-byte varint that eats into the budget of the connection
                // variant too. At 1200 the 1000-byte reason can fit whole; at 30 and 100 it must
                // be cut.
                Close close = application ? Close{ApplicationClose{*VarInt::from_u64(code), reason}}
                                          : Close{ConnectionClose{transport_error::Code{code}, Type{0x1234}, reason}};
                util::BytesMut out;
                close.encode(out, max_len);
                EXPECT_LE(out.size(), max_len) << code << " " << application << " " << max_len;
                const auto decoded = decode_all(std::move(out).freeze());
                ASSERT_EQ(decoded.size(), 1u);
                ASSERT_TRUE(decoded[0].has_value()) << code;
                const auto& back = decoded[0]->get<Close>()->value;
                const util::Bytes& got = application ? std::get<ApplicationClose>(back).reason
                                                     : std::get<ConnectionClose>(back).reason;
                EXPECT_EQ(got, reason.slice(0, got.size()));
            }
        }
    }
}

TEST(FrameTexts, NameTypesAndPrintCloseReasons) {
    EXPECT_EQ(fmt::format("{} {} {} {}", Type::PADDING, Type::ACK_FREQUENCY, Type{0x20}, Type{0x1234}),
              "PADDING ACK_FREQUENCY <unknown 20> <unknown 1234>");
    // Display turns 0x0a into the family name STREAM, which hides its flag bits; Debug keeps them
    // by printing the hex code.
    EXPECT_EQ(fmt::format("{} {:?} {:?} {:?}", Type{0x0a}, Type{0x0a}, Type{0x31}, Type::IMMEDIATE_ACK),
              "STREAM Type(0a) Type(31) IMMEDIATE_ACK");

    EXPECT_EQ(fmt::format("{}", ApplicationClose{VarInt(0), {}}), "0");
    EXPECT_EQ(fmt::format("{}", ApplicationClose{VarInt(7), bytes("616263")}), "abc (code 7)");
    EXPECT_EQ(fmt::format("{}", ConnectionClose{transport_error::Code::NO_VIABLE_PATH, Type{1}, {}}),
              "no viable network path exists");
    // 0x12a is 0x100 + 42, a TLS alert carried as a transport code. The reason is not valid UTF-8:
    // ff becomes one U+FFFD (ef bf bd), and the cut-off sequence e2 82 also becomes one, not two.
    // The expected literal is split because b and c are hex digits and would be read as part of
    // the escape before them.
    EXPECT_EQ(fmt::format("{}", ConnectionClose{transport_error::Code{0x12a}, std::nullopt, bytes("61ff62 e282 63")}),
              "the cryptographic handshake failed: error 42: a\xef\xbf\xbd"
              "b\xef\xbf\xbd"
              "c");
    EXPECT_EQ(fmt::format("{:?}", InvalidFrame{Type::PING, kUnexpectedEnd}),
              "InvalidFrame { ty: Some(PING), reason: \"unexpected end\" }");
}

TEST(TransportErrorTexts, FollowTheCode) {
    using transport_error::Code;
    // Display shows the alert number in decimal and Debug in hex: 42 and 2a are the same value.
    EXPECT_EQ(fmt::format("{} / {:?}", Code{0x12a}, Code{0x12a}),
              "the cryptographic handshake failed: error 42 / Code::crypto(2a)");
    EXPECT_EQ(fmt::format("{} / {:?}", Code{0x11}, Code{0x11}), "unknown error / Code(11)");
    EXPECT_EQ(Code::crypto(42), Code{0x12a});
    EXPECT_EQ(fmt::format("{:?}", Code::KEY_UPDATE_ERROR), "KEY_UPDATE_ERROR");
    const transport_error::Error bare(Code::PROTOCOL_VIOLATION, "");
    EXPECT_EQ(fmt::format("{}", bare),
              "detected an error with protocol compliance that was not covered by more specific error codes");
    // The frame type goes between the code's text and the reason; the error above, with neither,
    // prints the text alone.
    const transport_error::Error full(Code::FRAME_ENCODING_ERROR, Type::ACK, "malformed");
    EXPECT_EQ(fmt::format("{}", full), "received a frame that was badly formatted in ACK: malformed");
    EXPECT_EQ(fmt::format("{:?}", full),
              "Error { code: FRAME_ENCODING_ERROR, frame: Some(ACK), reason: \"malformed\" }");
}

}  // namespace
}  // namespace hallet_proto::frame
