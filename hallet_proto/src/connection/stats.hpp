#pragma once

// Cumulative counters of one connection: a plain fixed-size record, copied out by `stats()`.

#include <cstdint>

#include "hallet_proto/frame.hpp"
#include "hallet_proto/util/saturating.hpp"
#include "hallet_proto/util/time.hpp"

namespace hallet_proto::connection::stats {

// Adds `n` to a counter; a counter narrower than 64 bits stops at its largest value.
template <class Counter>
constexpr void bump(Counter& counter, std::uint64_t n = 1) noexcept {
    counter = util::saturating_add(counter, util::saturating_cast<Counter>(n));
}

struct UdpStats {
    std::uint64_t datagrams = 0;
    std::uint64_t bytes = 0;
    std::uint64_t io_calls = 0;
    friend bool operator==(const UdpStats&, const UdpStats&) = default;
};

// One counter per frame kind; PADDING is never counted. The kinds whose counts the gateway
// reports (ACK, DATAGRAM, STREAM) count in 64 bits; the others count in 32 bits and stop at
// 2^32 - 1 (`bump`), which keeps the counters of every connection record 160 bytes smaller.
struct FrameStats {
    std::uint64_t acks = 0;
    std::uint64_t datagram = 0;
    std::uint64_t stream = 0;
    std::uint32_t ack_frequency = 0;
    std::uint32_t crypto = 0;
    std::uint32_t connection_close = 0;  // both kinds
    std::uint32_t data_blocked = 0;
    std::uint32_t immediate_ack = 0;
    std::uint32_t max_data = 0;
    std::uint32_t max_stream_data = 0;
    std::uint32_t max_streams_bidi = 0;
    std::uint32_t max_streams_uni = 0;
    std::uint32_t new_connection_id = 0;
    std::uint32_t new_token = 0;
    std::uint32_t path_challenge = 0;
    std::uint32_t path_response = 0;
    std::uint32_t ping = 0;
    std::uint32_t reset_stream = 0;
    std::uint32_t retire_connection_id = 0;
    std::uint32_t stream_data_blocked = 0;
    std::uint32_t streams_blocked_bidi = 0;
    std::uint32_t streams_blocked_uni = 0;
    std::uint32_t stop_sending = 0;
    std::uint8_t handshake_done = 0;  // stops at 255

    // Counts one frame by its kind.
    void record(const frame::Frame& frame) noexcept;
    friend bool operator==(const FrameStats&, const FrameStats&) = default;
};

struct PathStats {
    util::Duration rtt;      // filled in by `stats()`
    std::uint64_t cwnd = 0;  // filled in by `stats()`
    std::uint64_t congestion_events = 0;
    std::uint64_t lost_packets = 0;
    std::uint64_t lost_bytes = 0;
    std::uint64_t sent_packets = 0;
    // Counted in 32 bits, stopping at 2^32 - 1 (`bump`): a connection sends few MTU probes.
    std::uint32_t sent_mtu_probes = 0;
    std::uint32_t lost_mtu_probes = 0;
    std::uint32_t black_holes = 0;
    std::uint16_t current_mtu = 0;  // filled in by `stats()`
    friend bool operator==(const PathStats&, const PathStats&) = default;
};

struct ConnectionStats {
    UdpStats udp_tx;
    UdpStats udp_rx;
    FrameStats frame_tx;
    FrameStats frame_rx;
    PathStats path;
    friend bool operator==(const ConnectionStats&, const ConnectionStats&) = default;
};

}  // namespace hallet_proto::connection::stats
