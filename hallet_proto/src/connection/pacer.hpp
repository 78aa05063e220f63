#pragma once

// The pacer of one path: a token bucket refilled at the congestion controller's rate
// (window / RTT, with a quarter more so that the window is not held back by the pacing
// itself), so that a full window leaves spread over the round trip instead of in one burst.
// The bucket is small (at most 32 full packets), so that what leaves at once fits in the
// receiver's socket buffer; when it is empty, `delay` gives the instant that the
// connection's pacing timer waits for.

#include <cstdint>
#include <optional>

#include "hallet_proto/util/time.hpp"

namespace hallet_proto::connection::pacer {

class Pacer {
public:
    Pacer() noexcept = default;
    Pacer(util::Duration smoothed_rtt, std::uint64_t window, std::uint16_t mtu, util::Instant now) noexcept;

    // When `bytes_to_send` may go: none for now, else the instant to wait for. A window of 0
    // means no pacing.
    [[nodiscard]] std::optional<util::Instant> delay(util::Duration smoothed_rtt, std::uint64_t bytes_to_send,
                                                     std::uint16_t mtu, std::uint64_t window,
                                                     util::Instant now) noexcept;
    // A packet of `packet_size` bytes left.
    void consume(std::uint64_t packet_size) noexcept;
    [[nodiscard]] static std::uint64_t burst_capacity(util::Duration smoothed_rtt, std::uint64_t window,
                                                      std::uint16_t mtu) noexcept;

    [[nodiscard]] std::uint64_t capacity() const noexcept { return capacity_; }
    [[nodiscard]] std::uint64_t tokens() const noexcept { return tokens_; }

private:
    std::uint64_t capacity_ = 0;
    std::uint64_t window_seen_ = 0;
    std::uint16_t mtu_seen_ = 0;
    std::uint64_t tokens_ = 0;
    util::Instant refilled_at_;
};

}  // namespace hallet_proto::connection::pacer
