/*
 * Tests ORBEL frames in both directions. Reading goes from the eight-byte header to a frame
 * assembled from the whole buffer and then to the protobuf message in its body; writing turns a
 * message into a header, body and zero padding. The header must be read first, because assembly
 * checks the buffer size against it. One table of messages and their bytes is run both ways, which
 * holds writer and reader to the same format.
 */
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "common/orbel/message/orbel_header.hpp"
#include "common/orbel/message/orbel_message.hpp"
#include "common/orbel/proto/codec.hpp"
#include "support/hex_bytes.hpp"
#include "support/log_capture.hpp"

namespace kestrune::common::message {
namespace {

using errors::ParseError;
using google::protobuf::util::MessageDifferencer;
using proto::setup::ClientMessage;
using proto::setup::ServerMessage;
using testing::hex_bytes;
using testing::to_hex;

// Decodes a whole frame the way a reader does: header, then the frame from its bytes.
errors::Result<OrbelMessage> read_frame(const std::vector<std::uint8_t>& bytes) {
    auto header = OrbelHeader::from_buffer(bytes);
    // Header errors have their own type, so they are converted to the general error type that
    // assembly also returns.
    if (!header) return std::unexpected(header.error().into_error());
    return OrbelMessage::create(*header, bytes, std::nullopt);
}

// ---------------------------------------------------------------- frame header

TEST(OrbelHeader, DecodesLengthsAndPadding) {
    // The expected header lists body, padding and payload lengths. Body and payload are read from
    // the bytes as little-endian 32-bit numbers; padding is derived by rounding the body up to a
    // multiple of 8, so 5 gives 3 and 8 gives 0.
    struct Case {
        std::string hex;
        OrbelHeader header;
    };
    const std::vector<Case> cases = {
        {"0000000000000000", {0, 0, 0}},           {"0500000000000000", {5, 3, 0}}, {"0800000003000000", {8, 0, 3}},
        {"21a0000000000000", {40993, 7, 0}},        // 40993 + 7 = 41000: the limit itself
        {"0000000028a00000", {0, 0, 41000}},        // all payload
        {"0200000000000000 5200 ffff", {2, 6, 0}},  // bytes past the header are not looked at
    };
    for (const auto& c : cases) {
        const auto header = OrbelHeader::from_buffer(hex_bytes(c.hex));
        ASSERT_TRUE(header.has_value()) << c.hex << ": " << header.error().display();
        EXPECT_EQ(*header, c.header) << c.hex;
        // The buffer covers header, body and padding but not the payload: {8, 0, 3} needs 16
        // bytes.
        EXPECT_EQ(header->buffer_length(), 8 + c.header.body_length + c.header.padding_length);
    }
}

TEST(OrbelHeader, RefusesShortBuffersAndOversizedFrames) {
    struct Case {
        std::string hex;
        ParseError::Kind kind;
        std::string text;
    };
    // The limit of 41000 applies to body, padding and payload together. A body of 40993 takes 7
    // bytes of padding and just fits, so one payload byte is too many. The error text quotes the
    // two stated lengths and leaves the padding out. In the last case, 4294967289 + 7 + 8 would
    // wrap to 8 in 32 bits.
    const std::vector<Case> cases = {
        {"", ParseError::Kind::BufferLengthTooSmall, "Cannot extract length: buffer only 0 bytes long"},
        {"21a00000000000", ParseError::Kind::BufferLengthTooSmall, "Cannot extract length: buffer only 7 bytes long"},
        {"21a0000001000000", ParseError::Kind::MessageLengthTooBig, "Stated length are too big: body 40993, payload 1"},
        {"29a0000000000000", ParseError::Kind::MessageLengthTooBig, "Stated length are too big: body 41001, payload 0"},
        {"0000000029a00000", ParseError::Kind::MessageLengthTooBig, "Stated length are too big: body 0, payload 41001"},
        // Summed in 64 bits: the largest stated lengths cannot wrap into a small frame.
        {"ffffffffffffffff", ParseError::Kind::MessageLengthTooBig,
         "Stated length are too big: body 4294967295, payload 4294967295"},
        {"f9ffffff08000000", ParseError::Kind::MessageLengthTooBig,
         "Stated length are too big: body 4294967289, payload 8"},
    };
    for (const auto& c : cases) {
        const auto header = OrbelHeader::from_buffer(hex_bytes(c.hex));
        ASSERT_FALSE(header.has_value()) << c.hex;
        EXPECT_EQ(header.error().kind(), c.kind) << c.hex;
        EXPECT_EQ(header.error().text(), c.text);
    }
}

TEST(OrbelHeader, LogsTheFrameSizeAtDebug) {
    const testing::LogCapture capture;
    // The logged size is 5 body + 3 padding + 3 payload = 11; the eight header bytes are not
    // counted.
    ASSERT_TRUE(OrbelHeader::from_buffer(hex_bytes("0500000003000000")).has_value());
    EXPECT_EQ(capture.messages(logging::Level::Debug),
              std::vector<std::string>{"ORBEL message frame header has size 11"});
}

// display(), formatting and conversion to the general error all carry the prefix, whereas text(),
// used in the header tests, returns the bare message.
TEST(ParseError, DisplayPrefixesTheCase) {
    EXPECT_EQ(ParseError::buffer_length_too_small("x").display(), "Buffer Length Too Small: x");
    EXPECT_EQ(ParseError::message_length_too_big("y").display(), "Message Length Too Big: y");
    EXPECT_EQ(fmt::format("{}", ParseError::message_length_too_big("y")), "Message Length Too Big: y");
    EXPECT_EQ(ParseError::message_length_too_big("y").into_error().display(), "Message Length Too Big: y");
}

// ---------------------------------------------------------------- assembly

TEST(OrbelMessage, AssemblyNeedsExactlyHeaderBodyAndPadding) {
    // Stated size is 8 + 5 + 3 = 16, so 15 and 17 bytes sit right on either side of it. A surplus
    // byte is refused just like a missing one.
    const OrbelHeader header{5, 3, 0};
    auto short_by_one = OrbelMessage::create(header, std::vector<std::uint8_t>(15), std::nullopt);
    ASSERT_FALSE(short_by_one.has_value());
    EXPECT_EQ(short_by_one.error().display(), "Message length mismatch: stated 16, actual 15");
    auto long_by_one = OrbelMessage::create(header, std::vector<std::uint8_t>(17), std::nullopt);
    ASSERT_FALSE(long_by_one.has_value());
    EXPECT_EQ(long_by_one.error().display(), "Message length mismatch: stated 16, actual 17");

    // The payload is kept as given; its length is the reader's business.
    auto message = OrbelMessage::create(header, std::vector<std::uint8_t>(16, 0xab), std::vector<std::uint8_t>{1, 2});
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->body_length(), 5u);
    // The body view stops before the padding: 5 of the 16 bytes.
    EXPECT_EQ(message->body().size(), 5u);
    EXPECT_EQ(message->body().data(), message->buffer().data() + 8);  // in place
    EXPECT_EQ(message->payload(), (std::vector<std::uint8_t>{1, 2}));
}

TEST(OrbelMessage, AssemblyKeepsTheBufferWithoutCopying) {
    // 41008 is the eight-byte header plus a body at the 41000 limit, the largest buffer a header
    // can call for.
    std::vector<std::uint8_t> buffer(41008);
    // The address is taken before the move. A moved vector hands over its storage, so finding the
    // same address in the message shows that the bytes were not copied.
    const std::uint8_t* const data = buffer.data();
    auto message = OrbelMessage::create(OrbelHeader{41000, 0, 0}, std::move(buffer), std::nullopt);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->buffer().data(), data);
}

