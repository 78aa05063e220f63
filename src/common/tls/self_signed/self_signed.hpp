#pragma once

// The gateway's own self-signed server certificate: a check of the certificate and key
// files at the gateway's identity paths and, when they are not usable, a new ECDSA
// P-256 pair for the machine's host name, written with mode 0600.
//
// Several gateways may share the paths and start together. A new pair is made only
// under an exclusive lock on a file next to the certificate, after checking the pair
// again with the lock held, so they make one pair between them. The pair is replaced
// together or not at all: a failure puts the previous key back, and a pair left
// mismatched by a crash between the two renames fails the check and is made anew.
//
// Each operation has a blocking form and an asynchronous form that runs the blocking
// form on the blocking pool. The host name, the clock and write failures (tests) come
// from an `Environment`.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/config/config.hpp"
#include "common/errors/error.hpp"
#include "common/logging/log.hpp"

namespace kestrune::common::self_signed {

struct SelfSignedPem {
    std::string certificate_pem;  // one "CERTIFICATE" section
    std::string private_key_pem;  // one PKCS#8 "PRIVATE KEY" section
};

// The steps of writing a new pair, in order; tests inject a failure before any one.
enum class WriteStep {
    OpenCertificate,
    OpenKey,
    WriteCertificate,
    FlushCertificate,
    WriteKey,
    FlushKey,
    SetPreviousKeyAside,
    ReplaceKey,
    ReplaceCertificate,
};

// How long a renewal waits for the lock that another process holds.
inline constexpr std::chrono::milliseconds kPairLockWait{30000};

struct Environment {
    // The machine's host name as raw bytes; none when it cannot be read.
    std::function<std::optional<std::string>()> host_name;
    std::function<std::chrono::system_clock::time_point()> now;
    // An error to report instead of performing a step (tests); empty: none.
    std::function<std::error_code(WriteStep)> fault;
    // How long a renewal waits for the pair's lock.
    std::chrono::milliseconds lock_wait = kPairLockWait;

    // The kernel's host name and the system clock.
    static Environment system();
};

// A new key pair and a certificate whose subject alternative names are `host_names`
// (an iPAddress when the text is an address, else an ASCII dNSName).
errors::Result<SelfSignedPem> generate_self_signed_certificate_pem(std::span<const std::string> host_names);

// Blocking forms.
errors::Result<void> check_certificate_blocking(const std::filesystem::path& cert_path,
                                                const std::filesystem::path& key_path,
                                                std::chrono::system_clock::time_point now);
// Writes a new pair over the files, both or neither; the caller holds the pair's lock.
errors::Result<void> generate_self_signed_certificate_blocking(const std::filesystem::path& cert_path,
                                                               const std::filesystem::path& key_path,
                                                               const Environment& environment);
// Takes the pair's lock, checks the pair again and writes a new one when it is still not
// usable; leftovers of a writer that died are removed meanwhile. A pair that another
// process made while this one waited is kept, and said so under `span`.
errors::Result<void> renew_self_signed_certificate_blocking(const std::filesystem::path& cert_path,
                                                            const std::filesystem::path& key_path,
                                                            const Environment& environment, const logging::Span& span);
// The lock file of the pair whose certificate is `cert_path`: ".<name>.lock" beside it.
// It exists only while a renewal holds it.
std::filesystem::path pair_lock_path(const std::filesystem::path& cert_path);
errors::Result<void> create_parent_directory_recursive_blocking(const std::filesystem::path& path);

// Asynchronous forms: the work runs on `blocking_pool`; a job that cannot complete
// fails with "background task failed".
boost::asio::awaitable<errors::Result<void>> check_certificate(std::filesystem::path cert_path,
                                                               std::filesystem::path key_path,
                                                               boost::asio::any_io_executor blocking_pool,
                                                               Environment environment = Environment::system());
boost::asio::awaitable<errors::Result<void>> renew_self_signed_certificate(std::filesystem::path cert_path,
                                                                           std::filesystem::path key_path,
                                                                           boost::asio::any_io_executor blocking_pool,
                                                                           Environment environment, logging::Span span);
boost::asio::awaitable<errors::Result<void>> create_parent_directory_recursive(
    std::filesystem::path path, boost::asio::any_io_executor blocking_pool);

// Keeps a usable pair at the gateway's identity paths when its `generate_self_signed_cert`
// asks for one. The flag and the paths are read when this is called; the record need not
// outlive the returned operation. Its lines go under `span`: the caller's own (the signal
// task's on a reload), or none for the root.
boost::asio::awaitable<errors::Result<void>> generate_self_cert_if_needed(const config::GatewayConfig& gateway,
                                                                          boost::asio::any_io_executor blocking_pool,
                                                                          Environment environment,
                                                                          const logging::Span& span);

}  // namespace kestrune::common::self_signed
