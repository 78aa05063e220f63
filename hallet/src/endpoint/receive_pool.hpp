#pragma once

// The storage received datagrams are handed to the protocol in. A datagram's bytes must
// outlive the receive batch (decoded frames point into them until the application reads
// them), so each one needs storage of its own; the pool keeps that storage and takes a
// buffer back once nothing refers to it any more, so a steady flow of datagrams allocates
// nothing. Buffers are made only when every one looked at is still in use, and at most
// `kMaxBuffers` are kept: an idle endpoint holds one, a busy one as many as are in flight.
// Used by one driver at a time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "hallet_proto/util/bytes.hpp"

namespace hallet::endpoint {

class ReceivePool {
public:
    // Buffers kept at most; a datagram that finds all of them in use gets storage of its own.
    static constexpr std::size_t kMaxBuffers = 256;
    // Buffers looked at before a new one is made.
    static constexpr std::size_t kProbes = 4;

    // `capacity`: the room of each buffer (a datagram larger than that gets storage of its own).
    explicit ReceivePool(std::size_t capacity) : capacity_(capacity) {}

    // A copy of `bytes` in a pooled buffer when one is free.
    [[nodiscard]] hallet_proto::util::BytesMut copy(std::span<const std::uint8_t> bytes);

    [[nodiscard]] std::size_t buffers() const noexcept { return buffers_.size(); }

private:
    std::size_t capacity_;
    std::vector<hallet_proto::util::BytesMut> buffers_;
    std::size_t next_ = 0;
};

}  // namespace hallet::endpoint
