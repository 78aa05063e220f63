#pragma once

// The handles through which the application works on streams. Each borrows the stream table
// (and the Data space's pending control frames) for one call; the connection hands them out.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "hallet_proto/connection/assembler.hpp"
#include "hallet_proto/connection/sent_packet.hpp"
#include "hallet_proto/connection/streams/errors.hpp"
#include "hallet_proto/connection/streams/recv.hpp"
#include "hallet_proto/connection/streams/state.hpp"
#include "hallet_proto/shared.hpp"
#include "hallet_proto/varint.hpp"

namespace hallet_proto::connection::streams {

using errors::ClosedStream;
// The stream was reset by the peer with this code.
struct Reset {
    VarInt code;
    friend bool operator==(Reset, Reset) = default;
};
using ReadableError = std::variant<ClosedStream, assembler::IllegalOrderedRead>;
using ReadError = std::variant<errors::Blocked, Reset>;

// One read of a receive half: the half is taken out of the table for the reader's lifetime
// and put back (with any credit it earned queued) by `finalize` or the destructor.
class Chunks {
public:
    Chunks(const Chunks&) = delete;
    Chunks& operator=(const Chunks&) = delete;
    Chunks(Chunks&& other) noexcept;
    Chunks& operator=(Chunks&&) = delete;
    ~Chunks() { (void)finalize(); }

    [[nodiscard]] static std::expected<Chunks, ReadableError> open(StreamId id, bool ordered,
                                                                   state::StreamsState& streams,
                                                                   sent_packet::Retransmits& pending);

    // The next data, at most `max_length` bytes; none when every byte up to the FIN was read.
    [[nodiscard]] std::expected<std::optional<assembler::Chunk>, ReadError> next(std::size_t max_length);
    // Ends the read; true when credit frames were queued and the connection should transmit.
    bool finalize();

private:
    enum class State : std::uint8_t { Reading, Reset, Finished, Finalized };
    Chunks(StreamId id, state::TakenRecv half, state::StreamsState& streams, sent_packet::Retransmits& pending) noexcept
        : id_(id), half_(std::move(half)), streams_(&streams), pending_(&pending) {}
    [[nodiscard]] recv::Recv& half() noexcept { return *half_.mapped(); }

    StreamId id_;
    state::TakenRecv half_;
    state::StreamsState* streams_;
    sent_packet::Retransmits* pending_;
    State state_ = State::Reading;
    std::optional<VarInt> reset_code_;
    std::uint64_t read_ = 0;
};

class RecvStream {
public:
    RecvStream(StreamId id, state::StreamsState& streams, sent_packet::Retransmits& pending) noexcept
        : id_(id), streams_(streams), pending_(pending) {}
    [[nodiscard]] std::expected<Chunks, ReadableError> read(bool ordered) {
        return Chunks::open(id_, ordered, streams_, pending_);
    }
    [[nodiscard]] std::expected<void, ClosedStream> stop(VarInt code) { return streams_.stop(id_, code, pending_); }

private:
    StreamId id_;
    state::StreamsState& streams_;
    sent_packet::Retransmits& pending_;
};

class SendStream {
public:
    // `connection_closed`: the connection is closed, draining or drained; writes are refused.
    SendStream(StreamId id, state::StreamsState& streams, sent_packet::Retransmits& pending,
               bool connection_closed) noexcept
        : id_(id), streams_(streams), pending_(pending), closed_(connection_closed) {}
    [[nodiscard]] std::expected<std::uint64_t, errors::WriteError> write(std::span<const std::uint8_t> data);
    [[nodiscard]] std::expected<void, errors::FinishError> finish() { return streams_.finish(id_); }
    [[nodiscard]] std::expected<void, ClosedStream> reset(VarInt code) { return streams_.reset(id_, code, pending_); }

private:
    StreamId id_;
    state::StreamsState& streams_;
    sent_packet::Retransmits& pending_;
    bool closed_;
};

class Streams {
public:
    Streams(state::StreamsState& streams, bool connection_closed) noexcept
        : streams_(streams), closed_(connection_closed) {}
    [[nodiscard]] std::optional<StreamId> open(Dir dir) { return closed_ ? std::nullopt : streams_.open(dir); }
    [[nodiscard]] std::optional<StreamId> accept(Dir dir) { return streams_.accept(dir); }
    [[nodiscard]] bool has_unaccepted(Dir dir) const noexcept { return streams_.has_unaccepted(dir); }

private:
    state::StreamsState& streams_;
    bool closed_;
};

}  // namespace hallet_proto::connection::streams
