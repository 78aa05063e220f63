#pragma once

// PATH_RESPONSE frames owed to the peer, each for the address its PATH_CHALLENGE came from.
// A response to an address other than the current path's is sent from there, outside the
// path's anti-amplification counters; so the queue also counts, per such address, the bytes
// received from it and sent to it, and the transmit path pads a response only as far as three
// times the bytes received allow. A spoofed small challenge then buys no large reflection.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "hallet_proto/connection/paths.hpp"
#include "hallet_proto/token.hpp"

namespace hallet_proto::connection::path_responses {

// Queued responses kept at most (one per address); the per-address byte counts are bounded alike.
inline constexpr std::size_t kMaxPathResponses = 16;

struct OffPathResponse {
    std::uint64_t token;
    token::SocketAddress remote;
    // Bytes that may still be sent to `remote` (the datagram carrying the response included).
    std::uint64_t budget;
};

class PathResponses {
public:
    // A PATH_CHALLENGE carrying `token` arrived in packet `packet` from `remote`, in a datagram
    // of `datagram_bytes`. A response queued for the same address is replaced unless it came
    // from a later packet; past `kMaxPathResponses` addresses the challenge is ignored.
    void push(std::uint64_t packet, std::uint64_t token, const token::SocketAddress& remote,
              std::uint64_t datagram_bytes);
    // The last queued response when it is owed to an address other than `current`.
    [[nodiscard]] std::optional<OffPathResponse> take_off_path(const token::SocketAddress& current);
    // The last queued response's token when it is owed to `current`.
    [[nodiscard]] std::optional<std::uint64_t> take_on_path(const token::SocketAddress& current);
    // Bytes that went to `remote` off the current path; counted against its budget.
    void on_off_path_sent(const token::SocketAddress& remote, std::uint64_t bytes) noexcept;
    [[nodiscard]] std::uint64_t off_path_budget(const token::SocketAddress& remote) const noexcept;
    [[nodiscard]] bool is_empty() const noexcept { return pending_.empty(); }
    [[nodiscard]] std::size_t size() const noexcept { return pending_.size(); }

private:
    struct Pending {
        std::uint64_t packet;
        std::uint64_t token;
        token::SocketAddress remote;
    };
    struct Traffic {
        token::SocketAddress remote;
        std::uint64_t received = 0;
        std::uint64_t sent = 0;
    };

    Traffic& traffic_for(const token::SocketAddress& remote);
    [[nodiscard]] const Traffic* find_traffic(const token::SocketAddress& remote) const noexcept;

    std::vector<Pending> pending_;
    std::vector<Traffic> traffic_;  // oldest first
};

}  // namespace hallet_proto::connection::path_responses
