/*
 * Exercises making, checking and replacing a self-signed certificate and key pair on disk. The
 * fixture keeps the inputs as fields: paths, host name, clock, injected write fault and lock wait.
 * A test sets them first, then calls run(), which passes them on through environment(), and then
 * judges the result by check(), the files, their modes and the log. HeldLock plays another process
 * that holds the pair's lock. Log lines are part of the expected behaviour, so a LogCapture has to
 * exist before the run it observes.
 */
#include "common/tls/self_signed/self_signed.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/pem/pem.hpp"
#include "common/tls/cert_files.hpp"
#include "common/tls/tls_builders.hpp"
#include "support/log_capture.hpp"
#include "support/test_pki.hpp"

namespace kestrune::common::self_signed {
namespace {

using common::logging::Level;
using std::chrono::system_clock;
namespace fs = std::filesystem;

class SelfSignedTest : public ::testing::Test {
protected:
    // The expected modes must not depend on the umask the tests are started with. With 022 a
    // directory asked for with 0777 comes out as 0755, so the 0750 expected below has to be set by
    // the code under test. The umask belongs to the whole process, so TearDown puts it back.
    void SetUp() override { old_umask_ = ::umask(022); }
    void TearDown() override { ::umask(old_umask_); }

    testing::TempDir dir;
    fs::path cert_path = dir / "conf/certs/cert.pem";
    fs::path key_path = dir / "conf/certs/key.pem";
    std::string host = "gateway.example";
    system_clock::time_point now = system_clock::now();
    std::string host_error;  // non-empty: the host name lookup throws this
    // Asked at the write steps; an error code makes that step fail. Empty means no step is
    // disturbed.
    std::function<std::error_code(WriteStep)> fault;
    std::chrono::milliseconds lock_wait = kPairLockWait;

    // Host name and time are read through this at the moment they are asked for, while fault and
    // lock_wait are copied here. run() calls this each time, so a change to a field takes effect
    // with the next run().
    Environment environment() {
        return Environment{.host_name = [this]() -> std::optional<std::string> {
                               if (!host_error.empty()) throw std::runtime_error(host_error);
                               return host;
                           },
                           .now = [this] { return now; },
                           .fault = fault,
                           .lock_wait = lock_wait};
    }

    // Drives the operation to its end on the calling thread, with the blocking work handed to a
    // pool of one thread. A new context and pool for each call keep runs independent.
    errors::Result<void> run(bool enabled = true) {
        boost::asio::io_context io;
        boost::asio::thread_pool pool(1);
        std::optional<errors::Result<void>> result;
        // The record is gone before the operation runs, as after a reload replaced it.
        auto operation = [&] {
            config::GatewayConfig gateway;
            gateway.generate_self_signed_cert = enabled;
            gateway.identity_certificate_path = {cert_path, key_path};
            // Whatever the operation needs from gateway has to be copied into it by the time this
            // returns, or io.run() would work on a destroyed record.
            return generate_self_cert_if_needed(gateway, pool.get_executor(), environment(), logging::Span());
        }();
        boost::asio::co_spawn(io, std::move(operation),
                              [&](std::exception_ptr, errors::Result<void> r) { result = std::move(r); });
        // Returns once the spawned operation has finished and its handler has set result, which is
        // why result can be dereferenced below.
        io.run();
        pool.join();
        return std::move(*result);
    }

    // The check's verdict on the files as they are.
    std::string check() {
        auto checked = check_certificate_blocking(cert_path, key_path, now);
        return checked ? "valid" : checked.error().alternate();
    }

    void write_pair(const testing::TestCert& cert, unsigned key_mode = 0600) {
        fs::create_directories(cert_path.parent_path());
        testing::write_file(cert_path, cert.cert_pem());
        testing::write_file(key_path, cert.key_pem(), key_mode);
    }

    // The names in the certificate directory.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        // The iterator leaves out just . and .., so lock files and temporary files whose names
        // start with a dot are listed too.
        for (const auto& entry : fs::directory_iterator(cert_path.parent_path()))
            names.insert(entry.path().filename().string());
        return names;
    }

