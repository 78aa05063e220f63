#pragma once

// TLS records sealed into memory, for a writer that sends many records with one system
// call. A TLS stream whose engine flushes its output after every record makes one send
// (and wakes its peer once) per 16 KiB; a large body written through it spends more on
// that than on the encryption. The batch borrows the connection's SSL object for one
// write: its output goes to a memory buffer instead of the stream's engine, and the
// caller sends those bytes on the socket beneath.
//
// Seal only between the stream's own operations: none of its reads or writes in flight,
// and all of its earlier output sent (a completed write leaves nothing behind). The
// sealed bytes must reach the socket before the stream writes again, or records go out of
// order.

#include <memory>
#include <span>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "common/errors/error.hpp"

namespace kestrune::common::tls {

class RecordBatch {
public:
    [[nodiscard]] static errors::Result<RecordBatch> create();

    RecordBatch(RecordBatch&&) noexcept;
    RecordBatch& operator=(RecordBatch&&) noexcept;
    ~RecordBatch();

    // The records that carry `plain` on `ssl`'s connection, valid until the next call.
    // A failure leaves the connection unusable: the caller closes it.
    [[nodiscard]] errors::Result<std::span<const char>> seal(SSL* ssl, std::span<const char> plain);

    struct Sink;  // the sealed bytes; its buffer is kept across calls

private:
    struct BioFree {
        void operator()(BIO* bio) const noexcept { BIO_free(bio); }
    };
    RecordBatch();

    std::unique_ptr<Sink> sink_;
    std::unique_ptr<BIO, BioFree> bio_;
};

}  // namespace kestrune::common::tls
