#pragma once

// The peer's connection ids, as NEW_CONNECTION_ID frames announce them: a ring of five
// slots, one of them the active id that our packets carry. Slot (cursor + k) mod 5 holds
// sequence offset + k, so a frame finds its slot without a search and the memory is fixed
// however many ids the peer sends.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "hallet_proto/coding.hpp"
#include "hallet_proto/frame.hpp"
#include "hallet_proto/shared.hpp"
#include "hallet_proto/transport_error.hpp"

namespace hallet_proto::cid_queue {

// The peer may keep this many of its ids announced to us at once; it is the
// active_connection_id_limit we announce (2 with zero-length ids).
inline constexpr std::size_t kLen = 5;

enum class InsertError : std::uint8_t { Retired, ExceedsLimit };

// Half-open [start, end) of peer sequence numbers to retire.
struct SeqRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend bool operator==(const SeqRange&, const SeqRange&) = default;
};

struct Rotation {
    SeqRange retire;                     // to send RETIRE_CONNECTION_ID for
    frame::ResetTokenBytes reset_token;  // of the id that became active
    friend bool operator==(const Rotation&, const Rotation&) = default;
};

// Peer ids retired by us whose RETIRE_CONNECTION_ID is not yet acknowledged, at most: twice
// the limit we announce is the least a peer may expect us to track, and a peer that raises
// Retire Prior To faster than our retirements are acknowledged must not grow the queue.
inline constexpr std::size_t kMaxPendingRetirements = 50;

// Appends `range` to the sequences waiting for RETIRE_CONNECTION_ID (`pending`, the queued
// ones; `in_flight` more were sent and are not acknowledged yet). CONNECTION_ID_LIMIT_ERROR "queued too many
// retired CIDs" when that would pass kMaxPendingRetirements; `pending` is then unchanged.
[[nodiscard]] std::expected<void, transport_error::Error> queue_retirements(SeqRange range,
                                                                            std::vector<std::uint64_t>& pending,
                                                                            std::size_t in_flight);

class CidQueue {
public:
    // The peer's first id: sequence 0, no reset token.
    explicit CidQueue(const shared::ConnectionId& first) noexcept;

    // Stores the id of a NEW_CONNECTION_ID frame. A Retire Prior To beyond the active id
    // moves the active id forward and says which sequences to retire.
    [[nodiscard]] std::expected<std::optional<Rotation>, InsertError> insert(const frame::NewConnectionId& frame);
    // Switches to the next known id (after a local rebinding); none known: nothing changes.
    [[nodiscard]] std::optional<Rotation> next();

    [[nodiscard]] const shared::ConnectionId& active() const noexcept;
    // Replaces the active id during the handshake (the server's chosen id, or a Retry's),
    // without a reset token.
    void replace_active(const shared::ConnectionId& id) noexcept;
    [[nodiscard]] std::uint64_t active_seq() const noexcept { return offset_; }
    // The active id's reset token, when it came with one.
    [[nodiscard]] std::optional<frame::ResetTokenBytes> active_reset_token() const noexcept;

private:
    struct Slot {
        shared::ConnectionId id;
        std::optional<frame::ResetTokenBytes> reset_token;
    };
    // The non-empty slot at distance `from` or later from the cursor (the distance), if any.
    [[nodiscard]] std::optional<std::size_t> find_from(std::size_t from) const noexcept;
    [[nodiscard]] const Slot& active_slot() const noexcept;

    std::array<std::optional<Slot>, kLen> buffer_{};
    // Below kLen: one byte, in the padding after the slots.
    std::uint8_t cursor_ = 0;
    std::uint64_t offset_ = 0;
};

}  // namespace hallet_proto::cid_queue

template <>
struct fmt::formatter<hallet_proto::cid_queue::InsertError> : hallet_proto::coding::TextFormatter {
    auto format(hallet_proto::cid_queue::InsertError e, fmt::format_context& ctx) const -> decltype(ctx.out()) {
        return fmt::format_to(ctx.out(), "{}",
                              e == hallet_proto::cid_queue::InsertError::Retired ? "Retired" : "ExceedsLimit");
    }
};
