#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/pem/pem.hpp"
#include "common/tls/tls_builders.hpp"
#include "support/log_capture.hpp"
#include "support/test_pki.hpp"
#include "support/tls_test_peer.hpp"

namespace kestrune::common::tls {
namespace {

using common::logging::Level;
using config::IdentityCertificatePath;
using testing::client_handshake;
using testing::client_section;
using testing::make_cert;
using testing::server_context;
using testing::TlsTestServer;
using tls_root_certs::SystemRootTlsCertificates;
using enum config::CipherSuite;
using enum config::TlsVersion;

const std::vector<config::CipherSuite> kDefaultSuites{EcdheRsaWithAes256GcmSha384,   EcdheRsaWithAes128GcmSha256,
                                                      EcdheEcdsaWithAes128GcmSha256, Tls13Chacha20Poly1305Sha256,
                                                      Tls13Aes256GcmSha384,          Tls13Aes128GcmSha256};
const std::vector<std::uint16_t> kNineSchemes{0x0503, 0x0403, 0x0807, 0x0806, 0x0805, 0x0804, 0x0601, 0x0501, 0x0401};

class ClientBuilderTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::write_file(bundle, ca.cert_pem());
        ASSERT_TRUE(roots.init());
    }

    static config::ResolverConfig source(bool strict = true) {
        return client_section(std::nullopt, kDefaultSuites, std::nullopt, {Tls12, Tls13}, strict);
    }
    std::shared_ptr<ClientTlsContext> build(const config::ResolverConfig& settings) {
        auto built = ClientTlsConfigBuilder(config::tls_client_config(settings), std::nullopt, roots).build();
        EXPECT_TRUE(built) << built.error().alternate();
        return built ? *built : nullptr;
    }
    std::filesystem::path file(const std::string& name, const std::string& content, unsigned mode = 0600) {
        testing::write_file(dir / name, content, mode);
        return dir / name;
    }

    testing::TempDir dir;
    std::filesystem::path bundle = dir / "bundle.pem";
    SystemRootTlsCertificates roots{bundle};
    testing::TestCert ca = make_cert({.common_name = "test ca", .is_ca = true});
    testing::TestCert other_ca = make_cert({.common_name = "other ca", .is_ca = true});
    testing::TestCert good = make_cert(
        {.common_name = "server", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}}, &ca);
    testing::TestCert expired = make_cert({.dns_names = {"localhost"}, .not_before = 0, .not_after = 1000}, &ca);
    testing::TestCert self_signed = make_cert({.dns_names = {"localhost"}});
    testing::TestCert wrong_name = make_cert({.dns_names = {"other.example"}}, &ca);
};

TEST_F(ClientBuilderTest, StrictChecksChainValidityAndNameAgainstOneRootSet) {
    const auto other_ca_file = file("other-ca.pem", other_ca.cert_pem());
    const auto own_ca_file = file("own-ca.pem", ca.cert_pem());
    const auto empty_ca_file = file("empty-ca.pem", "no certificates\n");
    const struct {
        const char* name;
        std::optional<std::filesystem::path> ca_file;
        const testing::TestCert* server;
        std::string host;
        bool ok;
        std::optional<std::string> sni;
    } cases[] = {
        {"system roots, DNS name", std::nullopt, &good, "localhost", true, "localhost"},
        {"system roots, IP address", std::nullopt, &good, "127.0.0.1", true, std::nullopt},
        {"system roots, wrong name", std::nullopt, &wrong_name, "localhost", false, "localhost"},
        {"system roots, expired", std::nullopt, &expired, "localhost", false, "localhost"},
        {"system roots, unknown issuer", std::nullopt, &self_signed, "localhost", false, "localhost"},
        {"own CA file", own_ca_file, &good, "localhost", true, "localhost"},
        {"another CA file replaces the system roots", other_ca_file, &good, "localhost", false, "localhost"},
        {"CA file without certificates", empty_ca_file, &good, "localhost", false, "localhost"},
    };
    for (const auto& c : cases) {
        auto settings = source();
        settings.ca_file = c.ca_file;
        auto client = build(settings);
        ASSERT_TRUE(client);
        auto server_ctx = server_context(c.server->cert.get(), c.server->key.get());
        TlsTestServer server(server_ctx.get());
        const auto result = client_handshake(*client, server.port(), c.host);
        EXPECT_EQ(result.ok, c.ok) << c.name << ": " << result.error;
        ASSERT_EQ(server.hellos().size(), 1u) << c.name;
        EXPECT_EQ(server.hellos()[0].server_name, c.sni) << c.name;
        EXPECT_EQ(server.hellos()[0].signature_schemes, kNineSchemes) << c.name;
    }
    testing::LogCapture capture;
    auto settings = source();
    settings.ca_file = empty_ca_file;
    build(settings);
    EXPECT_EQ(capture.count("Loading 0 root certificates"), 1u);
}

