/*
 * Runs the PEM writer and reader against each other and against hand-written text. Sections made
 * by encode_pem come back from parse_pem_sections as labels and decoded bytes, while raw literals
 * supply malformed input that must be refused as a whole. The base64 functions are also tested on
 * their own.
 */
#include "common/pem/pem.hpp"

#include <gtest/gtest.h>

namespace kestrune::common::tls {
namespace {

using namespace std::string_literals;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(PemSections, WalksSectionsInOrderSkippingTextBetween) {
    // The third section is typed by hand with bare LF line ends and nothing after its END line, so
    // it covers the other line ending and a section that stops exactly at the end of the input.
    // YWJj decodes to abc.
    const std::string text = "leading text\n" + encode_pem("CERTIFICATE", bytes("first")) + "junk \x01\x02\n" +
                             encode_pem("PRIVATE KEY", bytes("second")) +
                             "-----BEGIN X509 CRL-----\nYWJj\n-----END X509 CRL-----";
    auto sections = parse_pem_sections(text);
    ASSERT_TRUE(sections) << sections.error().alternate();
    ASSERT_EQ(sections->size(), 3u);
    EXPECT_EQ((*sections)[0].label, "CERTIFICATE");
    EXPECT_EQ((*sections)[0].der, bytes("first"));
    EXPECT_EQ((*sections)[1].label, "PRIVATE KEY");
    EXPECT_EQ((*sections)[1].der, bytes("second"));
    EXPECT_EQ((*sections)[2].label, "X509 CRL");
    EXPECT_EQ((*sections)[2].der, bytes("abc"));
}

TEST(PemSections, RefusesBrokenSections) {
    // The NUL case needs the s suffix: a plain literal would be cut at the zero byte and become a
    // second begin-without-end case.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"begin without end", "-----BEGIN CERTIFICATE-----\nYWJj\n"},
        {"nested begin",
         "-----BEGIN CERTIFICATE-----\nYWJj\n-----BEGIN CERTIFICATE-----\nYWJj\n-----END CERTIFICATE-----\n"},
        {"mismatched end label", "-----BEGIN CERTIFICATE-----\nYWJj\n-----END PRIVATE KEY-----\n"},
        {"bad base64", "-----BEGIN CERTIFICATE-----\nYW*j\n-----END CERTIFICATE-----\n"},
        {"truncated base64", "-----BEGIN CERTIFICATE-----\nYWJjZ\n-----END CERTIFICATE-----\n"},
        {"nul byte in body", "-----BEGIN CERTIFICATE-----\nYW\0j\n-----END CERTIFICATE-----\n"s},
        {"data after padding", "-----BEGIN CERTIFICATE-----\nYQ==YWJj\n-----END CERTIFICATE-----\n"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(parse_pem_sections(c.text)) << c.name;
    }
}

TEST(PemSections, AcceptsEmptyInputAndBareText) {
    EXPECT_TRUE(parse_pem_sections("")->empty());
    EXPECT_TRUE(parse_pem_sections("\0\xff binary\n"s)->empty());
}

TEST(PemWriter, WritesSixtyFourCharacterLinesEachEndingInCrLf) {
    std::vector<std::uint8_t> der(100);
    for (std::size_t i = 0; i < der.size(); ++i) der[i] = static_cast<std::uint8_t>(i * 7);
    const auto pem = encode_pem("CERTIFICATE", der);
    ASSERT_TRUE(pem.ends_with("-----END CERTIFICATE-----\r\n"));
    std::size_t pos = 0;
    std::vector<std::string> lines;
    while (pos < pem.size()) {
        const auto end = pem.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        lines.push_back(pem.substr(pos, end - pos));
        pos = end + 2;
    }
    // 100 bytes make 34 groups of three, the last one padded, and 34 times 4 is 136 characters.
    ASSERT_EQ(lines.size(), 5u);  // BEGIN, 64 + 64 + 8 characters of base64, END
    EXPECT_EQ(lines[0], "-----BEGIN CERTIFICATE-----");
    EXPECT_EQ(lines[1].size(), 64u);
    EXPECT_EQ(lines[2].size(), 64u);
    EXPECT_EQ(lines[3].size(), 8u);
    EXPECT_EQ(pem.find('\n'), pem.find("\r\n") + 1);
    auto back = parse_pem_sections(pem);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->at(0).der, der);
}

TEST(Base64, RoundTripsEveryTailLength) {
    // Lengths 0 to 7 meet each remainder modulo 3, so no padding, one = and two = are covered,
    // along with empty data.
    for (std::size_t n = 0; n < 8; ++n) {
        std::vector<std::uint8_t> data(n, 0xA5);
        auto decoded = decode_base64(encode_base64(data));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, data);
    }
    EXPECT_EQ(encode_base64(bytes("foobar")), "Zm9vYmFy");
    EXPECT_EQ(encode_base64(bytes("fo")), "Zm8=");
    // The digit 9 is 61, binary 111101, and its low two bits lie beyond the two decoded bytes, so
    // they must be zero; 8 is 60, binary 111100.
    EXPECT_FALSE(decode_base64("Zm9="));  // non-canonical trailing bits
}

}  // namespace
}  // namespace kestrune::common::tls
