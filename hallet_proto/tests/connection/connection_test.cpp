// The connection record's life: creation, timers, close and drain, idle, events and statistics.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "connection_fixture.hpp"
#include "hallet_proto_tls/crypto/primitives.hpp"
#include "support/test_pki.hpp"  // the fixture's server certificate

namespace hallet_proto::connection {
namespace {

using namespace testing;

// An id generator whose ids expire, so that the connection-id timer has something to do.
class ExpiringCids final : public cid_generator::ConnectionIdGenerator {
public:
    // Returns the same id each time; the test that uses this class supplies the later ids itself
    // through events.
    [[nodiscard]] shared::ConnectionId generate_cid() override { return kServerCid; }
    [[nodiscard]] std::expected<void, cid_generator::InvalidCid> validate(const shared::ConnectionId&) const override {
        return {};
    }
    [[nodiscard]] std::size_t cid_len() const override { return 8; }
    [[nodiscard]] std::optional<util::Duration> cid_lifetime() const override { return util::Duration::from_secs(10); }
};

TEST(QuicConnection, CreationDrawsThresholdThenSpinThenSkippedNumberFromTheSeed) {
    // The test replays the generator from the same seed and must draw in the same order as the
    // connection. With the spin bit disallowed the && skips its draw, so the skipped number comes
    // from the second draw and not the third.
    for (const bool allow_spin : {true, false}) {
        for (std::uint8_t seed = 0; seed < 40; ++seed) {
            Options o;
            o.seed = seed;
            o.transport->allow_spin(allow_spin);
            Harness h(o);
            util::ConnectionRng::Seed bytes{};
            bytes[0] = seed;
            util::ConnectionRng replay(bytes);
            // below(990) gives 0 to 989, so the threshold lies between 10 and 999.
            const std::uint64_t threshold = 10 + replay.below(990);
            // The top three bits give 0 to 7, so the spin bit is on for seven values in eight. The
            // next line keeps the top six bits, a number from 0 to 63.
            const bool spin = allow_spin && (replay.next_u64() >> 61) < 7;
            const std::uint64_t skipped = replay.next_u64() >> 58;
            SCOPED_TRACE(fmt::format("seed {} allow_spin {}", seed, allow_spin));
            EXPECT_EQ(h.conn->key_update_threshold, threshold);
            EXPECT_GE(threshold, 10u);
            EXPECT_LE(threshold, 999u);
            EXPECT_EQ(h.conn->spin_bit_enabled, spin);
            EXPECT_EQ(h.conn->pn_filter.next_skipped(), skipped);
        }
    }
}

TEST(QuicConnection, StartsInHandshakeWithNothingArmedOrQueued) {
    for (const Side side : {Side::Client, Side::Server}) {
        Harness h(Options{.side = side});
        Connection& c = *h.conn;
        SCOPED_TRACE(fmt::format("{}", side));
        EXPECT_TRUE(c.is_handshaking());
        // A server learns the client's id from the first packet, so it is fixed at once. A client
        // still has to adopt the id the server picks in its reply.
        EXPECT_EQ(c.state.handshake()->remote_cid_fixed, side == Side::Server);
        // Not even the client has a timer yet: its first flight is queued but nothing has been
        // sent.
        EXPECT_EQ(c.poll_timeout(), std::nullopt);
        EXPECT_TRUE(app_events(c).empty());
        EXPECT_TRUE(endpoint_events(c).empty());
        EXPECT_TRUE(c.space(SpaceId::Initial).keys.has_value());
        const ConnectionStats stats = c.stats();
        // 333 ms is QUIC's standard initial round-trip estimate, used until there is a sample, and
        // 1200 bytes is the datagram size any QUIC path must carry.
        EXPECT_EQ(stats.path.rtt, util::Duration::from_millis(333));
        EXPECT_EQ(stats.path.cwnd, c.path.controller->initial_window());
        EXPECT_EQ(stats.path.current_mtu, 1200);
        EXPECT_EQ(stats.udp_rx, stats::UdpStats{});
        // A client's first flight is queued at once and kept for a Retry.
        const auto& crypto = c.space(SpaceId::Initial).pending.crypto;
        if (side == Side::Client) {
            ASSERT_EQ(crypto.size(), 1u);
            EXPECT_EQ(crypto.front().offset, 0u);
            ASSERT_TRUE(c.state.handshake()->first_client_hello.has_value());
            EXPECT_EQ(c.state.handshake()->first_client_hello->size(), 3u);
            // The three bytes of the scripted hello start at offset 0, so the next handshake bytes
            // would start at 3.
            EXPECT_EQ(c.space(SpaceId::Initial).crypto_send_offset, 3u);
        } else {
            EXPECT_TRUE(crypto.empty());
        }
    }
}

TEST(QuicConnection, CloseDrainsAfterThreeProbeTimeoutsWithExactlyOneDrainedEvent) {
    Harness h;
    Connection& c = *h.conn;
    const util::Instant now = h.t0 + util::Duration::from_millis(5);
    c.close(now, VarInt(42), util::Bytes::copy_from(std::vector<std::uint8_t>{'b', 'y', 'e'}));
    ASSERT_TRUE(c.state.is_closing());
    EXPECT_TRUE(c.close_pending);
    // The connection has not left the Initial space, so that space's probe timeout sets the length
    // of the closing period.
    const util::Instant deadline = now + 3 * c.pto(SpaceId::Initial);
    EXPECT_EQ(c.poll_timeout(), deadline);

    c.close(now, VarInt(7), util::Bytes());  // already closed: nothing changes
    const auto* closing = std::get_if<state::Closing>(&c.state.value);
    ASSERT_NE(closing, nullptr);
    EXPECT_EQ(std::get<frame::ApplicationClose>(closing->reason.value).error_code, VarInt(42));

    // One nanosecond early must do nothing; the next call at the exact deadline must drain. This
    // pins the comparison to "at or after".
    c.handle_timeout(deadline - util::Duration::from_nanos(1));
    EXPECT_FALSE(c.is_drained());
    c.handle_timeout(deadline);
    EXPECT_TRUE(c.is_drained());
    // Counting also empties the endpoint queue, so this can be asked just once.
    EXPECT_EQ(drained_events(c), 1u);
    EXPECT_EQ(c.poll_timeout(), std::nullopt);
    // A local close is recorded by the layer above: the connection reports no loss of its own.
    EXPECT_EQ(c.poll(), std::nullopt);
}

TEST(TimerTable, UnarmedSlotsReadAsNoneAndADeadlineAtTheLatestInstantStillReadsArmed) {
    TimerTable timers;
    EXPECT_EQ(timers.next_timeout(), std::nullopt);
    for (const Timer timer : timer::kAllTimers) EXPECT_FALSE(timers.is_armed(timer)) << timer::timer_name(timer);
    const util::Instant latest = util::Instant::from_nanos(std::numeric_limits<std::uint64_t>::max());
    timers.set(Timer::Idle, latest);
    EXPECT_TRUE(timers.is_armed(Timer::Idle));
    ASSERT_TRUE(timers.get(Timer::Idle).has_value());
    // An armed timer may read back up to one nanosecond early at the very end of the clock's
    // range, but it must never read as unarmed.
    EXPECT_GE(*timers.get(Timer::Idle), latest - util::Duration::from_nanos(1));
    EXPECT_EQ(timers.next_timeout(), timers.get(Timer::Idle));
    const util::Instant early = util::Instant::from_nanos(5);
    timers.set(Timer::Pacing, early);
    EXPECT_EQ(timers.get(Timer::Pacing), early);
    // The earliest armed deadline wins, whichever slot holds it: Pacing at 5 ns comes before Idle
    // at the far end.
    EXPECT_EQ(timers.next_timeout(), early);
    timers.stop(Timer::Pacing);
    EXPECT_FALSE(timers.is_armed(Timer::Pacing));
    EXPECT_EQ(timers.get(Timer::Pacing), std::nullopt);
    timers.stop_all();
    EXPECT_EQ(timers.next_timeout(), std::nullopt);
}

TEST(FrameStats, CountsKeptInThirtyTwoBitsStopAtTheirLargestValue) {
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    stats::FrameStats counts;
    // Starting one below the maximum, the first ping reaches it and the second must stay there
    // instead of wrapping to 0.
    counts.ping = kMax - 1;
    counts.record(frame::Frame{frame::Ping{}});
    EXPECT_EQ(counts.ping, kMax);
    counts.record(frame::Frame{frame::Ping{}});
    EXPECT_EQ(counts.ping, kMax);
    // A single step larger than 32 bits is capped too, not cut down to its low bits, which would
    // be 0 for 2^40.
    stats::bump(counts.max_data, std::uint64_t{1} << 40);
    EXPECT_EQ(counts.max_data, kMax);
    // The ACK count is wider than the others, so it goes past the 32-bit limit and still counts by
    // one.
    counts.acks = std::uint64_t{1} << 40;
    counts.record(frame::Frame{frame::Ack{}});
    EXPECT_EQ(counts.acks, (std::uint64_t{1} << 40) + 1);
}

TEST(QuicConnection, IdleTimeoutEndsTheConnectionAndReportsTheLossOnceAfterEarlierEvents) {
    Harness h;
    h.establish();
    Connection& c = *h.conn;
    // Queued before the timeout so the test can show that the loss is delivered after events that
    // were already waiting.
    c.app_events.push_back(Event{events::event::Connected{}});
    c.reset_idle_timeout(h.t0, SpaceId::Data);
    // The idle period never falls below three probe timeouts, so a slow path gets time to recover
    // from lost packets before the connection is given up.
    const util::Instant deadline = h.t0 + std::max(util::Duration::from_secs(30), 3 * c.pto(SpaceId::Data));
    EXPECT_EQ(c.timers.get(Timer::Idle), deadline);

    c.handle_timeout(deadline);
    EXPECT_TRUE(c.is_drained());
    EXPECT_EQ(drained_events(c), 1u);
    const std::vector<Event> events = app_events(c);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<events::event::Connected>(events[0]));
    const auto& lost = std::get<events::event::ConnectionLost>(events[1]);
    EXPECT_EQ(fmt::format("{}", lost.reason), "timed out");
    EXPECT_EQ(c.poll(), std::nullopt);
    // Draining does not lead back to an open state, and reading the loss event does not either.
    EXPECT_TRUE(c.state.is_closed());
}

TEST(QuicConnection, EffectiveIdleTimeoutIsTheSmallerPresentValueWithPeerValuesClamped) {
    struct Row {
        std::optional<std::uint64_t> local_ms;
        std::uint64_t peer_ms;
        std::optional<util::Duration> expected;
    };
    // Zero and absent both mean "no timeout", so such a side drops out and the other side's value
    // counts; with neither there is none. When both are present the smaller wins, 10 s over 30 s.
    // A peer value of 2^62 - 1 ms is cut to 2^32 ms, so adding it to an instant cannot overflow.
    const Row rows[] = {
        {30'000, 0, util::Duration::from_millis(30'000)},
        {30'000, 10'000, util::Duration::from_millis(10'000)},
        {std::nullopt, 0, std::nullopt},
        {0, 0, std::nullopt},
        {std::nullopt, 5'000, util::Duration::from_millis(5'000)},
        {std::nullopt, (std::uint64_t{1} << 62) - 1, util::Duration::from_millis(std::uint64_t{1} << 32)},
    };
    for (const Row& row : rows) {
        Options o;
        o.transport->max_idle_timeout(row.local_ms ? std::optional(VarInt::from_u64_checked(*row.local_ms))
                                                   : std::nullopt);
        Harness h(o);
        transport_parameters::TransportParameters params;
        params.max_idle_timeout = VarInt::from_u64_checked(row.peer_ms);
        h.conn->set_peer_params(params);
        EXPECT_EQ(h.conn->effective_idle_timeout, row.expected)
            << "local " << row.local_ms.value_or(0) << " peer " << row.peer_ms;
        // The largest value still gives a deadline inside the clock's range.
        h.conn->reset_idle_timeout(h.t0, SpaceId::Data);
        // Only rows with a timeout arm the timer, so only there may the optional be read.
        if (row.expected) {
            EXPECT_GT(*h.conn->timers.get(Timer::Idle), h.t0);
        }
    }
}

TEST(QuicConnection, NewCidsAreQueuedNewestFirstAndArmTheRetirementTimerUnlessLaterArmed) {
    // Declared before the harness so that it outlives the connection that is given its address.
    ExpiringCids generator;
    Harness h;
    // Rebuilt with ids that expire after 10 s.
    h.conn.reset();
    // The harness's own session pointer still refers to the session destroyed with the first
    // connection, so it must not be used from here on.
    auto session = std::make_unique<FakeSession>();
    h.conn = std::make_unique<Connection>(ConnectionParams{
        .endpoint_config = std::make_shared<config::EndpointConfig>(
            hallet_proto_tls::crypto::primitives::HmacSha256Key::random()),
        .server_config = server_config(),
        .transport = std::make_shared<config::TransportConfig>(),
        .init_cid = kInitialCid,
        .loc_cid = kServerCid,
        .rem_cid = kClientCid,
        .remote = kClientAddr,
        .tls = std::move(session),
        .cid_gen = &generator,
        .now = h.t0,
    });
    Connection& c = *h.conn;
    const auto cid = [](std::uint64_t seq) {
        return cid_state::IssuedCid{seq, shared::ConnectionId(std::vector<std::uint8_t>(8, std::uint8_t(seq))), {}};
    };
    const util::Instant later = h.t0 + util::Duration::from_secs(1);
    c.handle_event(ConnectionEvent{events::NewCidsEvent{{cid(1), cid(2)}, later}});
    const auto& queued = c.space(SpaceId::Data).pending.new_cids;
    ASSERT_EQ(queued.size(), 2u);
    // The newest id sits at the front of the queue, so the batch 1, 2 is stored as 2, 1.
    EXPECT_EQ(queued[0].sequence, 2u);
    EXPECT_EQ(queued[1].sequence, 1u);
    // The oldest id (the handshake id) expires first.
    EXPECT_EQ(c.timers.get(Timer::PushNewCid), h.t0 + util::Duration::from_secs(10));

    // The new batch would expire well before 100 s, yet the later deadline must survive: issuing
    // ids does not pull an armed timer forward.
    const util::Instant far = h.t0 + util::Duration::from_secs(100);
    c.timers.set(Timer::PushNewCid, far);
    c.handle_event(ConnectionEvent{events::NewCidsEvent{{cid(3)}, later}});
    EXPECT_EQ(c.timers.get(Timer::PushNewCid), far);

    // By now the earlier ids have expired, so the timer asks the endpoint for replacements in a
    // single request.
    c.handle_timeout(far);
    const auto events = endpoint_events(c);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<events::endpoint_event::NeedCids>(events[0].value));
}

