/*
 * Checks the server TLS settings built from a gateway section, as an OpenSSL context for TCP and
 * as plain records for QUIC. The fixture's `source` writes a certificate and key to disk and
 * returns a section naming them; `build` or `build_quic` turns that section into a result. TCP
 * contexts then serve real handshakes on loopback, driven by the openssl command line or an
 * in-process client, while QUIC results are compared field by field. Tests that use the command
 * line have to call `require_openssl` first and skip when it finds no binary.
 */
#include <atomic>

#include <gtest/gtest.h>

#include "common/pem/pem.hpp"
#include "common/tls/cipher_suites.hpp"
#include "common/tls/tls_builders.hpp"
#include "support/log_capture.hpp"
#include "support/test_pki.hpp"
#include "support/tls_test_peer.hpp"

namespace kestrune::common::tls {
namespace {

using testing::make_cert;
using testing::TlsTestServer;
using Suites = std::vector<config::CipherSuite>;
using Versions = std::vector<config::TlsVersion>;
using enum config::CipherSuite;
using enum config::TlsVersion;

// One server build of the gateway section `gateway`.
auto build(const config::GatewayConfig& gateway, std::optional<AlpnList> alpn = std::nullopt) {
    // The build ends within this call, so a temporary gateway passed by a test outlives the
    // builder that reads it.
    return ServerTlsConfigBuilder(config::tls_server_config(gateway), std::move(alpn)).build();
}
auto build_quic(const config::GatewayConfig& gateway, AlpnList alpn) {
    return ServerTlsConfigBuilder(config::tls_server_config(gateway), std::move(alpn)).build_quic();
}

class ServerBuilderTest : public ::testing::Test {
protected:
    // A gateway section serving `cert` (written to fresh files) with `suites` and `versions`.
    config::GatewayConfig source(const testing::TestCert& cert, Suites suites, Versions versions = {Tls12, Tls13}) {
        // Each call takes a new number, so two sections in one test share no files and one can be
        // overwritten or given another mode alone: the first call writes 0-cert.pem and 0-key.pem,
        // the second 1-cert.pem and 1-key.pem.
        const auto name = std::to_string(files_++);
        testing::write_file(dir / (name + "-cert.pem"), cert.cert_pem());
        testing::write_file(dir / (name + "-key.pem"), cert.key_pem());
        config::GatewayConfig gateway;
        gateway.ciphers_tls = std::move(suites);
        gateway.identity_certificate_path = {dir / (name + "-cert.pem"), dir / (name + "-key.pem")};
        gateway.supported_tls_versions = std::move(versions);
        return gateway;
    }

    // s_client's view of one handshake: the negotiated suite ("" when refused) and its output.
    std::pair<std::string, std::string> s_client(std::uint16_t port, const std::string& args) {
        // Needs `openssl_` to hold a path. The empty standard input ends s_client after the
        // handshake instead of leaving it waiting for data to send.
        const auto result = testing::run_command(*openssl_ + " s_client -connect 127.0.0.1:" + std::to_string(port) +
                                                 " " + args + " </dev/null");
        const auto at = result.output.find(", Cipher is ");
        if (at == std::string::npos) return {"", result.output};
        // 12 is the length of the marker: in "New, TLSv1.3, Cipher is TLS_AES_128_GCM_SHA256" the
        // suite name runs from there to the end of the line. A handshake that failed prints (NONE)
        // in that place, which becomes "" like a missing marker.
        const auto start = at + 12;
        auto suite = result.output.substr(start, result.output.find('\n', start) - start);
        return {suite == "(NONE)" ? "" : suite, result.output};
    }

    // The skip is left to the test body, because GTEST_SKIP returns only from the function it
    // stands in.
    void require_openssl() { openssl_ = testing::openssl_binary(); }

