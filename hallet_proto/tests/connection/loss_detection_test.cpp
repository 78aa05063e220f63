// Loss detection driven directly: packets are recorded as the packet builder records them, ACK
// frames are decoded from their wire form and handed to the connection, and the LossDetection
// timer is fired when it is due.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "hallet_proto/congestion/new_reno.hpp"
#include "hallet_proto/connection/connection.hpp"
#include "recovery_fixture.hpp"
#include "support/log_capture.hpp"

namespace hallet_proto::connection {
namespace {

using testing::ack_of;
using testing::Harness;
using testing::kSize;
using testing::Options;
using testing::Sender;
using util::Duration;
using util::Instant;

TEST(LossDetection, PacketAndTimeThresholdsWithTheDefaults) {
    Sender s;
    const Instant t0 = s.h.t0;
    std::vector<std::uint64_t> pn;
    for (int i = 0; i < 8; ++i) pn.push_back(s.send(t0));
    pn.push_back(s.send(t0 + Duration::from_millis(80)));  // 8th and 9th: sent late
    pn.push_back(s.send(t0 + Duration::from_millis(80)));
    pn.push_back(s.send(t0 + Duration::from_millis(90)));  // "packet 10"
    const Instant now = t0 + Duration::from_millis(190);   // RTT 100 ms
    ASSERT_TRUE(s.ack(now, {{pn[10], pn[10]}}));

    // Three or more below the largest: lost at once; 8 and 9 wait for 9/8 of the RTT.
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(s.tracked(pn[static_cast<std::size_t>(i)])) << i;
    EXPECT_TRUE(s.tracked(pn[8]) && s.tracked(pn[9]));
    EXPECT_EQ(s.c.counters.path.lost_packets, 8U);
    EXPECT_EQ(s.c.counters.path.congestion_events, 1U);
    const Instant due = t0 + Duration::from_millis(80) + Duration::from_micros(112'500);
    // The 9/8 is taken in single precision: a few nanoseconds either way.
    ASSERT_TRUE(s.timer().has_value());
    EXPECT_LT((*s.timer() > due ? *s.timer() - due : due - *s.timer()), Duration::from_micros(1));
    s.fire(*s.timer());
    EXPECT_FALSE(s.tracked(pn[8]) || s.tracked(pn[9]));
    EXPECT_EQ(s.c.counters.path.lost_packets, 10U);
    // Nothing ack-eliciting left in flight: the timer stops.
    EXPECT_EQ(s.timer(), std::nullopt);
}

// Two lost ack-eliciting packets more than 3 x PTO(Data) apart, both sent after the first RTT
// sample, collapse the window to 2 x MTU; an acknowledged packet between them breaks the run.
TEST(LossDetection, PersistentCongestion) {
    struct Case {
        const char* name;
        bool ack_between;
        bool before_first_sample;
        bool persistent;
    };
    const Case cases[] = {
        {"run of losses", false, false, true},
        {"acknowledged packet between", true, false, false},
        {"sent before the first sample", false, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Sender s;
        Instant now = s.h.t0;
        if (!k.before_first_sample) {
            const std::uint64_t first = s.send(now);
            now += Duration::from_millis(10);
            ASSERT_TRUE(s.ack(now, {{first, first}}));
        }
        // a is the first packet after the sample; only a and b lie more than 3 x PTO apart.
        const std::uint64_t a = s.send(now);
        const Instant a_sent = now;
        now += Duration::from_secs(1);
        const std::uint64_t mid = s.send(now);
        const std::uint64_t b = s.send(now);
        std::uint64_t last = b;
        for (int i = 0; i < 3; ++i) last = s.send(now);
        now += Duration::from_millis(10);
        if (k.ack_between) {
            ASSERT_TRUE(s.ack(now, {{mid, mid}}));
        }
        ASSERT_TRUE(s.ack(now, {{last, last}}));
        EXPECT_FALSE(s.tracked(a) || s.tracked(b));
        const std::uint64_t floor = 2U * s.c.path.current_mtu();
        EXPECT_EQ(s.c.path.controller->window() == floor, k.persistent)
            << s.c.path.controller->window() << " since " << (now - a_sent).as_millis();
    }
}

// Also with the largest max_ack_delay a peer may announce (2^14 - 1 ms): the deadlines stay
// exact, nothing wraps.
TEST(LossDetection, PtoBacksOffExponentiallyUpTo2To16) {
    for (const Duration peer_delay : {Duration::from_millis(25), Duration::from_millis((1 << 14) - 1)}) {
        Sender s;
        s.c.ack_frequency.set_peer_ack_delay(peer_delay);
        const Instant t0 = s.h.t0;
        s.send(t0);
        const Duration base = s.c.pto(SpaceId::Data);
        EXPECT_EQ(s.timer(), t0 + base);
        for (std::uint32_t k = 1; k <= 20; ++k) {
            s.fire(*s.timer());
            EXPECT_EQ(s.c.pto_count, k);
            EXPECT_EQ(s.timer(), t0 + base * (std::uint64_t{1} << std::min<std::uint32_t>(k, 16))) << k;
        }
        EXPECT_EQ(s.c.space(SpaceId::Data).probes_due, 40U);
        // An ACK with something new resets the backoff (a server's peer is always validated).
        const Instant later = *s.timer();
        const std::uint64_t pn = s.send(later);
        ASSERT_TRUE(s.ack(later + Duration::from_millis(5), {{pn, pn}}));
        EXPECT_EQ(s.c.pto_count, 0U);
    }
}

// A client whose Initials were all acknowledged, with nothing ack-eliciting in flight and no
// Handshake acknowledgement yet, keeps a PTO armed and sends one probe per expiry.
TEST(LossDetection, ClientAmplificationDeadlockProbe) {
    Harness h(Options{.side = Side::Client});
    Connection& c = *h.conn;
    EXPECT_FALSE(c.peer_validated_address());
    c.top_space = SpaceId::Handshake;
    c.set_loss_detection_timer(h.t0);
    const auto at = c.timers.get(Timer::LossDetection);
    ASSERT_EQ(at, h.t0 + c.path.rtt.base_pto());
    c.timers.stop(Timer::LossDetection);
    c.on_loss_timer(*at);
    EXPECT_EQ(c.space(SpaceId::Handshake).probes_due, 1U);
    EXPECT_EQ(c.timers.get(Timer::LossDetection), *at + 2 * c.path.rtt.base_pto());
}

// During the handshake the PTO comes from the Initial and Handshake spaces (the lower space
// winning a tie); Data-space packets count only once the handshake is over, with the peer's
// max_ack_delay added.
TEST(LossDetection, PtoSpaceDuringAndAfterTheHandshake) {
    Harness h(Options{.side = Side::Client});
    Connection& c = *h.conn;
    const auto record = [&](SpaceId id, Instant at) {
        auto& sp = c.space(id);
        const std::uint64_t pn = sp.next_tx_number();
        packet_space::SentPacket packet;
        packet.time_sent = at;
        packet.sent_bytes = kSize;
        packet.ack_eliciting = true;
        c.path.add_in_flight(pn, packet);
        (void)sp.sent(pn, std::move(packet), c.pto(id));
        sp.time_of_last_ack_eliciting_packet = at;
    };
    const Duration base = c.path.rtt.base_pto();
    record(SpaceId::Data, h.t0);
    record(SpaceId::Handshake, h.t0 + Duration::from_millis(10));
    record(SpaceId::Initial, h.t0 + Duration::from_millis(10));
    EXPECT_EQ(c.pto_time_and_space(h.t0), std::pair(h.t0 + Duration::from_millis(10) + base, SpaceId::Initial));
    c.take_all_sent(SpaceId::Initial, false);
    EXPECT_EQ(c.pto_time_and_space(h.t0), std::pair(h.t0 + Duration::from_millis(10) + base, SpaceId::Handshake));
    c.state = State{state::Established{}};
    EXPECT_EQ(c.pto_time_and_space(h.t0), std::pair(h.t0 + Duration::from_millis(10) + base, SpaceId::Handshake));
    c.take_all_sent(SpaceId::Handshake, false);
    EXPECT_EQ(c.pto_time_and_space(h.t0),
              std::pair(h.t0 + base + c.ack_frequency.max_ack_delay_for_pto(), SpaceId::Data));
}

TEST(LossDetection, AckOnlyPacketsAreLostWithoutCongestionResponse) {
    Sender s;
    const Instant t0 = s.h.t0;
    const std::uint64_t a = s.send(t0, false);
    const std::uint64_t b = s.send(t0, false);
    for (int i = 0; i < 3; ++i) s.send(t0, false);
    const std::uint64_t last = s.send(t0 + Duration::from_millis(1));
    const std::uint64_t window = s.c.path.controller->window();
    ASSERT_TRUE(s.ack(t0 + Duration::from_millis(50), {{last, last}}));
    EXPECT_FALSE(s.tracked(a) || s.tracked(b));
    EXPECT_EQ(s.c.counters.path.congestion_events, 0U);
    EXPECT_GE(s.c.path.controller->window(), window);
}

TEST(LossDetection, LostMtuProbeIsNoCongestionSignal) {
    auto transport = std::make_shared<config::TransportConfig>();
    transport->congestion_controller_factory(std::make_shared<congestion::new_reno::NewRenoConfig>());
    Sender s(1, transport);
    const Instant t0 = s.h.t0;
    const auto size = s.c.path.mtu_discovery.poll_transmit(t0, s.c.space(SpaceId::Data).next_packet_number());
    ASSERT_TRUE(size.has_value());
    const std::uint64_t probe = s.send(t0, true, *size);
    ASSERT_EQ(s.c.path.mtu_discovery.probe_in_flight(), probe);
    std::uint64_t last = 0;
    for (int i = 0; i < 3; ++i) last = s.send(t0);
    const std::uint64_t window = s.c.path.controller->window();
    ASSERT_TRUE(s.ack(t0 + Duration::from_millis(30), {{last, last}}));
    EXPECT_FALSE(s.tracked(probe));
    EXPECT_EQ(s.c.path.mtu_discovery.probe_in_flight(), std::nullopt);
    EXPECT_EQ(s.c.counters.path.lost_mtu_probes, 1U);
    EXPECT_EQ(s.c.counters.path.lost_packets, 0U);
    EXPECT_EQ(s.c.counters.path.congestion_events, 0U);
    EXPECT_GE(s.c.path.controller->window(), window);
    EXPECT_EQ(s.c.path.in_flight.bytes, 2U * kSize);
}

// An ACK whose largest number is an ACK-only packet forgotten from a long tail gives no RTT
// sample: there is no send time of its own to measure from.
TEST(LossDetection, NoRttSampleFromAForgottenLargest) {
    Sender s;
    const Instant t0 = s.h.t0;
    const std::uint64_t eliciting = s.send(t0);
    const std::uint64_t first_tail = s.send(t0 + Duration::from_millis(1), false);
    for (std::uint64_t i = 0; i <= packet_space::kMaxNonElicitingTail; ++i) {
        s.send(t0 + Duration::from_millis(1), false);
    }
    ASSERT_FALSE(s.tracked(first_tail));
    ASSERT_TRUE(s.ack(t0 + Duration::from_millis(40), {{eliciting, first_tail}}));
    EXPECT_FALSE(s.tracked(eliciting));
    EXPECT_EQ(s.c.path.rtt.smoothed_rtt(), std::nullopt);
}

TEST(LossDetection, AcksThatLie) {
    kestrune::testing::LogCapture logs;
    const auto violation = [](const std::expected<void, transport_error::Error>& r) {
        return !r && r.error().code == transport_error::Code::PROTOCOL_VIOLATION &&
               r.error().reason == "unsent packet acked";
    };
    {
        SCOPED_TRACE("unsent number");
        Sender s;
        const std::uint64_t pn = s.send(s.h.t0);
        EXPECT_TRUE(violation(s.ack(s.h.t0, {{pn, pn + 1}})));
        EXPECT_EQ(s.c.space(SpaceId::Data).largest_acked_packet, std::nullopt);
        EXPECT_TRUE(s.tracked(pn));
    }
    {
        SCOPED_TRACE("skipped number");
        Sender s;
        const std::uint64_t skipped = *s.c.pn_filter.prev_skipped();
        const std::uint64_t pn = s.send(s.h.t0);
        EXPECT_TRUE(violation(s.ack(s.h.t0, {{skipped, pn}})));
        EXPECT_TRUE(s.tracked(pn));
    }
    {
        SCOPED_TRACE("ACK delay of 2^62");
        Sender s;
        const Instant t0 = s.h.t0;
        const std::uint64_t a = s.send(t0);
        ASSERT_TRUE(s.ack(t0 + Duration::from_millis(100), {{a, a}}));
        const std::uint64_t b = s.send(t0 + Duration::from_millis(100));
        ASSERT_TRUE(s.ack(t0 + Duration::from_millis(250), {{b, b}}, (std::uint64_t{1} << 62) - 1));
        // The delay is capped by the peer's max_ack_delay (25 ms): 150 - 25 = 125 adjusted.
        EXPECT_EQ(s.c.path.rtt.latest_rtt(), Duration::from_millis(150));
        EXPECT_EQ(s.c.path.rtt.smoothed_rtt(), (7 * Duration::from_millis(100) + Duration::from_millis(125)) / 8);
    }
    struct EcnCase {
        const char* name;
        frame::EcnCounts first;
        frame::EcnCounts second;
        bool stays_on;
        const char* log;
    };
    const EcnCase ecn_cases[] = {
        {"counts that fall", {2, 0, 0}, {1, 0, 0}, false, "peer ECT(0) count regression"},
        {"CE falls", {1, 0, 1}, {2, 0, 0}, false, "peer CE count regression"},
        {"counts beyond packets sent", {2, 0, 0}, {1000, 0, 0}, false, "ECN counts exceed packets sent"},
        {"bleached", {2, 0, 0}, {2, 0, 0}, false, "ECN bleaching"},
        {"ECT(1) appears", {2, 0, 0}, {2, 1, 0}, false, "ECN corruption"},
        {"CE raised", {2, 0, 0}, {2, 0, 1}, true, nullptr},
    };
    for (const EcnCase& k : ecn_cases) {
        SCOPED_TRACE(k.name);
        logs.clear();
        Sender s;
        const Instant t0 = s.h.t0;
        const std::uint64_t a = s.send(t0);
        const std::uint64_t b = s.send(t0);
        ASSERT_TRUE(s.ack(t0 + Duration::from_millis(50), {{a, b}}, 0, k.first));
        ASSERT_TRUE(s.c.path.ecn_enabled);
        const std::uint64_t window = s.c.path.controller->window();
        const std::uint64_t c = s.send(t0 + Duration::from_millis(50));
        ASSERT_TRUE(s.ack(t0 + Duration::from_millis(100), {{a, c}}, 0, k.second));
        EXPECT_EQ(s.c.path.ecn_enabled, k.stays_on);
        if (k.log != nullptr) {
            EXPECT_EQ(logs.count(std::string("halting ECN due to verification failure: ") + k.log), 1U)
                << ::testing::PrintToString(logs.messages());
            EXPECT_EQ(s.c.space(SpaceId::Data).ecn_reported, frame::EcnCounts{});
        } else {
            EXPECT_EQ(s.c.counters.path.congestion_events, 1U);
            EXPECT_LT(s.c.path.controller->window(), window);
        }
    }
    {
        SCOPED_TRACE("no ECN counts");
        Sender s;
        const std::uint64_t a = s.send(s.h.t0);
        ASSERT_TRUE(s.ack(s.h.t0 + Duration::from_millis(10), {{a, a}}, 0, std::nullopt));
        EXPECT_FALSE(s.c.path.ecn_enabled);
        EXPECT_TRUE(logs.count("ECN not acknowledged by peer") == 1);
    }
    {
        SCOPED_TRACE("ACK in a discarded space");
        Harness h(Options{.side = Side::Client});
        Connection& c = *h.conn;
        auto& initial = c.space(SpaceId::Initial);
        const std::uint64_t pn = initial.next_tx_number();
        packet_space::SentPacket packet;
        packet.time_sent = h.t0;
        packet.sent_bytes = kSize;
        packet.ack_eliciting = true;
        c.path.add_in_flight(pn, packet);
        (void)initial.sent(pn, std::move(packet), c.pto(SpaceId::Initial));
        c.discard_space(h.t0, SpaceId::Initial);
        EXPECT_EQ(c.path.in_flight.bytes, 0U);
        const auto rtt_before = c.path.rtt.smoothed_rtt();
        EXPECT_TRUE(c.on_ack_received(h.t0 + Duration::from_millis(10), SpaceId::Initial, ack_of({{pn, pn}})));
        EXPECT_EQ(c.path.rtt.smoothed_rtt(), rtt_before);
        EXPECT_EQ(c.path.in_flight.bytes, 0U);
    }
}

}  // namespace
}  // namespace hallet_proto::connection
