/*
 * Feeds byte strings written in hex to parse_header and checks the resulting record, the remaining
 * bytes or the exact error kind and text. Most TLV inputs go through a_with_tlvs, which corrects
 * the header length, so a failure comes from the TLV under test and not from the fixed part. The
 * success cases unwrap the parsed value with proxied, while the malformed tables run through
 * expect_error. Parsed texts and remaining bytes may point into the input, so each test keeps its
 * byte vector alive while it inspects them. Further tests cover the policy rule, UTF-8 validation,
 * text ownership and debug output on their own.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "hex.hpp"
#include "ppv2_parser/parser.hpp"

namespace ppv2_parser {
namespace {

using testing::a_with_tlvs;
using testing::concat;
using testing::from_hex;
using testing::vector_a;
using testing::vector_e;
using Kind = Ppv2ParseError::Kind;

// Vector E written out in one piece, as a check on the helpers that assemble it. Its length field
// 0x005d is 93: 12 address bytes plus 81 bytes of TLVs, which with the 16 fixed bytes makes 109.
constexpr std::string_view kVectorE =
    "0d0a0d0a000d0a515549540a2111005dcb0071090a000005022b01bb030004deadbeefea000901767063652d313233ea0004024c4852"
    "ec000903000000000000002a0400020000ec001f20000000000000000001300000000000000abc000000000000007b0000010299000178";

SocketAddress address(std::string_view ip, std::uint16_t port) {
    return SocketAddress{boost::asio::ip::make_address(ip), port};
}

// The reference points into `parsed`, so the caller must keep that object alive. It throws because
// gtest's ASSERT macros need a function returning void; gtest reports the exception as a failure
// of the running test.
const Ppv2ProxiedConnection& proxied(const ParsedHeader& parsed) {
    const auto* proxy = std::get_if<Proxy>(&parsed.header);
    if (proxy == nullptr) throw std::logic_error("expected a PROXY header");
    return proxy->connection;
}

std::string text(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(ParseHeader, ReadsTcpOverIpv4WithoutTlvs) {
    const auto bytes = vector_a();
    auto parsed = parse_header(bytes);
    ASSERT_TRUE(parsed) << parsed.error().display();
    const auto& record = proxied(*parsed);
    Ppv2ProxiedConnection expected;
    expected.source = address("203.0.113.9", 555);
    expected.dest = address("10.0.0.5", 443);
    expected.transport = Ppv2TransportProtocol::Tcp;
    EXPECT_EQ(record, expected);  // every TLV field none, counters 0
    EXPECT_TRUE(parsed->remaining.empty());
}

// With command byte 0x20 and a stated length of 0, the payload begins right after the 16 fixed
// bytes. Family 0xff would be refused under PROXY, so success here shows that the LOCAL path does
// not depend on that byte.
TEST(ParseHeader, LocalReturnsTheBytesAfterTheHeaderWithoutReadingTheFamily) {
    for (std::string_view family : {"00", "ff"}) {
        const auto bytes = from_hex(std::string("0d0a0d0a000d0a515549540a 20") + std::string(family) + "0000 616263");
        auto parsed = parse_header(bytes);
        ASSERT_TRUE(parsed) << parsed.error().display();
        EXPECT_TRUE(std::holds_alternative<Local>(parsed->header));
        EXPECT_EQ(text(parsed->remaining), "abc");
    }
}

TEST(ParseHeader, ReadsTcpOverIpv6) {
    // The length 0x0024 is 36: two 16-byte addresses and two 2-byte ports. The ports are
    // big-endian, so 03e8 is 1000.
    const auto bytes = from_hex(
        "0d0a0d0a000d0a515549540a 21210024 20010db8000000000000000000000001 20010db8000000000000000000000002 03e8 "
        "01bb");
    auto parsed = parse_header(bytes);
    ASSERT_TRUE(parsed) << parsed.error().display();
    const auto& record = proxied(*parsed);
    EXPECT_EQ(record.source, address("2001:db8::1", 1000));
    EXPECT_EQ(record.dest, address("2001:db8::2", 443));
    EXPECT_EQ(record.source.address.to_v6().scope_id(), 0u);
    EXPECT_EQ(record.source.to_string(), "[2001:db8::1]:1000");
    EXPECT_EQ(record.transport, Ppv2TransportProtocol::Tcp);
    // These are optionals, so the condition tests presence and not value: a field wrongly set to
    // zero or to an empty text would fail here too.
    EXPECT_FALSE(record.crc32 || record.vpc_endpoint_id || record.ombrine_vpc_id);
}

// Family byte 0x12 has the same 12-byte address layout as TCP over IPv4, so the four bytes after
// offset 28 are payload and must come back untouched.
TEST(ParseHeader, UdpLeavesTheDatagramPayload) {
    const auto bytes = from_hex("0d0a0d0a000d0a515549540a 2112000c 01020304 05060708 0005 01bb 51554943");
    auto parsed = parse_header(bytes);
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(proxied(*parsed).transport, Ppv2TransportProtocol::Udp);
    EXPECT_EQ(proxied(*parsed).source, address("1.2.3.4", 5));
    EXPECT_EQ(text(parsed->remaining), "QUIC");
}

TEST(ParseHeader, ReadsEveryKnownTlv) {
    const auto bytes = vector_e();
    // Compares the assembled vector with the literal first, so that a mistake in the hex helpers
    // stops the test before the parser is blamed for it.
    ASSERT_EQ(bytes, from_hex(kVectorE));
    ASSERT_EQ(bytes.size(), 109u);
    auto parsed = parse_header(bytes);
    ASSERT_TRUE(parsed) << parsed.error().display();
    const auto& record = proxied(*parsed);
    EXPECT_EQ(record.crc32, 0xDEADBEEFu);
    EXPECT_EQ(record.vpc_endpoint_id, "vpce-123");
    EXPECT_EQ(record.airport_code, "LHR");
    EXPECT_FALSE(record.source_qesh);
    EXPECT_EQ(record.connection_id, 42u);
    EXPECT_FALSE(record.internal_vpc_id);
    // The next texts come from the composite's numbers: 1 becomes "001", 0xabc is padded with
    // zeros in hex, and 0x7b is written in decimal as 123 padded to twelve digits. The flags
    // 0x0102 read big-endian give 258.
    EXPECT_EQ(record.ombrine_vpce_id, "001");
    EXPECT_EQ(record.ombrine_vpc_id, "00000000000000abc");
    EXPECT_EQ(record.ombrine_frell_account_id, "000000000123");
    EXPECT_FALSE(record.ombrine_vpc_endpoint_policy_version);
    EXPECT_EQ(record.ombrile_vpc_flags, 258);
    // The one unknown TLV is type 0x99. The type 0x04 TLV in the same vector is passed over
    // without raising a counter.
    EXPECT_EQ(record.skipped_unknown_tlvs, 1u);
    EXPECT_EQ(record.skipped_frell_public_tlvs, 0u);
    EXPECT_EQ(record.skipped_frell_internal_tlvs, 0u);
    EXPECT_TRUE(parsed->remaining.empty());

    // Plain texts borrow the buffer; only the composite's formatted texts are owned.
    const auto* start = reinterpret_cast<const char*>(bytes.data());
    EXPECT_TRUE(record.vpc_endpoint_id->is_borrowed());
    EXPECT_GE(record.vpc_endpoint_id->view().data(), start);
    EXPECT_LT(record.vpc_endpoint_id->view().data(), start + bytes.size());
    EXPECT_FALSE(record.ombrine_vpc_id->is_borrowed());
}

// The marker byte selects the width of the VPC text. With 0x78 the value 0xabc is padded to eight
// digits, where marker 0x30 gives the long form checked in the previous vector E test.
TEST(ParseHeader, ShortVpcIdFormWithAnotherMarker) {
    const auto bytes = vector_e("78");
    auto parsed = parse_header(bytes);
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(proxied(*parsed).ombrine_vpc_id, "00000abc");
}

TEST(ParseHeader, CompositeTextsKeepEveryDigitBeyondTheirPadding) {
    struct Case {
        std::string vpce, marker, vpc, account;
        std::string vpce_id, vpc_id, account_id;
    };
    // Padding is a minimum width and must not cut digits off. Under marker 00 the nine digits of
    // 0x123456789 exceed the width of eight and stay whole, and the account 0xe8d4a51000 prints as
    // the thirteen-digit 1000000000000. The endpoint text is a zero followed by at least two hex
    // digits, hence "000" for 0 and a leading zero before sixteen f's.
    const std::vector<Case> cases = {
        {"0000000000000000", "30", "0000000000000000", "0000000000000000", "000", "00000000000000000", "000000000000"},
        {"ffffffffffffffff", "30", "ffffffffffffffff", "ffffffffffffffff", "0ffffffffffffffff", "0ffffffffffffffff",
         "18446744073709551615"},
        {"0123456789abcdef", "00", "0000000123456789", "000000e8d4a51000", "0123456789abcdef", "123456789",
         "1000000000000"},
    };
    for (const auto& c : cases) {
        const auto bytes = a_with_tlvs(from_hex("ec001f20 00" + c.vpce + c.marker + c.vpc + c.account + "0000 0000"));
        auto parsed = parse_header(bytes);
        ASSERT_TRUE(parsed) << c.vpce << ": " << parsed.error().display();
        EXPECT_EQ(proxied(*parsed).ombrine_vpce_id, c.vpce_id);
        EXPECT_EQ(proxied(*parsed).ombrine_vpc_id, c.vpc_id);
        EXPECT_EQ(proxied(*parsed).ombrine_frell_account_id, c.account_id);
        // An empty optional does not equal 0, so this also requires the flags to be present when
        // their value is zero.
        EXPECT_EQ(proxied(*parsed).ombrile_vpc_flags, 0);
    }
}

TEST(ParseHeader, ReadsTheOtherInternalTexts) {
    // Three internal TLVs: subtype 01 holds "qsh", subtype 04 holds "vpc1", and subtype 99 is not
    // interpreted. Here 0x99 is a subtype inside type 0xec, so it raises the internal counter and
    // not the unknown one.
    const auto bytes = a_with_tlvs(from_hex("ec000401717368 ec00050476706331 ec000299ff"));
    auto parsed = parse_header(bytes);
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(proxied(*parsed).source_qesh, "qsh");
    EXPECT_EQ(proxied(*parsed).internal_vpc_id, "vpc1");
    EXPECT_EQ(proxied(*parsed).skipped_frell_internal_tlvs, 1u);
}

struct ErrorCase {
    std::string name;
    std::vector<std::uint8_t> bytes;
    Kind kind;
    std::string text;  // empty: only the kind is checked
};

// A failed ASSERT returns from this helper alone, so the calling loop still goes on to the
// remaining cases.
void expect_error(const ErrorCase& c) {
    auto parsed = parse_header(c.bytes);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().kind(), c.kind) << c.name << ": " << parsed.error().debug();
    if (!c.text.empty()) {
        EXPECT_EQ(parsed.error().display(), c.text) << c.name;
    }
}

TEST(ParseHeader, RefusesMalformedFixedParts) {
    const auto sig = from_hex(testing::kSignatureHex);
    // Several rows fix the order or the limits of the checks. "length past the buffer" has command
    // byte 0x22, neither LOCAL 0x20 nor PROXY 0x21, yet expects the length error, since 100 bytes
    // are stated and 34 are present. The two cut IPv4 blocks state 11 bytes where 12 are needed;
    // in the second the buffer holds enough bytes, but those beyond the stated length must not
    // complete the block.
    const std::vector<ErrorCase> cases = {
        {"eleven signature bytes", std::vector<std::uint8_t>(sig.begin(), sig.begin() + 11), Kind::MissingSignature,
         "header signature is missing"},
        {"a wrong signature byte", from_hex("0d0a0d0a000d0a515549540b 2111000c"), Kind::MissingSignature, ""},
        {"fifteen bytes", concat({sig, from_hex("211100")}), Kind::UnexpectedEnd,
         "the buffer end was encountered while parsing"},
        {"length past the buffer", concat({sig, from_hex("22110064"), std::vector<std::uint8_t>(34, 0)}),
         Kind::LengthExceedsBuffer, "the length reported in the header would be larger than the buffer"},
        {"unspecified family", concat({sig, from_hex("21000000")}), Kind::UnsupportedTransportFamily,
         "unsupported transport protocol/family (0x0)"},
        {"unix family", concat({sig, from_hex("21310000")}), Kind::UnsupportedTransportFamily,
         "unsupported transport protocol/family (0x31)"},
        {"version 1", concat({sig, from_hex("11110000")}), Kind::UnsupportedVersionCommand,
         "unsupported version or command value (0x11)"},
        {"ipv4 block cut by the length", concat({sig, from_hex("2111000b"), std::vector<std::uint8_t>(11, 0)}),
         Kind::UnexpectedEnd, ""},
        {"ipv4 block cut with bytes after the header",
         concat({sig, from_hex("2111000b"), std::vector<std::uint8_t>(20, 0)}), Kind::UnexpectedEnd, ""},
    };
    for (const auto& c : cases) expect_error(c);
}

TEST(ParseHeader, RefusesMalformedTlvs) {
    // Places the composite after the leading TLVs of vector E, so an error must surface after
    // several TLVs have already been read successfully.
    auto e_with_composite = [](std::string_view composite, std::string_view after) {
        return a_with_tlvs(concat({testing::e_tlvs_before_composite(), from_hex(composite), from_hex(after)}));
    };
    // The two length errors differ in where the bytes run out. A composite stating 30 bytes and
    // holding them is InvalidTlvLength, because its fields need 31; one stating 31 with 19 left is
    // UnexpectedEnd. Likewise `ea0000` is InvalidTlvLength when another TLV follows but
    // UnexpectedEnd as the last bytes of the header, where no subtype byte can be read.
    const std::vector<ErrorCase> cases = {
        {"crc32 of five bytes", a_with_tlvs(from_hex("0300050102030405")), Kind::InvalidTlvLength,
         "the length of a TLV field is different than the expected one"},
        {"empty public TLV", a_with_tlvs(from_hex("ea0000 0400020000")), Kind::InvalidTlvLength, ""},
        {"empty internal TLV", a_with_tlvs(from_hex("ec0000 0400020000")), Kind::InvalidTlvLength, ""},
        {"provider TLV without subtype", a_with_tlvs(from_hex("ea0000")), Kind::UnexpectedEnd, ""},
        {"invalid utf-8", a_with_tlvs(from_hex("ea000301fffe")), Kind::InvalidUtf8,
         "a string TLV contains invalid utf-8"},
        {"TLV past the header", a_with_tlvs(from_hex("99001000")), Kind::UnexpectedEnd, ""},
        {"text past the header", a_with_tlvs(from_hex("ea00100141")), Kind::UnexpectedEnd, ""},
        {"two trailing bytes", a_with_tlvs(from_hex("0400020000 0102")), Kind::UnexpectedEnd, ""},
        {"crc32 cut short", a_with_tlvs(from_hex("030004dead")), Kind::UnexpectedEnd, ""},
        {"composite one byte short",
         e_with_composite("ec001e20 00 0000000000000001 30 0000000000000abc 000000000000007b 0000 01", "99000178"),
         Kind::InvalidTlvLength, ""},
        {"composite cut by the header end", e_with_composite("ec001f20 00 0000000000000001 30 0000000000000abc", ""),
         Kind::UnexpectedEnd, ""},
        {"policy with a zero second byte",
         e_with_composite("ec001f20 00 0000000000000001 30 0000000000000abc 000000000000007b 4100 0102", ""),
         Kind::InvalidTlvValue,
         "Invalid TLV value OMBRINE_TLV_VPC_ENDPOINT_POLICY_URL: First byte is not 0, but byte 1 is."},
        {"policy not alphanumeric",
         e_with_composite("ec001f20 00 0000000000000001 30 0000000000000abc 000000000000007b 2d41 0102", ""),
         Kind::InvalidTlvValue, "Invalid TLV value OMBRINE_TLV_VPC_ENDPOINT_POLICY_URL: Not ASCII alphanumeric"},
    };
    for (const auto& c : cases) expect_error(c);
}

TEST(ParseHeader, SkipsTlvsItDoesNotInterpret) {
    struct Case {
        std::string tlvs;
        std::uint32_t unknown, public_skipped, internal_skipped;
    };
    // In the second row an internal subtype 03 carries four bytes, where vector E's connection id
    // has eight. It is dropped without an error, leaves connection_id empty and raises no counter.
    // The third row has an unknown TLV with an empty value, which still counts, and an internal
    // TLV holding just its subtype.
    const std::vector<Case> cases = {
        {"ea000305aabb", 0, 1, 0},
        {"ec00050301020304 04000100", 0, 0, 0},
        {"99000178 990000 ec00017f", 2, 0, 1},
    };
    for (const auto& c : cases) {
        const auto bytes = a_with_tlvs(from_hex(c.tlvs));
        auto parsed = parse_header(bytes);
        ASSERT_TRUE(parsed) << c.tlvs << ": " << parsed.error().display();
        const auto& record = proxied(*parsed);
        EXPECT_FALSE(record.connection_id) << c.tlvs;
        EXPECT_EQ(record.skipped_unknown_tlvs, c.unknown) << c.tlvs;
        EXPECT_EQ(record.skipped_frell_public_tlvs, c.public_skipped) << c.tlvs;
        EXPECT_EQ(record.skipped_frell_internal_tlvs, c.internal_skipped) << c.tlvs;
    }
}

TEST(ParseHeader, CompositeLongerThanItsFieldsResumesAfterItsOwnValue) {
    // The stated length 0x21 is 33, two more than the 31 bytes of fields. The parser must advance
    // by the stated length: resuming at `eeee` would read type 0xee with length 0xee99, far past
    // the end of the header.
    const auto bytes = a_with_tlvs(
        concat({from_hex("ec002120 00 0000000000000001 30 0000000000000abc 000000000000007b 0000 0102 eeee"),
                from_hex("99000178")}));
    auto parsed = parse_header(bytes);
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(proxied(*parsed).ombrine_vpce_id, "001");
    EXPECT_EQ(proxied(*parsed).ombrile_vpc_flags, 258);
    EXPECT_EQ(proxied(*parsed).skipped_unknown_tlvs, 1u);
}

// Repeated TLVs are not an error. The last one wins, both for a text and for a number.
TEST(ParseHeader, LaterTlvReplacesEarlierValue) {
    const auto bytes = a_with_tlvs(from_hex("ea0004024c4852 ea0004024a464b 03000400000001 03000400000002"));
    auto parsed = parse_header(bytes);
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(proxied(*parsed).airport_code, "JFK");
    EXPECT_EQ(proxied(*parsed).crc32, 2u);
}

TEST(ParseHeader, TlvsAfterTheStatedLengthAreRemainingBytes) {
    const auto bytes = concat({vector_a(), from_hex("030004deadbeef")});
    auto parsed = parse_header(bytes);
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_FALSE(proxied(*parsed).crc32);
    EXPECT_EQ(parsed->remaining.size(), 7u);
    // The address block ends at 16 + 12 = 28. Comparing pointers shows that the remaining bytes
    // are a view into the input and not a copy.
    EXPECT_EQ(parsed->remaining.data(), bytes.data() + 28);
}

TEST(ParseHeader, EveryPrefixOfAFullHeaderFailsCleanly) {
    const auto e = vector_e();
    for (std::size_t size = 0; size < e.size(); ++size) {
        // An exactly sized heap copy: a read past its end is caught by the address sanitizer.
        const std::vector<std::uint8_t> prefix(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(size));
        auto parsed = parse_header(prefix);
        ASSERT_FALSE(parsed) << size;
        // A prefix of 16 bytes or more contains the length field, which states 93, so the shortage
        // is found before any address or TLV is read. That is why no prefix from 16 to 108 bytes
        // expects a TLV error.
        const Kind expected = size < 12   ? Kind::MissingSignature
                              : size < 16 ? Kind::UnexpectedEnd
                                          : Kind::LengthExceedsBuffer;
        EXPECT_EQ(parsed.error().kind(), expected) << size;
    }
}

TEST(ParseHeader, LongestHeaderWithRandomTlvs) {
    // The fixed seed makes each run produce the same bytes, so a failure can be repeated.
    std::mt19937 random(7);
    // Well-formed TLVs of types the parser skips, filling the largest length exactly.
    std::vector<std::uint8_t> tlvs;
    std::uint32_t count = 0;
    constexpr std::size_t kRoom = 65535 - 12;  // after the IPv4 address block
    while (tlvs.size() < kRoom) {
        // Value bytes left once this TLV's 3-byte head is counted. The subtraction cannot wrap,
        // because the adjustment below leaves either nothing or at least 3 bytes. With 10 bytes of
        // room, left is 7; a drawn length of 5 would strand 2 bytes, so it becomes 7 and fills the
        // room exactly.
        const std::size_t left = kRoom - tlvs.size() - 3;
        std::size_t length = std::min<std::size_t>(random() % 300, left);
        if (left - length < 3) length = left;  // never leave a stub too short for a TLV
        // Types run from 0x80 to 0xdf, below the provider types 0xea and 0xec and above 0x03 and
        // 0x04, so each one counts as unknown.
        tlvs.push_back(static_cast<std::uint8_t>(0x80 + random() % 0x60));
        tlvs.push_back(static_cast<std::uint8_t>(length >> 8));
        tlvs.push_back(static_cast<std::uint8_t>(length & 0xFF));
        for (std::size_t i = 0; i < length; ++i) tlvs.push_back(static_cast<std::uint8_t>(random()));
        ++count;
    }
    auto bytes = a_with_tlvs(tlvs);
    ASSERT_EQ(bytes.size(), 65551u);
    auto parsed = parse_header(bytes);
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(proxied(*parsed).skipped_unknown_tlvs, count);

    // Random bytes in place of TLVs end in a value or an error, never past the buffer.
    for (int round = 0; round < 50; ++round) {
        // Starts after the fixed part and the address block, which stay valid. Each round
        // therefore reaches the TLV walk instead of stopping at the signature or the length.
        for (std::size_t i = 28; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(random());
        }
        (void)parse_header(bytes);
    }
}

TEST(PolicyUrl, FollowsTheTwoByteRule) {
    struct Case {
        std::uint8_t first, second;
        std::optional<std::string> text;
        std::string_view error;
    };
    // A zero first byte means a single character taken from the second, and two zeros mean no
    // text. The nullopt rows with an empty error expect success without a text, which is distinct
    // from a failure.
    const std::vector<Case> cases = {
        {0x41, 0x37, "A7", ""},
        {0x00, 0x5A, "Z", ""},
        {0x00, 0x00, std::nullopt, ""},
        {0x41, 0x00, std::nullopt, "First byte is not 0, but byte 1 is."},
        {0x2D, 0x41, std::nullopt, "Not ASCII alphanumeric"},
        {0x00, 0x2D, std::nullopt, "Not ASCII alphanumeric"},
        {0x61, 0xFF, std::nullopt, "Not ASCII alphanumeric"},
    };
    for (const auto& c : cases) {
        auto result = parse_policy_url(c.first, c.second);
        if (c.error.empty()) {
            ASSERT_TRUE(result) << int(c.first) << " " << int(c.second);
            EXPECT_EQ(*result, c.text);
        } else {
            ASSERT_FALSE(result) << int(c.first) << " " << int(c.second);
            EXPECT_EQ(result.error(), c.error);
        }
    }

    // Inside the composite the text lands in the record.
    const auto bytes = a_with_tlvs(
        from_hex("ec001f20 00 0000000000000001 30 0000000000000abc 000000000000007b 4137 0102"));
    auto parsed = parse_header(bytes);
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(proxied(*parsed).ombrine_vpc_endpoint_policy_version, "A7");
}

TEST(Utf8, AcceptsWellFormedAndRefusesMalformedSequences) {
    // The refused rows cover bytes that cannot start a sequence (ff, f5, a lone 80), overlong
    // forms (c0af, e08080), a surrogate (eda080), a value above U+10FFFF (f4908080) and sequences
    // cut short (c3, e282).
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},      {"616263", true}, {"c3a9", true},    {"e282ac", true},    {"f09f9880", true},
        {"fffe", false}, {"c0af", false},  {"e08080", false}, {"eda080", false},   {"f4908080", false},
        {"c3", false},   {"e282", false},  {"80", false},     {"f5808080", false},
    };
    for (const auto& [hex, valid] : cases) EXPECT_EQ(is_valid_utf8(from_hex(hex)), valid) << hex;
}

TEST(IntoOwned, OutlivesTheParsedBuffer) {
    // The buffer lives on the heap so that it can be freed while the owned record is still in use.
    auto buffer = std::make_unique<std::vector<std::uint8_t>>(vector_e());
    auto parsed = parse_header(*buffer);
    ASSERT_TRUE(parsed);
    const Ppv2ProxiedConnection borrowed = proxied(*parsed);
    EXPECT_FALSE(borrowed.owns_all_texts());
    // Taken while the buffer still exists, because `borrowed` has texts pointing into it and must
    // not be read after the reset below.
    const std::string expected_debug = borrowed.debug();
    Ppv2ProxiedConnection owned = borrowed.into_owned();
    EXPECT_TRUE(owned.owns_all_texts());
    EXPECT_EQ(owned, borrowed);
    parsed = std::unexpected(Ppv2ParseError::unexpected_end());
    buffer.reset();  // the address sanitizer reports any text still pointing here
    EXPECT_EQ(owned.vpc_endpoint_id, "vpce-123");
    EXPECT_EQ(owned.airport_code, "LHR");
    EXPECT_EQ(owned.debug(), expected_debug);
    EXPECT_EQ(owned.clone(), owned);
}

TEST(CowTextShort, KeepsShortTextsInlineAndLongerOnesWhole) {
    // Covers the empty text, one character, a text that exactly fills the inline storage and one
    // that is a character too long for it.
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, CowText::kInlineCapacity, CowText::kInlineCapacity + 1}) {
        SCOPED_TRACE(size);
        std::string source(size, 'x');
        CowText text;
        text.set_short(source);
        source.assign(size, 'y');  // the text owns its bytes
        EXPECT_FALSE(text.is_borrowed());
        EXPECT_EQ(text, std::string(size, 'x'));
        // Setting the original to another text afterwards shows that the copy shares no state with
        // it, at sizes on both sides of the inline capacity.
        const CowText copy = text.into_owned();
        text.set_borrowed("other");
        EXPECT_EQ(copy, std::string(size, 'x'));
    }
}

TEST(DebugForm, ShowsEveryFieldInOrder) {
    const auto bytes = vector_e();
    auto parsed = parse_header(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(debug(parsed->header),
              "Proxy(Ppv2ProxiedConnection { source: 203.0.113.9:555, dest: 10.0.0.5:443, transport: Tcp, "
              "crc32: Some(3735928559), vpc_endpoint_id: Some(\"vpce-123\"), airport_code: Some(\"LHR\"), "
              "source_qesh: None, connection_id: Some(42), internal_vpc_id: None, ombrine_vpce_id: Some(\"001\"), "
              "ombrine_vpc_id: Some(\"00000000000000abc\"), ombrine_frell_account_id: Some(\"000000000123\"), "
              "ombrine_vpc_endpoint_policy_version: None, ombrile_vpc_flags: Some(258), skipped_unknown_tlvs: 1, "
              "skipped_frell_public_tlvs: 0, skipped_frell_internal_tlvs: 0 })");
    EXPECT_EQ(debug(Local{}), "Local");

    // The endpoint id consists of a quote, a backslash, a newline and the letter A. The debug form
    // must escape the first three, so the output stays on one line and the closing quote is
    // unambiguous.
    const auto quoted_bytes = a_with_tlvs(from_hex("ea000501225c0a41"));
    auto quoted = parse_header(quoted_bytes);
    ASSERT_TRUE(quoted);
    EXPECT_NE(proxied(*quoted).debug().find(R"(vpc_endpoint_id: Some("\"\\\nA"))"), std::string::npos);
}

TEST(ParseErrorText, ShowsTheByteInUpperCaseHex) {
    EXPECT_EQ(Ppv2ParseError::unsupported_version_command(0xAB).display(),
              "unsupported version or command value (0xAB)");
    // The hex is not padded to two digits, so 0x0F prints as 0xF.
    EXPECT_EQ(Ppv2ParseError::unsupported_transport_family(0x0F).display(),
              "unsupported transport protocol/family (0xF)");
}

}  // namespace
}  // namespace ppv2_parser
