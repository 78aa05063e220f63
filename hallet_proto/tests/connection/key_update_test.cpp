// Key phases: which key opens a packet, the peer's updates, and when this side may start one.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <fmt/format.h>

#include "connection_fixture.hpp"
#include "support/test_pki.hpp"  // the fixture's server certificate

namespace hallet_proto::connection {
namespace {

using namespace testing;

// Checks how received 1-RTT packets are matched to the previous, current or next packet keys, and
// how the key phase moves on. The first test calls decrypt_packet_body directly with hand-built
// key state; the others run an established Connection, whose decrypt_packet also applies a peer's
// update and whose initiate_key_update starts a local one. Fake keys are told apart by a small
// number, so a packet opens when the number it was sealed with is that of the key chosen. The
// state passed along is previous_keys, next_keys, key_phase and the Data space's largest_received,
// which the tests set by hand where a case depends on it.
constexpr std::uint8_t kPreviousKey = 2;
constexpr std::uint8_t kNextKey = 4;

// A received short packet with its header protection removed.
packet::Packet short_packet(std::uint64_t number, bool key_phase, std::uint8_t key, std::uint8_t extra_bits = 0) {
    // The key is chosen separately from the phase bit, so a caller can build a packet whose phase
    // promises one key while another sealed it.
    util::BytesMut sealed = seal(short_header(kServerCid, number, key_phase), frames({frame::Frame{frame::Ping{}}}),
                                 key, number);
    // Added after sealing, so the sealed packet itself is well formed and just the first byte
    // changes. 0x18 covers the two reserved bits of a short header.
    sealed[0] |= extra_bits;
    const std::uint32_t versions[] = {kVersion};
    // A short header does not carry the length of its connection ID, so the parser is told to
    // expect 8 bytes.
    auto split = packet::PartialDecode::make(std::move(sealed), 8, versions, true);
    const FakeHeaderKey header_key;
    return *std::move(split->first).finish(&header_key);
}

TEST(QuicKeyUpdate, PacketsOpenWithTheKeyTheirPhaseAndNumberSelect) {
    // Unanswered has previous keys but no end_packet: we updated and the peer has sent nothing in
    // the new phase. EndAt10 means the current phase began at packet 10, so lower numbers with the
    // other phase bit belong to the old keys. The last value adds that we have not yet sent in the
    // phase the peer started.
    enum class Prev { None, Unanswered, EndAt10, EndAt10PeerUnacknowledged };
    struct Row {
        std::string name;
        bool phase;
        std::uint8_t sealed_with;
        std::uint64_t number;
        Prev prev;
        std::uint64_t largest_received = 0;
        std::uint8_t extra_bits = 0;
        // Expected: a transport error code, no packet (authentication failed), or the flags.
        std::optional<transport_error::Code> error{};
        // Looked at only in rows without an error code, because the error branch continues first.
        bool authentic = true;
        bool acked = false;
        bool incoming = false;
    };
    // The current phase is false throughout, so a true phase bit means either the old or the next
    // keys, and the number decides. With the phase starting at 10, packet 5 takes the previous
    // keys and packet 12 the next ones. A packet that opens with the next keys must also exceed
    // largest_received: 12 over 11 is an update, 5 against 5 is KEY_UPDATE_ERROR.
    const Row rows[] = {
        {"current phase", false, kOneRttKey, 5, Prev::None},
        {"current phase answers our update", false, kOneRttKey, 5, Prev::Unanswered, 0, 0, {}, true, true},
        {"late packet before our unanswered update", true, kPreviousKey, 5, Prev::Unanswered},
        {"late packet below the first of the new phase", true, kPreviousKey, 5, Prev::EndAt10},
        {"peer starts the next update", true, kNextKey, 12, Prev::EndAt10, 11, 0, {}, true, false, true},
        {"update numbered at or below the largest received", true, kNextKey, 5, Prev::None, 5, 0,
         transport_error::Code::KEY_UPDATE_ERROR},
        {"second peer update before we sent in the first", true, kNextKey, 12, Prev::EndAt10PeerUnacknowledged, 11, 0,
         transport_error::Code::KEY_UPDATE_ERROR},
        {"phase flip without new keys", true, kOneRttKey, 12, Prev::None, 0, 0, {}, false},
        {"reserved bits set", false, kOneRttKey, 5, Prev::None, 0, 0x18, transport_error::Code::PROTOCOL_VIOLATION},
    };
    const util::Instant t = util::Instant::from_nanos(1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        packet_crypto::Spaces spaces(t);
        spaces[SpaceId::Data].keys = fake_keys(kOneRttKey);
        spaces[SpaceId::Data].largest_received = row.largest_received;
        std::optional<packet_crypto::PrevCrypto> prev;
        if (row.prev != Prev::None) prev = packet_crypto::PrevCrypto{fake_packet_keys(kPreviousKey)};
        if (row.prev == Prev::EndAt10 || row.prev == Prev::EndAt10PeerUnacknowledged) prev->end_packet = {10, t};
        if (row.prev == Prev::EndAt10PeerUnacknowledged) prev->update_unacknowledged = true;
        const packet_crypto::PacketKeys next = fake_packet_keys(kNextKey);
        packet::Packet packet = short_packet(row.number, row.phase, row.sealed_with, row.extra_bits);

        // The next keys are supplied in every row, so no outcome here comes from their absence.
        const auto result = packet_crypto::decrypt_packet_body(packet, spaces, nullptr, false, prev ? &*prev : nullptr,
                                                               &next);
        if (row.error) {
            ASSERT_FALSE(result.has_value());
            ASSERT_TRUE(result.error().transport.has_value());
            EXPECT_EQ(result.error().transport->code, *row.error);
            continue;
        }
        // A packet that fails authentication gives an error with no transport code, unlike the
        // violations above, which carry one.
        if (!row.authentic) {
            ASSERT_FALSE(result.has_value());
            EXPECT_FALSE(result.error().transport.has_value());
            continue;
        }
        ASSERT_TRUE(result.has_value());
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->number, row.number);
        EXPECT_EQ((*result)->outgoing_key_update_acked, row.acked);
        EXPECT_EQ((*result)->incoming_key_update, row.incoming);
        EXPECT_EQ(packet.payload.size(), 4u);  // opened in place: the tag is gone
    }
}

TEST(QuicKeyUpdate, PeerUpdateKeepsTheOldPhaseOpenUntilKeyDiscard) {
    Harness h;
    h.establish();
    Connection& c = *h.conn;
    // Read before the update, which replaces these keys; the late packets below need the old
    // number.
    const std::uint8_t current = key_id(c.space(SpaceId::Data).keys->packet.remote);
    const std::uint8_t next = kFirstNextGeneration;
    // Packet 5 has to be above this to count as an update.
    c.space(SpaceId::Data).largest_received = 4;
    const util::Instant now = h.t0 + util::Duration::from_millis(3);

    packet::Packet first_new = short_packet(5, true, next);
    ASSERT_TRUE(c.decrypt_packet(now, first_new).has_value());
    EXPECT_TRUE(c.key_phase);
    EXPECT_EQ(key_id(c.space(SpaceId::Data).keys->packet.remote), next);
    ASSERT_TRUE(c.previous_keys.has_value());
    EXPECT_EQ(c.previous_keys->end_packet, std::pair(std::uint64_t{5}, now));
    EXPECT_TRUE(c.previous_keys->update_unacknowledged);
    // 8,388,608 less 10,000, so 8,378,608.
    EXPECT_EQ(c.key_update_threshold, (std::uint64_t{1} << 23) - 10'000);
    const util::Instant discard = now + 3 * c.pto(SpaceId::Data);
    EXPECT_EQ(c.timers.get(Timer::KeyDiscard), discard);

    // A late packet of the old phase still opens; a second update before we answered is refused.
    packet::Packet late = short_packet(3, false, current);
    EXPECT_TRUE(c.decrypt_packet(now, late).has_value());
    c.space(SpaceId::Data).largest_received = 5;
    // The phase is now true, so false is the other phase again. Number 6 is not below end_packet
    // 5, which selects the next keys, one generation past the current, rather than the old ones
    // that opened packet 3.
    packet::Packet again = short_packet(6, false, next + 1);
    const auto refused = c.decrypt_packet(now, again);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().transport->code, transport_error::Code::KEY_UPDATE_ERROR);

    c.handle_timeout(discard);
    EXPECT_FALSE(c.previous_keys.has_value());
    // Its number is below 5, as for the late packet that opened earlier, but with previous_keys
    // gone no remaining key fits and it fails authentication.
    packet::Packet too_late = short_packet(4, false, current);
    const auto dropped = c.decrypt_packet(discard, too_late);
    ASSERT_FALSE(dropped.has_value());
    EXPECT_FALSE(dropped.error().transport.has_value());
}

// An idle connection holds only its current phase's keys: the next phase's are made by the
// first packet that may need them, which keeps them whether or not it opens.
TEST(QuicKeyUpdate, NextPhaseKeysAreMadeByTheFirstPacketOfTheOtherPhase) {
    Harness h;
    h.establish();
    Connection& c = *h.conn;
    const util::Instant now = h.t0 + util::Duration::from_millis(3);
    EXPECT_FALSE(c.next_keys.has_value());

    packet::Packet current = short_packet(1, false, kOneRttKey);
    ASSERT_TRUE(c.decrypt_packet(now, current).has_value());
    EXPECT_FALSE(c.next_keys.has_value());

    // Sealed with a key that is neither current nor next: the phase bit alone causes the next keys
    // to be made, and the failure to open leaves key_phase as it was.
    packet::Packet forged = short_packet(2, true, kPreviousKey);
    const auto refused = c.decrypt_packet(now, forged);
    ASSERT_FALSE(refused.has_value());
    EXPECT_FALSE(refused.error().transport.has_value());
    EXPECT_FALSE(c.key_phase);
    ASSERT_TRUE(c.next_keys.has_value());
    EXPECT_EQ(key_id(c.next_keys->remote), kFirstNextGeneration);

    // Opens with the same generation that packet 2 caused to be made, so the failed attempt did
    // not use one up. Success moves those keys into the Data space and leaves next_keys empty.
    packet::Packet updated = short_packet(3, true, kFirstNextGeneration);
    ASSERT_TRUE(c.decrypt_packet(now, updated).has_value());
    EXPECT_TRUE(c.key_phase);
    EXPECT_EQ(key_id(c.space(SpaceId::Data).keys->packet.remote), kFirstNextGeneration);
    EXPECT_FALSE(c.next_keys.has_value());
}

TEST(QuicKeyUpdate, LocalUpdateWaitsUntilConfirmedKeyedAndTheLastOneAnswered) {
    struct Row {
        std::string name;
        Side side;
        // Runs after establish(), so each row changes one thing about a connection that could
        // otherwise update.
        std::function<void(Connection&)> setup;
        bool allowed;
    };
    const util::Instant t = util::Instant::from_nanos(5);
    const Row rows[] = {
        {"established server", Side::Server, [](Connection&) {}, true},
        {"established client after HANDSHAKE_DONE", Side::Client, [](Connection&) {}, true},
        {"client before HANDSHAKE_DONE", Side::Client,
         [](Connection& c) { c.space(SpaceId::Handshake).keys = fake_keys(kHandshakeKey); }, false},
        {"still handshaking (0-RTT)", Side::Client, [](Connection& c) { c.state = State{state::Handshake{}}; }, false},
        {"closing", Side::Server,
         [](Connection& c) { c.state = State{state::Closing{frame::Close{frame::ApplicationClose{}}}}; }, false},
        {"next keys already made", Side::Server, [](Connection& c) { c.make_next_keys(); }, true},
        {"no 1-RTT keys", Side::Server, [](Connection& c) { c.space(SpaceId::Data).keys.reset(); }, false},
        {"our last update unanswered", Side::Server,
         [](Connection& c) { c.previous_keys = packet_crypto::PrevCrypto{fake_packet_keys(kPreviousKey)}; }, false},
        {"our last update answered", Side::Server,
         [t](Connection& c) {
             // The end_packet marks the update as answered, and no discard timer is set, so
             // nothing holds back the next one.
             c.previous_keys = packet_crypto::PrevCrypto{fake_packet_keys(kPreviousKey),
                                                         std::pair(std::uint64_t{9}, t)};
         },
         true},
        // The answer came less than three PTOs ago: the peer may not have its next keys yet.
        {"our last update answered, old keys still kept", Side::Server,
         [t](Connection& c) {
             c.previous_keys = packet_crypto::PrevCrypto{fake_packet_keys(kPreviousKey),
                                                         std::pair(std::uint64_t{9}, t)};
             // The previous_keys match the row above; the timer is the sole difference and is what
             // turns the answer to false.
             c.set_key_discard_timer(t, SpaceId::Data);
         },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h(Options{.side = row.side});
        h.establish();
        Connection& c = *h.conn;
        row.setup(c);
        const std::uint64_t threshold = c.key_update_threshold;
        EXPECT_EQ(c.local_key_update_allowed(), row.allowed);
        // Called in refused rows too, where it must change nothing. The phase starts false, so
        // afterwards it equals row.allowed.
        c.initiate_key_update();
        EXPECT_EQ(c.key_phase, row.allowed);
        if (!row.allowed) {
            EXPECT_EQ(c.key_update_threshold, threshold);  // asked again before the next packet
            continue;
        }
        // The update switched the sending keys and waits for the peer's answer.
        EXPECT_EQ(key_id(c.space(SpaceId::Data).keys->packet.local), kFirstNextGeneration);
        // In the answered row this replaces the kPreviousKey entry set up earlier: what is kept
        // now is the phase just left.
        ASSERT_TRUE(c.previous_keys.has_value());
        EXPECT_EQ(key_id(c.previous_keys->packet.local), kOneRttKey);
        EXPECT_FALSE(c.previous_keys->end_packet.has_value());
        EXPECT_EQ(c.space(SpaceId::Data).sent_in_key_phase(), 0u);
        EXPECT_FALSE(c.local_key_update_allowed());
        // A second update would flip the phase back to false, so a phase still true shows the call
        // did nothing.
        c.initiate_key_update();
        EXPECT_TRUE(c.key_phase);
    }
}

}  // namespace
}  // namespace hallet_proto::connection
