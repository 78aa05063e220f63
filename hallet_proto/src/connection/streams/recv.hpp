#pragma once

// The receive half of a stream: the peer's data up to the limit we announced, the final
// size rules, the peer's reset and our stop. The stream table owns every half and passes in
// the connection-level counters, so a half on its own checks both levels of flow control.

#include <cstdint>
#include <expected>
#include <optional>

#include "hallet_proto/connection/assembler.hpp"
#include "hallet_proto/frame.hpp"
#include "hallet_proto/transport_error.hpp"
#include "hallet_proto/varint.hpp"

namespace hallet_proto::connection::streams::recv {

using Result = std::expected<std::uint64_t, transport_error::Error>;

struct Ingested {
    std::uint64_t new_bytes = 0;  // connection credit the frame consumed
    bool closed = false;          // a stopped stream got its FIN: the table may free it
};

class Recv {
public:
    // `initial_max_data` is the stream receive window announced to the peer.
    explicit Recv(std::uint64_t initial_max_data) noexcept : stream_max_data_(initial_max_data) {}

    // A STREAM frame for this half. `payload_len` is the packet payload the data points into;
    // `received` and `max_data` are the connection's bytes received and limit granted.
    [[nodiscard]] std::expected<Ingested, transport_error::Error> ingest(const frame::Stream& frame,
                                                                         std::uint64_t payload_len,
                                                                         std::uint64_t received,
                                                                         std::uint64_t max_data);
    // The peer's RESET_STREAM; true when it newly reset the half.
    [[nodiscard]] std::expected<bool, transport_error::Error> reset(VarInt error_code, std::uint64_t final_offset,
                                                                    std::uint64_t received, std::uint64_t max_data);
    // The connection credit data ending at `offset` consumes, or FLOW_CONTROL_ERROR.
    [[nodiscard]] Result credit_consumed_by(std::uint64_t offset, std::uint64_t received, std::uint64_t max_data) const;

    // The application stops reading: held data is dropped. Returns the connection credit to
    // hand back (everything received and not read, gaps included).
    std::uint64_t stop();

    // The next in-order data, at most `max_length` bytes.
    [[nodiscard]] std::optional<assembler::Chunk> read(std::size_t max_length) { return assembler_.read(max_length); }
    // Everything up to the FIN has been read.
    [[nodiscard]] bool is_finished() const noexcept;

    // Whether a MAX_STREAM_DATA is due: still receiving, no FIN yet, not stopped, and the
    // reader moved at least an eighth of `window` past the last limit sent.
    [[nodiscard]] bool wants_max_stream_data(std::uint64_t window) const noexcept;
    // The value of the MAX_STREAM_DATA frame written now; it becomes the announced limit.
    std::uint64_t take_max_stream_data(std::uint64_t window) noexcept;

    [[nodiscard]] std::optional<std::uint64_t> final_size() const noexcept { return final_size_; }
    [[nodiscard]] std::optional<VarInt> reset_code() const noexcept { return reset_code_; }
    [[nodiscard]] bool is_reset() const noexcept { return reset_code_.has_value(); }
    [[nodiscard]] bool stopped() const noexcept { return stopped_; }
    [[nodiscard]] std::uint64_t end() const noexcept { return end_; }
    [[nodiscard]] std::uint64_t stream_max_data() const noexcept { return stream_max_data_; }
    [[nodiscard]] const assembler::Assembler& assembler() const noexcept { return assembler_; }
    [[nodiscard]] assembler::Assembler& assembler() noexcept { return assembler_; }

private:
    // Receiving: `final_size_` once a FIN arrived; reset: `reset_code_` set, `final_size_` the
    // size the RESET_STREAM carried.
    std::optional<std::uint64_t> final_size_;
    std::optional<VarInt> reset_code_;
    assembler::Assembler assembler_;
    std::uint64_t stream_max_data_;
    std::uint64_t end_ = 0;
    bool stopped_ = false;
};

}  // namespace hallet_proto::connection::streams::recv
