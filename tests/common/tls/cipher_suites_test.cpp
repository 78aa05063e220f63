#include "common/tls/cipher_suites.hpp"

#include <set>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace kestrune::common::tls {
namespace {

using enum config::CipherSuite;

constexpr std::string_view kWarn =
    "For a known bug, the current TLS 1.3 configured ciphersuites might suffer of disconnection after a while.";

TEST(PostProcessCiphersuites, MovesChaChaToTheFrontAndWarnsOnlyWhenItIsMissing) {
    const struct {
        std::vector<config::CipherSuite> in;
        std::vector<config::CipherSuite> out;
        std::size_t warnings;
    } cases[] = {
        {{Tls13Aes256GcmSha384, Tls13Chacha20Poly1305Sha256, Tls13Aes128GcmSha256},
         {Tls13Chacha20Poly1305Sha256, Tls13Aes256GcmSha384, Tls13Aes128GcmSha256},
         0},
        // the default list of the configuration
        {{EcdheRsaWithAes256GcmSha384, EcdheRsaWithAes128GcmSha256, EcdheEcdsaWithAes128GcmSha256,
          Tls13Chacha20Poly1305Sha256, Tls13Aes256GcmSha384, Tls13Aes128GcmSha256},
         {Tls13Chacha20Poly1305Sha256, EcdheRsaWithAes256GcmSha384, EcdheRsaWithAes128GcmSha256,
          EcdheEcdsaWithAes128GcmSha256, Tls13Aes256GcmSha384, Tls13Aes128GcmSha256},
         0},
        {{Tls13Chacha20Poly1305Sha256, Tls13Aes256GcmSha384, Tls13Aes128GcmSha256},
         {Tls13Chacha20Poly1305Sha256, Tls13Aes256GcmSha384, Tls13Aes128GcmSha256},
         0},
        {{Tls13Aes256GcmSha384, Tls13Aes128GcmSha256, EcdheRsaWithAes128GcmSha256},
         {Tls13Aes256GcmSha384, Tls13Aes128GcmSha256, EcdheRsaWithAes128GcmSha256},
         1},
        {{}, {}, 0},
    };
    for (const auto& c : cases) {
        testing::LogCapture capture;
        EXPECT_EQ(post_process_ciphersuites(c.in), c.out);
        EXPECT_EQ(capture.count(std::string(kWarn)), c.warnings);
    }
}

// Each configured name meets the code point and library name of the same suite.
TEST(CipherSuiteTable, EveryConfiguredSuiteMapsToItsOwnCodePointAndLibraryName) {
    const struct {
        std::string_view config_name;
        std::uint16_t code_point;
        std::string_view openssl_name;
    } expected[] = {
        {"TLS13_AES_256_GCM_SHA384", 0x1302, "TLS_AES_256_GCM_SHA384"},
        {"TLS13_AES_128_GCM_SHA256", 0x1301, "TLS_AES_128_GCM_SHA256"},
        {"TLS13_CHACHA20_POLY1305_SHA256", 0x1303, "TLS_CHACHA20_POLY1305_SHA256"},
        {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305"},
        {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030, "ECDHE-RSA-AES256-GCM-SHA384"},
        {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"},
        {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305"},
    };
    std::set<std::uint16_t> seen;
    for (const auto& e : expected) {
        const auto suite = config::cipher_suite_from_config_name(e.config_name);
        ASSERT_TRUE(suite) << e.config_name;
        const auto& info = cipher_suite_info(*suite);
        EXPECT_EQ(info.suite, *suite) << e.config_name;
        EXPECT_EQ(info.code_point, e.code_point) << e.config_name;
        EXPECT_EQ(info.openssl_name, e.openssl_name) << e.config_name;
        EXPECT_EQ(config::is_tls13(*suite), (info.code_point >> 8) == 0x13) << e.config_name;
        seen.insert(info.code_point);
    }
    EXPECT_EQ(seen.size(), kCipherSuites.size());
    EXPECT_EQ(code_points(std::vector{Tls13Chacha20Poly1305Sha256, EcdheEcdsaWithAes256GcmSha384}),
              (std::vector<std::uint16_t>{0x1303, 0xC02C}));
}

}  // namespace
}  // namespace kestrune::common::tls