// A later connection to a name resumes a session the earlier ones received, with TLS 1.3
// tickets and TLS 1.2 sessions alike; another name starts afresh, and another server
// under the same name cannot resume: its certificate is checked as on a first handshake.
TEST_F(ClientBuilderTest, ALaterConnectionToTheSameServerResumes) {
    const auto own_ca_file = file("own-ca.pem", ca.cert_pem());
    for (const auto version : {Tls13, Tls12}) {
        SCOPED_TRACE(version == Tls13 ? "TLS 1.3" : "TLS 1.2");
        auto client = build(client_section(own_ca_file, kDefaultSuites, std::nullopt, {version}, true));
        ASSERT_TRUE(client);
        auto server_ctx = server_context(good.cert.get(), good.key.get());
        TlsTestServer server(server_ctx.get());
        auto impostor_ctx = server_context(self_signed.cert.get(), self_signed.key.get());
        TlsTestServer impostor(impostor_ctx.get());
        const struct {
            const TlsTestServer* server;
            const char* host;
            bool ok;
            bool resumed;
        } steps[] = {
            {&server, "localhost", true, false},    {&server, "localhost", true, true},
            {&server, "localhost", true, true},     {&server, "127.0.0.1", true, false},
            {&impostor, "localhost", false, false}, {&server, "localhost", true, true},
        };
        for (std::size_t i = 0; i < std::size(steps); ++i) {
            const auto result = client_handshake(*client, steps[i].server->port(), steps[i].host);
            EXPECT_EQ(result.ok, steps[i].ok) << "connection " << i << ": " << result.error;
            EXPECT_EQ(result.resumed, steps[i].resumed) << "connection " << i;
        }
    }
}

TEST_F(ClientBuilderTest, NonStrictAcceptsAnyCertificateWithoutServerName) {
    auto client = build(source(false));
    ASSERT_TRUE(client);
    for (const auto* server_cert : {&expired, &self_signed, &wrong_name, &good}) {
        auto server_ctx = server_context(server_cert->cert.get(), server_cert->key.get());
        TlsTestServer server(server_ctx.get());
        const auto result = client_handshake(*client, server.port(), "localhost");
        EXPECT_TRUE(result.ok) << result.error;
        ASSERT_EQ(server.hellos().size(), 1u);
        EXPECT_EQ(server.hellos()[0].server_name, std::nullopt);
        EXPECT_EQ(server.hellos()[0].signature_schemes, kNineSchemes);
    }
}

