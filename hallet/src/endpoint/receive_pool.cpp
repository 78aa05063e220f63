#include "hallet/endpoint/receive_pool.hpp"

#include <algorithm>
#include <atomic>

namespace hallet::endpoint {

using hallet_proto::util::BytesMut;

namespace {

// A pooled buffer is left empty once its bytes were handed out, and a buffer's `capacity`
// counts the room behind its window only while no one else holds its storage (else it is
// the window's size, 0). Each buffer has one byte more room than a datagram can take, so a
// buffer nobody else holds always has some.
bool free_for_reuse(const BytesMut& buffer) { return buffer.capacity() > 0; }

// Fills `buffer`, which nobody else sees, with `bytes` and hands them out as a window that
// shares its storage; the buffer itself stays behind, empty, to be reused.
BytesMut fill(BytesMut& buffer, std::span<const std::uint8_t> bytes) {
    // The last user may have let go on another thread: its reads of the bytes come first.
    std::atomic_thread_fence(std::memory_order_acquire);
    buffer.clear();
    buffer.put(bytes);
    return buffer.split_to(bytes.size());
}

}  // namespace

BytesMut ReceivePool::copy(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > capacity_) return BytesMut::copy_from(bytes);
    const std::size_t probes = std::min(kProbes, buffers_.size());
    for (std::size_t i = 0; i < probes; ++i) {
        BytesMut& buffer = buffers_[next_];
        next_ = (next_ + 1) % buffers_.size();
        if (free_for_reuse(buffer)) return fill(buffer, bytes);
    }
    if (buffers_.size() == kMaxBuffers) return BytesMut::copy_from(bytes);
    // The new buffer goes where the search goes on, so the next datagram looks at it last.
    buffers_.emplace_back(capacity_ + 1);
    return fill(buffers_.back(), bytes);
}

}  // namespace hallet::endpoint
