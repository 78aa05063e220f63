/*
 * Checks the WebSocket codec at byte level: reading and writing frames, masking, limits, fault
 * codes and UTF-8. The reading tests feed bytes through parse_pieces, which cuts the input, runs
 * it through one FrameParser and gathers the messages and the first fault in an Outcome, so that
 * two ways of feeding can be compared with ==; parse_all is the same without cuts. The writing
 * tests let append_message_frames produce the wire bytes, check the headers and have the parser
 * read them back. Role is the end that reads or writes, while Side names the sender of a message.
 */
#include <gtest/gtest.h>

#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/gateway_errors/gateway_error.hpp"
#include "http/websocket_protocol/frame.hpp"
#include "http/websocket_protocol/frame_parser.hpp"
#include "http/websocket_protocol/handshake.hpp"
#include "http/websocket_protocol/utf8.hpp"
#include "support/hex_bytes.hpp"

namespace kestrune::http::websocket_protocol {
namespace {

namespace websocket = boost::beast::websocket;
using common::gateway_errors::GatewayError;
using testing::hex_bytes;

std::error_code code(websocket::error e) { return boost::system::error_code(e); }

// Only a view: the string has to outlive the span and stay unchanged. A temporary such as
// plain.substr(...) will do as long as the span is used up within the same expression.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Everything a parser makes of `input` fed in pieces cut at `cuts`: the messages in
// order, then the fault if one came.
struct Outcome {
    std::vector<Message> messages;
    std::error_code fault;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// How the bytes reach the parser: as parse() input, or as a stream reads them, into one
// kept message with payload bytes landing in the message's room (a few at a time, so that
// mask offsets and characters are cut anywhere).
enum class Feed { Parse, InPlace };
// 5 is no multiple of the 4-byte mask key, so full rooms in a row start at key offsets 0, 1, 2, 3.
// A character of several bytes can also straddle two rooms.
constexpr std::size_t kRoomLimit = 5;

// Cuts have to be in ascending order and no larger than the input: cut - from is unsigned, and a
// smaller cut would wrap round. Two equal cuts are allowed and feed an empty piece. One parser and
// one kept message serve the whole input, so state carries over from piece to piece.
Outcome parse_pieces(Role role, std::span<const std::uint8_t> input, const std::vector<std::size_t>& cuts,
                     std::size_t limit = kMessageLimit, Feed how = Feed::Parse) {
    FrameParser parser(role, limit);
    Outcome outcome;
    Message kept;
    std::size_t from = 0;
    // Takes one step: true means that the kept message is now complete, false that it is not yet.
    // Both ways of feeding shorten the piece by what they used, which is how the loop below gets
    // ahead.
    auto parse_one = [&](std::span<const std::uint8_t>& piece) -> ParseIntoResult {
        if (how == Feed::Parse) {
            auto result = parser.parse(piece);
            if (!result) return std::unexpected(result.error());
            if (*result) kept = std::move(**result);
            return result->has_value();
        }
        // With an empty room the bytes go through parse_into alone. Otherwise up to 5 bytes are
        // written into the room, and payload_arrived is told the count before the parser is used
        // again; it can report a fault of its own.
        if (const auto room = parser.payload_room(kRoomLimit); !room.empty() && !piece.empty()) {
            const std::size_t n = std::min(room.size(), piece.size());
            std::copy_n(piece.begin(), n, room.begin());
            piece = piece.subspan(n);
            if (const auto fault = parser.payload_arrived(n)) return std::unexpected(*fault);
        }
        return parser.parse_into(piece, kept);
    };
    auto feed = [&](std::span<const std::uint8_t> piece) {
        // Ends at the first fault, and since the fault stays in the outcome, later pieces are not
        // parsed at all.
        while (!outcome.fault) {
            const auto result = parse_one(piece);
            if (!result) {
                outcome.fault = result.error();
            } else if (*result) {
                // Copied, not moved, because parse_into goes on using the kept message. The next
                // step follows at once, as one piece may hold several messages; the loop ends when
                // a step gives no message and the piece is used up.
                outcome.messages.push_back(kept);
                continue;
            }
            if (piece.empty()) break;
        }
    };
    for (const std::size_t cut : cuts) {
        feed(input.subspan(from, cut - from));
        from = cut;
    }
    feed(input.subspan(from));
    return outcome;
}

Outcome parse_all(Role role, std::span<const std::uint8_t> input, std::size_t limit = kMessageLimit) {
    return parse_pieces(role, input, {}, limit);
}

Message text(Side side, std::string payload) { return {side, MessageKind::Text, std::move(payload), std::nullopt}; }

// RFC 6455's own examples, read by the role they are written to.
TEST(WebSocketCodec, ReadsTheRfcExamples) {
    const std::string big_256(256, '\x2a');
    const std::string big_65536(65536, '\x2b');
    struct Case {
        const char* name;
        Role role;
        std::string hex;
        std::vector<Message> expected;
    };
    // In the masked text, key 37 fa 21 3d turns 7f into 48, "H", and starts over at the fifth
    // byte: 58 xor 37 is 6f, "o". A 7e in the second byte announces a 16-bit length, 01 00 for
    // 256; 7f announces a 64-bit one, here 65536. A close payload is split into a code, 0f a0 for
    // 4000, and a reason, and the message's own payload stays empty.
    const std::vector<Case> cases = {
        {"unmasked text", Role::Client, "81 05 48 65 6c 6c 6f", {text(Side::ServerSide, "Hello")}},
        {"masked text", Role::Server, "81 85 37 fa 21 3d 7f 9f 4d 51 58", {text(Side::ClientSide, "Hello")}},
        {"fragments", Role::Client, "01 03 48 65 6c  80 02 6c 6f", {text(Side::ServerSide, "Hello")}},
        {"ping", Role::Client, "89 05 48 65 6c 6c 6f", {{Side::ServerSide, MessageKind::Ping, "Hello", {}}}},
        {"masked pong",
         Role::Server,
         "8a 85 37 fa 21 3d 7f 9f 4d 51 58",
         {{Side::ClientSide, MessageKind::Pong, "Hello", {}}}},
        {"16-bit length",
         Role::Client,
         "82 7e 01 00" + testing::to_hex(bytes_of(big_256)),
         {{Side::ServerSide, MessageKind::Binary, big_256, {}}}},
        {"64-bit length",
         Role::Client,
         "82 7f 00 00 00 00 00 01 00 00" + testing::to_hex(bytes_of(big_65536)),
         {{Side::ServerSide, MessageKind::Binary, big_65536, {}}}},
        {"close with code",
         Role::Client,
         "88 05 0f a0 62 79 65",
         {{Side::ServerSide, MessageKind::Close, "", CloseFrame{4000, "bye"}}}},
        {"close without payload", Role::Client, "88 00", {{Side::ServerSide, MessageKind::Close, "", std::nullopt}}},
        {"unusual close codes pass",
         Role::Client,
         "88 02 00 00  88 02 03 ec",
         {{Side::ServerSide, MessageKind::Close, "", CloseFrame{0, ""}},
          {Side::ServerSide, MessageKind::Close, "", CloseFrame{1004, ""}}}},
        {"empty text", Role::Client, "81 00", {text(Side::ServerSide, "")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto input = hex_bytes(c.hex);
        const Outcome outcome = parse_all(c.role, input);
        EXPECT_FALSE(outcome.fault) << outcome.fault.message();
        EXPECT_EQ(outcome.messages, c.expected);
    }
}

TEST(WebSocketCodec, WritesTheRfcExamples) {
    struct Case {
        const char* name;
        Message message;
        std::string header_hex;  // the payload follows unchanged
    };
    const std::vector<Case> cases = {
        {"text", text(Side::ClientSide, "Hello"), "81 05"},
        {"16-bit length", {Side::ClientSide, MessageKind::Binary, std::string(256, 'x'), {}}, "82 7e 01 00"},
        {"64-bit length",
         {Side::ClientSide, MessageKind::Binary, std::string(65536, 'y'), {}},
         "82 7f 00 00 00 00 00 01 00 00"},
        {"close", {Side::ClientSide, MessageKind::Close, "", CloseFrame{4000, "bye"}}, "88 05 0f a0"},
        {"close without frame", {Side::ClientSide, MessageKind::Close, "", std::nullopt}, "88 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string plain;
        append_message_frames(plain, c.message, Role::Server);
        const auto header = hex_bytes(c.header_hex);
        ASSERT_GE(plain.size(), header.size());
        EXPECT_EQ(testing::to_hex(bytes_of(plain.substr(0, header.size()))), testing::to_hex(header));

        // A client masks: the same header with the mask bit, and a server reads the message back.
        std::string masked;
        append_message_frames(masked, c.message, Role::Client);
        EXPECT_EQ(static_cast<std::uint8_t>(masked[1]) & 0x80, 0x80);
        // The side is not on the wire, so the parser fills it in from the reading role. The plain
        // bytes are read as a client and come back as ServerSide, which is why only the payload is
        // compared there.
        Message expected = c.message;
        expected.side = Side::ClientSide;
        EXPECT_EQ(parse_all(Role::Server, bytes_of(masked)).messages, std::vector<Message>{expected});
        EXPECT_EQ(parse_all(Role::Client, bytes_of(plain)).messages.at(0).payload, c.message.payload);
    }
    // The masked example itself, with its key.
    std::vector<std::uint8_t> hello = hex_bytes("48 65 6c 6c 6f");
    apply_mask(hello, {0x37, 0xfa, 0x21, 0x3d}, 0);
    EXPECT_EQ(testing::to_hex(hello), "7f9f4d5158");
}

TEST(WebSocketCodec, SendsLargeMessagesInFrameLimitFragments) {
    // 5 bytes over the limit of one frame make two fragments. The first has opcode 2 without the
    // final bit, then 7f and 0x01000000, 16 MiB, as a 64-bit length. That is 2 + 8 = 10 header
    // bytes, so the second header lies at 10 + kFrameLimit.
    Message big{Side::ServerSide, MessageKind::Binary, std::string(kFrameLimit + 5, 'z'), {}};
    std::string wire;
    append_message_frames(wire, big, Role::Server);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(wire.data());
    EXPECT_EQ(testing::to_hex({bytes, 10}), "027f0000000001000000");  // first fragment, not final
    const std::size_t second = 10 + kFrameLimit;
    EXPECT_EQ(testing::to_hex({bytes + second, 2}), "8005");  // a final continuation of 5 bytes
    const Outcome back = parse_all(Role::Client, bytes_of(wire));
    ASSERT_EQ(back.messages.size(), 1U);
    EXPECT_EQ(back.messages[0].payload.size(), big.payload.size());
}

// Keys are handed out from a stock that is refilled every 64: across two refills no key comes
// back (a repeat among 200 random 32-bit keys has a chance of about 5 in a million).
TEST(WebSocketCodec, MaskKeysAreFreshAcrossTheirStocksRefills) {
    std::set<MaskKey> keys;
    // The set swallows duplicates, so a repeated key shows as a size below 200. The chance stated
    // above is 200 * 199 / 2 = 19900 pairs over 2^32 keys.
    for (int i = 0; i < 200; ++i) keys.insert(random_mask_key());
    EXPECT_EQ(keys.size(), 200U);
}

TEST(WebSocketCodec, AcceptKeyOfTheRfcExample) {
    EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Each fault: the code, how the gateway classifies it from a server (client role) and
// from a client (server role), and the close code we send before dropping the peer.
TEST(WebSocketCodec, RefusesBadFrames) {
    const std::string server_protocol = "ConnectionTerminated(BadInput(ServerProtocol))";
    const std::string client_message = "ConnectionTerminated(BadInput(ClientMessage))";
    struct Case {
        const char* name;
        Role role;
        std::string hex;
        websocket::error fault;
        std::uint16_t close_code;
        std::size_t limit = kMessageLimit;
    };
    // Several cases send no more than a header. The message over the limit declares 0x81 = 129
    // bytes against 128 and is refused before any payload. The fragments first fill the limit with
    // 0x80 = 128 bytes, 256 hex digits, and one more byte breaks it. 01 00 00 01 is one byte above
    // 16 MiB. Length 5 in 16 bits is refused because it fits the short form. The text across
    // fragments fails because e2 82 still needs a continuation byte and gets 41.
    const std::vector<Case> cases = {
        {"client frame unmasked", Role::Server, "81 01 41", websocket::error::bad_unmasked_frame, 1002},
        {"server frame masked", Role::Client, "81 81 00 00 00 00 41", websocket::error::bad_masked_frame, 1002},
        {"rsv1", Role::Client, "c1 01 41", websocket::error::bad_reserved_bits, 1002},
        {"rsv3", Role::Client, "91 01 41", websocket::error::bad_reserved_bits, 1002},
        {"opcode 3", Role::Client, "83 00", websocket::error::bad_opcode, 1002},
        {"opcode 7", Role::Client, "87 00", websocket::error::bad_opcode, 1002},
        {"opcode 0xB", Role::Client, "8b 00", websocket::error::bad_opcode, 1002},
        {"opcode 0xF", Role::Client, "8f 00", websocket::error::bad_opcode, 1002},
        {"control over 125", Role::Client, "89 7e 00 7e", websocket::error::bad_control_size, 1002},
        {"fragmented control", Role::Client, "09 00", websocket::error::bad_control_fragment, 1002},
        {"continuation without start", Role::Client, "80 01 41", websocket::error::bad_continuation, 1002},
        {"data frame inside a message", Role::Client, "01 01 41  81 01 42", websocket::error::bad_data_frame, 1002},
        {"64-bit length top bit", Role::Client, "82 7f 80 00 00 00 00 00 00 00", websocket::error::bad_size, 1002},
        {"16-bit length not shortest", Role::Client, "82 7e 00 05", websocket::error::bad_size, 1002},
        {"frame over 16 MiB", Role::Client, "82 7f 00 00 00 00 01 00 00 01", websocket::error::message_too_big, 1009},
        {"message over the limit", Role::Server, "82 fe 00 81 00 00 00 00", websocket::error::message_too_big, 1009,
         128},
        {"fragments over the limit", Role::Client, "02 7e 00 80" + std::string(256, '0') + "80 01 00",
         websocket::error::message_too_big, 1009, 128},
        {"overlong text", Role::Client, "81 02 c0 80", websocket::error::bad_frame_payload, 1007},
        {"surrogate", Role::Client, "81 03 ed a0 80", websocket::error::bad_frame_payload, 1007},
        {"above U+10FFFF", Role::Client, "81 04 f4 90 80 80", websocket::error::bad_frame_payload, 1007},
        {"truncated tail", Role::Client, "81 02 41 e2", websocket::error::bad_frame_payload, 1007},
        {"bad text across fragments", Role::Client, "01 01 e2  00 01 82  80 01 41", websocket::error::bad_frame_payload,
         1007},
        {"1-byte close", Role::Client, "88 01 03", websocket::error::bad_close_size, 1002},
        {"close reason not UTF-8", Role::Client, "88 04 03 e8 ff fe", websocket::error::bad_close_payload, 1007},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto input = hex_bytes(c.hex);
        const Outcome outcome = parse_all(c.role, input, c.limit);
        ASSERT_EQ(outcome.fault, code(c.fault)) << outcome.fault.message();
        EXPECT_EQ(close_code_for(outcome.fault), c.close_code);
        // The entry point follows the sender: from_websocket_error for what a server sent,
        // from_web_filter_error for what a client sent. The latter blames the client for a message
        // over the limit as well.
        const GatewayError error = c.role == Role::Client ? GatewayError::from_websocket_error(outcome.fault)
                                                          : GatewayError::from_web_filter_error(outcome.fault);
        const bool over_limit = c.fault == websocket::error::message_too_big;
        // A server's over-limit message is an internal fault, every other fault its protocol error.
        const std::string expected_kind = c.role == Role::Server
                                              ? client_message
                                              : (over_limit ? std::string("Internal") : server_protocol);
        EXPECT_EQ(common::gateway_errors::debug_text(error.kind()), expected_kind);
        // Byte by byte the same fault, without having kept the declared payload; and read
        // the way a stream reads.
        std::vector<std::size_t> cuts;
        // Cuts at 1 to size - 1 make pieces of one byte: an input of 4 bytes is cut at 1, 2 and 3.
        for (std::size_t i = 1; i < input.size(); ++i) cuts.push_back(i);
        EXPECT_EQ(parse_pieces(c.role, input, cuts, c.limit), outcome);
        EXPECT_EQ(parse_pieces(c.role, input, {}, c.limit, Feed::InPlace), outcome);
    }
}

// However the bytes are cut, and whether they come as input or land in the message's room
// into one kept message, the parser gives the same messages: fragments with control frames
// between them, a multi-byte character cut by a fragment, a close at the end.
TEST(WebSocketCodec, EverySplitGivesTheSameMessages) {
    std::string wire;
    const auto add = [&wire](const std::string& hex) {
        const auto bytes = hex_bytes(hex);
        wire.append(bytes.begin(), bytes.end());
    };
    // 49 xor 01 is 48, "H", and c1 xor 02 is c3. The a9 that completes the character comes two
    // frames later, so UTF-8 can't be judged fragment by fragment.
    add("01 82 01 02 03 04 49 c1");  // "H" and the first byte of "é", masked
    add("89 82 00 00 00 00 00 00");  // a ping between the fragments
    add("80 81 00 00 00 00 a9");     // the character's last byte
    add("82 fe 01 00 00 00 00 00" + std::string(512, 'a'));
    // Text under a random key, its characters cut anywhere by the pieces.
    std::string accents;
    // Six bytes a round, 300 in all, which takes the 16-bit length form. The full stop also ends
    // the escape \xac; a hex digit in its place would be read as part of it.
    for (int i = 0; i < 50; ++i) accents += "\xc3\xa9\xe2\x82\xac.";
    append_message_frames(wire, text(Side::ClientSide, accents), Role::Client);
    add("88 85 00 00 00 00 0f a0 62 79 65");
    const Outcome whole = parse_all(Role::Server, bytes_of(wire));
    ASSERT_FALSE(whole.fault) << whole.fault.message();
    ASSERT_EQ(whole.messages.size(), 5U);
    // The ping comes first although its frame lies inside the text: a control message is handed
    // out as soon as it is complete, the text only with its final fragment.
    EXPECT_EQ(whole.messages[0].kind, MessageKind::Ping);
    EXPECT_EQ(whole.messages[1], text(Side::ClientSide, "H\xc3\xa9"));
    EXPECT_EQ(whole.messages[2].payload, std::string(256, '\xaa'));
    EXPECT_EQ(whole.messages[3], text(Side::ClientSide, accents));
    EXPECT_EQ(whole.messages[4].close_code(), 4000);

    for (std::size_t first = 1; first < wire.size(); ++first) {
        // Starting at the first cut includes the case of two equal cuts, with an empty middle
        // piece. The wire is 606 bytes long and the number of pairs grows with its square; the
        // step of 7 keeps it to about 26000.
        for (std::size_t second = first; second < wire.size(); second += 7) {
            ASSERT_EQ(parse_pieces(Role::Server, bytes_of(wire), {first, second}), whole)
                << "cut at " << first << " and " << second;
            ASSERT_EQ(parse_pieces(Role::Server, bytes_of(wire), {first, second}, kMessageLimit, Feed::InPlace), whole)
                << "in place, cut at " << first << " and " << second;
        }
    }
}

TEST(WebSocketCodec, MessageLimitCanBeRaised) {
    std::string wire;
    append_message_frames(wire,
                          {Side::ClientSide, MessageKind::Binary, std::string(kInitialClientMessageLimit + 1, 'q'), {}},
                          Role::Client);
    EXPECT_EQ(parse_all(Role::Server, bytes_of(wire), kInitialClientMessageLimit).fault,
              code(websocket::error::message_too_big));
    FrameParser parser(Role::Server, kInitialClientMessageLimit);
    // Raised before any byte is parsed. The bytes that fail above under the initial limit then
    // pass in a single parse() call, which shortens the span it is given and so needs a variable.
    parser.set_max_message_size(kMessageLimit);
    std::span<const std::uint8_t> input = bytes_of(wire);
    const auto result = parser.parse(input);
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->payload.size(), kInitialClientMessageLimit + 1);
    EXPECT_TRUE(parser.idle());

    // Control frames answer to their own limit of 125 bytes, not to the message limit.
    std::string ping;
    append_message_frames(ping, {Side::ServerSide, MessageKind::Ping, std::string(100, 'p'), {}}, Role::Server);
    EXPECT_EQ(parse_all(Role::Client, bytes_of(ping), 16).messages.size(), 1U);
}

TEST(WebSocketCodec, Utf8Table) {
    struct Case {
        const char* hex;
        bool valid;
    };
    // The cases sit on both sides of the boundaries. ed 9f bf is U+D7FF, the last before the
    // surrogates, and ed a0 80 is U+D800; f4 8f bf bf is U+10FFFF, and f4 90 80 80 is one above.
    // c1 bf, e0 9f bf and f0 8f bf bf spell U+007F, U+07FF and U+FFFF with a byte more than
    // needed. e2 82 is cut off rather than wrong.
    const std::vector<Case> cases = {
        {"", true},
        {"41 42 43 44 45 46 47 48 49", true},
        {"c3 a9", true},
        {"e2 82 ac", true},
        {"f0 9f 98 80", true},
        {"f4 8f bf bf", true},
        {"ed 9f bf", true},
        {"c1 bf", false},
        {"e0 9f bf", false},
        {"f0 8f bf bf", false},
        {"ed a0 80", false},
        {"f4 90 80 80", false},
        {"f5 80 80 80", false},
        {"80", false},
        {"41 41 41 41 41 41 41 41 ff", false},
        {"e2 82", false},
    };
    for (const auto& c : cases) {
        const auto bytes = hex_bytes(c.hex);
        EXPECT_EQ(is_valid_utf8(bytes), c.valid) << c.hex;
        // Fed one byte at a time, the same verdict.
        Utf8Validator validator;
        bool ok = true;
        // feed stands to the left of && so that the validator gets each byte even after a bad one,
        // while ok can't turn true again.
        for (const auto byte : bytes) ok = validator.feed({&byte, 1}) && ok;
        // complete() is needed for text that stops inside a character: e2 82 is a good beginning
        // and only its end is wrong.
        EXPECT_EQ(ok && validator.complete(), c.valid) << c.hex;
    }
}

}  // namespace
}  // namespace kestrune::http::websocket_protocol