    // The pair's lock as another gateway holds it: taken on the lock file, released by
    // removing the file and closing it.
    struct HeldLock {
        fs::path path;
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // LOCK_NB makes a taken lock fail at once instead of waiting. flock() locks belong to the
        // open file, not to the process, so this one shuts out the code under test although both
        // run in one process.
        bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ~HeldLock() { release(); }
        void release() {
            // release() may be called twice, by the test and then by the destructor; fd is -1
            // after the first. The name is removed while the lock is still held: after the close,
            // the unlink could take away a file that the next holder has just locked.
            if (fd < 0) return;
            ::unlink(path.c_str());
            ::close(std::exchange(fd, -1));
        }
    };

private:
    mode_t old_umask_ = 0;
};

TEST_F(SelfSignedTest, GeneratesAMissingPairWithExactModesAndPemLayout) {
    testing::LogCapture capture;
    ASSERT_TRUE(run());
    const auto lines = capture.messages(Level::Info);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Checking for self-signed certificate");
    EXPECT_TRUE(
        lines[1].starts_with("Certificate not valid: Unable to read certificate '" + cert_path.string() + "': "))
        << lines[1];
    EXPECT_EQ(lines[2], "Generating self-signed certificate");
    EXPECT_EQ(testing::file_mode(cert_path), 0600u);
    EXPECT_EQ(testing::file_mode(key_path), 0600u);
    EXPECT_EQ(testing::file_mode(dir / "conf"), 0750u);
    EXPECT_EQ(testing::file_mode(dir / "conf/certs"), 0750u);
    for (const auto& [path, label] : {std::pair{cert_path, "CERTIFICATE"}, std::pair{key_path, "PRIVATE KEY"}}) {
        const auto text = testing::read_file(path);
        EXPECT_TRUE(text.starts_with(fmt::format("-----BEGIN {}-----\r\n", label)));
        EXPECT_TRUE(text.ends_with(fmt::format("-----END {}-----\r\n", label)));
        std::size_t pos = 0;
        std::vector<std::size_t> widths;
        // Splits at CRLF and records each line's length; a line feed without its carriage return
        // would be left inside a line and found there.
        while (pos < text.size()) {
            const auto end = text.find("\r\n", pos);
            ASSERT_NE(end, std::string::npos);
            EXPECT_EQ(text.substr(pos, end - pos).find('\n'), std::string::npos);
            widths.push_back(end - pos);
            pos = end + 2;
        }
        // Index 0 is the BEGIN line and the last is the END line; the body line before END may be
        // short. With five lines, 1 and 2 are checked and 3 and 4 are not. Writing i + 2 keeps the
        // unsigned size from going below zero.
        for (std::size_t i = 1; i + 2 < widths.size(); ++i) EXPECT_EQ(widths[i], 64u);
    }
    EXPECT_EQ(check(), "valid");
    EXPECT_TRUE(fs::directory_iterator(cert_path.parent_path()) != fs::directory_iterator());
    for (const auto& entry : fs::directory_iterator(cert_path.parent_path())) {
        EXPECT_TRUE(entry.path() == cert_path || entry.path() == key_path) << entry.path();
    }
}

TEST_F(SelfSignedTest, LeavesAValidPairUntouched) {
    ASSERT_TRUE(run());
    struct stat before {};
    ::stat(cert_path.c_str(), &before);
    const auto content = testing::read_file(cert_path);
    testing::LogCapture capture;
    ASSERT_TRUE(run());
    EXPECT_EQ(capture.messages(Level::Info),
              (std::vector<std::string>{"Checking for self-signed certificate", "Certificate valid"}));
    struct stat after {};
    ::stat(cert_path.c_str(), &after);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(testing::read_file(cert_path), content);
}

TEST_F(SelfSignedTest, DisabledDoesNothing) {
    testing::LogCapture capture;
    ASSERT_TRUE(run(false));
    EXPECT_TRUE(capture.messages().empty());
    EXPECT_FALSE(fs::exists(dir / "conf"));
}

TEST_F(SelfSignedTest, ValidityBoundsAreInclusive) {
    // Certificate times are whole seconds. Take end as 1000: not_before is 900, and the check
    // accepts 900 up to 1000.999 and refuses 899 and 1001, so the fraction of a second in now is
    // dropped.
    const auto end = system_clock::to_time_t(now) - 10;
    const auto cert = testing::make_cert({.not_before = end - 100, .not_after = end});
    write_pair(cert);
    now = system_clock::from_time_t(end) + std::chrono::milliseconds(999);
    EXPECT_EQ(check(), "valid");
    now = system_clock::from_time_t(end - 100);
    EXPECT_EQ(check(), "valid");
    now = system_clock::from_time_t(end + 1);
    EXPECT_EQ(check(), "Certificate is not temporal valid");
    now = system_clock::from_time_t(end - 101);
    EXPECT_EQ(check(), "Certificate is not temporal valid");
    now = system_clock::from_time_t(end + 1);
    ASSERT_TRUE(run());
    EXPECT_EQ(check(), "valid");
}

TEST_F(SelfSignedTest, CheckReasons) {
    const auto good = testing::make_cert({});
    const auto expired = testing::make_cert({.not_before = 0, .not_after = 1000});
    const auto other_key = testing::make_key();
    const std::vector<std::uint8_t> not_x509{0x30, 0x03, 0x02, 0x01, 0x01};
    // The first certificate in the file decides. Key blocks before it are passed over, broken text
    // before it is an error, and what follows it, a valid certificate or a broken block, does not
    // change the verdict.
    const struct {
        const char* name;
        std::string cert;
        std::optional<std::string> key;  // none: no key file
        unsigned key_mode;
        // Compared as a prefix, so texts that end in a colon leave open the library or system
        // reason that follows.
        std::string verdict;
    } cases[] = {
        {"key block before a valid certificate", good.key_pem() + good.cert_pem(), good.key_pem(), 0600, "valid"},
        {"only a key block", good.key_pem(), good.key_pem(), 0600, "Valid certificate not found in certificate file"},
        {"expired first, valid second", expired.cert_pem() + good.cert_pem(), good.key_pem(), 0600,
         "Certificate is not temporal valid"},
        {"not x509", tls::encode_pem("CERTIFICATE", not_x509), good.key_pem(), 0600, "Unable to parse certificate: "},
        {"broken pem before the certificate", "-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n",
         good.key_pem(), 0600, "PEM section 'CERTIFICATE' has an invalid body: "},
        {"broken pem after the certificate", good.cert_pem() + "-----BEGIN X-----\n", good.key_pem(), 0600, "valid"},
        {"key missing", good.cert_pem(), std::nullopt, 0600,
         "Unable to read certificate key '" + key_path.string() + "': "},
        {"key 0644", good.cert_pem(), good.key_pem(), 0644,
         "Certificate key file '" + key_path.string() +
             "': File permissions are too permissive (644) - expected permissions: 600"},
        {"key mismatched", good.cert_pem(), testing::pkcs8_pem(other_key.get()), 0600,
         "Private key does not match the certificate"},
        {"key in another form", good.cert_pem(), testing::traditional_key_pem(good.key.get()), 0600,
         "Found 0 private keys in the file: '" + key_path.string() + "'. Expected 1."},
    };
    fs::create_directories(cert_path.parent_path());
    for (const auto& c : cases) {
        testing::write_file(cert_path, c.cert);
        // Removed first so that neither the key nor the mode of the previous case carries over,
        // and so that the case without a key finds none.
        fs::remove(key_path);
        if (c.key) testing::write_file(key_path, *c.key, c.key_mode);
        const auto verdict = check();
        EXPECT_TRUE(verdict.starts_with(c.verdict)) << c.name << ": " << verdict;
        if (c.verdict == "valid") continue;
        // Each refused state must be one that run() can repair, including the 0644 key, which ends
        // up as 0600.
        ASSERT_TRUE(run()) << c.name;
        EXPECT_EQ(check(), "valid") << c.name;
        EXPECT_EQ(testing::file_mode(key_path), 0600u) << c.name;
    }
}

TEST_F(SelfSignedTest, EveryInterruptedWriteLeavesFilesTheNextRunRepairs) {
    const WriteStep steps[] = {WriteStep::OpenCertificate,     WriteStep::OpenKey,    WriteStep::WriteCertificate,
                               WriteStep::FlushCertificate,    WriteStep::WriteKey,   WriteStep::FlushKey,
                               WriteStep::SetPreviousKeyAside, WriteStep::ReplaceKey, WriteStep::ReplaceCertificate};
    // Goes with steps by index: texts[i] is the error when steps[i] fails, so a new step needs an
    // entry at the same place in both.
    const std::string texts[] = {
        "Unable to open the self-signed certificate file for writing '" + cert_path.string() + "'",
        "Unable to open the self-signed certificate key file for writing '" + key_path.string() + "'",
        "Unable to write the self-signed certificate file '" + cert_path.string() + "'",
        "Unable to flush the self-signed certificate file '" + cert_path.string() + "'",
        "Unable to write the self-signed certificate key file '" + key_path.string() + "'",
        "Unable to flush the self-signed certificate key file '" + key_path.string() + "'",
        "Unable to set the previous key '" + key_path.string() + "' aside",
        "Unable to replace '" + key_path.string() + "'",
        "Unable to replace '" + cert_path.string() + "'",
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        ASSERT_TRUE(run());  // a valid pair to start from
        // Make the old pair need replacing, so a half-done replacement would show.
        const auto stale = testing::make_cert({.not_before = 0, .not_after = 1000});
        write_pair(stale);
        const auto failing = steps[i];
        fault = [failing](WriteStep step) {
            return step == failing ? std::make_error_code(std::errc::no_space_on_device) : std::error_code{};
        };
        auto failed = run();
        ASSERT_FALSE(failed) << texts[i];
        EXPECT_EQ(failed.error().display(), texts[i]);
        for (const auto& entry : fs::directory_iterator(cert_path.parent_path())) {
            EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
        }
        fault = {};
        ASSERT_TRUE(run()) << texts[i];
        EXPECT_EQ(check(), "valid") << texts[i];
        config::GatewayConfig gateway;
        gateway.ciphers_tls = {config::CipherSuite::Tls13Aes128GcmSha256};
        gateway.identity_certificate_path = {cert_path, key_path};
        gateway.supported_tls_versions = {config::TlsVersion::Tls13};
        auto server = tls::ServerTlsConfigBuilder(config::tls_server_config(gateway)).build();
        EXPECT_TRUE(server) << texts[i] << ": " << server.error().alternate();
    }
}

// A replacement that fails at any step leaves the previous pair byte for byte, or no
// file at all where there was none: never a new key beside the old certificate.
TEST_F(SelfSignedTest, AFailedReplacementLeavesThePreviousPairOrNothing) {
    const WriteStep steps[] = {WriteStep::OpenCertificate,     WriteStep::OpenKey,    WriteStep::WriteCertificate,
                               WriteStep::FlushCertificate,    WriteStep::WriteKey,   WriteStep::FlushKey,
                               WriteStep::SetPreviousKeyAside, WriteStep::ReplaceKey, WriteStep::ReplaceCertificate};
    const auto stale = testing::make_cert({.not_before = 0, .not_after = 1000});
    for (const bool previous_pair : {true, false}) {
        for (const auto failing : steps) {
            SCOPED_TRACE(fmt::format("previous pair: {}, failing step {}", previous_pair, static_cast<int>(failing)));
            fs::remove_all(cert_path.parent_path());
            fs::create_directories(cert_path.parent_path());
            if (previous_pair) write_pair(stale);
            fault = [failing](WriteStep step) {
                return step == failing ? std::make_error_code(std::errc::io_error) : std::error_code{};
            };
            // This covers SetPreviousKeyAside without a previous pair too, so that step has to ask
            // fault even when there is no key to move.
            ASSERT_FALSE(run());
            if (previous_pair) {
                EXPECT_EQ(entries(), (std::set<std::string>{"cert.pem", "key.pem"}));
                EXPECT_EQ(testing::read_file(cert_path), stale.cert_pem());
                // ReplaceCertificate is the hard case: the new key is already in place by then, so
                // the old one has to be put back.
                EXPECT_EQ(testing::read_file(key_path), stale.key_pem());
            } else {
                // Here a new key already in place has to be removed again, and neither lock file
                // nor temporary file may stay.
                EXPECT_EQ(entries(), std::set<std::string>{});
            }
        }
    }
}

// The state a writer that died between its renames leaves (its new key beside the old
// certificate, the old key and a new file still beside them) fails the check; while
// another process holds the lock nothing is touched, and once it is free the pair is
// made anew and the leftovers go.
TEST_F(SelfSignedTest, AMismatchedPairIsMadeAnewUnderTheLock) {
    const auto old_pair = testing::make_cert({});
    const auto new_key = testing::make_key();
    write_pair(old_pair);
    testing::write_file(key_path, testing::pkcs8_pem(new_key.get()));
    const std::set<std::string> crashed = {"cert.pem", "key.pem", ".key.pem.old-Ab12Cd", ".cert.pem.tmp-Ef34Gh"};
    testing::write_file(cert_path.parent_path() / ".key.pem.old-Ab12Cd", old_pair.key_pem());
    testing::write_file(cert_path.parent_path() / ".cert.pem.tmp-Ef34Gh", "half a certificate");
    EXPECT_EQ(check(), "Private key does not match the certificate");

    {
        // The inner scope ends the lock: the destructor of held releases it before the second
        // run() below.
        HeldLock held{pair_lock_path(cert_path)};
        ASSERT_TRUE(held.locked);
        lock_wait = std::chrono::milliseconds(100);
        auto blocked = run();
        ASSERT_FALSE(blocked);
        EXPECT_EQ(blocked.error().alternate(), "Unable to lock the self-signed certificate pair with '" +
                                                   pair_lock_path(cert_path).string() +
                                                   "': another process held it for more than 100 ms");
        // Leftovers are cleared just by the holder of the lock, so the blocked run leaves the
        // crashed set as it was, with the held lock file on top.
        auto with_lock = crashed;
        with_lock.insert(".cert.pem.lock");
        EXPECT_EQ(entries(), with_lock);
        EXPECT_EQ(testing::read_file(cert_path), old_pair.cert_pem());
    }

    // Started after the blocked run, so the counts below cover the repairing run alone.
    testing::LogCapture capture;
    ASSERT_TRUE(run());
    EXPECT_EQ(check(), "valid");
    EXPECT_EQ(entries(), (std::set<std::string>{"cert.pem", "key.pem"}));
    EXPECT_EQ(capture.count("Generating self-signed certificate"), 1u);
    EXPECT_EQ(capture.count("Certificate made meanwhile by another process is valid"), 0u);
}

// A renewal that had to wait for the lock checks the pair again once it holds it, and
// keeps a pair that another process made meanwhile.
TEST_F(SelfSignedTest, ARenewalKeepsThePairMadeWhileItWaitedForTheLock) {
    testing::LogCapture capture;
    fs::create_directories(cert_path.parent_path());
    HeldLock held{pair_lock_path(cert_path)};
    ASSERT_TRUE(held.locked);
    // run() reads the fixture's fields on another thread, so they must not change until get()
    // returns. If an assertion leaves the test early, the future's destructor waits for run() to
    // end.
    auto renewal = std::async(std::launch::async, [this] { return run(); });

    // The renewal found no pair and goes for the lock: the pair appears meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The third line, about generating, shows that the first check is over. A pair written earlier
    // could pass that check, and the renewal would end without going for the lock.
    while (capture.messages(Level::Info).size() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(capture.messages(Level::Info).size(), 3u);
    const auto other = testing::make_cert({});
    write_pair(other);
    // Released after both files are written, so the second check cannot see half a pair.
    held.release();

    ASSERT_EQ(renewal.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(renewal.get());
    const auto lines = capture.messages(Level::Info);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[1].starts_with("Certificate not valid: ")) << lines[1];
    EXPECT_EQ(lines[2], "Generating self-signed certificate");
    EXPECT_EQ(lines[3], "Certificate made meanwhile by another process is valid");
    EXPECT_EQ(testing::read_file(cert_path), other.cert_pem());
    EXPECT_EQ(testing::read_file(key_path), other.key_pem());
    EXPECT_EQ(entries(), (std::set<std::string>{"cert.pem", "key.pem"}));
}

TEST_F(SelfSignedTest, HostNamesBecomeTheSingleSubjectAlternativeName) {
    const struct {
        // An address literal gives an IP entry with its raw bytes, 4 for IPv4 and 16 for IPv6; the
        // remaining case gives a DNS entry. The expected address strings carry their length
        // because a zero byte would otherwise end them.
        std::string host;
        int type;
        std::string value;
    } cases[] = {
        {"192.0.2.7", GEN_IPADD, std::string("\xc0\x00\x02\x07", 4)},
        {"2001:db8::1", GEN_IPADD, std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16)},
        {"gateway.example", GEN_DNS, "gateway.example"},
    };
    for (const auto& c : cases) {
        const std::string hosts[] = {c.host};
        auto pem = generate_self_signed_certificate_pem(hosts);
        ASSERT_TRUE(pem);
        auto sections = tls::parse_pem_sections(pem->certificate_pem);
        ASSERT_TRUE(sections && sections->size() == 1);
        auto cert = tls::parse_certificate(sections->front().der);
        ASSERT_TRUE(cert);
        auto* names = static_cast<GENERAL_NAMES*>(
            X509_get_ext_d2i(cert->get(), NID_subject_alt_name, nullptr, nullptr));
        ASSERT_NE(names, nullptr);
        ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
        int type = 0;
        auto* value = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 0), &type));
        EXPECT_EQ(type, c.type) << c.host;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                              static_cast<std::size_t>(ASN1_STRING_length(value))),
                  c.value);
        GENERAL_NAMES_free(names);
    }
}