TEST(QuicConnection, DatagramsFromAnotherAddressAreDroppedUnlessTheServerAllowsMigration) {
    struct Row {
        Side side;
        bool migration;
        std::uint64_t counted_datagrams;
    };
    // A client ignores another address even with migration allowed, as does a server that forbids
    // it; both drop the datagram before counting it. Only the third row gets as far as the receive
    // counter.
    const Row rows[] = {{Side::Client, true, 0}, {Side::Server, false, 0}, {Side::Server, true, 1}};
    for (const Row& row : rows) {
        Harness h(Options{.side = row.side, .migration = row.migration});
        Connection& c = *h.conn;
        // Sealed with the right key and addressed to the right id, so the source address is the
        // only reason left to refuse it.
        const auto packet = seal(initial_header(h.our_cid(), h.peer_cid(), 0), frames({frame::Frame{frame::Ping{}}}),
                                 kInitialKey, 0);
        deliver(c, h.t0, kOtherAddr, util::BytesMut::copy_from(packet.span()));
        SCOPED_TRACE(fmt::format("{} migration {}", row.side, row.migration));
        EXPECT_EQ(c.counters.udp_rx.datagrams, row.counted_datagrams);
        // Even where it is counted, a new address during the handshake is not taken.
        EXPECT_EQ(c.authenticated_packet_count, 0u);
        // The path's byte count must not grow from a foreign address, since it sets how much a
        // server may send to an unvalidated peer. It keeps the harness's 1000 for a server and 0
        // for a client.
        EXPECT_EQ(c.path.bytes_received, row.side == Side::Server ? kPrimedBytes : 0);
    }
}

