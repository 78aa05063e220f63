#pragma once

// Owning handles for OpenSSL objects and the conversion of its error queue into an
// error value. Every failing OpenSSL call is followed by `openssl_error`, which empties
// the thread's queue so nothing is left behind for the next TLS call.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/errors/error.hpp"

namespace kestrune::common::tls {

namespace detail {
template <auto Free>
struct OpensslDeleter {
    template <class T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};
}  // namespace detail

using X509Ptr = std::unique_ptr<X509, detail::OpensslDeleter<X509_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, detail::OpensslDeleter<EVP_PKEY_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, detail::OpensslDeleter<X509_STORE_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, detail::OpensslDeleter<SSL_CTX_free>>;
using SslSessionPtr = std::unique_ptr<SSL_SESSION, detail::OpensslDeleter<SSL_SESSION_free>>;

// The texts of every error waiting in this thread's queue, joined by "; ", and an
// empty queue afterwards. `fallback` when the queue held nothing.
std::string drain_openssl_errors(std::string_view fallback = "unknown TLS library error");

// An error whose root is the drained queue.
errors::Error openssl_error(std::string_view fallback = "unknown TLS library error");

// A BIO type of our own that moves bytes through `read` and `write` (either may be null):
// flushing succeeds at once and every other control request is unsupported. Made once per
// type and kept for the process; null when the library could not make it.
using BioReadEx = int (*)(BIO*, char*, std::size_t, std::size_t*);
using BioWriteEx = int (*)(BIO*, const char*, std::size_t, std::size_t*);
const BIO_METHOD* new_source_sink_bio_method(const char* name, BioReadEx read, BioWriteEx write);

// A parsed certificate; fails when the bytes are not exactly one DER certificate.
errors::Result<X509Ptr> parse_certificate(std::span<const std::uint8_t> der);
// A parsed PKCS#8 private key.
errors::Result<EvpPkeyPtr> parse_private_key(std::span<const std::uint8_t> pkcs8_der);

}  // namespace kestrune::common::tls
