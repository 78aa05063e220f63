#include "common/tls/record_batch.hpp"

#include <algorithm>
#include <cstring>

#include "common/tls/openssl_util.hpp"

namespace kestrune::common::tls {

// The bytes written to the batch's BIO. A memory BIO of the library would zero its buffer on
// every write and every reset, which costs as much as the encryption: this one only appends.
struct RecordBatch::Sink {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::size_t capacity = 0;

    void append(const char* bytes, std::size_t count) {
        if (size + count > capacity) {
            const auto grown = std::max(size + count, capacity * 2);
            auto larger = std::make_unique_for_overwrite<char[]>(grown);
            if (size > 0) std::memcpy(larger.get(), data.get(), size);
            data = std::move(larger);
            capacity = grown;
        }
        std::memcpy(data.get() + size, bytes, count);
        size += count;
    }
};

namespace {

int sink_write(BIO* bio, const char* bytes, std::size_t count, std::size_t* written) {
    try {
        static_cast<RecordBatch::Sink*>(BIO_get_data(bio))->append(bytes, count);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    *written = count;
    return 1;
}

const BIO_METHOD* sink_method() {
    static const BIO_METHOD* const method = new_source_sink_bio_method("TLS record batch", nullptr, sink_write);
    return method;
}

}  // namespace

RecordBatch::RecordBatch() = default;
RecordBatch::RecordBatch(RecordBatch&&) noexcept = default;
RecordBatch& RecordBatch::operator=(RecordBatch&&) noexcept = default;
RecordBatch::~RecordBatch() = default;

errors::Result<RecordBatch> RecordBatch::create() {
    const BIO_METHOD* method = sink_method();
    if (method == nullptr) return std::unexpected(openssl_error("no BIO method for TLS record batches"));
    RecordBatch batch;
    batch.sink_ = std::make_unique<Sink>();
    batch.bio_.reset(BIO_new(method));
    if (!batch.bio_) return std::unexpected(openssl_error("no BIO for TLS record batches"));
    BIO_set_data(batch.bio_.get(), batch.sink_.get());
    return batch;
}

errors::Result<std::span<const char>> RecordBatch::seal(SSL* ssl, std::span<const char> plain) {
    sink_->size = 0;
    if (plain.empty()) return std::span<const char>();
    BIO* engine = SSL_get_wbio(ssl);
    if (engine == nullptr) return errors::fail("the TLS connection has no output");
    // SSL_set0_wbio releases one reference to the BIO it replaces and takes one to the new
    // one. The engine's BIO is often also the read side and must outlive the swap, and the
    // batch's BIO is ours: each gets a reference for the SSL object to release.
    if (BIO_up_ref(engine) != 1) return std::unexpected(openssl_error("cannot hold the TLS output"));
    if (BIO_up_ref(bio_.get()) != 1) {
        BIO_free(engine);
        return std::unexpected(openssl_error("cannot hold the TLS output"));
    }
    SSL_set0_wbio(ssl, bio_.get());
    // The batch's BIO takes everything, so no write waits; one in partial-write mode (which
    // the stream's engine sets) still makes one record a call.
    int sealed = 1;
    for (std::size_t done = 0, written = 0; sealed == 1 && done < plain.size(); done += written) {
        sealed = SSL_write_ex(ssl, plain.data() + done, plain.size() - done, &written);
    }
    SSL_set0_wbio(ssl, engine);
    if (sealed != 1) return std::unexpected(openssl_error("TLS write failed"));
    return std::span<const char>(sink_->data.get(), sink_->size);
}

}  // namespace kestrune::common::tls