TEST_F(SelfSignedTest, GenerationFailures) {
    // Valid UTF-8, so it passes as a host name and fails later, as a DNS name in a certificate has
    // to be ASCII.
    host = "caf\xc3\xa9.example";  // UTF-8, not ASCII
    auto san = run();
    ASSERT_FALSE(san);
    EXPECT_EQ(san.error().display(), "self-signed certificate generation failed because SANs are not valid");

    // The byte 0xff cannot occur in UTF-8, so this one fails earlier, at the host name.
    host = "bad\xff";
    auto utf8 = run();
    ASSERT_FALSE(utf8);
    EXPECT_EQ(utf8.error().alternate(), "Unable to retrieve hostname");

    host = "gateway.example";
    testing::write_file(dir / "plain", "a file, not a directory");
    // Below a plain file the system reports Not a directory; where the parent path is the file
    // itself, as in the next case, it reports File exists.
    cert_path = dir / "plain/sub/cert.pem";
    auto directory = run();
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().alternate(), "Unable to create directory '" + (dir / "plain/sub").string() +
                                                 "' (for file '" + cert_path.string() + "'): Not a directory");
    cert_path = dir / "plain/cert.pem";  // the parent itself is a file
    auto parent_is_file = run();
    ASSERT_FALSE(parent_is_file);
    EXPECT_EQ(parent_is_file.error().alternate(), "Unable to create directory '" + (dir / "plain").string() +
                                                      "' (for file '" + cert_path.string() + "'): File exists");

    // A job that dies on the pool is reported, not lost.
    cert_path = dir / "conf/certs/cert.pem";
    // cert_path is usable again by now, so the directory errors above cannot come first and the
    // error is the one thrown by the lookup.
    host_error = "host name lookup threw";
    auto job = run();
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().alternate(), "background task failed: host name lookup threw");
    host_error.clear();

    // The root has no parent to create, which is an error, while a bare file name lies in the
    // current directory and needs nothing created.
    auto root = create_parent_directory_recursive_blocking("/");
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().alternate(), "Unable to get parent directory for '/'");
    EXPECT_TRUE(create_parent_directory_recursive_blocking("bare-file-name"));
}

