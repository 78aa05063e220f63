/*
 * Runs a libngtcp2 client against a libngtcp2 server inside the simulator and checks handshakes,
 * transfers, endings, key updates, address changes, throughput and resumption. A test picks a
 * seed, fills in two peer configurations and two link configurations (client to server first), and
 * hands them to an Ngtcp2Pair. It then queues work on the peers and moves simulated time on, and
 * at the end reads the peers' stream records and counters and the simulator's capture. A failed
 * ASSERT leaves the test at once, which is why optional values are dereferenced only after the
 * ASSERT that proves them present.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ngtcp2_node.hpp"
#include "sim/scenarios.hpp"
#include "sim/simulator.hpp"
#include "sim/summary.hpp"

// The simulator proved against two independent peers before our own connection joins:
// libngtcp2 on both sides must complete handshakes, move data intact and close cleanly
// through every impairment the scenarios use.

namespace hallet_proto::interop {
namespace {

using sim::Duration;

constexpr std::uint64_t kEchoBytes = 10 * 1024 * 1024;
constexpr int kDatagrams = 200;

using sim::Impairment;

// Taking the impairment by const reference lets a test write it as a braced list at the call. The
// configuration comes back by value, so a test can add a rate, a blackout or a rewrite to its own
// copy without touching another link.
sim::LinkConfig link(const Impairment& impairment) { return sim::impaired_link(impairment); }

// Prints one result line and judges nothing: a false hashes_match is only shown, so each test has
// to assert its own checks as well. The scenario is appended to a fixed prefix, for example
// "lossy" becomes "QuicInterop.ngtcp2-pair.lossy". Scenarios that compare no payload pass true. A
// test that stops at an ASSERT never gets here, so its line is absent.
void report(Ngtcp2Pair& pair, const std::string& scenario, std::uint64_t bytes, bool hashes_match) {
    std::printf("%s\n",
                sim::format_summary(pair.summary("QuicInterop.ngtcp2-pair." + scenario, bytes, hashes_match)).c_str());
}

TEST(QuicInterop, Ngtcp2PairEchoesAStreamAndDatagramsAndCloses) {
    const Impairment rows[] = {{"clean", 0, 0, 0}, {"lossy", 0.05, 0.05, 0.001}};
    for (const Impairment& row : rows) {
        for (const std::uint64_t seed : sim::scenario_seeds(1801)) {
            SCOPED_TRACE(testing::Message() << row.name << ": replay with HALLET_SIM_SEED=" << seed);
            // The first argument picks the server role. Client and server get neighbouring seeds,
            // seed and seed + 1, so that both follow from the one number in the trace and yet
            // differ.
            kestrune::testing::Ngtcp2PeerConfig server = ngtcp2_defaults(true, seed + 1);
            server.echo = true;
            Ngtcp2Pair pair(seed, link(row), link(row), ngtcp2_defaults(false, seed), server);
            // One call covers the handshake, the echo and the close, and the outcome records how
            // far it got. The stream record is read only after the ASSERT on echoed.
            const sim::EchoOutcome outcome = sim::run_echo(pair.sim, pair.client, pair.server, kEchoBytes, kDatagrams);
            ASSERT_TRUE(outcome.handshake) << pair.sim.capture_tail(20);
            ASSERT_TRUE(outcome.echoed) << pair.sim.capture_tail(20);
            EXPECT_EQ(outcome.stream->received_sha256, outcome.stream->sent_sha256);
            EXPECT_TRUE(outcome.server_ended);
            // The libngtcp2 side words a close as the code followed by the reason, so this one
            // string checks that both crossed the link unchanged.
            EXPECT_EQ(pair.server.peer().ended(), "closed by peer: 42 Force disconnection on draining");

            // Datagrams are unreliable: all of them arrive on a clean link, most on a lossy one.
            if (row.loss == 0) {
                EXPECT_EQ(outcome.datagrams_back, static_cast<std::size_t>(kDatagrams));
            } else {
                // The integer bound is 200 * 3 / 4 = 150. An echoed datagram crosses the link
                // twice, so with 5% loss each way about 0.95 * 0.95 * 200, or 180, should return;
                // the gap leaves room for an unlucky seed.
                EXPECT_GE(outcome.datagrams_back, static_cast<std::size_t>(kDatagrams * 3 / 4));
            }
            // The capture reads the peer's headers with our codec.
            ASSERT_FALSE(pair.sim.capture().empty());
            // An exact match: the first datagram on the link must hold an Initial and nothing
            // else. Packets that share a datagram are joined with a plus sign in this string, as
            // in "Initial+0-RTT".
            EXPECT_EQ(pair.sim.capture().front().packet_types, "Initial");
            EXPECT_EQ(pair.client.peer().stats().version, 1U);
            report(pair, row.name, outcome.stream->received,
                   outcome.stream->received_sha256 == outcome.stream->sent_sha256);
        }
    }
}

// Runs the same lossy transfer twice from one seed and compares the log hashes. Each call builds a
// new pair, so nothing carries over, and a difference means that something besides the seed
// influenced a size or a time.
TEST(QuicInterop, Ngtcp2PairReplaysTheSameRunFromTheSameSeed) {
    // Sizes and times are what the log hash covers; an RSA certificate keeps the handshake's
    // sizes fixed (an ECDSA signature's length varies).
    auto run = [](std::uint64_t seed) {
        const Impairment lossy{"lossy", 0.05, 0.05, 0.001};
        // The third argument asks for the RSA certificate. With a signature of varying length the
        // handshake packets could differ in size between the two runs, and the hashes with them.
        kestrune::testing::Ngtcp2PeerConfig server = ngtcp2_defaults(true, seed + 1, true);
        server.echo = true;
        Ngtcp2Pair pair(seed, link(lossy), link(lossy), ngtcp2_defaults(false, seed), server);
        // EXPECT and not ASSERT, because ASSERT expands to a plain return, which does not compile
        // in a lambda that returns a value. The check still matters: two runs that both failed to
        // connect could give equal hashes.
        EXPECT_TRUE(pair.handshake(Duration::from_secs(10)));
        const std::int64_t stream = pair.client.peer().open_bidi_stream();
        pair.client.peer().send_pattern(stream, 256 * 1024, true);
        // A fixed span of simulated time, with no wait for the echo to end. The hash covers
        // whatever happened up to then, which is enough to compare two runs but says nothing about
        // the transfer being complete.
        pair.sim.run_for(Duration::from_secs(2));
        return pair.sim.log_hash();
    };
    const std::uint64_t seed = sim::seed_from_env(1802);
    SCOPED_TRACE(testing::Message() << "replay with HALLET_SIM_SEED=" << seed);
    EXPECT_EQ(run(seed), run(seed));
}

// Compares the whole packet_types string, so a packet that shares its datagram is found only under
// the joined name: asking for "0-RTT" misses "Initial+0-RTT". It has nothing to search when a test
// has switched the capture off.
bool captured(const Ngtcp2Pair& pair, std::string_view packet_types) {
    for (const sim::CaptureRecord& record : pair.sim.capture()) {
        if (record.packet_types == packet_types) return true;
    }
    return false;
}

TEST(QuicInterop, Ngtcp2PairHandshakesOnEachVersionAndAfterARetry) {
    struct Row {
        const char* name;
        std::uint32_t version;
        bool retry;
    };
    // The version is both what the client offers and what both ends must report. Draft versions
    // carry the draft's number in the low byte: 0x1d is 29 and 0x20 is 32. The retry row stays on
    // version 1, so it differs from the first row only in the Retry.
    const Row rows[] = {{"v1", 0x00000001, false},
                        {"draft-29", 0xff00001d, false},
                        {"draft-32", 0xff000020, false},
                        {"retry", 1, true}};
    const std::uint64_t seed = sim::seed_from_env(1803);
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.name << ": replay with HALLET_SIM_SEED=" << seed);
        kestrune::testing::Ngtcp2PeerConfig client = ngtcp2_defaults(false, seed);
        client.version = row.version;
        // The server's list of versions stays at its default, so that default has to accept each
        // version in the table.
        kestrune::testing::Ngtcp2PeerConfig server = ngtcp2_defaults(true, seed + 1);
        server.retry = row.retry;
        Ngtcp2Pair pair(seed, link({"clean", 0, 0, 0}), link({"clean", 0, 0, 0}), client, server);
        ASSERT_TRUE(pair.handshake(Duration::from_secs(5))) << pair.sim.capture_tail(20);
        EXPECT_EQ(pair.client.peer().stats().version, row.version);
        EXPECT_EQ(pair.server.peer().stats().version, row.version);
        // Compared with the row's flag and not just tested for true: a Retry that turns up in a
        // row that did not ask for one fails as well.
        EXPECT_EQ(captured(pair, "Retry"), row.retry);
        report(pair, std::string("handshake.") + row.name, 0, true);
    }
}

// Three endings, each in its own block, so that a pair is destroyed before the next one is built
// from the same seed.
TEST(QuicInterop, Ngtcp2PairEndsByIdleTimeoutStatelessResetOrVersionMismatch) {
    const std::uint64_t seed = sim::seed_from_env(1804);
    SCOPED_TRACE(testing::Message() << "replay with HALLET_SIM_SEED=" << seed);
    const sim::LinkConfig clean = link({"clean", 0, 0, 0});
    {
        // Idle timeouts of 10 s and 30 s: the smaller one ends both sides.
        kestrune::testing::Ngtcp2PeerConfig client = ngtcp2_defaults(false, seed);
        client.idle_timeout_ns = 10'000'000'000;
        Ngtcp2Pair pair(seed, clean, clean, client, ngtcp2_defaults(true, seed + 1));
        ASSERT_TRUE(pair.handshake(Duration::from_secs(5)));
        // The 40 s limit lies beyond both timeouts. A side that wrongly kept to 30 s would still
        // be seen to end, and the range check on the client's time or the ending text then says
        // what happened, not just that the wait ran out.
        const bool ended = pair.sim.run_until(
            [&] { return pair.client.peer().closed() && pair.server.peer().closed(); },
            pair.sim.now() + Duration::from_secs(40));
        ASSERT_TRUE(ended);
        EXPECT_EQ(pair.client.peer().ended(), "idle timeout");
        EXPECT_EQ(pair.server.peer().ended(), "idle timeout");
        // Both times are in nanoseconds and are set by now, since the handshake and the end were
        // asserted. The last packets of the handshake restart the idle timer a little after it
        // completes, so the span is 10 s plus a small tail; the upper bound allows one second for
        // it.
        const std::uint64_t idle_for = *pair.client.peer().ended_at() - *pair.client.peer().handshake_completed_at();
        EXPECT_GE(idle_for, 10'000'000'000U);
        EXPECT_LT(idle_for, 11'000'000'000U);
        report(pair, "idle-timeout", 0, true);
    }
    {
        // A server that forgot the connection answers the client's next packet with a reset.
        Ngtcp2Pair pair(seed, clean, clean, ngtcp2_defaults(false, seed), ngtcp2_defaults(true, seed + 1));
        ASSERT_TRUE(pair.handshake(Duration::from_secs(5)));
        kestrune::testing::Ngtcp2Peer& client = pair.client.peer();
        const std::int64_t stream = client.open_bidi_stream();
        // Sent without a FIN, so the stream stays open for the second send below.
        client.send_pattern(stream, 100'000, false);
        pair.sim.run_for(Duration::from_millis(300));
        pair.server.peer().forget();
        // The client has to send something after the server has forgotten it, because a stateless
        // reset is only ever an answer to a packet. A silent client would end by its idle timeout
        // instead.
        client.send_pattern(stream, 10'000, true);
        ASSERT_TRUE(pair.sim.run_until([&] { return client.closed(); }, pair.sim.now() + Duration::from_secs(5)));
        EXPECT_EQ(client.ended(), "reset by peer");
        // The byte count is what the client queued, 100,000 + 10,000, and not what arrived; no
        // hashes are compared here, hence the fixed true.
        report(pair, "stateless-reset", 110'000, true);
    }
    {
        // A server that speaks only draft-29 answers a v1 client with Version Negotiation.
        kestrune::testing::Ngtcp2PeerConfig server = ngtcp2_defaults(true, seed + 1);
        server.server_versions = {0xff00001d};
        Ngtcp2Pair pair(seed, clean, clean, ngtcp2_defaults(false, seed), server);
        // Waits for the client to close, not for a handshake, since none can complete without a
        // shared version.
        ASSERT_TRUE(
            pair.sim.run_until([&] { return pair.client.peer().closed(); }, pair.sim.now() + Duration::from_secs(5)));
        EXPECT_EQ(pair.client.peer().ended(), "version negotiation: no shared version");
        EXPECT_TRUE(captured(pair, "VN"));
        report(pair, "version-negotiation", 0, true);
    }
}

// Drives three client streams at once on a lossy link: one is echoed across a key update, one is
// reset by the client and one is stopped by the server. The different codes, 7 and 9, show which
// event reached which stream.
TEST(QuicInterop, Ngtcp2PairUpdatesKeysAndResetsStreamsBothWays) {
    for (const std::uint64_t seed : sim::scenario_seeds(1805)) {
        SCOPED_TRACE(testing::Message() << "replay with HALLET_SIM_SEED=" << seed);
        const sim::LinkConfig lossy = link({"lossy", 0.05, 0.05, 0.001});
        kestrune::testing::Ngtcp2PeerConfig server_config = ngtcp2_defaults(true, seed + 1);
        server_config.echo = true;
        Ngtcp2Pair pair(seed, lossy, lossy, ngtcp2_defaults(false, seed), server_config);
        ASSERT_TRUE(pair.handshake(Duration::from_secs(10)));
        kestrune::testing::Ngtcp2Peer& client = pair.client.peer();
        kestrune::testing::Ngtcp2Peer& server = pair.server.peer();

        const std::int64_t echoed = client.open_bidi_stream();
        const std::int64_t reset = client.open_bidi_stream();
        const std::int64_t stopped = client.open_bidi_stream();
        client.send_pattern(echoed, 1 << 20, false);
        // Neither this stream nor the next gets a FIN: their sending sides must still be open when
        // the reset and the stop arrive.
        client.send_pattern(reset, 1000, false);
        client.send_pattern(stopped, 1000, false);
        pair.sim.run_for(Duration::from_secs(1));
        // Wait for the handshake to be confirmed and the first update to be answered.
        ASSERT_TRUE(pair.sim.run_until([&] { return client.initiate_key_update(pair.sim.now().as_nanos()); },
                                       pair.sim.now() + Duration::from_secs(5)));
        // The second MiB is queued after the update, so data must travel under the new keys. With
        // the first one it makes the 2U << 20 = 2,097,152 bytes expected back.
        client.send_pattern(echoed, 1 << 20, true);
        client.reset_stream(reset, 7);
        // The server can stop a stream only once it knows of it, and on this link the packet that
        // opens the stream may need to be sent again.
        ASSERT_TRUE(pair.sim.run_until([&] { return server.stream(stopped).has_value(); },
                                       pair.sim.now() + Duration::from_secs(5)));
        server.stop_sending(stopped, 9);
        const bool done = pair.sim.run_until(
            [&] {
                const auto e = client.stream(echoed);
                const auto r = server.stream(reset);
                const auto s = server.stream(stopped);
                return e && e->fin_received && r && r->reset_code && s && s->reset_code;
            },
            pair.sim.now() + Duration::from_secs(30));
        ASSERT_TRUE(done) << pair.sim.capture_tail(20);
        const auto result = *client.stream(echoed);
        EXPECT_EQ(result.received, 2U << 20);
        EXPECT_EQ(result.received_sha256, result.sent_sha256);
        EXPECT_EQ(server.stream(reset)->reset_code, 7U);
        // The client answered the server's STOP_SENDING with a reset of the same code.
        EXPECT_EQ(server.stream(stopped)->reset_code, 9U);
        EXPECT_EQ(client.stats().key_updates, 1U);
        EXPECT_EQ(server.stats().key_updates, 1U);
        // An error in handling the new keys would have closed the connection, so an empty ending
        // is part of the key update check.
        EXPECT_TRUE(client.ended().empty()) << client.ended();
        report(pair, "key-update-and-resets", result.received, result.received_sha256 == result.sent_sha256);
    }
}

TEST(QuicInterop, Ngtcp2PairCarriesManyStreamsUniStreamsAndDatagrams) {
    const std::uint64_t seed = sim::seed_from_env(1806);
    SCOPED_TRACE(testing::Message() << "replay with HALLET_SIM_SEED=" << seed);
    kestrune::testing::Ngtcp2PeerConfig server_config = ngtcp2_defaults(true, seed + 1);
    server_config.echo = true;
    const sim::LinkConfig clean = link({"clean", 0, 0, 0});
    Ngtcp2Pair pair(seed, clean, clean, ngtcp2_defaults(false, seed), server_config);
    ASSERT_TRUE(pair.handshake(Duration::from_secs(5)));
    kestrune::testing::Ngtcp2Peer& client = pair.client.peer();
    std::vector<std::int64_t> streams;
    for (int i = 0; i < 100; ++i) {
        streams.push_back(client.open_bidi_stream());
        // Lengths run from 20,000 to 20,099, so no two streams are equal and data credited to the
        // wrong stream shows up in the size check. The sum is 100 * 20,000 + 4,950 = 2,004,950
        // bytes.
        client.send_pattern(streams.back(), 20'000 + static_cast<std::uint64_t>(i), true);
    }
    // Data on a unidirectional stream cannot come back on it, so its end and its hash are taken
    // from the server's record and compared with what the client sent.
    const std::int64_t uni = client.open_uni_stream();
    client.send_pattern(uni, 100'000, true);
    // The fill byte is the low byte of the index, so it starts again at 0 for datagram 256.
    for (int i = 0; i < 1000; ++i) client.send_datagram(std::vector<std::uint8_t>(200, static_cast<std::uint8_t>(i)));
    const bool done = pair.sim.run_until(
        [&] {
            for (std::size_t i = 0; i < streams.size(); ++i) {
                const auto s = client.stream(streams[i]);
                if (!s || !s->fin_received) return false;
            }
            const auto u = pair.server.peer().stream(uni);
            // Waits for exactly 1000 echoes, which a clean link can deliver; one lost datagram
            // would hold the test until the limit and fail it. The server's own count needs no
            // wait, since an echo implies that the original arrived.
            return u && u->fin_received && client.datagrams().size() == 1000;
        },
        pair.sim.now() + Duration::from_secs(30));
    ASSERT_TRUE(done) << pair.sim.capture_tail(20);
    bool all_match = true;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const auto s = *client.stream(streams[i]);
        EXPECT_EQ(s.received, 20'000 + i);
        all_match = all_match && s.received_sha256 == s.sent_sha256;
        bytes += s.received;
    }
    EXPECT_TRUE(all_match);
    EXPECT_EQ(pair.server.peer().stream(uni)->received_sha256, client.stream(uni)->sent_sha256);
    EXPECT_EQ(pair.server.peer().datagrams().size(), 1000U);
    report(pair, "100-streams-uni-datagrams", bytes, all_match);
}

TEST(QuicInterop, Ngtcp2PairMovesDataThroughTinyWindows) {
    // 4 KiB per stream and 8 KiB per connection: the sender blocks again and again and goes
    // on as the reader hands out credit.
    const std::uint64_t seed = sim::seed_from_env(1812);
    SCOPED_TRACE(testing::Message() << "replay with HALLET_SIM_SEED=" << seed);
    kestrune::testing::Ngtcp2PeerConfig server_config = ngtcp2_defaults(true, seed + 1);
    server_config.echo = true;
    kestrune::testing::Ngtcp2PeerConfig client_config = ngtcp2_defaults(false, seed);
    // Looping over pointers changes the two configurations in place. Both need it because the echo
    // sends the data in each direction, and each receiver's windows hold back the other side.
    for (auto* config : {&client_config, &server_config}) {
        config->stream_window = 4096;
        config->max_data = 8192;
    }
    const sim::LinkConfig clean = link({"clean", 0, 0, 0});
    Ngtcp2Pair pair(seed, clean, clean, client_config, server_config);
    // 1 MiB through a 4 KiB stream window needs at least 256 windows' worth of credit in each
    // direction, so one lost or forgotten credit update would stall the echo. No datagrams are
    // sent.
    const sim::EchoOutcome outcome = sim::run_echo(pair.sim, pair.client, pair.server, 1 << 20, 0);
    ASSERT_TRUE(outcome.echoed) << pair.sim.capture_tail(20);
    EXPECT_EQ(outcome.stream->received_sha256, outcome.stream->sent_sha256);
    report(pair, "tiny-windows", outcome.stream->received,
           outcome.stream->received_sha256 == outcome.stream->sent_sha256);
}

TEST(QuicInterop, Ngtcp2ServerFollowsANatRebindingMidTransfer) {
    const std::uint64_t seed = sim::seed_from_env(1807);
    SCOPED_TRACE(testing::Message() << "replay with HALLET_SIM_SEED=" << seed);
    kestrune::testing::Ngtcp2PeerConfig server_config = ngtcp2_defaults(true, seed + 1);
    server_config.echo = true;
    // Only the port differs from the client's usual address.
    sim::Address rebound = kClientAddress;
    rebound.port = 50'001;
    // 20 Mbit/s both ways: the 4 MiB echo takes about two seconds, and the NAT rebinds in the middle.
    sim::LinkConfig down = link({"clean", 0, 0, 0});
    down.rate_bits_per_second = 20'000'000;
    // Copied after the rate is set, so both directions run at 20 Mbit/s, and before the rewrite is
    // added, so only packets from the client change their address. 4 MiB is 33,554,432 bits, or
    // about 1.7 s at this rate, and the change at 800 ms falls inside that.
    sim::LinkConfig up = down;
    up.rewrites.push_back({sim::kSimulationStart + Duration::from_millis(800), rebound, true});
    Ngtcp2Pair pair(seed, up, down, ngtcp2_defaults(false, seed), server_config);
    ASSERT_TRUE(pair.handshake(Duration::from_secs(5)));
    kestrune::testing::Ngtcp2Peer& client = pair.client.peer();
    const std::int64_t stream = client.open_bidi_stream();
    client.send_pattern(stream, 4 << 20, true);
    ASSERT_TRUE(pair.sim.run_until(
        [&] {
            const auto s = client.stream(stream);
            return s && s->fin_received;
        },
        pair.sim.now() + Duration::from_secs(30)));
    const auto result = *client.stream(stream);
    EXPECT_EQ(result.received, 4U << 20);
    EXPECT_EQ(result.received_sha256, result.sent_sha256);
    EXPECT_EQ(pair.server.peer().current_remote(), to_peer_address(rebound));
    // Without this check a faster transfer could finish before the address changes, and the
    // comparison of the data would prove nothing about the rebinding.
    EXPECT_GT(pair.sim.now(), sim::kSimulationStart + Duration::from_millis(800))
        << "the echo ended before the rebinding";
    report(pair, "nat-rebinding", result.received, result.received_sha256 == result.sent_sha256);
}

TEST(QuicInterop, Ngtcp2ServerSendsAtMostThreeTimesWhatASilencedClientSent) {
    const std::uint64_t seed = sim::seed_from_env(1808);
    SCOPED_TRACE(testing::Message() << "replay with HALLET_SIM_SEED=" << seed);
    // The client's first Initial gets through; everything after it is lost.
    sim::LinkConfig up = link({"clean", 0, 0, 0});
    // The blackout starts one nanosecond after the simulation does, so a datagram sent at the very
    // start gets through and later ones do not. It lasts 60 s, longer than the 20 s the test runs.
    up.blackouts.push_back(
        {sim::kSimulationStart + Duration::from_nanos(1), sim::kSimulationStart + Duration::from_secs(60)});
    Ngtcp2Pair pair(seed, up, link({"clean", 0, 0, 0}), ngtcp2_defaults(false, seed), ngtcp2_defaults(true, seed + 1));
    pair.sim.run_for(Duration::from_secs(20));
    EXPECT_EQ(pair.sim.up().stats().delivered, 1U);
    // A server that sent nothing would meet the upper limit too, so this proves that it did
    // answer. As an example of the limit, a first datagram of 1,200 bytes allows at most 3,600
    // bytes back.
    EXPECT_GT(pair.sim.down().stats().sent_bytes, 0U);
    EXPECT_LE(pair.sim.down().stats().sent_bytes, 3 * pair.sim.up().stats().delivered_bytes);
    report(pair, "amplification", pair.sim.down().stats().sent_bytes, true);
}

TEST(QuicInterop, Ngtcp2PairFillsA50MbitBottleneck) {
    // 50 Mbit/s with a 40 ms round trip and a queue of one bandwidth-delay product: CUBIC keeps
    // the link busy, which shows the bottleneck model serialises and queues as a link does.
    const std::uint64_t seed = sim::seed_from_env(1811);
    SCOPED_TRACE(testing::Message() << "replay with HALLET_SIM_SEED=" << seed);
    // The 64-bit type keeps the size in range for the later multiplication by 8. The short run
    // moves 32 MiB, the long one 100 MiB.
    const std::uint64_t bytes = sim::long_mode() ? std::uint64_t{100} << 20 : std::uint64_t{32} << 20;
    sim::LinkConfig bottleneck = link({"clean", 0, 0, 0});
    bottleneck.delay = Duration::from_millis(20);
    bottleneck.jitter = Duration::zero();
    bottleneck.rate_bits_per_second = 50'000'000;
    // One bandwidth-delay product: 50,000,000 bit/s * 0.04 s = 2,000,000 bits, which is 250,000
    // bytes. Change the rate or the delay and this number has to follow.
    bottleneck.queue_bytes = 250'000;
    Ngtcp2Pair pair(seed, bottleneck, bottleneck, ngtcp2_defaults(false, seed), ngtcp2_defaults(true, seed + 1));
    pair.sim.set_capture(false);
    ASSERT_TRUE(pair.handshake(Duration::from_secs(5)));
    kestrune::testing::Ngtcp2Peer& client = pair.client.peer();
    const std::int64_t stream = client.open_bidi_stream();
    client.send_pattern(stream, bytes, true);
    // The clock starts after the handshake, so that goodput measures the transfer alone.
    const sim::Instant start = pair.sim.now();
    ASSERT_TRUE(pair.sim.run_until(
        [&] {
            const auto s = pair.server.peer().stream(stream);
            return s && s->fin_received;
        },
        start + Duration::from_secs(120)));
    const auto received = *pair.server.peer().stream(stream);
    EXPECT_EQ(received.received_sha256, client.stream(stream)->sent_sha256);
    const double seconds = (pair.sim.now() - start).as_secs_f64();
    const double goodput = static_cast<double>(bytes) * 8 / seconds;
    // The floor is 40 Mbit/s, so the 32 MiB of the short run (268,435,456 bits) must arrive within
    // about 6.7 s. Only stream data is counted; packet headers and repeats take their share out of
    // the remaining 20%.
    EXPECT_GE(goodput, 0.8 * 50'000'000) << goodput / 1e6 << " Mbit/s";
    std::printf("QuicInterop.ngtcp2-pair.bottleneck goodput=%.1fMbit/s queue-drops=%llu\n", goodput / 1e6,
                static_cast<unsigned long long>(pair.sim.up().stats().queue_drops));
    report(pair, "bottleneck-50mbit", received.received,
           received.received_sha256 == client.stream(stream)->sent_sha256);
}

TEST(QuicInterop, Ngtcp2PairResumesWithEarlyDataAcceptedOrRejected) {
    const std::uint64_t seed = sim::seed_from_env(1809);
    const sim::LinkConfig clean = link({"clean", 0, 0, 0});
    kestrune::testing::Ngtcp2PeerConfig server_config = ngtcp2_defaults(true, seed + 1);
    server_config.echo = true;
    // One key serves both connections. The server of the second pair is a new object, and it can
    // open the first one's ticket only because it is given the same key.
    server_config.ticket_key = kestrune::testing::Ngtcp2Peer::new_ticket_key();
    // A first connection leaves the client a ticket.
    std::optional<kestrune::testing::PeerResumption> resumption;
    {
        Ngtcp2Pair first(seed, clean, clean, ngtcp2_defaults(false, seed), server_config);
        ASSERT_TRUE(first.handshake(Duration::from_secs(5)));
        // The ticket arrives after the handshake, so a completed handshake is not enough to read
        // it. It is copied out because the pair ends with this block.
        ASSERT_TRUE(first.sim.run_until([&] { return first.client.peer().resumption().has_value(); },
                                        first.sim.now() + Duration::from_secs(1)));
        resumption = first.client.peer().resumption();
    }
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(testing::Message() << (accept ? "accepted" : "rejected")
                                        << ": replay with HALLET_SIM_SEED=" << seed);
        kestrune::testing::Ngtcp2PeerConfig client_config = ngtcp2_defaults(false, seed + 2);
        client_config.resumption = resumption;
        server_config.accept_early_data = accept;
        Ngtcp2Pair pair(seed + 2, clean, clean, client_config, server_config);
        kestrune::testing::Ngtcp2Peer& client = pair.client.peer();
        // Opened before the handshake: its first bytes go out as 0-RTT.
        const std::int64_t stream = client.open_bidi_stream();
        // Stream numbers are signed here and a negative one means that no stream was opened, which
        // would happen if the client had no remembered limits to use before the handshake.
        ASSERT_GE(stream, 0);
        client.send_pattern(stream, 100'000, true);
        ASSERT_TRUE(pair.sim.run_until(
            [&] {
                const auto s = client.stream(stream);
                return s && s->fin_received;
            },
            pair.sim.now() + Duration::from_secs(10)))
            << pair.sim.capture_tail(20);
        const auto result = *client.stream(stream);
        // Expected in the rejected case too: the client has to send the refused early bytes again
        // once the handshake is done, and the server must not see them twice.
        EXPECT_EQ(result.received, 100'000U);
        EXPECT_EQ(result.received_sha256, result.sent_sha256);
        // Holds whether or not the server accepts, because the client sends its early data before
        // it can hear the answer. The full joined name is needed since captured compares whole
        // strings.
        EXPECT_TRUE(captured(pair, "Initial+0-RTT"));
        EXPECT_EQ(client.early_data_accepted(), accept);
        EXPECT_EQ(pair.server.peer().early_data_accepted(), accept);
        report(pair, accept ? "0-rtt-accepted" : "0-rtt-rejected", result.received,
               result.received_sha256 == result.sent_sha256);
    }
}

}  // namespace
}  // namespace hallet_proto::interop
