#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "connection_node.hpp"
#include "hallet_proto/cid_queue.hpp"
#include "hallet_proto/congestion/cubic.hpp"
#include "our_pair.hpp"
#include "scenarios.hpp"
#include "simulator.hpp"
#include "transfer.hpp"

// Paths between two of ours: the client's address changing under a transfer (a NAT that
// rebinds, a new address, one the server cannot reach), path MTU discovery up to the link's
// limit and back down when the link shrinks, and connection ids rotated under small and large
// limits.

namespace hallet_proto::sim {
namespace {

constexpr std::uint64_t kBytes = 1024 * 1024;

LinkConfig path_link() {
    LinkConfig link;
    link.delay = Duration::from_millis(10);
    link.rate_bits_per_second = 20'000'000;
    return link;
}

// The server sends `kBytes` on a stream and the client `kBytes` back on another, so that both
// keep sending from whatever address they have.
struct Exchange {
    StreamId from_server;
    StreamId from_client;
};
std::optional<Exchange> start_exchange(OurPair& pair) {
    const std::optional<StreamId> down = pair.server.open_stream(Dir::Uni);
    const std::optional<StreamId> up = pair.client.open_stream(Dir::Uni);
    if (!down || !up) return std::nullopt;
    pair.server.send_pattern(*down, kBytes, true);
    pair.client.send_pattern(*up, kBytes, true);
    return Exchange{*down, *up};
}

// Runs until both streams are in, then checks what arrived is what was sent.
void finish_exchange(OurPair& pair, const Exchange& exchange) {
    ASSERT_TRUE(pair.sim.run_until(
        [&] {
            return pair.client.stream_finished(exchange.from_server.value()) &&
                   pair.server.stream_finished(exchange.from_client.value());
        },
        pair.sim.now() + Duration::from_secs(60)))
        << pair.sim.capture_tail(20);
    EXPECT_TRUE(arrived_intact(pair.server, pair.client, exchange.from_server));
    EXPECT_TRUE(arrived_intact(pair.client, pair.server, exchange.from_client));
}

TEST(QuicSim, OurServerFollowsTheClientsAddress) {
    // Mid-transfer the client's datagrams start coming from another address. A NAT rebinding
    // (same IPv4 address, new port) keeps the path's RTT and window; any other address starts
    // afresh. Either way the server validates it with PATH_CHALLENGE, in datagrams of at least
    // 1200 bytes once the new address's budget allows; when its challenges never reach the new
    // address it falls back to the old one.
    struct Row {
        const char* name;
        bool ipv4;
        bool same_ip;
        bool reachable;
    };
    const Row rows[] = {
        {"nat-rebinding", true, true, true},
        {"new-address", false, false, true},
        {"unreachable-address", false, false, false},
    };
    for (const Row& row : rows) {
        for (const std::uint64_t seed : scenario_seeds(1870)) {
            SCOPED_TRACE(fmt::format("{}: replay with HALLET_SIM_SEED={}", row.name, seed));
            ConnectionNodeSettings server = our_server_settings(seed + 1);
            server.record_transmits = true;
            OurPair pair(seed, path_link(), path_link(), our_client_settings(seed), server, row.ipv4);
            ASSERT_TRUE(pair.handshake(Duration::from_secs(5)));
            const std::optional<Exchange> exchange = start_exchange(pair);
            ASSERT_TRUE(exchange);
            pair.sim.run_for(Duration::from_millis(200));

            const Address old_address = pair.sim.client_address();
            const Address new_address = row.same_ip ? Address::v4({192, 0, 2, 1}, 50'001)
                                                    : Address::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                   0, 0x07},
                                                                  40'000);
            const Instant moved = pair.sim.now();
            pair.sim.up().config().rewrites.push_back({moved, new_address, row.reachable});
            connection::Connection& conn = *pair.server.connection();
            Duration rtt_before = conn.path.rtt.estimate();
            std::uint64_t window_before = conn.path.controller->window();
            ASSERT_TRUE(pair.sim.run_until(
                [&] {
                    if (conn.path.remote == new_address) return true;
                    rtt_before = conn.path.rtt.estimate();
                    window_before = conn.path.controller->window();
                    return false;
                },
                moved + Duration::from_secs(1)));
            // The datagram that moved the path may carry an RTT sample of its own; the window
            // stands still while the new path is validated.
            if (row.same_ip) {
                EXPECT_LT(conn.path.rtt.estimate(), rtt_before * 5U / 4U);
                EXPECT_GT(conn.path.rtt.estimate(), rtt_before * 3U / 4U);
                EXPECT_EQ(conn.path.controller->window(), window_before);
            } else {
                EXPECT_EQ(conn.path.controller->window(), congestion::cubic::CubicConfig::kDefaultInitialWindow);
            }
            const Instant migrated = pair.sim.now();
            if (row.reachable) {
                ASSERT_TRUE(pair.sim.run_until([&] { return conn.path.validated && !conn.path.challenge_token; },
                                               migrated + Duration::from_secs(2)));
                EXPECT_EQ(conn.path.remote, new_address);
            } else {
                ASSERT_TRUE(pair.sim.run_until([&] { return conn.path.remote == old_address; },
                                               migrated + Duration::from_secs(5)));
            }
            // A PATH_CHALLENGE datagram is padded to 1200 bytes, unless the new address's budget
            // holds less: then it goes alone, cut down to the budget, and a padded one follows.
            std::size_t padded = 0;
            for (const TransmitRecord& t : pair.server.transmits()) {
                if (t.at < moved || t.path_challenges == 0 || t.destination != new_address) continue;
                if (t.last_size >= 1200U && t.segment_size >= 1200U) {
                    ++padded;
                } else {
                    EXPECT_EQ(t.datagrams, 1U) << "a challenge datagram below 1200 bytes is cut down to the budget";
                }
            }
            EXPECT_GT(padded, 0U);
            if (!row.reachable) {
                // Nothing more will get through from the address the NAT now uses.
                pair.report(std::string("path.") + row.name, 0, true);
                continue;
            }
            finish_exchange(pair, *exchange);
            pair.report(std::string("path.") + row.name, 2 * kBytes, true);
        }
    }
}

TEST(QuicSim, OurServerWaitsForTheLateAnswerOfARebindingOnAFastPath) {
    // A NAT rebinding on a path of a few milliseconds' round trip: the old mapping is gone at
    // once, and what the server sends to the new one takes 250 ms (a slow route, or a peer too
    // busy to read sooner), so the answer to its challenge comes late. The rebinding carries
    // the fast path's RTT over, but the validation must not give up before an answer from an
    // address of unknown RTT could come: a server that falls back to the old address sends
    // into a mapping that no longer exists.
    for (const std::uint64_t seed : scenario_seeds(1873)) {
        SCOPED_TRACE(fmt::format("replay with HALLET_SIM_SEED={}", seed));
        LinkConfig fast;
        fast.delay = Duration::from_millis(1);
        fast.rate_bits_per_second = 100'000'000;
        OurPair pair(seed, fast, fast, our_client_settings(seed), our_server_settings(seed + 1), true);
        ASSERT_TRUE(pair.handshake(Duration::from_secs(5)));
        const std::optional<Exchange> exchange = start_exchange(pair);
        ASSERT_TRUE(exchange);
        pair.sim.run_for(Duration::from_millis(40));

        const Address old_address = pair.sim.client_address();
        const Address new_address = Address::v4({192, 0, 2, 1}, 50'001);
        const Instant moved = pair.sim.now();
        pair.sim.up().config().rewrites.push_back({moved, new_address, true, true});
        pair.sim.down().config().delay = Duration::from_millis(250);
        connection::Connection& conn = *pair.server.connection();
        bool moved_over = false;
        bool fell_back = false;
        ASSERT_TRUE(pair.sim.run_until(
            [&] {
                moved_over = moved_over || conn.path.remote == new_address;
                fell_back = fell_back || (moved_over && conn.path.remote == old_address);
                return fell_back || (conn.path.remote == new_address && conn.path.validated);
            },
            moved + Duration::from_secs(5)));
        EXPECT_FALSE(fell_back) << "the server gave up on the new address before its answer could come";
        finish_exchange(pair, *exchange);
        EXPECT_EQ(conn.path.remote, new_address);
        pair.report("path.late-rebinding", 2 * kBytes, true);
    }
}

TEST(QuicSim, OurServerAnswersAQuietClientsFirstPacketFromItsNewAddress) {
    // The client moves while nothing is in flight, and the old address is gone at once. Its
    // first packet from the new address is a lone FIN: three times its size buys the server
    // far less than a whole datagram, yet the echoed FIN, with the ACK and the challenge, must
    // reach the client in what that budget allows, before the client has sent anything more
    // (a server that waits for the budget of a whole datagram waits for the client's
    // retransmissions). The challenge that went cut down proves the address but not the path's
    // size: another one, padded to 1200 bytes, follows.
    struct Row {
        const char* name;
        bool same_ip;
    };
    const Row rows[] = {{"nat-rebinding", true}, {"new-address", false}};
    for (const Row& row : rows) {
        for (const std::uint64_t seed : scenario_seeds(1874)) {
            SCOPED_TRACE(fmt::format("{}: replay with HALLET_SIM_SEED={}", row.name, seed));
            ConnectionNodeSettings server = our_server_settings(seed + 1);
            server.echo = true;
            server.record_transmits = true;
            OurPair pair(seed, path_link(), path_link(), our_client_settings(seed), server, row.same_ip);
            ASSERT_TRUE(pair.handshake(Duration::from_secs(5)));
            const std::optional<StreamId> id = pair.client.open_stream(Dir::Bi);
            ASSERT_TRUE(id);
            constexpr std::uint64_t kEchoed = 4000;
            pair.client.send_pattern(*id, kEchoed, false);
            ASSERT_TRUE(pair.sim.run_until(
                [&] {
                    const auto s = pair.client.stream(*id);
                    return s && s->received == kEchoed;
                },
                pair.sim.now() + Duration::from_secs(2)));
            // Long enough for every ACK to be in: the client is quiet.
            pair.sim.run_for(Duration::from_millis(500));
            connection::Connection& conn = *pair.server.connection();
            ASSERT_EQ(pair.client.connection()->path.in_flight.bytes, 0U);

            const Address new_address = row.same_ip ? Address::v4({192, 0, 2, 1}, 50'001)
                                                    : Address::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                   0, 0x07},
                                                                  40'000);
            const Instant moved = pair.sim.now();
            pair.sim.up().config().rewrites.push_back({moved, new_address, true, true});
            const std::uint64_t sent_before = pair.sim.up().stats().sent;
            pair.client.send_pattern(*id, 0, true);
            ASSERT_TRUE(pair.sim.run_until([&] { return pair.client.stream_finished(id->value()); },
                                           moved + Duration::from_secs(5)))
                << pair.sim.capture_tail(20);
            EXPECT_EQ(pair.sim.up().stats().sent - sent_before, 1U)
                << "the client had to send again before its FIN came back\n"
                << pair.sim.capture_tail(20);
            EXPECT_EQ(conn.path.remote, new_address);
            EXPECT_LE(conn.path.bytes_sent, 3 * conn.path.bytes_received);

            ASSERT_TRUE(pair.sim.run_until([&] { return conn.path.validated && !conn.path.challenge_token; },
                                           pair.sim.now() + Duration::from_secs(2)));
            EXPECT_EQ(conn.path.remote, new_address);
            const bool size_proved = std::ranges::any_of(pair.server.transmits(), [&](const TransmitRecord& t) {
                return t.at >= moved && t.destination == new_address && t.path_challenges > 0 && t.last_size >= 1200;
            });
            EXPECT_TRUE(size_proved) << "no challenge padded to 1200 bytes went to the new address";
            EXPECT_FALSE(pair.client.lost().has_value()) << pair.client.ended();
            EXPECT_FALSE(pair.server.lost().has_value()) << pair.server.ended();
        }
    }
}

TEST(QuicSim, OurPathMtuFollowsTheLink) {
    // Discovery climbs to what the link carries (1500 bytes less 48 of IPv6 and UDP headers
    // is 1452); when the link shrinks to 1280 mid-transfer, the losses of full-size packets
    // are recognised as a black hole after four suspicious bursts and the MTU falls to 1200.
    struct Row {
        const char* name;
        std::size_t link_mtu;
        std::optional<std::size_t> shrinks_to;
        std::uint16_t final_mtu;
    };
    const Row rows[] = {{"pmtud-1500", 1500, std::nullopt, 1452}, {"mtu-drop-1280", 1500, 1280, 1200}};
    for (const Row& row : rows) {
        for (const std::uint64_t seed : scenario_seeds(1871)) {
            SCOPED_TRACE(fmt::format("{}: replay with HALLET_SIM_SEED={}", row.name, seed));
            LinkConfig link = path_link();
            link.mtu = row.link_mtu;
            OurPair pair(seed, link, link, our_client_settings(seed), our_server_settings(seed + 1));
            ASSERT_TRUE(pair.handshake(Duration::from_secs(5)));
            const std::optional<Exchange> exchange = start_exchange(pair);
            ASSERT_TRUE(exchange);
            connection::Connection& client = *pair.client.connection();
            ASSERT_TRUE(pair.sim.run_until([&] { return client.path.current_mtu() == 1452; },
                                           pair.sim.now() + Duration::from_secs(2)));
            if (row.shrinks_to) {
                pair.sim.up().config().mtu = *row.shrinks_to;
                pair.sim.down().config().mtu = *row.shrinks_to;
            }
            finish_exchange(pair, *exchange);
            EXPECT_EQ(client.path.current_mtu(), row.final_mtu);
            EXPECT_EQ(pair.server.connection()->path.current_mtu(), row.final_mtu);
            EXPECT_EQ(client.stats().path.black_holes, row.shrinks_to ? 1U : 0U);
            pair.report(row.name, 2 * kBytes, true);
        }
    }
}

TEST(QuicSim, OurClientRotatesConnectionIdsWithinThePeersLimit) {
    // Both sides announce the limit of the row: the least there is, and the most our id queue
    // holds (a peer issues up to eight). Mid-transfer the client moves to a fresh server id
    // ten times, retiring the old one; the server replaces each. A side that got more ids
    // than it announced would close with CONNECTION_ID_LIMIT_ERROR.
    for (const std::uint64_t limit : {std::uint64_t{2}, std::uint64_t{cid_queue::kLen}}) {
        for (const std::uint64_t seed : scenario_seeds(1872)) {
            SCOPED_TRACE(fmt::format("limit {}: replay with HALLET_SIM_SEED={}", limit, seed));
            ConnectionNodeSettings client = our_client_settings(seed);
            client.active_connection_id_limit = limit;
            ConnectionNodeSettings server = our_server_settings(seed + 1);
            server.active_connection_id_limit = limit;
            OurPair pair(seed, path_link(), path_link(), client, server);
            ASSERT_TRUE(pair.handshake(Duration::from_secs(5)))
                << pair.client.ended() << " / " << pair.server.ended() << "\n"
                << pair.sim.capture_tail(20);
            connection::Connection& c = *pair.client.connection();
            connection::Connection& s = *pair.server.connection();
            const std::optional<Exchange> exchange = start_exchange(pair);
            ASSERT_TRUE(exchange);
            constexpr int kRotations = 10;
            for (int i = 0; i < kRotations; ++i) {
                // A spare id of the server's is there once its NEW_CONNECTION_ID arrived.
                const std::uint64_t received = c.counters.frame_rx.new_connection_id;
                if (i > 0) {
                    ASSERT_TRUE(pair.sim.run_until([&] { return c.counters.frame_rx.new_connection_id > received; },
                                                   pair.sim.now() + Duration::from_secs(2)))
                        << "rotation " << i;
                } else {
                    ASSERT_TRUE(pair.sim.run_until([&] { return c.counters.frame_rx.new_connection_id > 0; },
                                                   pair.sim.now() + Duration::from_secs(2)));
                }
                const std::uint64_t before = c.remote_cids.active_seq();
                c.local_address_changed();
                EXPECT_GT(c.remote_cids.active_seq(), before) << "rotation " << i;
            }
            finish_exchange(pair, *exchange);
            // The last retirements may still be on their way, or resent after a loss.
            ASSERT_TRUE(pair.sim.run_until(
                [&] { return s.counters.frame_rx.retire_connection_id >= static_cast<std::uint64_t>(kRotations); },
                pair.sim.now() + Duration::from_secs(2)))
                << s.counters.frame_rx.retire_connection_id << " retirements arrived";
            EXPECT_GE(c.counters.frame_tx.retire_connection_id, static_cast<std::uint64_t>(kRotations));
            EXPECT_GE(s.counters.frame_rx.retire_connection_id, static_cast<std::uint64_t>(kRotations));
            EXPECT_FALSE(pair.client.lost().has_value()) << pair.client.ended();
            EXPECT_FALSE(pair.server.lost().has_value()) << pair.server.ended();
            pair.report(fmt::format("cid-rotation.limit-{}", limit), 2 * kBytes, true);
        }
    }
}

}  // namespace
}  // namespace hallet_proto::sim
