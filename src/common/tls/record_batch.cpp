#include "common/tls/record_batch.hpp"

#include "common/tls/openssl_util.hpp"

namespace kestrune::common::tls {

errors::Result<RecordBatch> RecordBatch::create() {
    BIO* memory = BIO_new(BIO_s_mem());
    if (memory == nullptr) return std::unexpected(openssl_error("no memory BIO"));
    return RecordBatch(memory);
}

errors::Result<std::span<const char>> RecordBatch::seal(SSL* ssl, std::span<const char> plain) {
    if (plain.empty()) return std::span<const char>();
    BIO* engine = SSL_get_wbio(ssl);
    if (engine == nullptr) return errors::fail("the TLS connection has no output");
    (void)BIO_reset(memory_.get());
    // SSL_set0_wbio releases one reference to the BIO it replaces and takes one to the new
    // one. The engine's BIO is often also the read side and must outlive the swap, and the
    // memory BIO is ours: each gets a reference for the SSL object to release.
    if (BIO_up_ref(engine) != 1) return std::unexpected(openssl_error("cannot hold the TLS output"));
    if (BIO_up_ref(memory_.get()) != 1) {
        BIO_free(engine);
        return std::unexpected(openssl_error("cannot hold the TLS output"));
    }
    SSL_set0_wbio(ssl, memory_.get());
    // A memory BIO takes everything, so no write waits; one in partial-write mode (which
    // the stream's engine sets) still makes one record a call.
    int sealed = 1;
    for (std::size_t done = 0, written = 0; sealed == 1 && done < plain.size(); done += written) {
        sealed = SSL_write_ex(ssl, plain.data() + done, plain.size() - done, &written);
    }
    SSL_set0_wbio(ssl, engine);
    if (sealed != 1) return std::unexpected(openssl_error("TLS write failed"));
    char* data = nullptr;
    const long size = BIO_get_mem_data(memory_.get(), &data);
    return std::span<const char>(data, static_cast<std::size_t>(size));
}

}  // namespace kestrune::common::tls