// ---------------------------------------------------------------- writer

TEST(OrbelMessageWriter, PadsTheBodyAndWritesItsLength) {
    ClientMessage empty;
    // An empty message has a body of zero bytes, which needs no padding, so the frame is the
    // header alone.
    auto written = OrbelMessage::try_from(empty);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(to_hex(written->buffer()), "0000000000000000");
    EXPECT_EQ(written->body_length(), 0u);
    EXPECT_FALSE(written->payload().has_value());

    // 13 bytes of body: 0d000000 00000000, the body, three zero bytes.
    ClientMessage thirteen;
    thirteen.mutable_connection_request()->set_session_id("session-1");
    written = OrbelMessage::try_from(thirteen);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(to_hex(written->buffer()),
              "0d00000000000000"
              "520b0a0973657373696f6e2d31"
              "000000");
    // The stated length leaves the padding out, although the buffer holds 8 + 13 + 3 = 24 bytes.
    EXPECT_EQ(written->body_length(), 13u);
}

TEST(OrbelMessageWriter, RefusesABodyItsPeerWouldRefuse) {
    // A session id of n bytes gives a body of n + 8 bytes (two 3-byte length prefixes).
    ClientMessage at_limit;
    // 40992 + 8 = 41000, a multiple of 8, so no padding is added and the body alone fills the
    // limit.
    at_limit.mutable_connection_request()->set_session_id(std::string(40992, 's'));
    auto written = OrbelMessage::try_from(at_limit);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->body_length(), 41000u);
    // The peer's header check accepts what the writer produced.
    EXPECT_TRUE(OrbelHeader::from_buffer(written->buffer()).has_value());

    ClientMessage over;
    // One byte more gives a body of 41001. The writer fails with the same text as the header check
    // on the reading side.
    over.mutable_connection_request()->set_session_id(std::string(40993, 's'));
    written = OrbelMessage::try_from(over);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().display(), "Message Length Too Big: Stated length are too big: body 41001, payload 0");

    // Padding counts: B = 40994 pads to 41000 (accepted); the limit is on B + padding.
    ServerMessage confirm;
    confirm.mutable_connection_confirm()->set_extension_data(std::string(40986, 'e'));
    written = OrbelMessage::try_from(confirm);
    ASSERT_TRUE(written.has_value()) << written.error().display();
    // Works out the padding for the written length. The outer remainder matters for multiples of
    // 8, where 8 - 0 would otherwise add a full block: 13 gives 3, 41000 gives 0.
    EXPECT_EQ(written->body_length() + (8 - written->body_length() % 8) % 8, 41000u);
}

