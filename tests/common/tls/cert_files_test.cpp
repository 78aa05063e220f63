#include "common/tls/cert_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/os/file_reading.hpp"
#include "support/test_pki.hpp"

namespace kestrune::common::tls {
namespace {

using testing::CertOptions;
using testing::make_cert;
using testing::write_file;

class CertFilesTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    testing::TestCert ca = make_cert({.common_name = "ca", .is_ca = true});
    testing::TestCert leaf = make_cert({.common_name = "leaf", .dns_names = {"localhost"}}, &ca);

    std::string path(const char* name) const { return (dir / name).string(); }
};

TEST_F(CertFilesTest, KeyFileModesAndKinds) {
    const auto key = leaf.key_pem();
    write_file(dir / "target", key, 0600);
    ::symlink((dir / "target").c_str(), (dir / "link").c_str());
    ::mkfifo((dir / "fifo").c_str(), 0600);
    std::filesystem::create_directory(dir / "directory");
    ::chmod((dir / "directory").c_str(), 0600);
    const struct {
        const char* name;
        unsigned mode;  // 0 = prepared above
        std::string content;
        std::string error;  // empty = the key loads
    } cases[] = {
        {"0600", 0600, key, ""},
        {"02600", 02600, key, ""},
        {"link", 0, "", ""},
        {"0644", 0644, key, "File permissions are too permissive (644) - expected permissions: 600"},
        {"0640", 0640, key, "File permissions are too permissive (640) - expected permissions: 600"},
        {"0400", 0400, key, "File permissions are too permissive (400) - expected permissions: 600"},
        {"junk0644", 0644, "\x01\x02-----BEGIN PRIVATE KEY-----\n!!!",
         "File permissions are too permissive (644) - expected permissions: 600"},
        {"directory", 0, "", "Not a regular file"},
        {"fifo", 0, "", "Not a regular file"},
    };
    for (const auto& c : cases) {
        if (c.mode != 0) write_file(dir / c.name, c.content, c.mode);
        auto loaded = load_single_private_key(dir / c.name);
        if (c.error.empty()) {
            ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().alternate();
            EXPECT_EQ(std::vector<std::uint8_t>(loaded->bytes().begin(), loaded->bytes().end()),
                      testing::pkcs8_der(leaf.key.get()));
        } else {
            ASSERT_FALSE(loaded) << c.name;
            EXPECT_EQ(loaded.error().alternate(), "Certificate key file '" + path(c.name) + "': " + c.error) << c.name;
        }
    }
}

TEST_F(CertFilesTest, CountsOnlyPkcs8Keys) {
    const auto other = testing::make_key(testing::KeyKind::Rsa2048);
    const struct {
        const char* name;
        std::string content;
        std::size_t count;
    } cases[] = {
        {"pkcs1", testing::traditional_key_pem(other.get()), 0},
        {"sec1", testing::traditional_key_pem(leaf.key.get()), 0},
        {"two", leaf.key_pem() + testing::pkcs8_pem(other.get()), 2},
        {"certs only", leaf.cert_pem(), 0},
    };
    for (const auto& c : cases) {
        write_file(dir / c.name, c.content);
        auto loaded = load_single_private_key(dir / c.name);
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_EQ(loaded.error().alternate(),
                  fmt::format("Found {} private keys in the file: '{}'. Expected 1.", c.count, path(c.name)));
    }
}

TEST_F(CertFilesTest, OneFileServesAsChainAndKey) {
    write_file(dir / "both", leaf.cert_pem() + ca.cert_pem() + leaf.key_pem() + "trailing words\n");
    auto certs = load_certs(dir / "both");
    ASSERT_TRUE(certs) << certs.error().alternate();
    ASSERT_EQ(certs->size(), 2u);
    EXPECT_EQ((*certs)[0], leaf.der());
    EXPECT_EQ((*certs)[1], ca.der());
    EXPECT_TRUE(load_single_private_key(dir / "both"));

    write_file(dir / "key only", leaf.key_pem());
    auto none = load_certs(dir / "key only");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(CertFilesTest, BadCertificateFilesGiveCleanChains) {
    const auto decode = [&](const char* name) {
        return "Cannot decode the file '" + path(name) + "' as PEM certificate chain";
    };
    write_file(dir / "no end", "-----BEGIN CERTIFICATE-----\nAAAA\n");
    write_file(dir / "bad label", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CRL-----\n");
    write_file(dir / "big", std::string(os::kMaxWholeFileSize + 1, 'A'));
    std::filesystem::create_directory(dir / "dir");
    ::mkfifo((dir / "fifo").c_str(), 0600);
    const struct {
        std::string path;
        std::string outer;
    } cases[] = {
        {path("no end"), decode("no end")},
        {path("bad label"), decode("bad label")},
        {path("big"), decode("big")},
        {path("dir"), decode("dir")},
        {"/dev/zero", "Cannot decode the file '/dev/zero' as PEM certificate chain"},
        {path("missing"), "Unable to read the certificate file: '" + path("missing") + "'"},
    };
    for (const auto& c : cases) {
        auto certs = load_certs(c.path);
        ASSERT_FALSE(certs) << c.path;
        EXPECT_EQ(certs.error().display(), c.outer);
        EXPECT_GE(certs.error().entries().size(), 2u);
    }
    // A FIFO without a writer reads as empty instead of blocking.
    auto fifo = load_certs(dir / "fifo");
    ASSERT_TRUE(fifo);
    EXPECT_TRUE(fifo->empty());
}

TEST_F(CertFilesTest, PermissionCheckWorksOnTheOpenDescriptor) {
    write_file(dir / "key", leaf.key_pem(), 0600);
    auto fd = os::open_for_reading(dir / "key");
    ASSERT_TRUE(fd);
    ::chmod((dir / "key").c_str(), 0644);  // the descriptor reports the file's current mode
    auto checked = ensure_file_has_proper_permissions(fd->get(), 0600);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().alternate(), "File permissions are too permissive (644) - expected permissions: 600");
    auto unreadable = load_single_private_key(dir / "absent");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().display(), "Unable to read private key file: '" + path("absent") + "'");
    ASSERT_TRUE(unreadable.error().find_code());
}

}  // namespace
}  // namespace kestrune::common::tls
