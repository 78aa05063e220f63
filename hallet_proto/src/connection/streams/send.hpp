#pragma once

// The send half of a stream: the peer's stream-level limit, the FIN and the reset, over the
// send buffer that holds the bytes until they are acknowledged.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "hallet_proto/connection/send_buffer.hpp"
#include "hallet_proto/connection/streams/errors.hpp"
#include "hallet_proto/frame.hpp"
#include "hallet_proto/util/bytes.hpp"
#include "hallet_proto/varint.hpp"

namespace hallet_proto::connection::streams::send {

struct Popped {
    // Valid until the next pop: the send buffer copies it at once.
    std::span<const std::uint8_t> bytes;
    std::size_t chunks_consumed = 0;
};

// Where written bytes come from.
class BytesSource {
public:
    virtual ~BytesSource() = default;
    // At most `limit` bytes; empty when the source is exhausted.
    virtual Popped pop_chunk(std::size_t limit) = 0;
};

// A borrowed byte slice. Its pops are views of the caller's bytes: the send buffer makes the
// one copy, into storage it reuses.
class ByteSlice final : public BytesSource {
public:
    explicit ByteSlice(std::span<const std::uint8_t> data) noexcept : data_(data) {}
    Popped pop_chunk(std::size_t limit) override;

private:
    std::span<const std::uint8_t> data_;
};

enum class SendState : std::uint8_t { Ready, Finishing, Resetting };

class Send {
public:
    // `pool` is the connection's block pool (a pool of its own when empty).
    explicit Send(std::uint64_t peer_max_stream_data, std::shared_ptr<send_buffer::BlockPool> pool = {})
        : buffer_(std::move(pool)), peer_max_stream_data_(peer_max_stream_data) {}

    // Moves at most `limit` bytes (the connection's credit) from `source` into the buffer.
    [[nodiscard]] std::expected<std::uint64_t, errors::WriteError> write(BytesSource& source, std::uint64_t limit);
    // Queues the FIN.
    [[nodiscard]] std::expected<void, errors::FinishError> finish();
    // Starts a reset. Returns the bytes to release from the connection's send window: those
    // still unacknowledged (bytes acknowledged out of order were released already).
    [[nodiscard]] std::expected<std::uint64_t, errors::ClosedStream> reset();
    // The peer's STOP_SENDING; false when a code was already recorded.
    bool stop(VarInt code) noexcept;
    // A MAX_STREAM_DATA; true when it raised the limit of a stream that had used it all.
    bool increase_max_data(std::uint64_t offset) noexcept;
    // An acknowledged STREAM frame; true when the stream is finished: FIN and every byte acknowledged.
    bool ack(const frame::StreamMeta& frame);

    // Unsent or lost bytes, or a FIN still to send.
    [[nodiscard]] bool is_pending() const noexcept { return buffer_.has_unsent_data() || fin_pending_; }
    [[nodiscard]] SendState state() const noexcept { return state_; }
    [[nodiscard]] bool fin_acked() const noexcept { return fin_acked_; }
    [[nodiscard]] bool fin_pending() const noexcept { return fin_pending_; }
    void clear_fin_pending() noexcept { fin_pending_ = false; }
    void set_fin_pending() noexcept { fin_pending_ = true; }
    [[nodiscard]] std::optional<VarInt> stop_code() const noexcept { return stop_code_; }
    [[nodiscard]] std::uint64_t peer_max_stream_data() const noexcept { return peer_max_stream_data_; }
    [[nodiscard]] std::int32_t priority() const noexcept { return priority_; }
    [[nodiscard]] bool connection_blocked() const noexcept { return connection_blocked_; }
    void set_connection_blocked(bool blocked) noexcept { connection_blocked_ = blocked; }
    [[nodiscard]] send_buffer::SendBuffer& buffer() noexcept { return buffer_; }
    [[nodiscard]] const send_buffer::SendBuffer& buffer() const noexcept { return buffer_; }

private:
    std::optional<VarInt> stop_code_;
    send_buffer::SendBuffer buffer_;
    std::uint64_t peer_max_stream_data_;
    std::int32_t priority_ = 0;
    bool fin_pending_ = false;
    bool fin_acked_ = false;
    bool connection_blocked_ = false;
    SendState state_ = SendState::Ready;
};

}  // namespace hallet_proto::connection::streams::send
