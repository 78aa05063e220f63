#pragma once

// Path MTU discovery (RFC 8899's packetization-layer search) and a loss-pattern detector that
// notices when a path stops carrying packets of the size in use. The search probes sizes
// between the confirmed MTU and an upper bound by bisection; the detector lowers the MTU back
// to the minimum when losses of large packets keep coming with no large packet acknowledged.
// Nothing here reads a clock: the caller passes `now` and the packet numbers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "hallet_proto/config.hpp"
#include "hallet_proto/packet.hpp"
#include "hallet_proto/util/time.hpp"

namespace hallet_proto::connection::mtu_discovery {

// Until the peer's max_udp_payload_size is known, the largest UDP payload over IPv4.
inline constexpr std::uint16_t kDefaultPeerMaxPayload = 65527;
// A size whose probe was lost this many times is abandoned.
inline constexpr std::uint64_t kMaxProbeTransmissions = 3;
// A black hole is declared once more suspicious loss bursts than this are kept.
inline constexpr std::size_t kBlackHoleThreshold = 3;

// Judges bursts of lost ordinary packets (lost probes are not reported here). A burst is
// suspicious when it could be explained by a drop of the path MTU: all its packets were larger
// than the minimum MTU and no packet as large sent after it was acknowledged.
class BlackHoleDetector {
public:
    explicit BlackHoleDetector(std::uint16_t min_mtu) noexcept;

    void on_non_probe_lost(std::uint64_t packet_number, std::uint16_t size) noexcept;
    // A probe of `size` was acknowledged: the path carries that size, every kept burst is moot.
    void on_probe_acked(std::uint64_t packet_number, std::uint16_t size) noexcept;
    void on_non_probe_acked(std::uint64_t packet_number, std::uint16_t size) noexcept;
    // Closes the open burst; true (and all bursts forgotten) when enough suspicious ones are kept.
    [[nodiscard]] bool black_hole_detected() noexcept;

    [[nodiscard]] std::size_t suspicious_bursts() const noexcept { return suspicious_count_; }

private:
    struct Burst {
        std::uint64_t last_packet;
        std::uint16_t smallest_size;
    };

    void finish_burst() noexcept;

    std::array<std::uint16_t, kBlackHoleThreshold + 1> suspicious_{};
    std::size_t suspicious_count_ = 0;
    std::optional<Burst> burst_;
    std::uint64_t last_large_acked_packet_ = 0;
    std::uint16_t largest_acked_size_;
    std::uint16_t min_mtu_;
};

class MtuDiscovery {
public:
    // Search state while a search runs.
    struct Search {
        std::uint16_t lower_bound;     // confirmed
        std::uint16_t upper_bound;     // largest size still worth probing
        std::uint16_t minimum_change;  // at least 1, so that a search always ends
        std::uint16_t last_probed;     // starts at the lower bound, counted as confirmed
        std::optional<std::uint64_t> probe_packet;
        std::uint64_t probe_losses = 0;  // of probes of `last_probed`
    };

    // `config` absent: discovery is off for this path, and only a black hole changes the MTU
    // (down to `min_mtu`). A known peer maximum is applied at once.
    MtuDiscovery(std::uint16_t path_mtu, std::uint16_t min_mtu, std::optional<std::uint16_t> peer_max_payload,
                 const std::optional<config::MtuDiscoveryConfig>& config) noexcept;

    [[nodiscard]] std::uint16_t current_mtu() const noexcept { return current_mtu_; }
    // The peer's max_udp_payload_size transport parameter arrived.
    void apply_peer_max_payload(std::uint16_t value) noexcept;

    // The size of an MTU probe to send now in packet `next_packet_number`, if one is due.
    [[nodiscard]] std::optional<std::uint16_t> poll_transmit(util::Instant now,
                                                             std::uint64_t next_packet_number) noexcept;
    // True when `packet_number` was the probe in flight: the MTU grew, and the caller tells the
    // congestion controller.
    [[nodiscard]] bool on_acked(packet::SpaceId space, std::uint64_t packet_number, std::uint16_t size) noexcept;
    [[nodiscard]] std::optional<std::uint64_t> probe_in_flight() const noexcept;
    void on_probe_lost() noexcept;
    void on_non_probe_lost(std::uint64_t packet_number, std::uint16_t size) noexcept {
        black_hole_.on_non_probe_lost(packet_number, size);
    }
    // Called once after the losses of one loss-detection run were reported. True: the MTU fell
    // back to the minimum (the caller tells the controller and drops datagrams that no longer fit).
    [[nodiscard]] bool black_hole_detected(util::Instant now) noexcept;

    [[nodiscard]] bool enabled() const noexcept { return enabled_.has_value(); }
    [[nodiscard]] const Search* search() const noexcept;
    // When a finished search (or a black hole) restarts probing; none while not in that phase.
    [[nodiscard]] std::optional<util::Instant> next_activation() const noexcept;

private:
    struct Initial {};
    struct Complete {
        util::Instant next_activation;
    };
    struct Enabled {
        std::variant<Initial, Search, Complete> phase;
        std::uint16_t peer_max_payload;
        config::MtuDiscoveryConfig config;
    };

    std::optional<std::uint16_t> next_probe(Search& search, util::Instant now,
                                            std::uint64_t next_packet_number) noexcept;

    std::uint16_t current_mtu_;
    std::uint16_t min_mtu_;
    std::optional<Enabled> enabled_;
    BlackHoleDetector black_hole_;
};

}  // namespace hallet_proto::connection::mtu_discovery
