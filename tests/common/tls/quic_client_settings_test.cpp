/*
 * Checks the settings record that a client TLS builder makes for QUIC: suites, versions, ALPN,
 * trust anchors and identity, taken from a config section and a set of root certificates. The
 * tests write PEM files into a temporary directory, initialise the roots from one of them and pass
 * section and roots through build_quic(). The roots are initialised before the first build and
 * shared by the builds of a test. A last test covers WipedBytes, whose source is emptied by a
 * move.
 */
#include <gtest/gtest.h>

#include "common/tls/tls_builders.hpp"
#include "support/test_pki.hpp"
#include "support/tls_test_peer.hpp"

namespace kestrune::common::tls {
namespace {

using config::IdentityCertificatePath;
using testing::client_section;
using testing::make_cert;
using enum config::CipherSuite;
using enum config::TlsVersion;

// Each call uses a new builder, so no builder state carries over between two results.
auto build_quic(const config::ResolverConfig& section, const tls_root_certs::SystemRootTlsCertificates& roots) {
    return ClientTlsConfigBuilder(config::tls_client_config(section), AlpnList{"zuk"}, roots).build_quic();
}

TEST(QuicClientSettings, FieldsFollowStrictnessCaFileAndIdentity) {
    testing::TempDir dir;
    const auto ca = make_cert({.common_name = "ca", .is_ca = true});
    // Two unrelated CAs, so that the anchors in a result show whether they came from the system
    // bundle or from the CA file.
    const auto system_root = make_cert({.common_name = "system", .is_ca = true});
    const auto client = make_cert({.common_name = "client"}, &ca);
    testing::write_file(dir / "bundle.pem", system_root.cert_pem());
    testing::write_file(dir / "ca.pem", ca.cert_pem());
    testing::write_file(dir / "client.pem", client.cert_pem());
    testing::write_file(dir / "client-key.pem", client.key_pem());
    tls_root_certs::SystemRootTlsCertificates roots(dir / "bundle.pem");
    ASSERT_TRUE(roots.init());
    const auto identity = IdentityCertificatePath{dir / "client.pem", dir / "client-key.pem"};

    const struct {
        const char* name;
        bool strict;
        std::optional<std::filesystem::path> ca_file;
        std::optional<IdentityCertificatePath> identity;
        DerList anchors;
    } cases[] = {
        {"strict, system roots", true, std::nullopt, std::nullopt, {system_root.der()}},
        {"strict, CA file", true, dir / "ca.pem", identity, {ca.der()}},
        {"not strict", false, dir / "ca.pem", identity, {}},
    };
    for (const auto& c : cases) {
        const auto section = client_section(c.ca_file,
                                            {Tls13Aes256GcmSha384, Tls13Chacha20Poly1305Sha256, Tls13Aes128GcmSha256},
                                            c.identity, {Tls13}, c.strict);
        auto settings = build_quic(section, roots);
        ASSERT_TRUE(settings) << c.name << ": " << settings.error().alternate();
        // The section lists 0x1302 first, yet 0x1303 leads here: the order in the section does not
        // carry over.
        EXPECT_EQ(settings->cipher_suites, (std::vector<std::uint16_t>{0x1303, 0x1302, 0x1301})) << c.name;
        EXPECT_EQ(settings->tls_versions, std::vector<std::uint16_t>{0x0304}) << c.name;
        EXPECT_EQ(settings->alpn_protocols, AlpnList{"zuk"}) << c.name;
        EXPECT_EQ(settings->verify_server, c.strict) << c.name;
        EXPECT_EQ(settings->send_server_name, c.strict) << c.name;
        EXPECT_TRUE(settings->enable_early_data) << c.name;
        // The list has to be present even when the server is not verified; there it is empty
        // rather than missing.
        ASSERT_TRUE(settings->trust_anchors_der) << c.name;
        EXPECT_EQ(*settings->trust_anchors_der, c.anchors) << c.name;
        EXPECT_EQ(settings->identity.has_value(), c.identity.has_value()) << c.name;
        if (settings->identity) {
            // client.pem holds the client certificate alone, so the chain has one entry and leaves
            // out the CA that signed it.
            EXPECT_EQ(settings->identity->certificate_chain_der, DerList{client.der()});
            EXPECT_EQ(settings->identity->private_key_pkcs8_der.size(), testing::pkcs8_der(client.key.get()).size());
        }
    }
    // Records share the generation's roots instead of copying them.
    const auto section = client_section(std::nullopt, {Tls13Aes128GcmSha256}, std::nullopt, {Tls13}, true);
    auto first = build_quic(section, roots);
    auto second = build_quic(section, roots);
    EXPECT_EQ(first->trust_anchors_der, second->trust_anchors_der);
}

// The CA file is read at each build: an unchanged file gives the list validated before, a
// replaced one counts at once, and a broken one fails as it always did.
TEST(QuicClientSettings, CaFileReadAtEachBuildAndValidatedOnce) {
    testing::TempDir dir;
    const auto first_ca = make_cert({.common_name = "first", .is_ca = true});
    const auto second_ca = make_cert({.common_name = "second", .is_ca = true});
    testing::write_file(dir / "bundle.pem", first_ca.cert_pem());
    tls_root_certs::SystemRootTlsCertificates roots(dir / "bundle.pem");
    ASSERT_TRUE(roots.init());
    // ca.pem does not exist yet: the section carries just its path, and the file has to be there
    // by the time of the first build.
    const auto section = client_section(dir / "ca.pem", {Tls13Aes128GcmSha256}, std::nullopt, {Tls13}, true);

    testing::write_file(dir / "ca.pem", first_ca.cert_pem());
    auto first = build_quic(section, roots);
    auto again = build_quic(section, roots);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(*first->trust_anchors_der, DerList{first_ca.der()});
    EXPECT_EQ(first->trust_anchors_der, again->trust_anchors_der);

    // Section and roots stay the same; just the file's content changes, so a new anchor can come
    // from nowhere but a fresh read.
    testing::write_file(dir / "ca.pem", second_ca.cert_pem());
    auto replaced = build_quic(section, roots);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(*replaced->trust_anchors_der, DerList{second_ca.der()});

    std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    testing::write_file(dir / "ca.pem", broken);
    auto refused = build_quic(section, roots);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().alternate().find("Invalid CA certificate"), std::string::npos)
        << refused.error().alternate();
}

TEST(WipedBytes, ClearsOnMoveAndKeepsCopiesIndependent) {
    WipedBytes secret(std::vector<std::uint8_t>{1, 2, 3});
    WipedBytes copy = secret;
    WipedBytes moved = std::move(secret);
    EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): a moved-from secret holds nothing
    // The copy was taken before the move, so emptying the source must not reach it.
    EXPECT_EQ(copy, moved);
    // The shorter value has to replace all three old bytes, not overwrite the first and keep the
    // rest.
    copy = WipedBytes(std::vector<std::uint8_t>{9});
    EXPECT_EQ(copy.size(), 1u);
}

}  // namespace
}  // namespace kestrune::common::tls