TEST_F(SelfSignedTest, OpensslShowsTheGeneratedFields) {
    const auto openssl = testing::openssl_binary();
    if (!openssl) GTEST_SKIP() << "no openssl binary";
    ASSERT_TRUE(run());
    const auto shown = testing::run_command(*openssl + " x509 -noout -text -in " + cert_path.string());
    ASSERT_EQ(shown.status, 0) << shown.output;
    // The validity dates are fixed and do not follow the fixture's now.
    for (const char* expected :
         {"ASN1 OID: prime256v1", "NIST CURVE: P-256", "Signature Algorithm: ecdsa-with-SHA256",
          "Not Before: Jan  1 00:00:00 1975 GMT", "Not After : Jan  1 00:00:00 4096 GMT", "DNS:gateway.example"}) {
        EXPECT_NE(shown.output.find(expected), std::string::npos) << expected << "\n" << shown.output;
    }
    const auto san_at = shown.output.find("X509v3 Subject Alternative Name");
    ASSERT_NE(san_at, std::string::npos);
    // The names stand on the line after the heading, and openssl separates several with commas, so
    // a line without one holds a single name.
    const auto san_line = shown.output.substr(shown.output.find('\n', san_at) + 1);
    EXPECT_EQ(san_line.substr(0, san_line.find('\n')).find(','), std::string::npos);
}

}  // namespace
}  // namespace kestrune::common::self_signed
