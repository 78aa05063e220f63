#include "common/tls/cipher_suites.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace kestrune::common::tls {
namespace {

constexpr std::string_view kWarn = "For a known bug, the current TLS 1.3 configured ciphersuites might suffer of disconnection after a while.";

TEST(PostProcessCiphersuites, MovesChaChaToTheFrontAndWarnsOnlyWhenItIsMissing) {
    const struct {
        std::vector<std::uint16_t> in;
        std::vector<std::uint16_t> out;
        std::size_t warnings;
    } cases[] = {
        {{0x1302, 0x1303, 0x1301}, {0x1303, 0x1302, 0x1301}, 0},
        // the default list of the configuration
        {{0xC030, 0xC02F, 0xC02B, 0x1303, 0x1302, 0x1301}, {0x1303, 0xC030, 0xC02F, 0xC02B, 0x1302, 0x1301}, 0},
        {{0x1303, 0x1302, 0x1301}, {0x1303, 0x1302, 0x1301}, 0},
        {{0x1302, 0x1301, 0xC02F}, {0x1302, 0x1301, 0xC02F}, 1},
        {{}, {}, 0},
    };
    for (const auto& c : cases) {
        testing::LogCapture capture;
        EXPECT_EQ(post_process_ciphersuites(c.in), c.out);
        EXPECT_EQ(capture.count(std::string(kWarn)), c.warnings);
    }
}

TEST(CipherSuiteTable, NamesAndCodePointsLookUpTheSameEntries) {
    for (const auto& suite : kCipherSuites) {
        EXPECT_EQ(find_cipher_suite(suite.name), &suite);
        EXPECT_EQ(find_cipher_suite(suite.code_point), &suite);
        EXPECT_EQ(suite.tls13, suite.name.starts_with("TLS13_"));
    }
    EXPECT_EQ(find_cipher_suite("tls13_aes_256_gcm_sha384"), nullptr);
    EXPECT_EQ(find_cipher_suite(std::uint16_t{0x009C}), nullptr);
}

}  // namespace
}  // namespace kestrune::common::tls
