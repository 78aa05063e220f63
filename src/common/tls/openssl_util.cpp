/*
 * Parses DER certificates and PKCS#8 keys into owning handles, turns OpenSSL's error queue into
 * error values, and builds BIO types from a pair of callbacks. Both parsers clear the thread's
 * queue first, so that a failure reports its own errors and not those of an earlier call.
 */
#include "common/tls/openssl_util.hpp"

#include <openssl/err.h>

namespace kestrune::common::tls {

using errors::Error;
using errors::Result;

std::string drain_openssl_errors(std::string_view fallback) {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    if (text.empty()) text = fallback;
    return text;
}

Error openssl_error(std::string_view fallback) { return Error(drain_openssl_errors(fallback)); }

Result<X509Ptr> parse_certificate(std::span<const std::uint8_t> der) {
    ERR_clear_error();
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return std::unexpected(openssl_error("not an X.509 certificate"));
    // d2i_X509 moves `p` past the bytes it used: a 900-byte certificate in a 910-byte span leaves
    // `p` ten short of the end and is refused.
    if (p != der.data() + der.size()) return std::unexpected(Error("trailing data after the X.509 certificate"));
    return cert;
}

Result<EvpPkeyPtr> parse_private_key(std::span<const std::uint8_t> pkcs8_der) {
    ERR_clear_error();
    const unsigned char* p = pkcs8_der.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8_der.size()));
    if (info == nullptr) return std::unexpected(openssl_error("not a PKCS#8 private key"));
    // The key does not depend on `info`, which is therefore released before the result is tested,
    // on success and failure alike.
    EvpPkeyPtr key(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!key) return std::unexpected(openssl_error("unsupported PKCS#8 private key"));
    return key;
}

namespace {

long flush_only_control(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int ready_on_create(BIO* bio) {
    // OpenSSL refuses reads and writes on a BIO whose init flag is unset.
    BIO_set_init(bio, 1);
    return 1;
}

}  // namespace

const BIO_METHOD* new_source_sink_bio_method(const char* name, BioReadEx read, BioWriteEx write) {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
    if (made == nullptr) return nullptr;
    if (read != nullptr) BIO_meth_set_read_ex(made, read);
    if (write != nullptr) BIO_meth_set_write_ex(made, write);
    BIO_meth_set_ctrl(made, flush_only_control);
    BIO_meth_set_create(made, ready_on_create);
    return made;
}

}  // namespace kestrune::common::tls
