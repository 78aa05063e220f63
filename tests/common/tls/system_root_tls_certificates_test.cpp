/*
 * Exercises a store of root certificates through its life: a single init, reloads that publish a
 * new list as a whole, and failures that leave the previous list in place. Most tests point a
 * store at a bundle file in a temporary directory and rewrite that file between calls to steer
 * what the next load finds. Lists are reached through `current`, whose handle stays valid and
 * unchanged across later reloads.
 */
#include "common/tls/system_root_tls_certificates.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "common/pem/pem.hpp"
#include "support/log_capture.hpp"
#include "support/test_pki.hpp"

namespace kestrune::common::tls_root_certs {
namespace {

using common::logging::Level;
using testing::make_cert;

class RootStoreTest : public ::testing::Test {
protected:
    // Has to be declared before `bundle`, whose initializer uses it.
    testing::TempDir dir;
    std::filesystem::path bundle = dir / "bundle.pem";
    testing::TestCert root_a = make_cert({.common_name = "root a", .is_ca = true});
    testing::TestCert root_b = make_cert({.common_name = "root b", .is_ca = true});
};

TEST_F(RootStoreTest, SecondInitFailsAndKeepsTheFirstList) {
    testing::write_file(bundle, root_a.cert_pem());
    SystemRootTlsCertificates store(bundle);
    ASSERT_TRUE(store.init());
    // The file now holds two roots, so a size of 1 afterwards shows that the refused init did not
    // replace the list.
    testing::write_file(bundle, root_a.cert_pem() + root_b.cert_pem());
    auto again = store.init();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().alternate(), "System Root TLS certificates already initialized");
    ASSERT_EQ((*store.current())->size(), 1u);
    EXPECT_EQ((*store.current())->certificates()[0], root_a.der());
}

TEST_F(RootStoreTest, ReloadBeforeInitFailsButLogs) {
    testing::write_file(bundle, root_a.cert_pem());
    SystemRootTlsCertificates store(bundle);
    testing::LogCapture capture;
    auto reloaded = store.reload_certs();
    ASSERT_FALSE(reloaded);
    EXPECT_EQ(reloaded.error().alternate(), "System Root TLS certificates not initialized yet");
    // The message is logged even though the reload is then refused.
    EXPECT_EQ(capture.messages(Level::Info), std::vector<std::string>{"Reloading system CA certificates"});
    EXPECT_EQ(store.current().error().display(), "System Root TLS certificates not initialized yet");
}

TEST_F(RootStoreTest, UnusableBundlesFailAndKeepTheOldGeneration) {
    testing::write_file(bundle, root_a.cert_pem());
    SystemRootTlsCertificates store(bundle);
    testing::LogCapture capture;
    ASSERT_TRUE(store.init());
    EXPECT_EQ(capture.count("Loading 1 CA system certificates"), 1u);
    // Keeps a handle to the first generation, to compare with after each failure and to read after
    // it has been replaced.
    const auto first = *store.current();
    // The BEGIN line and its newline take 28 characters, so 100 characters end inside the base64
    // text, with no END line.
    const std::string half_written = root_b.cert_pem().substr(0, 100);
    for (const std::string& content :
         {std::string(), half_written, std::string("no certificates here\n"), std::string("unreadable")}) {
        // This word is a marker and is not written: the file is removed, so the reload finds
        // nothing to open.
        if (content == "unreadable") {
            std::filesystem::remove(bundle);
        } else {
            testing::write_file(bundle, content);
        }
        auto reloaded = store.reload_certs();
        ASSERT_FALSE(reloaded) << content;
        EXPECT_EQ(reloaded.error().display(), "Cannot load root certificates from system");
        EXPECT_EQ(*store.current(), first);
    }
    // Creates the file again after its removal; a good bundle must load in spite of the four
    // failures before it.
    testing::write_file(bundle, root_a.cert_pem() + root_b.cert_pem());
    ASSERT_TRUE(store.reload_certs());
    EXPECT_NE(*store.current(), first);
    EXPECT_EQ((*store.current())->size(), 2u);
    EXPECT_EQ(first->size(), 1u);  // a generation never changes
}

TEST_F(RootStoreTest, CorruptRootIsRecordedWithItsIndexAndTheOthersAreKept) {
    const std::vector<std::uint8_t> junk{0x30, 0x03, 0x02, 0x01, 0x05};
    // The junk stands between two good roots, so keeping `root_b` shows that loading goes on past
    // a bad entry.
    testing::write_file(bundle, root_a.cert_pem() + tls::encode_pem("CERTIFICATE", junk) + root_b.cert_pem());
    SystemRootTlsCertificates store(bundle);
    ASSERT_TRUE(store.init());
    const auto generation = *store.current();
    // The size counts the refused entry too: 2 accepted and 1 refused make 3. Indexes start at 0,
    // so the middle block is number 1.
    EXPECT_EQ(generation->size(), 3u);
    ASSERT_EQ(generation->refused().size(), 1u);
    EXPECT_EQ(generation->refused()[0].index, 1u);
    EXPECT_FALSE(generation->refused()[0].reason.empty());
    EXPECT_EQ(*generation->accepted_der(), (std::vector<tls::CertificateDer>{root_a.der(), root_b.der()}));
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(RootStoreTest, ReadsTheBundleNamedBySslCertFile) {
    testing::write_file(bundle, root_b.cert_pem());
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    SystemRootTlsCertificates store;
    EXPECT_EQ(store.bundle_path(), bundle);
    auto certs = store.load_native_certs();
    ::unsetenv("SSL_CERT_FILE");
    // Checked after the variable is unset, because a failed ASSERT leaves the test at once and
    // would let the setting reach later tests in the process.
    ASSERT_TRUE(certs);
    EXPECT_EQ(*certs, std::vector<tls::CertificateDer>{root_b.der()});
    // The same store gives another path once the variable is gone, so the environment is read on
    // each call and not kept from construction.
    EXPECT_NE(store.bundle_path(), bundle);
}

TEST_F(RootStoreTest, ReadersRacingReloadsSeeWholeGenerations) {
    testing::write_file(bundle, root_a.cert_pem() + root_b.cert_pem());
    SystemRootTlsCertificates store(bundle);
    ASSERT_TRUE(store.init());
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    std::atomic<int> bad{0};
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                auto generation = store.current();
                // The bundle does not change during the race, so each generation must hold two
                // accepted roots; an error or another count means that a reader saw an unfinished
                // swap.
                if (!generation || (*generation)->size() != 2 || (*generation)->accepted_der()->size() != 2) ++bad;
            }
        });
    }
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(store.reload_certs());
    // Has to come before the joins, since the readers loop until they see it.
    stop = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace kestrune::common::tls_root_certs