TEST_F(ClientBuilderTest, BuildFailuresCarryTheirChains) {
    const std::vector<std::uint8_t> not_a_cert{0x30, 0x03, 0x02, 0x01, 0x07};
    const auto corrupt_ca = file("corrupt-ca.pem", ca.cert_pem() + encode_pem("CERTIFICATE", not_a_cert));
    const auto client_cert = file("client.pem", good.cert_pem());
    const auto loose_key = file("client-key-0640.pem", good.key_pem(), 0640);
    const auto other_key = file("other-key.pem", expired.key_pem());
    SystemRootTlsCertificates uninitialised(bundle);
    const struct {
        const char* name;
        config::ResolverConfig settings;
        const SystemRootTlsCertificates* roots;
        std::vector<std::string> chain;  // leading entries of the error chain
    } cases[] = {
        {"corrupt second CA certificate",
         client_section(corrupt_ca, kDefaultSuites, std::nullopt, {Tls13}, true),
         &roots,
         {"Cannot build the TLS certificate root store", "Invalid CA certificate"}},
        {"unreadable CA file when not strict",
         client_section(dir / "absent.pem", kDefaultSuites, std::nullopt, {Tls13}, false),
         &roots,
         {"Unable to read the certificate file: '" + (dir / "absent.pem").string() + "'"}},
        {"roots not initialised",
         client_section(std::nullopt, kDefaultSuites, std::nullopt, {Tls13}, true),
         &uninitialised,
         {"Cannot build the TLS certificate root store", "System Root TLS certificates not initialized yet"}},
        {"identity key 0640",
         client_section(std::nullopt, kDefaultSuites, IdentityCertificatePath{client_cert, loose_key}, {Tls13}, false),
         &roots,
         {"Certificate key file '" + loose_key.string() + "'",
          "File permissions are too permissive (640) - expected permissions: 600"}},
        {"identity key of another certificate",
         client_section(std::nullopt, kDefaultSuites, IdentityCertificatePath{client_cert, other_key}, {Tls13}, false),
         &roots,
         {"Cannot set the TLS client identity certificate"}},
        {"only TLS 1.2 suites with TLS 1.3 only",
         client_section(std::nullopt, {EcdheRsaWithAes128GcmSha256, EcdheRsaWithAes256GcmSha384}, std::nullopt, {Tls13},
                        false),
         &roots,
         {"TLS protocol versions for client configuration are invalid",
          "no configured cipher suite belongs to the enabled protocol versions (TLS 1.3)"}},
    };
    for (const auto& c : cases) {
        for (const bool quic : {false, true}) {
            const auto view = config::tls_client_config(c.settings);
            ClientTlsConfigBuilder builder(view, AlpnList{"zuk"}, *c.roots);
            const auto error = quic ? std::move(builder).build_quic().error() : std::move(builder).build().error();
            ASSERT_GE(error.entries().size(), c.chain.size()) << c.name;
            for (std::size_t i = 0; i < c.chain.size(); ++i)
                EXPECT_EQ(error.entries()[i].text, c.chain[i]) << c.name << " quic=" << quic;
        }
        EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
    }
}

TEST_F(ClientBuilderTest, IdentityIsPresentedWhenTheServerAsks) {
    const auto client_cert = make_cert({.common_name = "resolver client"}, &ca);
    auto settings = source(false);
    settings.identity_certificate_path = IdentityCertificatePath{file("id.pem", client_cert.cert_pem()),
                                                                 file("id-key.pem", client_cert.key_pem())};
    auto client = build(settings);
    ASSERT_TRUE(client);
    auto server_ctx = server_context(good.cert.get(), good.key.get());
    TlsTestServer::request_client_certificate(server_ctx.get());
    TlsTestServer server(server_ctx.get());
    const auto result = client_handshake(*client, server.port(), "localhost");
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(server.last_client_certificate(), client_cert.der());
}

TEST_F(ClientBuilderTest, OpensslServerAskingForACertificateReceivesTheIdentity) {
    const auto openssl = testing::openssl_binary();
    if (!openssl) GTEST_SKIP() << "no openssl binary";
    const auto client_cert = make_cert({.common_name = "resolver client"}, &ca);
    auto settings = source(false);
    settings.identity_certificate_path = IdentityCertificatePath{file("id.pem", client_cert.cert_pem()),
                                                                 file("id-key.pem", client_cert.key_pem())};
    auto client = build(settings);
    ASSERT_TRUE(client);
    const auto server_cert = file("server.pem", good.cert_pem());
    const auto server_key = file("server-key.pem", good.key_pem());
    const auto command = *openssl + " s_server -www -accept 127.0.0.1:0 -naccept 1 -Verify 1 -CAfile " +
                         file("ca.pem", ca.cert_pem()).string() + " -cert " + server_cert.string() + " -key " +
                         server_key.string() + " 2>&1";
    FILE* server = ::popen(command.c_str(), "r");
    ASSERT_NE(server, nullptr);
    std::string output;
    char line[512];
    std::uint16_t port = 0;
    while (port == 0 && std::fgets(line, sizeof line, server) != nullptr) {
        output += line;
        if (const std::string text = line; text.starts_with("ACCEPT "))
            port = static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
    }
    ASSERT_NE(port, 0) << output;
    const auto result = client_handshake(*client, port, "localhost", false);
    EXPECT_TRUE(result.ok) << result.error;
    while (std::fgets(line, sizeof line, server) != nullptr) output += line;
    ::pclose(server);
    EXPECT_NE(output.find("CN = resolver client"), std::string::npos) << output;
}