TEST(OrbelMessageWriter, RoutesLibraryComplaintsToTheLogger) {
    const testing::LogCapture capture;
    ClientMessage invalid;
    // The byte 0xff cannot occur in UTF-8. Protobuf complains about such a string field but still
    // serializes it, so writing succeeds and the complaint has to turn up as one error line.
    invalid.mutable_connection_request()->set_session_id("\xff");
    ASSERT_TRUE(OrbelMessage::try_from(invalid).has_value());
    const auto errors = capture.messages(logging::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    // The search is for the field name alone, as the wording around it belongs to the library.
    EXPECT_NE(errors.front().find("orbel.setup.ConnectionRequest.session_id"), std::string::npos);
}

// ---------------------------------------------------------------- vectors

using SetupMessage = std::variant<ClientMessage, ServerMessage>;

// The variant lets one table hold client and server messages. Spaces in the hex text set header,
// body and padding apart.
struct FrameVector {
    std::string name;
    std::function<SetupMessage()> build;
    std::string hex;
};

std::vector<FrameVector> frame_vectors() {
    return {
        {"empty connection request",
         [] {
             ClientMessage m;
             // Calling the mutable accessor is enough to select this message kind. With no field
             // set, it is encoded as tag 52 and length 00, and the two bytes are padded with six
             // zeros.
             m.mutable_connection_request();
             return SetupMessage(m);
         },
         "0200000000000000 5200 000000000000"},
        {"request abc with intermediate feature 2 and counter 1",
         [] {
             ClientMessage m;
             auto* r = m.mutable_connection_request();
             r->set_session_id("abc");
             // Repeated numbers are packed: tag 9a03, length 01, value 02. With five bytes for
             // "abc" and three for the counter, the inner length is 12 (0c).
             r->add_intermediate_features(2);
             r->set_intermediate_counter(1);
             return SetupMessage(m);
         },
         "0e00000000000000 520c0a036162639a030102e00301 0000"},
        {"abort InvalidSessionId",
         [] {
             ServerMessage m;
             // This reason has the number 10, written as 08 0a. The body is five bytes long,
             // followed by three of padding.
             m.mutable_connection_abort()->set_reason(proto::setup::ConnectionAbort::InvalidSessionId);
             return SetupMessage(m);
         },
         "0500000000000000 a20102080a 000000"},
        {"abort GenericError",
         [] {
             ServerMessage m;
             // GenericError is zero, a value that is not written. The abort is therefore empty,
             // yet its tag and zero length still tell the reader which message it is.
             m.mutable_connection_abort()->set_reason(proto::setup::ConnectionAbort::GenericError);
             return SetupMessage(m);
         },
         "0300000000000000 a20100 0000000000"},
        {"channel confirm 7 with encryption",
         [] {
             ServerMessage m;
             // Two bytes for the id and three for the flag give the inner length 05. The body of
             // seven bytes then needs a single byte of padding.
             auto* c = m.mutable_channel_connection_confirm();
             c->set_channel_connection_id(7);
             c->set_encryption(true);
             return SetupMessage(m);
         },
         "0700000000000000 5a050807f00101 00"},
        {"confirm 5 with intermediate feature 2",
         [] {
             ServerMessage m;
             // The body comes to exactly eight bytes, so this vector covers a frame that has no
             // padding after a non-empty body.
             auto* c = m.mutable_connection_confirm();
             c->set_connection_id(5);
             c->add_intermediate_features(2);
             return SetupMessage(m);
         },
         "0800000000000000 52060805ca020102"},
        {"request with every field the gateway reads",
         [] {
             ClientMessage m;
             auto* r = m.mutable_connection_request();
             r->set_session_id("s-1");
             auto* info = r->mutable_client_info();
             info->set_name("c");
             info->mutable_version()->set_major(1);
             info->mutable_version()->set_minor(2);
             info->mutable_version()->set_revision(3);
             r->mutable_max_protocol_version()->set_major(20);
             r->set_extension_data("x");
             r->add_endpoint_features(1);
             r->add_endpoint_features(2);
             r->add_intermediate_features(2);
             // 300 does not fit in seven bits, so it takes two varint bytes: ac 02, that is 44 + 2
             // * 128. The other vectors have single-byte numbers.
             r->set_intermediate_counter(300);
             r->set_connection_metadata("m");
             return SetupMessage(m);
         },
         "2f00000000000000 522d0a03732d31a2010b0a01631206080110021803f201020814c202017892030201029a030102e003ac02b204016d"
         " 00"},
    };
}

TEST(OrbelFrameVectors, EncodeToTheirBytes) {
    for (const auto& v : frame_vectors()) {
        const SetupMessage setup = v.build();
        const auto written = std::visit([](const auto& m) { return OrbelMessage::try_from(m); }, setup);
        ASSERT_TRUE(written.has_value()) << v.name;
        // Passing the expected text through hex_bytes and back removes its spaces, and a mismatch
        // is then printed as readable hex.
        EXPECT_EQ(to_hex(written->buffer()), to_hex(hex_bytes(v.hex))) << v.name;
        EXPECT_FALSE(written->payload().has_value());
    }
}

TEST(OrbelFrameVectors, DecodeToTheirMessages) {
    for (const auto& v : frame_vectors()) {
        auto frame = read_frame(hex_bytes(v.hex));
        ASSERT_TRUE(frame.has_value()) << v.name << ": " << frame.error().display();
        const SetupMessage expected = v.build();
        // The variant's current type decides which message the body is decoded as. A fatal
        // assertion inside the lambda leaves just the lambda, so the loop goes on to the next
        // vector.
        std::visit(
            [&](const auto& want) {
                using Message = std::decay_t<decltype(want)>;
                // Decoding gets the body without its padding. Zero bytes at the end would be read
                // as a field tag of 0, which protobuf rejects.
                const auto decoded = proto::decode<Message>(frame->body());
                ASSERT_TRUE(decoded.has_value()) << v.name << ": " << decoded.error().alternate();
                EXPECT_TRUE(MessageDifferencer::Equals(*decoded, want))
                    << v.name << "\n got: " << decoded->ShortDebugString() << "\nwant: " << want.ShortDebugString();
            },
            expected);
    }
}

}  // namespace
}  // namespace kestrune::common::message
