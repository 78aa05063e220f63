/*
 * Moves written bytes into the send buffer within the peer's stream limit and takes the half from
 * Ready to Finishing or Resetting. The buffer's offset doubles as the count of bytes written, so
 * comparing it with the peer's limit gives the stream's budget.
 */
#include "hallet_proto/connection/streams/send.hpp"

#include <algorithm>

namespace hallet_proto::connection::streams::send {

Popped ByteSlice::pop_chunk(std::size_t limit) {
    const std::size_t n = std::min(limit, data_.size());
    if (n == 0) return {};
    Popped out{data_.first(n), 0};
    data_ = data_.subspan(n);
    if (data_.empty()) out.chunks_consumed = 1;
    return out;
}

std::expected<std::uint64_t, errors::WriteError> Send::write(BytesSource& source, std::uint64_t limit) {
    if (state_ != SendState::Ready) return std::unexpected(errors::ClosedStream{});
    if (stop_code_) return std::unexpected(errors::Stopped{*stop_code_});
    // The inner min keeps the subtraction from wrapping: with a limit of 1000 and 400 bytes
    // written the budget is 600.
    const std::uint64_t budget = peer_max_stream_data_ - std::min(peer_max_stream_data_, buffer_.offset());
    if (budget == 0) return std::unexpected(errors::Blocked{});
    limit = std::min(limit, budget);
    std::uint64_t taken = 0;
    while (limit > 0) {
        Popped chunk = source.pop_chunk(static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX)));
        if (chunk.bytes.empty()) break;
        limit -= chunk.bytes.size();
        taken += chunk.bytes.size();
        buffer_.write(chunk.bytes);
    }
    return taken;
}

std::expected<void, errors::FinishError> Send::finish() {
    if (stop_code_) return std::unexpected(errors::Stopped{*stop_code_});
    if (state_ != SendState::Ready) return std::unexpected(errors::ClosedStream{});
    state_ = SendState::Finishing;
    fin_pending_ = true;
    return {};
}

std::expected<std::uint64_t, errors::ClosedStream> Send::reset() {
    if (state_ == SendState::Resetting) return std::unexpected(errors::ClosedStream{});
    state_ = SendState::Resetting;
    // A reset replaces the FIN, so a finishing half no longer counts as pending because of it.
    fin_pending_ = false;
    return buffer_.unacked_len() - buffer_.acked_ahead();
}

bool Send::stop(VarInt code) noexcept {
    if (stop_code_) return false;
    stop_code_ = code;
    return true;
}

bool Send::increase_max_data(std::uint64_t offset) noexcept {
    if (offset <= peer_max_stream_data_) return false;
    // Only a stream that had used its whole limit can have been waiting for this frame, so the
    // caller wakes writers on this value.
    const bool was_blocked = buffer_.offset() == peer_max_stream_data_;
    peer_max_stream_data_ = offset;
    return was_blocked;
}

bool Send::ack(const frame::StreamMeta& frame) {
    if (state_ == SendState::Resetting) return false;  // the RESET_STREAM's acknowledgement ends the half
    // The FIN can be acknowledged before earlier bytes, so it is remembered until the buffer is
    // fully acknowledged too.
    if (frame.fin && state_ == SendState::Finishing) fin_acked_ = true;
    buffer_.ack({frame.offsets.start, frame.offsets.end});
    return state_ == SendState::Finishing && fin_acked_ && buffer_.is_fully_acked();
}

}  // namespace hallet_proto::connection::streams::send
