#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "connection_node.hpp"
#include "our_pair.hpp"
#include "scenarios.hpp"
#include "simulator.hpp"
#include "transfer.hpp"

// A connection's life between two of ours: when ACKs go out, probes through a blackout and
// the persistent congestion a long one means, and key updates started on either side.

namespace hallet_proto::sim {
namespace {

LinkConfig steady_link() {
    LinkConfig link;
    link.delay = Duration::from_millis(10);
    return link;
}

// The first datagram the server sent at or after `after`.
std::optional<CaptureRecord> first_server_datagram(const Simulator& sim, Instant after) {
    for (const CaptureRecord& record : sim.capture()) {
        if (record.direction == '<' && record.sent >= after) return record;
    }
    return std::nullopt;
}

// When the last of the client's first datagrams sent at or after `after` (one poll's batch)
// reached the server.
std::optional<Instant> client_batch_arrival(const Simulator& sim, Instant after) {
    std::optional<Instant> sent;
    std::optional<Instant> out;
    for (const CaptureRecord& record : sim.capture()) {
        if (record.direction != '>' || record.sent < after || record.fate != Fate::Delivered) continue;
        if (!sent) sent = record.sent;
        if (record.sent != *sent) break;
        out = out ? std::max(*out, record.arrived) : record.arrived;
    }
    return out;
}

TEST(QuicSim, OurServerAcknowledgesAtOnceOnlyWhenItMust) {
    // A lone ack-eliciting packet waits for the max ACK delay (25 ms); a second one, or one
    // that arrives after a gap, is acknowledged at once.
    struct Row {
        const char* name;
        std::uint64_t bytes;  // written at once
        bool gap;             // the packet before it was lost
        bool immediate;
    };
    const Row rows[] = {
        {"one packet", 100, false, false},
        {"two packets", 2000, false, true},
        {"after a gap", 100, true, true},
    };
    for (const Row& row : rows) {
        for (const std::uint64_t seed : scenario_seeds(1860)) {
            SCOPED_TRACE(fmt::format("{}: replay with HALLET_SIM_SEED={}", row.name, seed));
            OurPair pair(seed, steady_link(), steady_link(), our_client_settings(seed), our_server_settings(seed + 1));
            ASSERT_TRUE(pair.handshake(Duration::from_secs(5)));
            const std::optional<StreamId> id = pair.client.open_stream(Dir::Uni);
            ASSERT_TRUE(id);
            pair.sim.run_for(Duration::from_secs(1));  // the handshake's and MTU discovery's traffic settles
            // One byte first, acknowledged: the packets measured follow an acknowledged one.
            const connection::Connection& client = *pair.client.connection();
            pair.client.send_pattern(*id, 1, false);
            pair.sim.run_for(Duration::from_millis(100));
            const std::optional<std::uint64_t> skipped_before = client.pn_filter.prev_skipped();
            if (row.gap) {
                const Instant now = pair.sim.now();
                pair.sim.up().config().blackouts.push_back({now, now + Duration::from_micros(1)});
                pair.client.send_pattern(*id, row.bytes, false);
                pair.sim.run_for(Duration::from_millis(1));
            }
            const Instant mark = pair.sim.now();
            pair.client.send_pattern(*id, row.bytes, false);
            pair.sim.run_for(Duration::from_millis(100));
            // A number the client skipped (its guard against optimistic ACKs) is a gap to the
            // server too, which then answers at once.
            const bool skipped = client.pn_filter.prev_skipped() != skipped_before;
            const std::optional<Instant> arrived = client_batch_arrival(pair.sim, mark);
            ASSERT_TRUE(arrived);
            const std::optional<CaptureRecord> answer = first_server_datagram(pair.sim, *arrived);
            ASSERT_TRUE(answer) << pair.sim.capture_tail(10);
            const Duration waited = answer->sent - *arrived;
            if (row.immediate || skipped) {
                EXPECT_LT(waited, Duration::from_millis(1)) << pair.sim.capture_tail(10);
            } else {
                EXPECT_GE(waited, Duration::from_millis(20)) << pair.sim.capture_tail(10);
                EXPECT_LE(waited, Duration::from_millis(26)) << pair.sim.capture_tail(10);
            }
            pair.report(fmt::format("ack.{}", row.name), row.bytes, true);
        }
    }
}

TEST(QuicSim, OurPairProbesThroughABlackoutAndFallsToTheMinimumWindow) {
    // Both ways go dark mid-transfer. The sender keeps probing; once the blackout outlasts
    // three PTOs the losses are persistent congestion and the window falls to two packets.
    struct Row {
        const char* name;
        Duration blackout;
        bool persistent;
    };
    const Row rows[] = {{"blackout-2s", Duration::from_secs(2), true},
                        {"blackout-60ms", Duration::from_millis(60), false}};
    for (const Row& row : rows) {
        for (const std::uint64_t seed : scenario_seeds(1861)) {
            SCOPED_TRACE(fmt::format("{}: replay with HALLET_SIM_SEED={}", row.name, seed));
            OurPair pair(seed, bottleneck_link(0, 0, 0), bottleneck_link(0, 0, 0), our_client_settings(seed),
                         our_server_settings(seed + 1));
            ASSERT_TRUE(pair.handshake(Duration::from_secs(5)));
            const std::optional<StreamId> id = pair.client.open_stream(Dir::Uni);
            ASSERT_TRUE(id);
            constexpr std::uint64_t kBytes = 2 * 1024 * 1024;
            pair.client.send_pattern(*id, kBytes, true);
            pair.sim.run_for(Duration::from_millis(300));
            const Instant start = pair.sim.now();
            const Instant end = start + row.blackout;
            pair.sim.up().config().blackouts.push_back({start, end});
            pair.sim.down().config().blackouts.push_back({start, end});
            connection::Connection& client = *pair.client.connection();
            const std::uint64_t events_before = client.stats().path.congestion_events;
            std::uint32_t most_ptos = 0;
            // The first congestion response after the blackout.
            ASSERT_TRUE(pair.sim.run_until(
                [&] {
                    most_ptos = std::max(most_ptos, client.pto_count);
                    return pair.sim.now() >= end && client.stats().path.congestion_events > events_before;
                },
                end + Duration::from_secs(5)));
            const std::uint64_t two_packets = 2U * client.path.current_mtu();
            if (row.persistent) {
                EXPECT_EQ(client.path.controller->window(), two_packets);
            } else {
                EXPECT_GT(client.path.controller->window(), two_packets);
            }
            ASSERT_TRUE(pair.sim.run_until([&] { return pair.server.stream_finished(id->value()); },
                                           pair.sim.now() + Duration::from_secs(60)));
            EXPECT_FALSE(pair.client.lost().has_value());
            const bool intact = arrived_intact(pair.client, pair.server, *id);
            EXPECT_TRUE(intact);
            if (row.persistent) {
                EXPECT_GE(most_ptos, 2U) << "probes went on through the dark, backing off";
            }
            pair.report(row.name, kBytes, intact);
        }
    }
}

TEST(QuicSim, OurKeyUpdatesWaitForConfirmationAndKeepLatePackets) {
    // The side whose random threshold (10 to 999 packets) comes first starts the update, never
    // before its handshake is confirmed; the other follows. Reordering makes packets of the old
    // phase arrive after the new one began: they open until the old keys are discarded, three
    // PTOs on; held back a whole second, they arrive after that and fail, and what they carried
    // is resent.
    struct Row {
        const char* name;
        std::optional<std::uint64_t> client_threshold;  // forced before the handshake
        double reorder;
        Duration reorder_delay;
    };
    const Row rows[] = {
        {"random-threshold", std::nullopt, 0.2, Duration::from_millis(3)},
        {"threshold-1", 1, 0.2, Duration::from_millis(3)},
        {"late-past-discard", std::nullopt, 0.05, Duration::from_secs(1)},
    };
    for (const Row& row : rows) {
        for (const std::uint64_t seed : scenario_seeds(1862)) {
            SCOPED_TRACE(fmt::format("{}: replay with HALLET_SIM_SEED={}", row.name, seed));
            LinkConfig link = steady_link();
            link.rate_bits_per_second = 20'000'000;
            ConnectionNodeSettings server = our_server_settings(seed + 1);
            server.echo = true;
            OurPair pair(seed, link, link, our_client_settings(seed), server);
            if (row.client_threshold) pair.client.connection()->key_update_threshold = *row.client_threshold;
            ASSERT_TRUE(pair.handshake(Duration::from_secs(5)));
            for (Link* direction : {&pair.sim.up(), &pair.sim.down()}) {
                direction->config().reorder = row.reorder;
                direction->config().reorder_delay = row.reorder_delay;
            }
            const std::optional<std::uint64_t> stream = pair.client.open_bidi_stream();
            ASSERT_TRUE(stream);
            constexpr std::uint64_t kBytes = 2 * 1024 * 1024;
            pair.client.send_pattern(*stream, kBytes, true);
            // Watch both sides for their first phase change and who started it.
            struct Watch {
                ConnectionNode* node;
                std::optional<bool> local;  // set at the change
                bool confirmed = false;
                std::uint64_t sent_before = 0;  // packets sent in the first phase, last seen before the change
                std::uint64_t threshold = 0;
            };
            Watch watches[] = {{&pair.client, std::nullopt, false, 0, 0}, {&pair.server, std::nullopt, false, 0, 0}};
            for (Watch& w : watches) w.threshold = w.node->connection()->key_update_threshold;
            const auto observe = [&] {
                for (Watch& w : watches) {
                    connection::Connection& c = *w.node->connection();
                    if (w.local) continue;
                    if (!c.key_phase) {
                        w.sent_before = c.space(packet::SpaceId::Data).sent_in_key_phase();
                        continue;
                    }
                    w.local = !c.previous_keys->end_packet.has_value();
                    w.confirmed = c.state.is_established() &&
                                  (c.is_server() || !c.space(packet::SpaceId::Handshake).keys);
                }
                return pair.client.stream_finished(*stream);
            };
            ASSERT_TRUE(pair.sim.run_until(observe, pair.sim.now() + Duration::from_secs(30)));
            const std::optional<StreamRecord> record = pair.client.stream(*stream);
            ASSERT_TRUE(record);
            EXPECT_EQ(record->received, kBytes);
            EXPECT_EQ(record->received_sha256, record->sent_sha256);
            ASSERT_TRUE(watches[0].local && watches[1].local) << "both sides changed phase";
            // Usually one side starts and the other follows; both may start at once (then both
            // move to the same phase).
            EXPECT_TRUE(*watches[0].local || *watches[1].local);
            for (const Watch& w : watches) {
                EXPECT_TRUE(w.confirmed);
                if (!*w.local) continue;
                if (row.client_threshold) continue;  // held back until confirmation, then at once
                EXPECT_GE(w.threshold, 10U);
                EXPECT_LE(w.threshold, 999U);
                EXPECT_LE(w.sent_before, w.threshold);
            }
            if (row.client_threshold) {
                EXPECT_TRUE(*watches[0].local) << "the client's threshold of 1 comes first";
            }
            const bool past_discard = row.reorder_delay > Duration::from_millis(500);
            std::uint64_t failures = 0;
            for (ConnectionNode* node : {&pair.client, &pair.server}) {
                failures += node->connection()->auth_failure_count;
                EXPECT_FALSE(node->lost().has_value()) << node->ended();
            }
            if (past_discard) {
                EXPECT_GT(failures, 0U) << "old-phase packets past the discard do not open";
            } else {
                EXPECT_EQ(failures, 0U) << "late packets of the old phase opened";
            }
            pair.report(std::string("key-update.") + row.name, record->received,
                        record->received_sha256 == record->sent_sha256);
        }
    }
}

}  // namespace
}  // namespace hallet_proto::sim
