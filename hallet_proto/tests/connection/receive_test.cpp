// The receive path: what a datagram's packets do to the connection, and every way one is dropped.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "connection_fixture.hpp"
#include "support/test_pki.hpp"  // the fixture's server certificate

namespace hallet_proto::connection {
namespace {

using namespace testing;

// Copies the contents into a separate buffer, so a sealed packet can be delivered, delivered again
// and still be measured afterwards.
util::BytesMut bytes_of(const util::BytesMut& b) { return util::BytesMut::copy_from(b.span()); }

// A server in the middle of its handshake: Initial done, Handshake keys in use.
Harness server_in_handshake(std::uint64_t integrity_limit = 1'000'000) {
    // Dropping the Initial keys means a case that needs Initial packets opened must install them
    // again. The limit goes into the fake Handshake keys, where a test can lower it to reach it
    // with a few forgeries.
    Harness h;
    Connection& c = *h.conn;
    c.space(SpaceId::Initial).keys.reset();
    c.space(SpaceId::Handshake).keys = fake_keys(kHandshakeKey, integrity_limit);
    c.top_space = SpaceId::Handshake;
    return h;
}

// The number goes into both the header and the seal, and the two have to agree. Passing a key
// other than kHandshakeKey gives a packet with a correct header that fails authentication.
util::BytesMut handshake_ping(const Harness& h, std::uint64_t number, std::uint8_t key = kHandshakeKey) {
    return seal(handshake_header(h.our_cid(), h.peer_cid(), number), frames({frame::Frame{frame::Ping{}}}), key,
                number);
}

TEST(QuicReceive, DroppedPacketsChangeNothingButTheirCounters) {
    // A row with io_calls 0 is dropped for want of keys, before its header is counted. With 1, the
    // header was read and a later check dropped the packet; authenticated then tells whether that
    // check came before or after decryption.
    struct Row {
        std::string name;
        std::function<void(Harness&)> setup;
        std::function<util::BytesMut(Harness&)> packet;
        token::SocketAddress from = kClientAddr;
        std::uint64_t io_calls = 1;  // the header was read
        std::uint64_t authenticated = 0;
    };
    const Row rows[] = {
        {"Handshake packet without Handshake keys", [](Harness& h) { h.conn->space(SpaceId::Handshake).keys.reset(); },
         [](Harness& h) { return handshake_ping(h, 1); }, kClientAddr, 0},
        {"0-RTT packet without 0-RTT keys", [](Harness&) {},
         [](Harness& h) {
             // Nothing in this row or in server_in_handshake installs 0-RTT keys, so the packet is
             // dropped however well it is sealed.
             const packet::Header zero_rtt{packet::LongHeader{packet::LongType::ZeroRtt, h.our_cid(), h.peer_cid(),
                                                              packet::PacketNumber(4, 1), kVersion}};
             return seal(zero_rtt, frames({frame::Frame{frame::Ping{}}}), kEarlyKey, 1);
         },
         kClientAddr, 0},
        {"sealed with another key", [](Harness&) {}, [](Harness& h) { return handshake_ping(h, 1, kOneRttKey); }},
        {"another address during the handshake", [](Harness&) {}, [](Harness& h) { return handshake_ping(h, 1); },
         kOtherAddr},
        {"short packet during the handshake",
         [](Harness& h) { h.conn->space(SpaceId::Data).keys = fake_keys(kOneRttKey); },
         [](Harness& h) {
             // The row's setup installs matching 1-RTT keys first, so missing keys can't explain
             // the drop. What remains is that the handshake is still running.
             return seal(short_header(h.our_cid(), 1), frames({frame::Frame{frame::Ping{}}}), kOneRttKey, 1);
         }},
        {"Initial without the token the first one carried",
         [](Harness& h) {
             // server_in_handshake removed these keys. Without them the packet would be dropped as
             // unreadable, with io_calls 0, and the token check would not be reached.
             h.conn->space(SpaceId::Initial).keys = fake_keys(kInitialKey);
             h.conn->state.handshake()->required_token = util::Bytes::copy_from(std::vector<std::uint8_t>{1, 2});
         },
         [](Harness& h) {
             // The header is built without a token while the handshake state requires the bytes 1,
             // 2. Keys, ids and address all match, which leaves the token as the reason for the
             // drop.
             return seal(initial_header(h.our_cid(), h.peer_cid(), 1), frames({frame::Frame{frame::Ping{}}}),
                         kInitialKey, 1);
         }},
        {"Handshake packet from another source id", [](Harness&) {},
         [](Harness& h) {
             // kInitialCid stands where the other rows pass the peer's id. The seal is good, so
             // the packet counts as authenticated and is dropped afterwards, without its PING
             // asking for an acknowledgement.
             return seal(handshake_header(h.our_cid(), kInitialCid, 1), frames({frame::Frame{frame::Ping{}}}),
                         kHandshakeKey, 1);
         },
         kClientAddr, 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh connection per row keeps counters and keys from leaking between cases. The setup
        // has to run before the packet is delivered.
        Harness h = server_in_handshake();
        row.setup(h);
        Connection& c = *h.conn;
        deliver(c, h.t0, row.from, row.packet(h));
        EXPECT_EQ(c.counters.udp_rx.io_calls, row.io_calls);
        EXPECT_TRUE(c.is_handshaking());
        EXPECT_FALSE(c.space(SpaceId::Handshake).pending_acks.ack_immediately());
        EXPECT_EQ(c.authenticated_packet_count, row.authenticated);
        // An accepted packet arms the idle timer, as the next test checks, so the absence of a
        // deadline shows that a dropped packet armed nothing. The row that passes authentication
        // is left out.
        if (row.authenticated == 0) {
            EXPECT_EQ(c.poll_timeout(), std::nullopt);
        }
        EXPECT_TRUE(app_events(c).empty());
    }
}

TEST(QuicReceive, AuthenticatedHandshakePacketValidatesThePathAndIsTakenOnce) {
    Harness h = server_in_handshake();
    Connection& c = *h.conn;
    // Number 7 rather than 0 lets the largest_received check tell a recorded number from a default
    // one. The packet is kept whole because it is delivered twice.
    const util::BytesMut packet = handshake_ping(h, 7);
    deliver(c, h.t0, kClientAddr, bytes_of(packet), EcnCodepoint::Ect0);
    EXPECT_EQ(c.authenticated_packet_count, 1u);
    EXPECT_TRUE(c.path.validated);
    EXPECT_EQ(c.path.bytes_received, kPrimedBytes + packet.size());
    EXPECT_EQ(c.space(SpaceId::Handshake).largest_received, 7u);
    EXPECT_TRUE(c.space(SpaceId::Handshake).pending_acks.ack_immediately());
    EXPECT_TRUE(c.peer_sends_ecn);
    EXPECT_EQ(c.space(SpaceId::Handshake).ecn_received.ect0, 1u);
    EXPECT_TRUE(c.timers.is_armed(Timer::Idle));
    EXPECT_EQ(c.counters.frame_rx.ping, 1u);

    // The same packet again is a duplicate, dropped after decryption.
    deliver(c, h.t0, kClientAddr, bytes_of(packet));
    EXPECT_EQ(c.authenticated_packet_count, 1u);
    EXPECT_EQ(c.counters.frame_rx.ping, 1u);
    // The datagram counter moves for the duplicate too: two datagrams arrived, while one packet
    // was authenticated and one PING processed.
    EXPECT_EQ(c.counters.udp_rx.datagrams, 2u);
}

TEST(QuicReceive, CoalescedTailsAreTakenOnlyWhenWellFormedAndForTheSameId) {
    struct Row {
        std::string name;
        std::function<util::BytesMut(const Harness&)> tail;
        // Counts the good packet in front as well: 1 means the tail was ignored, 2 that it was
        // taken.
        std::uint64_t authenticated;
    };
    const Row rows[] = {
        {"a long header cut short",
         [](const Harness&) {
             return util::BytesMut::copy_from(std::vector<std::uint8_t>{0xc0, 0, 0, 0, 1, 0x30});
         },
         1},
        {"a packet for another connection id",
         [](const Harness& h) {
             // The key is right and the number is new, so the destination id is the one thing that
             // can make the connection ignore this tail.
             return seal(handshake_header(kInitialCid, h.peer_cid(), 2), frames({frame::Frame{frame::Ping{}}}),
                         kHandshakeKey, 2);
         },
         1},
        {"a packet for the same id", [](const Harness& h) { return handshake_ping(h, 2); }, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h = server_in_handshake();
        Connection& c = *h.conn;
        util::BytesMut datagram = handshake_ping(h, 1);
        const util::BytesMut tail = row.tail(h);
        // Taken before the append, which grows the datagram, and before the move, which gives it
        // away.
        const std::size_t total = datagram.size() + tail.size();
        datagram.put(tail.span());
        deliver(c, h.t0, kClientAddr, std::move(datagram));
        EXPECT_EQ(c.authenticated_packet_count, row.authenticated);
        // Received bytes cover the whole datagram, including a tail that was thrown away.
        EXPECT_EQ(c.counters.udp_rx.bytes, total);
        EXPECT_EQ(c.path.bytes_received, kPrimedBytes + total);
    }
}

TEST(QuicReceive, TenCoalescedPacketsAreEachProcessedOnce) {
    Harness h = server_in_handshake();
    Connection& c = *h.conn;
    util::BytesMut datagram;
    // The numbers run 0 to 4 twice, so the second half repeats packets that came in the same
    // datagram. All ten headers are still read.
    for (std::uint64_t n = 0; n < 10; ++n) datagram.put(handshake_ping(h, n % 5).span());
    deliver(c, h.t0, kClientAddr, std::move(datagram));
    EXPECT_EQ(c.counters.udp_rx.io_calls, 10u);
    EXPECT_EQ(c.authenticated_packet_count, 5u);  // the second five are duplicates
}

TEST(QuicReceive, StatelessResetNeedsTwentyOneBytesEndingInThePeersToken) {
    frame::ResetTokenBytes token{};
    token.fill(kOneRttKey);  // also the tag of every 1-RTT packet, so an authentic packet matches too
    struct Row {
        std::string name;
        // With the 16-byte token, 4 makes 20 bytes, one short of a reset, and 5 makes 21. The
        // authentic row builds its datagram another way and leaves this unused.
        std::size_t filler;  // bytes before the token
        bool authentic;
        bool reset;
    };
    const Row rows[] = {
        {"20 bytes", 4, false, false},
        {"21 bytes", 5, false, true},
        {"authentic packet ending in the token", 0, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        h.establish();
        Connection& c = *h.conn;
        c.peer_parameters.stateless_reset_token = token;
        // Armed by hand so that the check below can show a reset stopping it.
        c.timers.set(Timer::Close, h.t0 + util::Duration::from_secs(1));
        util::BytesMut datagram;
        if (row.authentic) {
            datagram = seal(short_header(h.our_cid(), 1), frames({frame::Frame{frame::Ping{}}}), kOneRttKey, 1);
        } else {
            datagram.put_u8(0x40);
            // Starts at 1 because the byte put above is part of the filler: 5 gives that byte and
            // four of 0x55, then the token.
            for (std::size_t i = 1; i < row.filler; ++i) datagram.put_u8(0x55);
            datagram.put(token);
        }
        deliver(c, h.t0, kClientAddr, std::move(datagram));
        EXPECT_EQ(c.is_drained(), row.reset);
        if (!row.reset) continue;
        EXPECT_EQ(drained_events(c), 1u);
        EXPECT_FALSE(c.timers.is_armed(Timer::Close));
        const auto events = app_events(c);
        // A fatal check, since the next line indexes the first event.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(fmt::format("{}", std::get<events::event::ConnectionLost>(events[0]).reason), "reset by peer");
    }
}

TEST(QuicReceive, ForgedPacketsPastTheIntegrityLimitDrainWithoutAClose) {
    Harness h = server_in_handshake(2);
    Connection& c = *h.conn;
    // Both packets carry the wrong key. Two failures equal the limit of 2 and are tolerated; the
    // third, below, goes past it.
    for (std::uint64_t n = 1; n <= 2; ++n) deliver(c, h.t0, kClientAddr, handshake_ping(h, n, kOneRttKey));
    EXPECT_EQ(c.auth_failure_count, 2u);
    EXPECT_TRUE(c.is_handshaking());

    deliver(c, h.t0, kClientAddr, handshake_ping(h, 3, kOneRttKey));
    EXPECT_TRUE(c.is_drained());
    // The connection goes straight to drained, so no close is queued for the peer.
    EXPECT_FALSE(c.close_pending);
    EXPECT_EQ(drained_events(c), 1u);
    const auto events = app_events(c);
    ASSERT_EQ(events.size(), 1u);
    const auto& reason = std::get<events::event::ConnectionLost>(events[0]).reason;
    EXPECT_EQ(reason.transport_code(), transport_error::Code::AEAD_LIMIT_REACHED);
    EXPECT_EQ(reason.get<events::error::TransportError>()->error.reason, "integrity limit violated");
}

TEST(QuicReceive, ReservedBitsCloseAndClosingAnswersOnlyTheCurrentPeer) {
    Harness h = server_in_handshake();
    Connection& c = *h.conn;
    util::BytesMut bad = handshake_ping(h, 1);
    // Changed after sealing. The test expects a protocol violation here, not a silently dropped
    // packet.
    bad[0] |= 0x04;
    const util::Instant now = h.t0 + util::Duration::from_millis(1);
    deliver(c, now, kClientAddr, std::move(bad));
    ASSERT_TRUE(c.state.is_closing());
    EXPECT_TRUE(c.close_pending);
    // Three probe timeouts from the offending packet, not from t0, which is why now is 1 ms later.
    // The value is kept to show below that later packets don't move it.
    const util::Instant close_deadline = now + 3 * c.pto(SpaceId::Handshake);
    EXPECT_EQ(c.timers.get(Timer::Close), close_deadline);
    const auto* closing = std::get_if<state::Closing>(&c.state.value);
    const auto& sent = std::get<frame::ConnectionClose>(closing->reason.value);
    EXPECT_EQ(sent.error_code, transport_error::Code::PROTOCOL_VIOLATION);
    EXPECT_EQ(std::string(sent.reason.begin(), sent.reason.end()), "reserved bits set");

    // While closing, each packet from the current peer earns one more close; another address none.
    c.close_pending = false;
    deliver(c, now, kClientAddr, handshake_ping(h, 2));
    EXPECT_TRUE(c.close_pending);
    // The flag is still true from the previous delivery and nothing here clears it, so the false
    // below shows that a packet from another address resets it.
    deliver(c, now, kOtherAddr, handshake_ping(h, 3));
    EXPECT_FALSE(c.close_pending);

    // The peer's own close moves us to draining; the close deadline stays.
    const frame::Close peer_close{frame::ConnectionClose{transport_error::Code::NO_ERROR, std::nullopt, {}}};
    // Sent 9 ms later, so a deadline computed afresh would differ from the stored one.
    deliver(c, now + util::Duration::from_millis(9), kClientAddr,
            seal(handshake_header(h.our_cid(), h.peer_cid(), 4), frames({frame::Frame{peer_close}}), kHandshakeKey, 4));
    EXPECT_TRUE(c.state.is_draining());
    EXPECT_EQ(c.timers.get(Timer::Close), close_deadline);
    c.handle_timeout(close_deadline);
    EXPECT_EQ(drained_events(c), 1u);
}

// A peer that keeps a quiet connection open with bare PINGs gets an ACK-only packet for each,
// which it never acknowledges (nothing it receives asks for one). What the answering side
// keeps of them stays a short tail in a small ring, however long the session. The connection
// runs on a thread of its own: a ring it grows into may be a larger spare that an earlier
// test's connection left in the thread's stock, which says nothing of this one.
void answer_keep_alives() {
    // One PING per second, with n serving as both packet number and second.
    constexpr std::uint64_t kKeepAlives = 3000;
    Options quiet;
    quiet.transport->mtu_discovery_config(std::nullopt);  // its probes would want acknowledging
    Harness h(quiet);
    h.establish();
    Connection& c = *h.conn;
    util::BytesMut buf;
    std::uint64_t answers = 0;
    for (std::uint64_t n = 1; n <= kKeepAlives; ++n) {
        const util::Instant now = h.t0 + util::Duration::from_secs(n);
        deliver(c, now, kClientAddr,
                seal(short_header(h.our_cid(), n), frames({frame::Frame{frame::Ping{}}}), kOneRttKey, n));
        const util::Instant later = now + util::Duration::from_millis(100);
        // The 100 ms allow a delayed acknowledgement to fall due. Deadlines beyond that point are
        // left alone.
        if (const auto deadline = c.poll_timeout(); deadline && *deadline <= later) c.handle_timeout(later);
        buf.clear();
        while (c.poll_transmit(later, 1, buf)) {
            ++answers;
            buf.clear();
        }
    }
    ASSERT_GE(answers, kKeepAlives);
    // Nothing but the answers was sent, and only the last few are kept: those younger than
    // three probe timeouts, which without an RTT sample come to about three seconds.
    const packet_space::PacketSpace& data = c.space(SpaceId::Data);
    // Whole seconds in the retention span, plus one for the newest answer. A span of 3.1 s divides
    // to 3 and gives 4: answers aged 0, 1, 2 and 3 seconds.
    const std::uint64_t kept = (c.pto(SpaceId::Data) * packet_space::kNonElicitingTailAgePtos).as_nanos() /
                                   util::Duration::from_secs(1).as_nanos() +
                               1;
    EXPECT_EQ(data.sent_packets().size(), kept);
    // Equal to the total above, so every packet still tracked is a non-eliciting answer.
    EXPECT_EQ(data.non_eliciting_tail(), kept);
    EXPECT_EQ(data.sent_packets().capacity(), std::size_t{8});
}

// Joining at once keeps the thread's checks inside this test's run.
TEST(QuicReceive, AnsweringKeepAlivesKeepsOnlyAShortTail) { std::thread(answer_keep_alives).join(); }

}  // namespace
}  // namespace hallet_proto::connection