TEST(QuicConnection, ExpiredTimersActAndUnarm) {
    struct Row {
        Timer timer;
        std::function<void(Connection&)> setup;
        std::function<void(const Connection&)> check;
    };
    // Each row prepares the state its timer acts on and then checks the effect. The Pacing row has
    // nothing to check: its expiry only has to clear the timer, as the common checks below
    // confirm.
    const Row rows[] = {
        {Timer::KeyDiscard,
         [](Connection& c) {
             c.previous_keys = packet_crypto::PrevCrypto{fake_packet_keys(kOneRttKey)};
             c.early_keys = crypto::EarlyKeys{std::make_unique<FakeHeaderKey>(), std::make_unique<FakePacketKey>(1)};
         },
         [](const Connection& c) {
             EXPECT_FALSE(c.previous_keys.has_value());
             EXPECT_FALSE(c.early_keys.has_value());
         }},
        {Timer::PathValidation,
         [](Connection& c) {
             // Stands for the path in use before a migration. When validation of the new one times
             // out, the connection must return to this address and forget the outstanding
             // challenge.
             paths::PathData old = paths::PathData::make(kOtherAddr, false, std::nullopt, util::Instant(), true,
                                                         *c.transport);
             c.previous_path.emplace(kClientCid, std::move(old));
             c.path.challenge_token = 77;
         },
         [](const Connection& c) {
             EXPECT_EQ(c.path.remote, kOtherAddr);  // the previous path is back
             EXPECT_FALSE(c.previous_path.has_value());
             EXPECT_FALSE(c.path.challenge_token.has_value());
         }},
        {Timer::KeepAlive, [](Connection& c) { c.top_space = SpaceId::Handshake; },
         [](const Connection& c) { EXPECT_TRUE(c.space(SpaceId::Handshake).ping_queued); }},
        {Timer::Pacing, [](Connection&) {}, [](const Connection&) {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(fmt::format("{}", row.timer));
        Harness h;
        Connection& c = *h.conn;
        row.setup(c);
        const util::Instant at = h.t0 + util::Duration::from_millis(10);
        c.timers.set(row.timer, at);
        c.handle_timeout(at);
        row.check(c);
        // These timers fire once and must not end the connection; whatever needs them again has to
        // arm them anew.
        EXPECT_FALSE(c.timers.is_armed(row.timer));
        EXPECT_FALSE(c.is_closed());
    }
}

TEST(QuicConnection, FirstCidsAskForThePeersLimitLessTheHandshakeIdAtMostEightInAll) {
    // The request is min(limit, 8) - 1: a limit of 2 gives 1, while 8 and 20 both give 7.
    for (const auto& [limit, count] : {std::pair<std::uint32_t, std::uint64_t>{2, 1}, {8, 7}, {20, 7}}) {
        Harness h;
        // Must be set before the ids are issued, because the count is computed from it at that
        // moment.
        h.conn->peer_parameters.active_connection_id_limit = VarInt(limit);
        h.conn->issue_first_cids(h.t0);
        const auto events = endpoint_events(*h.conn);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(std::get<events::endpoint_event::NeedCids>(events[0].value).count, count) << "limit " << limit;
    }
}

TEST(QuicConnection, LocalRebindingMovesToTheNextPeerIdAndRetiresTheOld) {
    Harness h;
    h.establish();
    Connection& c = *h.conn;
    frame::ResetTokenBytes token{};
    token.fill(0x42);
    // Gives the connection a spare id with sequence 1. Moving to an unused id keeps an observer
    // from linking the old and new addresses.
    ASSERT_TRUE(c.remote_cids.insert(frame::NewConnectionId{1, 0, kInitialCid, token}).has_value());
    c.local_address_changed();
    EXPECT_EQ(c.remote_cids.active(), kInitialCid);
    EXPECT_EQ(c.space(SpaceId::Data).pending.retire_cids, std::vector<std::uint64_t>{0});
    // A reset token belongs to one id, so the new id's token replaces the old one here, and the
    // endpoint is told below so that it recognises a stateless reset for the id now in use.
    EXPECT_EQ(c.peer_parameters.stateless_reset_token, token);
    // The ping makes the peer hear from the new address even when the application has nothing to
    // send.
    EXPECT_TRUE(c.space(SpaceId::Data).ping_queued);
    const auto events = endpoint_events(c);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<events::endpoint_event::ResetTokenChanged>(events[0].value).token, token::ResetToken(token));
}

TEST(QuicConnection, ErrorsDisplayAsTheApplicationSeesThem) {
    using namespace events::error;
    const util::Bytes reason = util::Bytes::copy_from(std::vector<std::uint8_t>{'x'});
    const std::pair<ConnectionError, std::string> rows[] = {
        {{VersionMismatch{}}, "peer doesn't implement any supported version"},
        {{Reset{}}, "reset by peer"},
        {{TimedOut{}}, "timed out"},
        {{LocallyClosed{}}, "closed"},
        {{CidsExhausted{}}, "CIDs exhausted"},
        {{ApplicationClosed{frame::ApplicationClose{VarInt(42), reason}}}, "closed by peer: "},
        {{ConnectionClosed{frame::ConnectionClose{transport_error::Code::PROTOCOL_VIOLATION, std::nullopt, reason}}},
         "aborted by peer: "},
    };
    // Compares only the beginning, since the two errors that carry a peer's reason add details
    // after the fixed text.
    for (const auto& [error, text] : rows) EXPECT_TRUE(fmt::format("{}", error).starts_with(text)) << text;
    // The debug form prints the variant's name instead of the sentence.
    EXPECT_EQ(fmt::format("{:?}", ConnectionError{TimedOut{}}), "TimedOut");
}

}  // namespace
}  // namespace hallet_proto::connection