    testing::TempDir dir;
    int files_ = 0;
    std::optional<std::string> openssl_;
    testing::TestCert ecdsa = make_cert({.dns_names = {"localhost"}});
    testing::TestCert rsa = make_cert({.dns_names = {"localhost"}, .key_kind = testing::KeyKind::Rsa2048});
};

TEST_F(ServerBuilderTest, OpensslClientNegotiatesExactlyTheConfiguredSuites) {
    require_openssl();
    if (!openssl_) GTEST_SKIP() << "no openssl binary";
    // TLS 1.3 suites do not name a key type, so either certificate can serve them and a refusal
    // there comes from the configuration alone. The refused TLS 1.2 suites are both unconfigured
    // and of the other key type.
    const struct {
        const testing::TestCert* cert;
        Suites configured;
        Suites refused;
    } servers[] = {
        {&ecdsa,
         {Tls13Aes256GcmSha384, Tls13Aes128GcmSha256, EcdheEcdsaWithAes256GcmSha384, EcdheEcdsaWithAes128GcmSha256,
          EcdheEcdsaWithChacha20Poly1305Sha256},
         {Tls13Chacha20Poly1305Sha256, EcdheRsaWithAes256GcmSha384}},
        {&rsa,
         {Tls13Chacha20Poly1305Sha256, EcdheRsaWithAes256GcmSha384, EcdheRsaWithAes128GcmSha256,
          EcdheRsaWithChacha20Poly1305Sha256},
         {Tls13Aes256GcmSha384, EcdheEcdsaWithAes128GcmSha256}},
    };
    for (const auto& s : servers) {
        const auto gateway = source(*s.cert, s.configured);
        auto built = build(gateway);
        ASSERT_TRUE(built) << built.error().alternate();
        TlsTestServer server((*built)->native_handle());
        // The version is pinned along with the single suite. Without -tls1_2, a client given only
        // -cipher would still offer its default TLS 1.3 suites, and the handshake could succeed
        // with one of those.
        const auto args = [](config::CipherSuite suite) {
            const std::string name(cipher_suite_info(suite).openssl_name);
            return config::is_tls13(suite) ? "-tls1_3 -ciphersuites " + name : "-tls1_2 -cipher " + name;
        };
        for (auto suite : s.configured) {
            // The client offers h2 although this server was built without an ALPN list; the
            // handshake must still succeed, with no protocol chosen.
            const auto [negotiated, output] = s_client(server.port(), args(suite) + " -alpn h2");
            EXPECT_EQ(negotiated, cipher_suite_info(suite).openssl_name) << output;
            EXPECT_NE(output.find("No ALPN negotiated"), std::string::npos) << output;
            EXPECT_NE(output.find("No client certificate CA names sent"), std::string::npos) << output;
        }
        for (auto suite : s.refused) {
            EXPECT_EQ(s_client(server.port(), args(suite)).first, "") << config::config_name(suite);
        }
    }
}

TEST_F(ServerBuilderTest, TheClientsSuitePreferenceDecidesAndVersionsAreEnforced) {
    require_openssl();
    if (!openssl_) GTEST_SKIP() << "no openssl binary";
    // Both AES-256 suites stand before their AES-128 counterparts here, so a client that gets
    // AES-128 by listing it first shows that the server's order did not decide.
    const auto gateway = source(ecdsa, {Tls13Aes256GcmSha384, Tls13Aes128GcmSha256, EcdheEcdsaWithAes256GcmSha384,
                                        EcdheEcdsaWithAes128GcmSha256});
    auto built = build(gateway);
    ASSERT_TRUE(built);
    TlsTestServer server((*built)->native_handle());
    EXPECT_EQ(s_client(server.port(), "-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384").first,
              "TLS_AES_128_GCM_SHA256");
    EXPECT_EQ(s_client(server.port(), "-tls1_3 -ciphersuites TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256").first,
              "TLS_AES_256_GCM_SHA384");
    EXPECT_EQ(
        s_client(server.port(), "-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384").first,
        "ECDHE-ECDSA-AES128-GCM-SHA256");

    // The TLS 1.2 suite does not stop a TLS 1.3 only build, since two of the configured suites
    // still fit the enabled version.
    auto tls13_only = build(
        source(ecdsa, {Tls13Aes256GcmSha384, Tls13Aes128GcmSha256, EcdheEcdsaWithAes256GcmSha384}, {Tls13}));
    ASSERT_TRUE(tls13_only);
    TlsTestServer strict_server((*tls13_only)->native_handle());
    // A TLS 1.2 suite is configured, so it is the version limit that refuses this client.
    EXPECT_EQ(s_client(strict_server.port(), "-tls1_2").first, "");
    EXPECT_EQ(s_client(strict_server.port(), "-tls1_3").first, "TLS_AES_256_GCM_SHA384");
}

// A client's certificate callback runs only when a CertificateRequest arrives.
std::atomic<int> certificate_requests{0};

TEST_F(ServerBuilderTest, TcpServerAsksNoClientCertificateAndTakesNoEarlyData) {
    auto built = build(source(ecdsa, {Tls13Aes128GcmSha256, EcdheEcdsaWithAes128GcmSha256}));
    ASSERT_TRUE(built) << built.error().alternate();
    // Zero means the context accepts no early data over TCP, in contrast to the QUIC records,
    // which carry the largest value.
    EXPECT_EQ(SSL_CTX_get_max_early_data((*built)->native_handle()), 0u);
    TlsTestServer server((*built)->native_handle());
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SslCtxPtr raw(SSL_CTX_new(TLS_client_method()));
        // Equal minimum and maximum pin each pass to one version, because the two protocols send a
        // CertificateRequest at different points of the handshake.
        SSL_CTX_set_min_proto_version(raw.get(), version);
        SSL_CTX_set_max_proto_version(raw.get(), version);
        // OpenSSL takes a plain function pointer here, so the lambda can capture nothing and
        // counts in a namespace-scope variable. Returning 0 goes on without a certificate.
        SSL_CTX_set_client_cert_cb(raw.get(), [](SSL*, X509**, EVP_PKEY**) {
            ++certificate_requests;
            return 0;
        });
        // The Asio context takes ownership of the released SSL_CTX and frees it.
        const ClientTlsContext client(std::make_shared<boost::asio::ssl::context>(raw.release()), false);
        certificate_requests = 0;
        const auto result = testing::client_handshake(client, server.port(), "localhost");
        // Without a completed handshake the zero count below would prove nothing.
        EXPECT_TRUE(result.ok) << version << ": " << result.error;
        EXPECT_EQ(certificate_requests, 0) << version;
    }
}

TEST_F(ServerBuilderTest, BuildFailuresCarryTheirChains) {
    const auto other = make_cert({});
    // The key path is redirected to a key from a second `source` call, so each file is well formed
    // and only the pairing is wrong.
    auto mismatched = source(ecdsa, {Tls13Aes128GcmSha256});
    mismatched.identity_certificate_path.key_path =
        source(other, {Tls13Aes128GcmSha256}).identity_certificate_path.key_path;
    auto loose = source(ecdsa, {Tls13Aes128GcmSha256});
    ::chmod(loose.identity_certificate_path.key_path.c_str(), 0644);
    auto no_chain = source(ecdsa, {Tls13Aes128GcmSha256});
    testing::write_file(no_chain.identity_certificate_path.cert_path, "nothing\n");
    // Unlike the strict server's list above, no suite here fits TLS 1.3, so nothing is left to
    // negotiate and the build has to fail.
    auto tls12_suites_only = source(ecdsa, {EcdheEcdsaWithAes128GcmSha256, EcdheEcdsaWithAes256GcmSha384}, {Tls13});
    // Wrapped by `encode_pem`, these bytes pass as a PEM block, so the failure comes from parsing
    // the content and not from finding the block.
    const std::vector<std::uint8_t> garbage{0x30, 0x03, 0x02, 0x01, 0x07};
    auto garbage_key = source(ecdsa, {Tls13Aes128GcmSha256});
    testing::write_file(garbage_key.identity_certificate_path.key_path, encode_pem("PRIVATE KEY", garbage));
    auto garbage_cert = source(ecdsa, {Tls13Aes128GcmSha256});
    testing::write_file(garbage_cert.identity_certificate_path.cert_path, encode_pem("CERTIFICATE", garbage));
    // The sections are copied in after all changes to them, while their paths still lead to files
    // in `dir`. Each `chain` lists the expected error texts from the outermost inwards.
    const struct {
        const char* name;
        config::GatewayConfig settings;
        std::vector<std::string> chain;
    } cases[] = {
        {"key of another certificate", mismatched, {"TLS identity certificate for server configuration is invalid"}},
        {"key file 0644",
         loose,
         {"Certificate key file '" + loose.identity_certificate_path.key_path.string() + "'",
          "File permissions are too permissive (644) - expected permissions: 600"}},
        {"garbage DER in the key block",
         garbage_key,
         {"TLS identity certificate for server configuration is invalid", "the private key"}},
        {"garbage DER in the certificate block",
         garbage_cert,
         {"TLS identity certificate for server configuration is invalid", "certificate 0 of the chain"}},
        {"no certificate",
         no_chain,
         {"TLS identity certificate for server configuration is invalid", "the certificate chain is empty"}},
        {"TLS 1.3 only with TLS 1.2 suites",
         tls12_suites_only,
         {"TLS protocol versions for server configuration are invalid",
          "no configured cipher suite belongs to the enabled protocol versions (TLS 1.3)"}},
    };
    for (const auto& c : cases) {
        for (const bool quic : {false, true}) {
            const auto view = config::tls_server_config(c.settings);
            // Both build calls consume the builder as an rvalue, so each flavour needs a new one.
            ServerTlsConfigBuilder builder(view, AlpnList{"zuk"});
            const auto error = quic ? std::move(builder).build_quic().error() : std::move(builder).build().error();
            // An error may hold more entries than listed, such as a library's own reason, so only
            // the leading ones are compared. The size check keeps the indexing below in range.
            ASSERT_GE(error.entries().size(), c.chain.size()) << c.name;
            for (std::size_t i = 0; i < c.chain.size(); ++i)
                EXPECT_EQ(error.entries()[i].text, c.chain[i]) << c.name << " quic=" << quic;
        }
        // OpenSSL's error queue belongs to the thread: an entry left by a failed build could be
        // taken for the failure of a later, unrelated call.
        EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
    }
}

TEST_F(ServerBuilderTest, QuicRecordsCarryEveryRule) {
    testing::LogCapture capture;
    // The TLS 1.3 ChaCha20 suite stands fourth, so that its move to the front shows in the result.
    const Suites default_suites{EcdheRsaWithAes256GcmSha384, EcdheRsaWithAes128GcmSha256, EcdheEcdsaWithAes128GcmSha256,
                                Tls13Chacha20Poly1305Sha256, Tls13Aes256GcmSha384,        Tls13Aes128GcmSha256};
    auto server = build_quic(source(ecdsa, default_suites), AlpnList{"zuk/2", "zuk/1"});
    ASSERT_TRUE(server) << server.error().alternate();
    EXPECT_EQ(server->certificate_chain_der, DerList{ecdsa.der()});
    EXPECT_EQ(std::vector<std::uint8_t>(server->private_key_pkcs8_der.bytes().begin(),
                                        server->private_key_pkcs8_der.bytes().end()),
              testing::pkcs8_der(ecdsa.key.get()));
    // The configured order would be C030, C02F, C02B, 1303, 1302, 1301. Only 1303, the TLS 1.3
    // ChaCha20 suite, moves; the others keep their relative order, and the RSA suites stay despite
    // the ECDSA certificate.
    EXPECT_EQ(server->cipher_suites, (std::vector<std::uint16_t>{0x1303, 0xC030, 0xC02F, 0xC02B, 0x1302, 0x1301}));
    EXPECT_EQ(server->tls_versions, (std::vector<std::uint16_t>{0x0303, 0x0304}));
    EXPECT_EQ(server->alpn_protocols, (AlpnList{"zuk/2", "zuk/1"}));
    // QUIC carries early data under its own flow control, and its TLS mapping allows just this
    // value to signal that 0-RTT is accepted.
    EXPECT_EQ(server->max_early_data, 0xFFFFFFFFu);
    EXPECT_TRUE(server->server_cipher_preference);

    // The TCP flavour keeps the configured order and has no warning to give.
    auto tcp = build(source(ecdsa, {Tls13Aes256GcmSha384, Tls13Aes128GcmSha256}));
    ASSERT_TRUE(tcp);
    // One message from the QUIC build and one from the TCP build; the capture has to exist before
    // both.
    EXPECT_EQ(capture.count("Building TLS server configuration"), 2u);
    EXPECT_EQ(capture.messages(common::logging::Level::Warn).size(), 0u);
    auto quic_without_chacha = build_quic(source(ecdsa, {Tls13Aes256GcmSha384, Tls13Aes128GcmSha256}), AlpnList{"zuk"});
    ASSERT_TRUE(quic_without_chacha);
    // The capture accumulates, so this one warning comes from the QUIC build whose list lacks the
    // ChaCha20 suite.
    EXPECT_EQ(capture.messages(common::logging::Level::Warn).size(), 1u);
}

}  // namespace
}  // namespace kestrune::common::tls
