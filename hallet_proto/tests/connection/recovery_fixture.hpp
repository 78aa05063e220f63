#pragma once

// A sender for loss-detection tests: an established server that records Data-space packets
// the way the packet builder does, takes ACK frames in their decoded wire form and fires
// its LossDetection timer on request.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "connection_fixture.hpp"
#include "hallet_proto/congestion/new_reno.hpp"
#include "hallet_proto/connection/connection.hpp"
#include "hallet_proto/frame.hpp"

namespace hallet_proto::connection::testing {

using util::Instant;

inline constexpr std::uint16_t kSize = 1200;

// An ACK frame as the peer sends it: inclusive [smallest, largest] pairs, any order.
inline frame::Ack ack_of(std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges, std::uint64_t delay = 0,
                         std::optional<frame::EcnCounts> ecn = std::nullopt) {
    std::ranges::sort(ranges);
    std::vector<frame::PacketRange> half_open;
    for (const auto& [lo, hi] : ranges) half_open.push_back({lo, hi + 1});
    util::BytesMut out;
    frame::Ack::encode(delay, half_open, ecn, out);
    auto frames = frame::Iter::make(std::move(out).freeze());
    EXPECT_TRUE(frames.has_value());
    auto f = frames->next();
    EXPECT_TRUE(f && f->has_value());
    return *(*f)->get<frame::Ack>();
}

inline std::shared_ptr<config::TransportConfig> new_reno_transport() {
    auto transport = std::make_shared<config::TransportConfig>();
    transport->congestion_controller_factory(std::make_shared<congestion::new_reno::NewRenoConfig>());
    transport->mtu_discovery_config(std::nullopt);
    return transport;
}

// An established server whose Data-space numbers run without a skip for a while.
struct Sender {
    explicit Sender(std::uint8_t seed = 1, std::shared_ptr<config::TransportConfig> transport = new_reno_transport())
        : h(Options{.transport = std::move(transport), .seed = seed}), c(*h.conn) {
        h.establish();
        c.path.validated = true;
        // Move past the first skipped number: the next one lies at 64 or later.
        auto& sp = c.space(SpaceId::Data);
        while (!c.pn_filter.prev_skipped()) (void)c.pn_filter.allocate(c.random, sp);
    }

    // Records one Data-space packet the way the packet builder does.
    std::uint64_t send(Instant now, bool ack_eliciting = true, std::uint16_t size = kSize) {
        auto& sp = c.space(SpaceId::Data);
        const std::uint64_t pn = c.pn_filter.allocate(c.random, sp);
        packet_space::SentPacket packet;
        packet.time_sent = now;
        packet.sent_bytes = ack_eliciting ? size : std::uint16_t{0};
        packet.ack_eliciting = ack_eliciting;
        c.path.add_in_flight(pn, packet);
        c.path.in_flight.bytes -= sp.sent(pn, std::move(packet),
                                          c.pto(SpaceId::Data) * packet_space::kNonElicitingTailAgePtos);
        if (ack_eliciting) sp.time_of_last_ack_eliciting_packet = now;
        c.set_loss_detection_timer(now);
        return pn;
    }

    [[nodiscard]] bool tracked(std::uint64_t pn) const {
        return c.space(SpaceId::Data).sent_packets().get(pn) != nullptr;
    }
    [[nodiscard]] std::optional<Instant> timer() const { return c.timers.get(Timer::LossDetection); }
    void fire(Instant now) {
        c.timers.stop(Timer::LossDetection);
        c.on_loss_timer(now);
    }
    // `delay` is the frame's field (the peer's exponent applied by the receiver).
    std::expected<void, transport_error::Error> ack(Instant now, std::vector<std::pair<std::uint64_t, std::uint64_t>> r,
                                                    std::uint64_t delay = 0,
                                                    std::optional<frame::EcnCounts> ecn = frame::EcnCounts{}) {
        return c.on_ack_received(now, SpaceId::Data, ack_of(std::move(r), delay, ecn));
    }

    Harness h;
    Connection& c;
};

}  // namespace hallet_proto::connection::testing
