/*
 * Exercises the state kept for one network path and what becomes of it when the peer moves. The
 * first tests drive a PathData alone: byte counters feed the anti-amplification check, packet
 * numbers decide which packets count as in flight, and a challenge token is started, sent and
 * matched against responses. The migration tests then check which old path is kept as a fallback,
 * how long validation may take, and which measurements a new path inherits from the old one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "hallet_proto/config.hpp"
#include "hallet_proto/connection/paths.hpp"
#include "hallet_proto/connection/sent_packet.hpp"
#include "hallet_proto/util/rng.hpp"

namespace hallet_proto::connection::paths {
namespace {

using util::Duration;
using util::Instant;

const Instant kNow = Instant::from_nanos(5'000'000'000);
const token::SocketAddress kV4 = token::SocketAddress::v4({192, 0, 2, 1}, 4433);

// MTU discovery is allowed and the peer sets no size limit; tests that need either one different
// call PathData::make themselves.
PathData fresh_path(bool validated, const config::TransportConfig& config = config::TransportConfig{}) {
    return PathData::make(kV4, true, std::nullopt, kNow, validated, config);
}

TEST(PathData, AmplificationLimitIsThreeTimesTheBytesReceived) {
    struct Row {
        bool validated;
        std::uint64_t received;
        std::uint64_t sent;
        std::uint64_t to_send;
        bool blocked;
    };
    // 1200 bytes in allow 3600 out, so 3600 passes and 3601 is blocked. In the last row both sides
    // of the comparison stop at UINT64_MAX and are equal, hence not blocked; wrapping would give
    // 2^64 - 3 allowed against 2^64 - 2 wanted and block it.
    const Row rows[] = {
        {false, 1200, 0, 3600, false}, {false, 1200, 0, 3601, true},
        {false, 1200, 3600, 1, true},  {false, 0, 0, 1, true},
        {true, 0, 0, 100'000, false},  {false, UINT64_MAX, UINT64_MAX, UINT64_MAX, false},  // saturates, never wraps
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.received << " in, " << row.sent << " out, " << row.to_send << " more");
        PathData path = fresh_path(row.validated);
        path.on_received(row.received);
        path.on_sent(row.sent);
        EXPECT_EQ(path.amplification_blocked(row.to_send), row.blocked);
    }
}

TEST(PathData, NewPathTakesTheLargerOfInitialAndMinimumMtu) {
    config::TransportConfig config;
    config.initial_mtu(1000).min_mtu(1200);
    EXPECT_EQ(fresh_path(true, config).current_mtu(), 1200);
    config.initial_mtu(1350);
    EXPECT_EQ(fresh_path(true, config).current_mtu(), 1350);
    EXPECT_FALSE(PathData::make(kV4, false, std::nullopt, kNow, true, config).mtu_discovery.enabled());
    // The configured initial MTU is still 1350 here, so 1300 can only come from the peer's limit.
    EXPECT_EQ(PathData::make(kV4, true, 1300, kNow, true, config).current_mtu(), 1300) << "peer limit applied";
}

TEST(PathData, InFlightCountsOnlyPacketsSentOnThePath) {
    PathData path = fresh_path(true);
    sent_packet::SentPacket eliciting;
    eliciting.sent_bytes = 1200;
    eliciting.ack_eliciting = true;
    // Adds nothing to either counter, so adding and removing it must leave the totals to the
    // 1200-byte packet alone.
    sent_packet::SentPacket ack_only;
    ack_only.sent_bytes = 0;

    // Without a first packet number no packet belongs to this path; subtracting this one would
    // take the counters below zero.
    EXPECT_FALSE(path.remove_in_flight(3, eliciting)) << "nothing sent on the path yet";
    path.add_in_flight(10, eliciting);
    path.add_in_flight(11, ack_only);
    EXPECT_EQ(path.first_packet_number, 10U);
    EXPECT_EQ(path.in_flight.bytes, 1200U);
    EXPECT_EQ(path.in_flight.ack_eliciting, 1U);
    // The same packet contents as number 10: only the number, being below the first one sent here,
    // marks it as another path's.
    EXPECT_FALSE(path.remove_in_flight(9, eliciting)) << "sent on an earlier path";
    EXPECT_TRUE(path.remove_in_flight(10, eliciting));
    EXPECT_TRUE(path.remove_in_flight(11, ack_only));
    EXPECT_EQ(path.in_flight.bytes, 0U);
    EXPECT_EQ(path.in_flight.ack_eliciting, 0U);
}

TEST(PathData, ValidationSucceedsOnlyWithTheChallengeTokenFromThePathsAddress) {
    util::ConnectionRng rng(util::ConnectionRng::Seed{1});
    PathData path = fresh_path(false);
    // A missing token must not be mistaken for a token of 0.
    EXPECT_EQ(path.on_path_response({0}, kV4, rng), ResponseOutcome::Ignored) << "no challenge outstanding";
    EXPECT_EQ(path.challenge_frame(), std::nullopt);
    path.start_challenge(rng);
    ASSERT_TRUE(path.challenge_token.has_value());
    const std::uint64_t token = *path.challenge_token;
    EXPECT_TRUE(path.challenge_due);
    EXPECT_EQ(path.challenge_frame(), frame::PathChallenge{token});
    // Building the frame clears only the due flag; the token stays, so the challenge can be
    // repeated and its answer still recognised.
    EXPECT_FALSE(path.challenge_due);
    EXPECT_EQ(path.challenge_frame(), frame::PathChallenge{token}) << "repeated while outstanding";

    struct Row {
        const char* what;
        std::uint64_t token;
        token::SocketAddress from;
    };
    const Row invalid[] = {
        {"another token", token + 1, kV4},
        {"the token from another address", token, token::SocketAddress::v4({192, 0, 2, 1}, 9)},
    };
    // Both rows run on the same path, and the right answer is accepted afterwards, so an ignored
    // response must leave the outstanding challenge as it was. The second row differs from the
    // path's address in the port only.
    for (const Row& row : invalid) {
        EXPECT_EQ(path.on_path_response({row.token}, row.from, rng), ResponseOutcome::Ignored) << row.what;
        EXPECT_FALSE(path.validated) << row.what;
    }
    EXPECT_EQ(path.on_path_response({token}, kV4, rng), ResponseOutcome::Validated);
    EXPECT_TRUE(path.validated);
    EXPECT_EQ(path.challenge_token, std::nullopt);
    EXPECT_EQ(path.challenge_frame(), std::nullopt);
}

TEST(PathData, AnAnswerToAChallengeThatWentCutDownValidatesOnlyTheAddress) {
    // The challenge went in a datagram below 1200 bytes: its answer lifts the
    // anti-amplification limit but must be followed by a challenge of its own, with a new
    // token, before the path counts as validated.
    util::ConnectionRng rng(util::ConnectionRng::Seed{2});
    PathData path = fresh_path(false);
    path.start_challenge(rng);
    const std::uint64_t first = *path.challenge_token;
    (void)path.challenge_frame();
    // Set by hand here, as no datagram is built in this test; it has to be set before the response
    // arrives, since it decides the outcome.
    path.challenge_undersized = true;

    EXPECT_EQ(path.on_path_response({first}, kV4, rng), ResponseOutcome::AddressValidated);
    EXPECT_TRUE(path.validated);
    // Nothing was ever received on this path, so only the lifted limit lets 100,000 bytes through.
    EXPECT_FALSE(path.amplification_blocked(100'000));
    ASSERT_TRUE(path.challenge_token.has_value());
    const std::uint64_t second = *path.challenge_token;
    EXPECT_NE(second, first);
    EXPECT_TRUE(path.challenge_due);
    EXPECT_FALSE(path.challenge_undersized);

    // The second token has replaced the first, so a repeated answer cannot complete the validation
    // that the full-size challenge is meant to prove.
    EXPECT_EQ(path.on_path_response({first}, kV4, rng), ResponseOutcome::Ignored) << "a late copy of the first";
    EXPECT_EQ(path.on_path_response({second}, kV4, rng), ResponseOutcome::Validated);
    EXPECT_EQ(path.challenge_token, std::nullopt);
}

TEST(Migration, KeepsOnlyAValidatedPathToFallBackOn) {
    util::ConnectionRng rng(util::ConnectionRng::Seed{3});
    const auto kept = retire_to_previous(fresh_path(true), rng);
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(kept->challenge_token.has_value()) << "challenged afresh";
    EXPECT_TRUE(kept->challenge_due);

    PathData validating = fresh_path(false);
    validating.start_challenge(rng);
    // An outstanding challenge does not save the path: it was never validated, so there is nothing
    // proven to fall back on.
    EXPECT_FALSE(retire_to_previous(std::move(validating), rng).has_value());

    // Three times the slowest of the new path, the previous one and a path of unknown RTT: a
    // rebinding's RTT carried over from a fast path does not shorten it.
    struct Row {
        std::uint64_t new_ms, previous_ms, unknown_ms, deadline_ms;
    };
    // Each row makes a different input the largest: 3 x 300 from the previous path, 3 x 300 from
    // the new one, and 3 x 1000 from the unknown RTT when both measured values are tiny.
    for (const Row& row : {Row{100, 300, 50, 900}, Row{300, 100, 50, 900}, Row{3, 2, 1000, 3000}}) {
        EXPECT_EQ(validation_deadline(kNow, Duration::from_millis(row.new_ms), Duration::from_millis(row.previous_ms),
                                      Duration::from_millis(row.unknown_ms)),
                  kNow + Duration::from_millis(row.deadline_ms))
            << row.new_ms << " " << row.previous_ms << " " << row.unknown_ms;
    }
}

TEST(Migration, OnlyAPortChangeOfAnIpv4PeerKeepsThePathState) {
    struct Row {
        const char* what;
        token::SocketAddress to;
        bool carried;
    };
    const auto v6 = token::SocketAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 4433);
    const Row rows[] = {
        {"IPv4 port change (NAT rebinding)", token::SocketAddress::v4({192, 0, 2, 1}, 5000), true},
        {"IPv4 address change", token::SocketAddress::v4({192, 0, 2, 2}, 4433), false},
        {"IPv4 to IPv6", v6, false},
    };
    const config::TransportConfig config;
    util::ConnectionRng rng(util::ConnectionRng::Seed{7});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        PathData old = fresh_path(true, config);
        const std::uint64_t initial_window = old.controller->window();
        old.rtt.update(Duration{}, Duration::from_millis(40));
        // Moves the window off its initial value; otherwise a carried-over controller and a new
        // one would look alike in the checks below.
        old.controller->on_congestion_event(kNow, kNow, false, 1200);
        ASSERT_NE(old.controller->window(), initial_window);
        // Packet 1 goes out as a 1326-byte probe, and its acknowledgement raises the old path's
        // MTU, which gives the new path something to inherit or lose.
        ASSERT_EQ(old.mtu_discovery.poll_transmit(kNow, 1), 1326);
        ASSERT_TRUE(old.mtu_discovery.on_acked(packet::SpaceId::Data, 1, 1326));
        // Received bytes and an in-flight packet are put on the old path so that the zeros
        // expected on the new one mean a reset.
        old.on_received(5000);
        sent_packet::SentPacket probe;
        probe.sent_bytes = 1326;
        probe.ack_eliciting = true;
        old.add_in_flight(1, probe);

        const PathData path = migrated_path(row.to, old, true, std::nullopt, kNow, config, rng);
        EXPECT_EQ(path.remote, row.to);
        EXPECT_FALSE(path.validated);
        EXPECT_TRUE(path.challenge_token.has_value());
        EXPECT_TRUE(path.challenge_due);
        // Bytes from the old address buy no sending budget at the new one, even when the rest of
        // the state is carried over.
        EXPECT_EQ(path.bytes_received, 0U);
        EXPECT_EQ(path.in_flight.bytes, 0U);
        // Packet 1 stays with the old path: with no first number set, the new path will not
        // subtract it from its own counters.
        EXPECT_EQ(path.first_packet_number, std::nullopt);
        // A smoothed RTT exists only after a sample, so its presence shows that the 40 ms
        // measurement came along.
        EXPECT_EQ(path.rtt.smoothed_rtt().has_value(), row.carried);
        EXPECT_EQ(path.controller->window() == old.controller->window(), row.carried);
        EXPECT_EQ(path.current_mtu(), row.carried ? 1326 : 1200);
    }
}

}  // namespace
}  // namespace hallet_proto::connection::paths