TEST_F(ClientBuilderTest, ABuildKeepsTheRootGenerationItWasMadeWith) {
    const auto new_ca = make_cert({.common_name = "new ca", .is_ca = true});
    const auto new_server = make_cert({.dns_names = {"localhost"}}, &new_ca);
    auto before = build(source());
    testing::write_file(bundle, ca.cert_pem() + new_ca.cert_pem());
    ASSERT_TRUE(roots.reload_certs());
    auto after = build(source());
    auto server_ctx = server_context(new_server.cert.get(), new_server.key.get());
    TlsTestServer server(server_ctx.get());
    EXPECT_FALSE(client_handshake(*before, server.port(), "localhost").ok);
    EXPECT_TRUE(client_handshake(*after, server.port(), "localhost").ok);
    auto quic = ClientTlsConfigBuilder(config::tls_client_config(source()), AlpnList{"zuk"}, roots).build_quic();
    ASSERT_TRUE(quic);
    EXPECT_EQ(quic->trust_anchors_der->size(), 2u);
}

TEST_F(ClientBuilderTest, CorruptSystemRootWarnsOncePerStrictBuild) {
    const std::vector<std::uint8_t> junk{0x30, 0x03, 0x02, 0x01, 0x07};
    testing::write_file(bundle, other_ca.cert_pem() + self_signed.cert_pem() + other_ca.cert_pem() +
                                    encode_pem("CERTIFICATE", junk) + ca.cert_pem());
    ASSERT_TRUE(roots.reload_certs());
    testing::LogCapture capture;
    auto client = build(source());
    ASSERT_TRUE(client);
    auto quic = ClientTlsConfigBuilder(config::tls_client_config(source()), AlpnList{"zuk"}, roots).build_quic();
    ASSERT_TRUE(quic);
    build(source(false));
    auto with_ca = source();
    with_ca.ca_file = file("ca.pem", ca.cert_pem());
    build(with_ca);
    const auto warnings = capture.messages(Level::Warn);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(warnings[0].starts_with("Cannot load a root certificate: ")) << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with(" (3/5)")) << warnings[0];
    EXPECT_EQ(warnings[0], warnings[1]);
    auto server_ctx = server_context(good.cert.get(), good.key.get());
    TlsTestServer server(server_ctx.get());
    EXPECT_TRUE(client_handshake(*client, server.port(), "localhost").ok);
}

TEST_F(ClientBuilderTest, BuildsRacingReloadsStayClean) {
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> builders;
    for (int i = 0; i < 3; ++i) {
        builders.emplace_back([&, i] {
            while (!stop) {
                const auto section = source();
                const auto view = config::tls_client_config(section);
                ClientTlsConfigBuilder builder(view, AlpnList{"zuk"}, roots);
                const bool ok = i == 0 ? std::move(builder).build_quic().has_value()
                                       : std::move(builder).build().has_value();
                if (!ok) ++failures;
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        testing::write_file(bundle, i % 2 ? ca.cert_pem() : ca.cert_pem() + other_ca.cert_pem());
        ASSERT_TRUE(roots.reload_certs());
    }
    stop = true;
    for (auto& thread : builders) thread.join();
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace kestrune::common::tls
