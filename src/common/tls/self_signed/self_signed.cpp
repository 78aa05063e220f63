/*
 * Keeps a self-signed certificate and its key on disk for a gateway configured to have them: a
 * pair that passes the check stays, and any other outcome leads to a new one. The coroutines run
 * the checks and renewals as blocking jobs on a pool. A renewal takes a lock file shared between
 * processes, clears leftovers, checks again and only then generates. New files are written and
 * synced under temporary names, then renamed into place, key before certificate, with the old key
 * held aside until both are in. Destructors undo unfinished work, so the point at which each guard
 * is dismissed matters.
 */
#include "common/tls/self_signed/self_signed.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "common/logging/log.hpp"
#include "common/logging/text_escape.hpp"
#include "common/os/file_reading.hpp"
#include "common/pem/pem.hpp"
#include "common/sync/blocking_pool.hpp"
#include "common/tls/cert_files.hpp"
#include "common/tls/openssl_util.hpp"

namespace kestrune::common::self_signed {

using errors::Error;
using errors::fail;
using errors::Result;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "kestrune_lib::common::self_signed";
constexpr std::string_view kCommonName = "self signed cert";

// Reads errno, so it has to run directly after the failing call, before any cleanup that could
// overwrite the value.
std::error_code last_error() { return {errno, std::system_category()}; }

std::unexpected<Error> fail_with(std::error_code code, std::string context) {
    return std::unexpected(Error(code).context(std::move(context)));
}

// For library failures that the caller's input does not explain. It never returns, so the code
// after a call can use the tested pointers without another check.
[[noreturn]] void broken(std::string_view what) { KLOG_FATAL("{}: {}", what, tls::drain_openssl_errors()); }

// Seconds since the epoch of an ASN.1 time.
std::optional<std::chrono::sys_seconds> to_sys_seconds(const ASN1_TIME* time) {
    struct tm parts {};
    if (ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
    // The tm fields count years from 1900 and months from 0, while chrono wants calendar values:
    // 19750101000000Z arrives as year 75, month 0, day 1 and becomes 1975-01-01. The sum is in UTC
    // and does not pass through the local time zone.
    const std::chrono::year_month_day date{std::chrono::year{parts.tm_year + 1900},
                                           std::chrono::month{static_cast<unsigned>(parts.tm_mon + 1)},
                                           std::chrono::day{static_cast<unsigned>(parts.tm_mday)}};
    return std::chrono::sys_days{date} + std::chrono::hours{parts.tm_hour} + std::chrono::minutes{parts.tm_min} +
           std::chrono::seconds{parts.tm_sec};
}

// A bare file name such as "cert.pem" has an empty parent path, which cannot be opened as a
// directory; "." stands for it.
fs::path directory_of(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

// The names of the files a writer keeps beside a target: ".<name>.tmp-XXXXXX" for a new
// file being written, ".<name>.old-XXXXXX" for the previous key set aside.
constexpr std::string_view kNewFileKind = "tmp";
constexpr std::string_view kPreviousFileKind = "old";
// For the target "/srv/tls/cert.pem" and the kind "tmp" this gives ".cert.pem.tmp-".
// `remove_leftovers` finds files by the same prefix, so names made here and names searched there
// cannot drift apart.
std::string beside_prefix(const fs::path& target, std::string_view kind) {
    return fmt::format(".{}.{}-", target.filename().string(), kind);
}
// A unique name of that kind, reserved by creating it exclusively with mode 0600.
Result<std::pair<os::UniqueFd, std::string>> reserve_beside(const fs::path& target, std::string_view kind) {
    // The name lies in the target's own directory because rename works only within one file
    // system. mkostemp overwrites the six X characters in place, so `name` holds the real path
    // afterwards.
    std::string name = (directory_of(target) / (beside_prefix(target, kind) + "XXXXXX")).string();
    os::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return std::unexpected(Error(last_error()));
    // mkostemp's mode is subject to the umask, which can take bits away: 0600 under umask 0277
    // comes out as 0400. The key loader accepts nothing but 0600, and a rename keeps the mode, so
    // it is set explicitly here.
    if (::fchmod(fd.get(), 0600) != 0) {
        // Saved before unlink, which may change errno.
        const auto error = last_error();
        ::unlink(name.c_str());
        return std::unexpected(Error(error));
    }
    return std::pair{std::move(fd), std::move(name)};
}

// A new file next to its target, created exclusively with mode 0600 and removed again
// unless it replaced the target.
class TempFile {
public:
    static Result<TempFile> create_for(const fs::path& target) {
        auto reserved = reserve_beside(target, kNewFileKind);
        if (!reserved) return std::unexpected(std::move(reserved.error()));
        return TempFile(std::move(reserved->first), std::move(reserved->second));
    }
    TempFile() = default;
    TempFile(TempFile&&) = default;
    // Takes its argument by value and swaps, so the file held before ends up in `other` and is
    // removed by its destructor. Assigning to a default-constructed object leaves an empty path
    // there, and nothing is removed.
    TempFile& operator=(TempFile other) noexcept {
        std::swap(fd_, other.fd_);
        std::swap(path_, other.path_);
        return *this;
    }
    ~TempFile() {
        // The path is empty in a default-constructed object and after a successful `replace`;
        // otherwise the temporary is still on disk and goes here, whichever step failed.
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    Result<void> write_all(std::string_view data) {
        while (!data.empty()) {
            // A write may take only part of the data, so the loop drops what was accepted and
            // continues with the rest; one interrupted by a signal before writing anything is
            // repeated.
            const auto n = ::write(fd_.get(), data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(Error(last_error()));
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }
    Result<void> sync() {
        if (::fsync(fd_.get()) != 0) return std::unexpected(Error(last_error()));
        return {};
    }
    // Renames over `target`; the temporary is then gone.
    Result<void> replace(const fs::path& target) {
        // Closing comes first so that an error reported only at close stops the rename. On either
        // failure `path_` stays set and the destructor removes the temporary, leaving the target
        // untouched.
        if (auto closed = fd_.close(); closed) return std::unexpected(Error(closed));
        if (::rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(Error(last_error()));
        path_.clear();
        return {};
    }

private:
    TempFile(os::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    os::UniqueFd fd_;
    std::string path_;
};

// The file at a target before a replacement, moved beside it so that a replacement that
// fails half-way can put it back. Unless `discard` is called once the replacement is
// whole, the destructor restores the target as it was: the previous file renamed back,
// or, when there was none, whatever took its place removed.
class PreviousFile {
public:
    // Only records the target. Nothing on disk changes, and the destructor does nothing, until
    // `set_aside` succeeds.
    explicit PreviousFile(fs::path target) : target_(std::move(target)) {}
    PreviousFile(const PreviousFile&) = delete;
    PreviousFile& operator=(const PreviousFile&) = delete;
    ~PreviousFile() {
        // Unarmed means either that `set_aside` never completed, so the target was not moved, or
        // that `discard` accepted the replacement.
        if (!armed_) return;
        if (aside_.empty()) {
            ::unlink(target_.c_str());
        } else {
            ::rename(aside_.c_str(), target_.c_str());
        }
    }

    // Moves the target onto a name reserved for it. The rename replaces the empty reserved file in
    // one step, so the name is never free for someone else, and the previous file keeps its
    // contents and mode. The reserved descriptor is not needed and closes on return.
    Result<void> set_aside() {
        auto reserved = reserve_beside(target_, kPreviousFileKind);
        if (!reserved) return std::unexpected(std::move(reserved.error()));
        if (::rename(target_.c_str(), reserved->second.c_str()) != 0) {
            const auto error = last_error();
            ::unlink(reserved->second.c_str());
            // A missing target is no failure: the reservation is dropped, `aside_` stays empty and
            // the guard is still armed, so that undoing means removing whatever was put there. Any
            // other error returns unarmed with the target where it was.
            if (error.value() != ENOENT) return std::unexpected(Error(error));
        } else {
            aside_ = std::move(reserved->second);
        }
        armed_ = true;
        return {};
    }
    // Call it only when both new files are in place: it deletes the previous file, after which
    // nothing can be restored.
    void discard() {
        if (!aside_.empty()) ::unlink(aside_.c_str());
        armed_ = false;
    }

private:
    fs::path target_;
    std::string aside_;  // empty: there was no previous file
    // Set only at the end of a successful `set_aside`; without it the destructor of a failed
    // attempt would delete a target that was never moved.
    bool armed_ = false;
};

// Removes what a writer that died left beside `target`. Only with the pair's lock held,
// when no writer can be at work.
void remove_leftovers(const fs::path& target) {
    // A key set aside by a writer that died is deleted too, not put back. The pair then lacks its
    // key, fails the check that follows in the renewal and is generated anew.
    const std::string prefixes[] = {beside_prefix(target, kNewFileKind), beside_prefix(target, kPreviousFileKind)};
    std::error_code error;
    // Construction and increment both report through `error` instead of throwing, so a directory
    // that is missing or cannot be read just ends the loop. Cleaning up is best effort and does
    // not fail the renewal.
    for (fs::directory_iterator entry(directory_of(target), error), end; !error && entry != end;
         entry.increment(error)) {
        const auto name = entry->path().filename().string();
        if (std::ranges::any_of(prefixes, [&](const std::string& prefix) { return name.starts_with(prefix); })) {
            ::unlink(entry->path().c_str());
        }
    }
}

// An exclusive lock (flock) on the pair's lock file, held across processes. The holder
// removes the file before unlocking, so the directory keeps only the pair; a waiter that
// then locks the removed file finds its name gone or naming another file, and locks anew.
class PairLock {
public:
    PairLock() = default;
    PairLock(PairLock&&) = default;
    // Swapping hands any lock held before to `other`, whose destructor removes its file and
    // releases it.
    PairLock& operator=(PairLock other) noexcept {
        std::swap(fd_, other.fd_);
        std::swap(path_, other.path_);
        return *this;
    }
    ~PairLock() {
        // The destructor's body runs before the members are destroyed, so the name is removed
        // while `fd_` is still open and locked; closing `fd_` afterwards releases the lock. An
        // object without a descriptor owns no file and removes nothing.
        if (fd_) ::unlink(path_.c_str());
    }

    // Waits at most `wait` for a lock another process holds, looking again with pauses
    // that grow to 50 ms: flock has no time-out of its own.
    static Result<PairLock> acquire(const fs::path& path, std::chrono::milliseconds wait) {
        constexpr std::chrono::milliseconds kLongestPause{50};
        // One deadline covers every round of the outer loop, so reopening a replaced file does not
        // start the wait again. It is looked at only after a refused attempt, so a wait of zero
        // still tries once.
        const auto deadline = std::chrono::steady_clock::now() + wait;
        std::chrono::milliseconds pause{1};
        for (;;) {
            // Without O_EXCL all contenders open the same file and the flock decides between them.
            // O_NOFOLLOW refuses a symbolic link at the lock's name. O_CLOEXEC matters because a
            // flock lasts as long as any copy of the descriptor, and a program started meanwhile
            // would otherwise inherit one.
            os::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!fd) return std::unexpected(Error(last_error()));
            while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
                if (errno == EINTR) continue;
                if (errno != EWOULDBLOCK) return std::unexpected(Error(last_error()));
                if (std::chrono::steady_clock::now() >= deadline) {
                    return fail(fmt::format("another process held it for more than {} ms", wait.count()));
                }
                std::this_thread::sleep_for(pause);
                // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms, 50 being the smaller of 64 and
                // the limit.
                pause = std::min(pause * 2, kLongestPause);
            }
            struct stat held {};
            struct stat named {};
            if (::fstat(fd.get(), &held) != 0) return std::unexpected(Error(last_error()));
            // The lock counts only if the path still names the locked file, compared by device and
            // inode. Without this, a waiter could hold the lock of a file its previous owner had
            // removed while a third process created and locked a new one, and both would go ahead.
            // On a mismatch the descriptor closes and the loop opens the path afresh.
            if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
                return PairLock(std::move(fd), path);
            }
        }
    }

private:
    PairLock(os::UniqueFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    os::UniqueFd fd_;
    fs::path path_;
};

// A rename changes the directory, which syncing the file itself does not cover; the new name is
// sure to survive a crash only once the directory has been synced.
Result<void> sync_directory_of(const fs::path& file) {
    os::UniqueFd fd(::open(directory_of(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) return std::unexpected(Error(last_error()));
    return {};
}

// Runs a blocking job on the pool; a job that throws reports "background task failed".
template <class Job>
boost::asio::awaitable<Result<void>> on_blocking_pool(boost::asio::any_io_executor pool, Job job) {
    // There are two layers of result here: the outer one says whether the job ran to its end
    // without throwing, the inner one is what the job returned. Only the outer one gets the
    // context; the job's own error passes through unchanged.
    auto done = co_await sync::run_blocking(std::move(pool), std::move(job));
    KESTRUNE_CO_TRY_CONTEXT(done, "background task failed");
    co_return std::move(*done);
}

}  // namespace

Environment Environment::system() {
    return Environment{
        .host_name = []() -> std::optional<std::string> {
            char buffer[256] = {};
            // One byte less than the buffer is offered, so the zeroed last byte still ends the
            // string if the name is cut without a terminator.
            if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
            return std::string(buffer);
        },
        .now = [] { return std::chrono::system_clock::now(); },
        .fault = {},
    };
}

// Builds the list of alternative names, a fresh P-256 key and a version 3 certificate signed with
// that key, then encodes both as PEM. A non-ASCII host name is the one failure returned to the
// caller; library failures end in `broken`. The returned key text is not wiped here, so that falls
// to the caller.
Result<SelfSignedPem> generate_self_signed_certificate_pem(std::span<const std::string> host_names) {
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    if (names == nullptr) broken("inner params are valid");
    const auto free_names = [&] { sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free); };
    for (const auto& host : host_names) {
        unsigned char address[16];
        GENERAL_NAME* name = GENERAL_NAME_new();
        if (name == nullptr) broken("inner params are valid");
        int length = 0;
        if (::inet_pton(AF_INET, host.c_str(), address) == 1 && host.find('\0') == std::string::npos) {
            length = 4;
        } else if (::inet_pton(AF_INET6, host.c_str(), address) == 1 && host.find('\0') == std::string::npos) {
            length = 16;
        }
        if (length != 0) {
            ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
            ASN1_OCTET_STRING_set(ip, address, length);
            // From here `name` owns the value, and once pushed the list owns `name`; the single
            // call of `free_names` releases them all.
            GENERAL_NAME_set0_value(name, GEN_IPADD, ip);
        } else {
            const bool ascii = std::ranges::all_of(host, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
            if (!ascii) {
                // This entry has not been pushed yet, so `free_names` would miss it.
                GENERAL_NAME_free(name);
                free_names();
                return std::unexpected(
                    Error(fmt::format("the name '{}' is not an ASCII DNS name", host))
                        .context("self-signed certificate generation failed because SANs are not valid"));
            }
            ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
            ASN1_STRING_set(dns, host.data(), static_cast<int>(host.size()));
            GENERAL_NAME_set0_value(name, GEN_DNS, dns);
        }
        sk_GENERAL_NAME_push(names, name);
    }

    tls::EvpPkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) broken("generate should not fail");

    tls::X509Ptr cert(X509_new());
    unsigned char serial_bytes[16];
    if (!cert || RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) broken("inner params are valid");
    // Clearing the top bit keeps the serial positive, and setting the lowest bit of the first byte
    // keeps that byte from being zero, so the number always takes 16 bytes: 0x80 becomes 0x01 and
    // 0xFE becomes 0x7F.
    serial_bytes[0] = static_cast<unsigned char>((serial_bytes[0] & 0x7F) | 0x01);
    BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    // The chain stops at the first step that fails. Subject and issuer are the same name, as
    // self-signing requires, so the subject is filled in before it is copied to the issuer. The
    // names are encoded into the extension, which is why the list can be freed right after.
    // Signing comes last because it covers all of these fields.
    const bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1 && serial != nullptr &&
                    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr &&
                    ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") == 1 &&
                    ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") == 1 &&
                    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                               reinterpret_cast<const unsigned char*>(kCommonName.data()),
                                               static_cast<int>(kCommonName.size()), -1, 0) == 1 &&
                    X509_set_issuer_name(cert.get(), subject) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1 &&
                    X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
    BN_free(serial);
    free_names();
    if (!ok) broken("inner params are valid");
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) broken("inner params are valid");

    unsigned char* cert_der = nullptr;
    // With a null output pointer, i2d allocates the buffer itself; both buffers are released below
    // with OpenSSL's own functions.
    const int cert_len = i2d_X509(cert.get(), &cert_der);
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
    unsigned char* key_der = nullptr;
    const int key_len = info ? i2d_PKCS8_PRIV_KEY_INFO(info, &key_der) : -1;
    PKCS8_PRIV_KEY_INFO_free(info);
    if (cert_len <= 0 || key_len <= 0) broken("inner params are valid");
    SelfSignedPem pem{
        tls::encode_pem("CERTIFICATE", {cert_der, static_cast<std::size_t>(cert_len)}),
        tls::encode_pem("PRIVATE KEY", {key_der, static_cast<std::size_t>(key_len)}),
    };
    OPENSSL_free(cert_der);
    // Overwrites the DER form of the private key before releasing it.
    OPENSSL_clear_free(key_der, static_cast<std::size_t>(key_len));
    return pem;
}

// Succeeds only if both files can be read, the first certificate in the file parses and is valid
// at `now`, and the key loads under its file rules and belongs to that certificate. The steps run
// in that order, so the error names the first one that fails.
Result<void> check_certificate_blocking(const fs::path& cert_path, const fs::path& key_path,
                                        std::chrono::system_clock::time_point now) {
    auto cert_text = os::read_file(cert_path);
    KESTRUNE_TRY_CONTEXT(cert_text, fmt::format("Unable to read certificate '{}'", cert_path.string()));
    {
        auto key_text = os::read_file(key_path);
        KESTRUNE_TRY_CONTEXT(key_text, fmt::format("Unable to read certificate key '{}'", key_path.string()));
        // This first read only establishes that the key file is readable, before the certificate
        // is parsed. Its bytes are wiped at once; the key that gets compared is loaded further
        // down by the function that also checks the file's type and mode.
        OPENSSL_cleanse(key_text->data(), key_text->size());
    }

    tls::PemReader reader(*cert_text);
    std::optional<tls::PemSection> certificate;
    for (;;) {
        auto section = reader.next();
        KESTRUNE_TRY(section);
        // Sections with other labels are skipped, and reaching the end without a certificate is an
        // error. Only the first certificate counts; later ones in the file are not looked at.
        if (!*section) return fail("Valid certificate not found in certificate file");
        if ((*section)->label == "CERTIFICATE") {
            certificate = std::move(*section);
            break;
        }
    }
    auto parsed = tls::parse_certificate(certificate->der);
    KESTRUNE_TRY_CONTEXT(parsed, "Unable to parse certificate");
    const auto not_before = to_sys_seconds(X509_get0_notBefore(parsed->get()));
    const auto not_after = to_sys_seconds(X509_get0_notAfter(parsed->get()));
    if (!not_before || !not_after)
        return std::unexpected(tls::openssl_error("invalid validity period").context("Unable to parse certificate"));
    // Certificate times have whole seconds and both limits are inclusive, so the fraction is
    // dropped: at 12:00:00.9 a certificate that ends at 12:00:00 still passes.
    const auto current = std::chrono::floor<std::chrono::seconds>(now);
    if (current < *not_before || current > *not_after) return fail("Certificate is not temporal valid");

    // The key must be one the TLS build accepts, and it must belong to the certificate.
    auto key = tls::load_single_private_key(key_path);
    KESTRUNE_TRY(key);
    auto parsed_key = tls::parse_private_key(key->bytes());
    if (!parsed_key || X509_check_private_key(parsed->get(), parsed_key->get()) != 1) {
        // A failed comparison leaves entries in this thread's error queue; they are discarded so
        // that a later TLS call on the same pool thread does not report them.
        tls::drain_openssl_errors();
        return fail("Private key does not match the certificate");
    }
    return {};
}

// Creates the missing directories above `path` one level at a time: for "/srv/tls/cert.pem" it
// tries /srv and then /srv/tls. A bare file name needs none and succeeds, while an empty path or
// "/" has no file to hold and fails.
Result<void> create_parent_directory_recursive_blocking(const fs::path& path) {
    if (path.empty() || !path.has_relative_path())
        return fail(fmt::format("Unable to get parent directory for '{}'", path.string()));
    const auto parent = path.parent_path();
    if (parent.empty()) return {};
    fs::path partial;
    for (const auto& component : parent) {
        partial /= component;
        if (component == partial.root_path() || component.empty()) continue;
        // Creating first and examining the failure afterwards leaves no gap in which another
        // process could make the directory unnoticed: EEXIST counts as success when the path is a
        // directory, also through a symbolic link. The umask may narrow the 0750.
        if (::mkdir(partial.c_str(), 0750) == 0) continue;
        auto error = last_error();
        struct stat info {};
        if (error.value() == EEXIST && ::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
        // A file in the middle of the path: creating the directory below it is what fails,
        // and the system says so with "Not a directory".
        if (error.value() == EEXIST && partial != parent) error = std::error_code(ENOTDIR, std::system_category());
        return fail_with(
            error, fmt::format("Unable to create directory '{}' (for file '{}')", parent.string(), path.string()));
    }
    return {};
}

// Derived from the certificate path alone: "/srv/tls/cert.pem" gives "/srv/tls/.cert.pem.lock".
// Processes exclude each other only if they use the same certificate path.
fs::path pair_lock_path(const fs::path& cert_path) {
    return directory_of(cert_path) / fmt::format(".{}.lock", cert_path.filename().string());
}

// Writes a new pair without looking at the old one and takes no lock itself; the renewal calls it
// with the pair's lock held. Until the first rename, a failure leaves the existing files
// untouched.
Result<void> generate_self_signed_certificate_blocking(const fs::path& cert_path, const fs::path& key_path,
                                                       const Environment& environment) {
    const auto host = environment.host_name ? environment.host_name() : std::nullopt;
    if (!host || !logging::is_valid_utf8(*host)) return fail("Unable to retrieve hostname");
    KESTRUNE_TRY(create_parent_directory_recursive_blocking(cert_path));
    KESTRUNE_TRY(create_parent_directory_recursive_blocking(key_path));
    const std::string hosts[] = {*host};
    SelfSignedPem pem;
    KESTRUNE_TRY_ASSIGN(pem, generate_self_signed_certificate_pem(hosts));
    // Wipes the PEM text of the key on every way out, early returns included. It is declared after
    // `pem`, so it is destroyed first, while the string still exists.
    struct WipeKey {
        std::string& text;
        ~WipeKey() { OPENSSL_cleanse(text.data(), text.size()); }
    } wipe_key{pem.private_key_pem};

    // Each step passes through here, so that `environment.fault` can make it fail by returning an
    // error. The action is then not run, and the caller sees the same context and cleanup as for a
    // real failure.
    const auto step = [&](WriteStep which, auto&& action) -> Result<void> {
        if (environment.fault) {
            if (const auto injected = environment.fault(which)) return std::unexpected(Error(injected));
        }
        return action();
    };
    const auto cert_name = cert_path.string();
    const auto key_name = key_path.string();

    // Declared outside the steps so that the temporaries live until the function returns;
    // whichever has not been renamed by then is removed.
    TempFile cert_file;
    TempFile key_file;
    KESTRUNE_TRY_CONTEXT(step(WriteStep::OpenCertificate,
                              [&]() -> Result<void> {
                                  KESTRUNE_TRY_ASSIGN(cert_file, TempFile::create_for(cert_path));
                                  return {};
                              }),
                         fmt::format("Unable to open the self-signed certificate file for writing '{}'", cert_name));
    KESTRUNE_TRY_CONTEXT(step(WriteStep::OpenKey,
                              [&]() -> Result<void> {
                                  KESTRUNE_TRY_ASSIGN(key_file, TempFile::create_for(key_path));
                                  return {};
                              }),
                         fmt::format("Unable to open the self-signed certificate key file for writing '{}'", key_name));
    KESTRUNE_TRY_CONTEXT(step(WriteStep::WriteCertificate, [&] { return cert_file.write_all(pem.certificate_pem); }),
                         fmt::format("Unable to write the self-signed certificate file '{}'", cert_name));
    // The contents are synced before any rename, so a final name does not come to stand for data
    // that has not reached the disk.
    KESTRUNE_TRY_CONTEXT(step(WriteStep::FlushCertificate, [&] { return cert_file.sync(); }),
                         fmt::format("Unable to flush the self-signed certificate file '{}'", cert_name));
    KESTRUNE_TRY_CONTEXT(step(WriteStep::WriteKey, [&] { return key_file.write_all(pem.private_key_pem); }),
                         fmt::format("Unable to write the self-signed certificate key file '{}'", key_name));
    KESTRUNE_TRY_CONTEXT(step(WriteStep::FlushKey, [&] { return key_file.sync(); }),
                         fmt::format("Unable to flush the self-signed certificate key file '{}'", key_name));

    // Both new files are whole on disk. The key goes in first, the previous one waiting
    // beside it until the certificate is in place too: any failure before that puts the
    // previous pair back as it was.
    PreviousFile previous_key(key_path);
    KESTRUNE_TRY_CONTEXT(step(WriteStep::SetPreviousKeyAside, [&] { return previous_key.set_aside(); }),
                         fmt::format("Unable to set the previous key '{}' aside", key_name));
    KESTRUNE_TRY_CONTEXT(step(WriteStep::ReplaceKey, [&] { return key_file.replace(key_path); }),
                         fmt::format("Unable to replace '{}'", key_name));
    // A check that runs between the two renames sees the new key beside the old certificate and
    // reports a mismatch. Its renewal then waits for the lock and finds the finished pair.
    KESTRUNE_TRY_CONTEXT(step(WriteStep::ReplaceCertificate, [&] { return cert_file.replace(cert_path); }),
                         fmt::format("Unable to replace '{}'", cert_name));
    // The point of no return: a directory sync that fails below is still reported, but the new
    // pair stays in place.
    previous_key.discard();
    KESTRUNE_TRY_CONTEXT(sync_directory_of(key_path),
                         fmt::format("Unable to flush the self-signed certificate key file '{}'", key_name));
    KESTRUNE_TRY_CONTEXT(sync_directory_of(cert_path),
                         fmt::format("Unable to flush the self-signed certificate file '{}'", cert_name));
    return {};
}

// The order matters: the certificate's directory must exist before the lock file can be created in
// it, and leftovers may be removed only under the lock. `lock` lives to the end of the function
// and so covers the generation as well.
Result<void> renew_self_signed_certificate_blocking(const fs::path& cert_path, const fs::path& key_path,
                                                    const Environment& environment, const logging::Span& span) {
    KESTRUNE_TRY(create_parent_directory_recursive_blocking(cert_path));
    const auto lock_path = pair_lock_path(cert_path);
    PairLock lock;
    KESTRUNE_TRY_ASSIGN_CONTEXT(
        lock, PairLock::acquire(lock_path, environment.lock_wait),
        fmt::format("Unable to lock the self-signed certificate pair with '{}'", lock_path.string()));
    remove_leftovers(cert_path);
    remove_leftovers(key_path);
    // Another process may have made the pair while this one waited for the lock.
    const auto now = environment.now ? environment.now() : std::chrono::system_clock::now();
    // The time is read after the wait for the lock, so the pair is judged by the present moment
    // and not by when the renewal was asked for.
    if (check_certificate_blocking(cert_path, key_path, now)) {
        KLOG_INFO(span, "Certificate made meanwhile by another process is valid");
        return {};
    }
    return generate_self_signed_certificate_blocking(cert_path, key_path, environment);
}

// g++ 12 destroys a prvalue argument of a coroutine twice, so every job is a named
// value moved into `on_blocking_pool`.
boost::asio::awaitable<Result<void>> check_certificate(fs::path cert_path, fs::path key_path,
                                                       boost::asio::any_io_executor blocking_pool,
                                                       Environment environment) {
    // The job holds copies of the paths and the clock, since it runs on a pool thread, and the
    // clock is read there when the check starts.
    auto job = [cert_path, key_path, now = environment.now] {
        return check_certificate_blocking(cert_path, key_path, now ? now() : std::chrono::system_clock::now());
    };
    co_return co_await on_blocking_pool(blocking_pool, std::move(job));
}

boost::asio::awaitable<Result<void>> renew_self_signed_certificate(fs::path cert_path, fs::path key_path,
                                                                   boost::asio::any_io_executor blocking_pool,
                                                                   Environment environment, logging::Span span) {
    auto job = [cert_path, key_path, environment, span] {
        return renew_self_signed_certificate_blocking(cert_path, key_path, environment, span);
    };
    co_return co_await on_blocking_pool(blocking_pool, std::move(job));
}

boost::asio::awaitable<Result<void>> create_parent_directory_recursive(fs::path path,
                                                                       boost::asio::any_io_executor blocking_pool) {
    // The path is copied into the job, which therefore does not refer to this coroutine's
    // parameter.
    auto job = [path] { return create_parent_directory_recursive_blocking(path); };
    co_return co_await on_blocking_pool(blocking_pool, std::move(job));
}

namespace {
boost::asio::awaitable<Result<void>> ensure_self_signed_pair(config::IdentityCertificatePath paths,
                                                             boost::asio::any_io_executor blocking_pool,
                                                             Environment environment, logging::Span span) {
    KLOG_INFO(span, "Checking for self-signed certificate");
    // The reason for a failed check does not change what follows: a missing file, an expired
    // certificate, a wrong mode or a mismatched key all lead to the renewal, and the reason is
    // only logged.
    auto checked = co_await check_certificate(paths.cert_path, paths.key_path, blocking_pool, environment);
    if (checked) {
        KLOG_INFO(span, "Certificate valid");
        co_return Result<void>{};
    }
    KLOG_INFO(span, "Certificate not valid: {}", checked.error().alternate());
    KLOG_INFO(span, "Generating self-signed certificate");
    co_return co_await renew_self_signed_certificate(paths.cert_path, paths.key_path, blocking_pool, environment, span);
}

// Gives the plain function below an awaitable to return when the gateway wants no self-signed
// certificate; awaiting it succeeds at once, without touching the pool or the disk.
boost::asio::awaitable<Result<void>> nothing_to_do() { co_return Result<void>{}; }
}  // namespace

// Not a coroutine: the record is read here, so the operation owns copies of what it uses.
boost::asio::awaitable<Result<void>> generate_self_cert_if_needed(const config::GatewayConfig& gateway,
                                                                  boost::asio::any_io_executor blocking_pool,
                                                                  Environment environment, const logging::Span& span) {
    if (!gateway.generate_self_signed_cert) return nothing_to_do();
    return ensure_self_signed_pair(gateway.identity_certificate_path, std::move(blocking_pool), std::move(environment),
                                   span);
}

}  // namespace kestrune::common::self_signed
