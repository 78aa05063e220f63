/*
 * Carries the application's reads and writes through to the stream table. A read moves the receive
 * half out of the table into a reader and pulls chunks from it. It ends by returning the half or,
 * once the FIN or a reset is reached, by dropping it and freeing the stream. Connection credit is
 * settled once, when the reader ends, so the table must outlive the reader.
 */
#include "hallet_proto/connection/streams/streams.hpp"

#include <cstdlib>
#include <utility>

#include "common/logging/log.hpp"

namespace hallet_proto::connection::streams {
namespace {
constexpr std::string_view kLogTarget = "hallet_proto::connection::streams";
}  // namespace

// The source becomes Finalized, so its destructor returns early instead of putting back a half it
// no longer holds.
Chunks::Chunks(Chunks&& other) noexcept
    : id_(other.id_),
      half_(std::move(other.half_)),
      streams_(other.streams_),
      pending_(other.pending_),
      state_(std::exchange(other.state_, State::Finalized)),
      reset_code_(other.reset_code_),
      read_(other.read_) {}

std::expected<Chunks, ReadableError> Chunks::open(StreamId id, bool ordered, state::StreamsState& streams,
                                                  sent_packet::Retransmits& pending) {
    if (!streams.has_recv_entry(id)) return std::unexpected(ClosedStream{});
    // A null half is not an error here: a stream can have an entry before its half is first used.
    if (const recv::Recv* half = streams.recv_half(id); half != nullptr && half->stopped()) {
        return std::unexpected(ClosedStream{});
    }
    state::TakenRecv half = streams.take_recv(id);
    if (auto ordering = half.mapped()->assembler().ensure_ordering(ordered); !ordering) {
        streams.put_back_recv(std::move(half));
        return std::unexpected(ordering.error());
    }
    return Chunks(id, std::move(half), streams, pending);
}

std::expected<std::optional<assembler::Chunk>, ReadError> Chunks::next(std::size_t max_length) {
    switch (state_) {
        case State::Reset: return std::unexpected(Reset{*reset_code_});
        case State::Finished: return std::nullopt;
        case State::Finalized: std::abort();  // a reader is not used after it ended
        case State::Reading: break;
    }
    if (auto chunk = half().read(max_length)) {
        read_ += chunk->bytes.size();
        return chunk;
    }
    if (half().is_reset()) {
        reset_code_ = half().reset_code();
        // Dropped, not put back: leaving Reading makes `finalize` skip the half, and later calls
        // answer from `reset_code_`.
        half_ = {};
        streams_->stream_freed(id_, state::Half::Recv);
        state_ = State::Reset;
        return std::unexpected(Reset{*reset_code_});
    }
    if (half().is_finished()) {
        half_ = {};
        streams_->stream_freed(id_, state::Half::Recv);
        state_ = State::Finished;
        return std::nullopt;
    }
    return std::unexpected(errors::Blocked{});
}

bool Chunks::finalize() {
    if (state_ == State::Finalized) return false;
    const bool was_reading = state_ == State::Reading;
    state_ = State::Finalized;
    bool queued = streams_->queue_max_streams(*pending_);
    if (was_reading) {
        const std::uint64_t window = streams_->stream_receive_window();
        // The half must be asked before the move below empties `half_`.
        if (half().wants_max_stream_data(window) && pending_->max_stream_data.insert(id_)) queued = true;
        streams_->put_back_recv(std::move(half_));
    }
    // Credits the sum in one step, also after a FIN or reset: chunks of 600 and 400 bytes give
    // 1000.
    if (streams_->add_read_credits(read_)) {
        pending_->max_data = true;
        queued = true;
    }
    return queued;
}

std::expected<std::uint64_t, errors::WriteError> SendStream::write(std::span<const std::uint8_t> data) {
    if (closed_) {
        KLOG_TRACE({{"self.id", id_.value()}}, "write blocked; connection draining");
        return std::unexpected(errors::Blocked{});
    }
    return streams_.write(id_, data);
}

}  // namespace hallet_proto::connection::streams
