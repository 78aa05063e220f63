#pragma once

// The connection's own connection ids: how many were issued, which ones the peer has not
// retired yet, when each expires, and the Retire Prior To value that every NEW_CONNECTION_ID
// frame carries. Ids are made by the endpoint and handed in; this record only counts.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "hallet_proto/frame.hpp"
#include "hallet_proto/shared.hpp"
#include "hallet_proto/transport_error.hpp"
#include "hallet_proto/util/time.hpp"

namespace hallet_proto::connection::cid_state {

// An own id as announced in NEW_CONNECTION_ID.
struct IssuedCid {
    std::uint64_t sequence = 0;
    shared::ConnectionId id;
    frame::ResetTokenBytes reset_token{};
    friend bool operator==(const IssuedCid&, const IssuedCid&) = default;
};

// At most this many own ids are active at once, whatever the peer's limit.
inline constexpr std::uint64_t kLocalCidCount = 8;

// How many ids to ask the endpoint for once the peer's parameters are known: the peer's
// limit (capped at kLocalCidCount) less the handshake id; none with zero-length ids.
[[nodiscard]] std::uint64_t first_cids_to_issue(std::size_t cid_len, std::uint64_t peer_active_cid_limit) noexcept;

class CidState {
public:
    // `issued` ids (sequences 0 .. issued-1) were used in the handshake and are active.
    CidState(std::size_t cid_len, std::optional<util::Duration> cid_lifetime, util::Instant now, std::uint64_t issued);

    // When the oldest tracked own id expires.
    [[nodiscard]] std::optional<util::Instant> next_timeout() const;
    // Runs when the expiry timer fires; true when a NEW_CONNECTION_ID with a raised Retire
    // Prior To must be sent now (the caller asks the endpoint for one more id).
    [[nodiscard]] bool on_cid_timeout();
    // Records newly issued ids (ascending sequences continuing from `issued`).
    void new_cids(std::span<const IssuedCid> ids, util::Instant now);
    // The peer retired `sequence`; true when another own id may be issued under `limit`
    // (min of the peer's active_connection_id_limit and kLocalCidCount).
    [[nodiscard]] std::expected<bool, transport_error::Error> on_cid_retirement(std::uint64_t sequence,
                                                                                std::uint64_t limit);

    [[nodiscard]] std::uint64_t retire_prior_to() const noexcept { return retire_seq_; }
    [[nodiscard]] std::uint64_t issued() const noexcept { return issued_; }
    [[nodiscard]] std::size_t active_count() const noexcept { return active_seq_.size(); }
    [[nodiscard]] bool is_active(std::uint64_t sequence) const noexcept;
    [[nodiscard]] std::size_t cid_len() const noexcept { return cid_len_; }
    [[nodiscard]] std::size_t expiry_records() const noexcept { return retire_timestamp_.size(); }

private:
    struct Expiry {
        std::uint64_t sequence;  // every own id up to this one expires at `time`
        util::Instant time;
    };
    void track_lifetime(std::uint64_t sequence, util::Instant now);
    void add_active(std::uint64_t sequence);
    [[nodiscard]] bool any_active_in(std::uint64_t from, std::uint64_t to) const noexcept;

    // Oldest first. Vectors, for they hold no storage while empty (a deque and a set's
    // header do not), which the expiries are for every connection without an id lifetime,
    // and a handful of sequences is searched as fast in a sorted vector as in a tree.
    std::vector<Expiry> retire_timestamp_;
    std::uint64_t issued_;
    // Bounded: the peer can only keep what we issued, and we issue at most kLocalCidCount
    // beyond what it retired. Ascending.
    std::vector<std::uint64_t> active_seq_;
    std::uint64_t prev_retire_seq_ = 0;
    std::uint64_t retire_seq_ = 0;
    std::size_t cid_len_;
    std::optional<util::Duration> cid_lifetime_;
};

}  // namespace hallet_proto::connection::cid_state
