/*
 * Checks how connection requests and responses are decoded from frames written as hex, edited
 * through their setters and encoded back. Body hex goes through framed(), which adds header and
 * padding, then through frame() into an OrbelMessage and through try_from() into a record;
 * encode() takes the way back and gives the whole frame as hex. Rewritten frames are compared byte
 * for byte, so field order, dropped fields and zeroed padding are part of what is tested. The last
 * tests cover the texts shown for abort reasons and client info.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/orbel/message/orbel_header.hpp"
#include "common/orbel/message/orbel_message.hpp"
#include "common/orbel/orbel_proto/connection_request.hpp"
#include "common/orbel/orbel_proto/connection_response.hpp"
#include "common/orbel/orbel_proto/display.hpp"
#include "common/orbel/orbel_proto/intermediate_features.hpp"
#include "support/hex_bytes.hpp"

namespace kestrune::common::orbel_proto {
namespace {

using message::OrbelHeader;
using message::OrbelMessage;
using testing::hex_bytes;
using testing::to_hex;

// Expected when no known message variant is set, which happens both for an empty body and for a
// body holding nothing but unknown fields. It is compared verbatim with display(), so a change of
// wording has to be made on both sides.
constexpr std::string_view kUnknownVariant = "Unknwon message variant (mismatched protocol version?)";

// Takes a complete frame, header and padding included; use framed() first when only the body is at
// hand. The header is parsed from `bytes` before the buffer is moved into create(), so those two
// steps cannot be swapped. `payload` stays empty except where a test wants the record to refuse
// it.
OrbelMessage frame(std::string_view hex, std::optional<std::vector<std::uint8_t>> payload = std::nullopt) {
    auto bytes = hex_bytes(hex);
    auto header = OrbelHeader::from_buffer(bytes);
    EXPECT_TRUE(header.has_value()) << hex;
    auto message = OrbelMessage::create(*header, std::move(bytes), std::move(payload));
    EXPECT_TRUE(message.has_value()) << hex;
    return std::move(*message);
}

// The frame body as hex: header, body and padding of a frame body of `body_hex`.
std::string framed(std::string_view body_hex) {
    const auto body = hex_bytes(body_hex);
    // An 8-byte header, the body, then zeros. Only the lowest length byte is written below, so a
    // body must stay under 256 bytes. Body 5200 has 2 bytes and gets 6 of padding, which makes a
    // 16-byte frame starting with 02.
    std::vector<std::uint8_t> bytes(8 + body.size() + message::padding_for(body.size()), 0);
    bytes[0] = static_cast<std::uint8_t>(body.size());
    std::copy(body.begin(), body.end(), bytes.begin() + 8);
    return to_hex(bytes);
}

// For frames that must decode. Tests of refusals call try_from() themselves, since they need the
// error and not the record.
ConnectionRequest request(std::string_view frame_hex) {
    auto decoded = ConnectionRequest::try_from(frame(frame_hex));
    EXPECT_TRUE(decoded.has_value()) << frame_hex << ": " << decoded.error().alternate();
    return std::move(*decoded);
}

ConnectionResponse response(std::string_view frame_hex) {
    auto decoded = ConnectionResponse::try_from(frame(frame_hex));
    EXPECT_TRUE(decoded.has_value()) << frame_hex << ": " << decoded.error().alternate();
    return std::move(*decoded);
}

// Takes the record by value because into_message() consumes it; a caller that still needs its
// record passes clone(). The result covers the header and padding too, so a wrong length or a
// dirty padding byte shows up in the comparison.
std::string encode(ConnectionRequest request) {
    auto written = OrbelMessage::try_from(std::move(request).into_message());
    EXPECT_TRUE(written.has_value());
    return written ? to_hex(written->buffer()) : std::string();
}

std::string encode(ConnectionResponse response) {
    auto written = OrbelMessage::try_from(std::move(response).into_message());
    EXPECT_TRUE(written.has_value());
    return written ? to_hex(written->buffer()) : std::string();
}

// ---------------------------------------------------------------- refusals

TEST(ConnectionRecords, RefuseFramesThatAreNotAFirstMessage) {
    const auto payload = std::vector<std::uint8_t>{1};
    // The body is not even valid: the payload is refused before anything is decoded.
    const std::string bad_body = framed("ff");
    struct Case {
        std::string name;
        errors::Result<void> result;
        std::string text;
    };
    // Drops the decoded value and keeps the error, so that results for requests and responses,
    // which have different types, fit in one table.
    const auto as_void = [](const auto& result) -> errors::Result<void> {
        if (result) return {};
        return std::unexpected(result.error());
    };
    // The bad bodies fail for different reasons. In 52030a01ff the session id is the single byte
    // ff, which is not UTF-8; a2010208 announces 2 bytes for field 20 but holds one. The unknown
    // field f80601 is field 111 with value 1: it decodes without error, yet leaves no variant set.
    const std::vector<Case> cases = {
        {"payload", as_void(ConnectionRequest::try_from(frame(bad_body, payload))),
         "Unexpected payload in ConnectionRequest"},
        {"payload", as_void(ConnectionResponse::try_from(frame(bad_body, payload))),
         "Unexpected payload in ConnectionResponse"},
        {"empty body", as_void(ConnectionRequest::try_from(frame("0000000000000000"))), std::string(kUnknownVariant)},
        {"empty body", as_void(ConnectionResponse::try_from(frame("0000000000000000"))), std::string(kUnknownVariant)},
        {"only unknown fields", as_void(ConnectionRequest::try_from(frame(framed("f80601")))),
         std::string(kUnknownVariant)},
        {"bad body", as_void(ConnectionRequest::try_from(frame(framed("52030a01ff")))),
         "Failed to decode ClientMessage"},
        {"bad body", as_void(ConnectionResponse::try_from(frame(framed("a2010208")))),
         "Failed to decode ServerMessage"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result.has_value()) << c.name;
        EXPECT_EQ(c.result.error().display(), c.text) << c.name;
    }
    // A default-constructed message has no variant set either, so from_message() must refuse it
    // without any frame being involved.
    EXPECT_FALSE(ConnectionRequest::from_message({}).has_value());
    EXPECT_FALSE(ConnectionResponse::from_message({}).has_value());
}

// ---------------------------------------------------------------- rewriting

TEST(ConnectionRequestRewrite, RewritesTheFieldsTheGatewayOwns) {
    // Field 99 is dropped, the counter goes from 1 to 2.
    auto r = request("1100000000000000 520f0a036162639806019a030102e00301 00000000000000");
    // Inside the 15-byte request are session id "abc" (5 bytes), field 99 (3), packed feature 2
    // (4) and counter 1 (3). After the edits field 99 is gone and extension data "e" adds 4 bytes,
    // so the length becomes 15 - 3 + 4 = 16, or 0x10, and the body 18 bytes with 6 of padding.
    EXPECT_EQ(r.kind(), ConnectionRequestKind::Main);
    r.set_session_id("xyz");
    r.set_extension_data("e");
    r.increment_intermediate_counter();
    EXPECT_EQ(r.session_id(), "xyz");
    EXPECT_EQ(r.extension_data(), "e");
    // The id the client asked for is kept apart from the rewritten one, so set_session_id() must
    // not touch it.
    EXPECT_EQ(r.requested_session_id(), "abc");
    EXPECT_EQ(r.intermediate_counter(), 2u);
    EXPECT_EQ(encode(std::move(r)),
              to_hex(hex_bytes("1200000000000000 52100a0378797ac20201659a030102e00302 000000000000")));
}

TEST(ConnectionRequest, PaddingIsNeitherInspectedNorForwarded) {
    // The six padding bytes arrive as ff and leave as 00: the frame is built anew from the record,
    // not copied from the received buffer.
    auto r = request("0200000000000000 5200 ffffffffffff");
    EXPECT_EQ(r.kind(), ConnectionRequestKind::Main);
    EXPECT_EQ(encode(std::move(r)),
              "0200000000000000"
              "5200"
              "000000000000");
}

TEST(ConnectionRequestRewrite, CounterWrapsAndLeavesTheEncoding) {
    // The ten bytes after e003 are the varint for the largest 64-bit value. Adding one wraps to 0,
    // and protobuf does not write a plain scalar at its default of 0, so the request shrinks to
    // 5200.
    auto r = request(framed("520ce003ffffffffffffffffff01"));
    EXPECT_EQ(r.intermediate_counter(), std::numeric_limits<std::uint64_t>::max());
    r.increment_intermediate_counter();
    EXPECT_EQ(r.intermediate_counter(), 0u);
    EXPECT_EQ(encode(std::move(r)),
              "0200000000000000"
              "5200"
              "000000000000");

    // An absent counter counts as 0, so the first increment writes e00301, that is field 60 with
    // value 1.
    auto zero = request(framed("5200"));
    zero.increment_intermediate_counter();
    EXPECT_EQ(encode(std::move(zero)), to_hex(hex_bytes(framed("5203e00301"))));
}

TEST(ConnectionRequestRewrite, UnpackedFeaturesReadLikePacked) {
    // Field 51 comes once as two separate varints (980302 980305) and once as one packed run
    // (9a03020205). Both have to give the set {2, 5} and the same packed bytes on the way out.
    const auto unpacked = request(framed("5206980302980305"));
    const auto packed = request(framed("52059a03020205"));
    EXPECT_EQ(unpacked.intermediate_features(), packed.intermediate_features());
    EXPECT_EQ(unpacked.intermediate_features(), (IntermediateTransportFeatures{2, 5}));
    EXPECT_EQ(encode(unpacked.clone()), encode(packed.clone()));
}

TEST(ConnectionRequestRewrite, FeaturesKeepEveryCodeUntilRetainKnown) {
    auto r = request(framed("52069a0303020205"));  // [2, 2, 5]
    auto features = r.intermediate_features();
    ASSERT_TRUE(features.has_value());
    // The set drops the repeated 2 but keeps 5, although 5 is not a known feature. Codes are
    // filtered by retain_known() alone, not by reading them.
    EXPECT_EQ(features->codes(), (std::vector<std::uint32_t>{2, 5}));
    EXPECT_TRUE(features->is_transport_network_stats());
    EXPECT_EQ(features->debug(), "IntermediateTransportFeatures({2, 5})");

    // Written back: two entries, ascending.
    r.override_intermediate_features(*features);
    EXPECT_EQ(to_hex(hex_bytes(encode(r.clone()))), to_hex(hex_bytes(framed("52059a03020205"))));

    // The QUIC gateway's rewrite: known codes only, its own added once.
    features->retain_known();
    features->insert(IntermediateFeature::TransportNetworkStats);
    features->insert(IntermediateFeature::ForceBasicAlpn);
    EXPECT_EQ(fmt::format("{}", *features), "IntermediateTransportFeatures({1, 2})");
    r.override_intermediate_features(*features);
    EXPECT_EQ(encode(std::move(r)), to_hex(hex_bytes(framed("52059a03020102"))));

    IntermediateTransportFeatures none;
    EXPECT_FALSE(none.is_transport_network_stats());
    EXPECT_EQ(none.debug(), "IntermediateTransportFeatures({})");
}

TEST(ConnectionRequestRewrite, ChannelRequestsHaveNoCounterOrFeatures) {
    // session "s", channel "audio" in namespace "ns", extension data "x".
    const std::string channel_hex = framed("5a120a01731a05617564696f22026e73c2020178");
    auto r = request(channel_hex);
    EXPECT_EQ(r.kind(), ConnectionRequestKind::Channel);
    ASSERT_NE(r.channel(), nullptr);
    EXPECT_EQ(r.main(), nullptr);
    EXPECT_EQ(r.intermediate_counter(), std::nullopt);
    EXPECT_EQ(r.intermediate_features(), std::nullopt);
    // Both calls must be silent no-ops on a channel request. The comparison with the original
    // frame below proves that neither left a field behind.
    r.increment_intermediate_counter();
    r.override_intermediate_features({2});
    EXPECT_EQ(r.intermediate_counter(), std::nullopt);
    EXPECT_EQ(r.extension_data(), "x");
    EXPECT_EQ(encode(r.clone()), to_hex(hex_bytes(channel_hex)));

    // Changing the session id works for channel requests as well, again without losing the one
    // first asked for.
    r.set_session_id("t");
    EXPECT_EQ(r.session_id(), "t");
    EXPECT_EQ(r.requested_session_id(), "s");
}

TEST(ConnectionRequestRewrite, CloneIsDeep) {
    auto original = request(framed("52050a03616263"));
    auto copy = original.clone();
    // Only the copy is edited. The original must keep "abc", and the copy must have taken over the
    // requested id along with the message.
    copy.set_session_id("other");
    EXPECT_EQ(original.session_id(), "abc");
    EXPECT_EQ(copy.requested_session_id(), "abc");
}

TEST(ConnectionRequest, NamesItsChannel) {
    struct Case {
        std::string body;
        std::string name;
    };
    // The namespace is put in front with "::" unless it is absent or empty, and a main request
    // gets a fixed name. The first body holds channel name "audio" in field 3 and namespace "ns"
    // in field 4.
    const std::vector<Case> cases = {
        {"5a0b1a05617564696f22026e73", "ns::audio"},
        {"5a071a05617564696f", "audio"},
        {"5a091a05617564696f2200", "audio"},  // an empty namespace sent explicitly
        {"5200", "mainchannel"},
    };
    for (const auto& c : cases) {
        auto decoded = ConnectionRequest::try_from(frame(framed(c.body)));
        ASSERT_TRUE(decoded.has_value()) << c.body << ": " << decoded.error().alternate();
        EXPECT_EQ(decoded->build_channel_name_with_namespace(), c.name) << c.body;
    }
}

// ---------------------------------------------------------------- responses

TEST(ConnectionResponse, TellsAcceptanceFromRefusal) {
    struct Case {
        std::string body;
        ConnectionResponseType type;
        std::string shown;  // the abort reason in logs
    };
    // Fields 10 and 11 are the two accepting variants, field 20 the refusal. An empty refusal
    // (a20100) reads as code 0, since the reason is missing and defaults to 0. The last row
    // carries -1 as a ten-byte varint: the response type holds it as 0xffffffff.
    const std::vector<Case> cases = {
        {"52020805", ConnectionResponseType::accepted(5), ""},
        {"5a020807", ConnectionResponseType::accepted(7), ""},
        {"a20102081f", ConnectionResponseType::aborted(31), "GatewayBusy (code: 31)"},
        {"a2010208 0a", ConnectionResponseType::aborted(10), "InvalidSessionId (code: 10)"},
        {"a20100", ConnectionResponseType::aborted(0), "GenericError (code: 0)"},
        {"a201020807", ConnectionResponseType::aborted(7), "N/A (code: 7)"},
        {"a2010b08ffffffffffffffffff01", ConnectionResponseType::aborted(0xffffffffu), "N/A (code: -1)"},
    };
    for (const auto& c : cases) {
        const auto r = response(framed(c.body));
        EXPECT_EQ(r.response_type(), c.type) << c.body;
        if (!c.type.is_accepted()) {
            // The unsigned code is cast back to signed for the log text, so 0xffffffff shows as
            // -1. Codes without a name show as N/A with their number.
            EXPECT_EQ(fmt::format("{}", OrbelConnectionAbortReason(static_cast<std::int32_t>(c.type.code))), c.shown);
        }
    }
}

TEST(ConnectionResponse, OnlyAConfirmationCarriesFeatures) {
    auto confirm = response("0800000000000000 52060805ca020102");
    EXPECT_EQ(confirm.intermediate_features(), (IntermediateTransportFeatures{2}));
    EXPECT_TRUE(confirm.intermediate_features()->is_transport_network_stats());
    // Code 0 must survive the rewrite: defaults are omitted for plain scalars, but not for
    // elements of a repeated field. Field 41 grows from one element to two, and the inner length
    // from 6 to 7.
    confirm.override_intermediate_features({0, 2});
    EXPECT_EQ(encode(std::move(confirm)), to_hex(hex_bytes(framed("52070805ca02020002"))));

    // A refusal and a channel confirmation have no feature list: reading gives nothing, and
    // overriding must leave the frame byte for byte as it came.
    for (const std::string hex : {"0500000000000000 a20102080a 000000", "0700000000000000 5a050807f00101 00"}) {
        auto other = response(hex);
        EXPECT_EQ(other.intermediate_features(), std::nullopt);
        other.override_intermediate_features({2});
        EXPECT_EQ(encode(std::move(other)), to_hex(hex_bytes(hex)));
    }
}

// ---------------------------------------------------------------- display

TEST(OrbelDisplay, NamesEveryAbortReason) {
    const std::vector<std::pair<std::int32_t, std::string>> names = {
        {0, "GenericError"},
        {1, "InternalServerError"},
        {2, "ProtocolError"},
        {10, "InvalidSessionId"},
        {11, "InvalidConnectionId"},
        {20, "AuthenticationFailed"},
        {30, "ConnectionLimitReached"},
        {31, "GatewayBusy"},
        {40, "ServerUnreachable"},
        {50, "UnsupportedCredential"},
        {60, "UnsupervisedUserConnection"},
    };
    // The shown name is checked against the schema's own enum too, so a reason renamed in one
    // place alone fails here.
    for (const auto& [code, name] : names) {
        EXPECT_EQ(OrbelConnectionAbortReason(code).to_string(), fmt::format("{} (code: {})", name, code));
        // The generated enum agrees with the table.
        EXPECT_EQ(proto::setup::ConnectionAbort::AbortingReason_Name(code), name);
    }
}

TEST(OrbelDisplay, ShowsTheClientInfo) {
    proto::setup::SoftwareInfo info;
    info.set_name("c");
    info.set_os("linux");
    // With no version set the text is left empty rather than shown as 0.0.0. The mutable_version()
    // calls below create the nested message, after which all three numbers appear.
    EXPECT_EQ(OrbelClientInfo(info).to_string(), "Client Info [name: c, version: , os: linux, arch: , hostname: ]");
    info.mutable_version()->set_major(1);
    info.mutable_version()->set_minor(2);
    info.mutable_version()->set_revision(3);
    info.set_arch("x86_64");
    info.set_hostname("h");
    EXPECT_EQ(fmt::format("{}", OrbelClientInfo(info)),
              "Client Info [name: c, version: 1.2.3, os: linux, arch: x86_64, hostname: h]");
}

}  // namespace
}  // namespace kestrune::common::orbel_proto
