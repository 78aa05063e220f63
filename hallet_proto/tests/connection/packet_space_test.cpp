#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "hallet_proto/connection/packet_space.hpp"
#include "hallet_proto/connection/sent_packet.hpp"
#include "hallet_proto/util/bytes.hpp"
#include "hallet_proto/util/rng.hpp"

namespace hallet_proto::connection::packet_space {
namespace {

using sent_packet::SentPackets;
using util::Instant;

const Instant kStart = Instant::from_nanos(5'000);
// Longer than any of these tests runs: only the tail's count forgets packets.
const util::Duration kNoAgeLimit = util::Duration::from_secs(3600);

SentPacket packet(std::uint16_t bytes, bool eliciting) {
    SentPacket p;
    p.time_sent = kStart;
    p.sent_bytes = bytes;
    p.ack_eliciting = eliciting;
    return p;
}

// Sum of sent_bytes over the tracked packets, to hold bytes_in_flight to its invariant.
std::uint64_t tracked_bytes(PacketSpace& space) {
    std::uint64_t sum = 0;
    space.sent_packets().for_each([&](std::uint64_t, const SentPacket& p) { sum += p.sent_bytes; });
    return sum;
}

constexpr auto kAnyCredit = [](StreamId) { return true; };

TEST(PacketSpace, KeepsAtMost1001NonElicitingPacketsAboveTheLastElicitingOne) {
    PacketSpace space(kStart);
    space.sent(space.next_tx_number(), packet(1200, true), kNoAgeLimit);
    for (int i = 0; i < 1001; ++i) EXPECT_EQ(space.sent(space.next_tx_number(), packet(40, false), kNoAgeLimit), 0u);
    EXPECT_EQ(space.sent_packets().size(), 1002u);
    // The 1002nd forgets the oldest of the tail (packet 1) and reports its size.
    EXPECT_EQ(space.sent(space.next_tx_number(), packet(50, false), kNoAgeLimit), 40u);
    EXPECT_EQ(space.sent_packets().get(1), nullptr);
    EXPECT_NE(space.sent_packets().get(0), nullptr);
    EXPECT_EQ(space.sent_packets().size(), 1002u);
    EXPECT_EQ(space.bytes_in_flight(), tracked_bytes(space));
    // An eliciting packet resets the tail.
    space.sent(space.next_tx_number(), packet(1200, true), kNoAgeLimit);
    EXPECT_EQ(space.non_eliciting_tail(), 0u);
    EXPECT_EQ(space.sent(space.next_tx_number(), packet(40, false), kNoAgeLimit), 0u);
    EXPECT_EQ(space.bytes_in_flight(), tracked_bytes(space));
}

SentPacket packet_at(Instant at, std::uint16_t bytes, bool eliciting) {
    SentPacket p = packet(bytes, eliciting);
    p.time_sent = at;
    return p;
}

// A tail no acknowledgement reaches (a quiet side answering keep-alives) keeps only what is
// younger than the age limit, from the space's first packet on; once an ended flight leaves
// only the tail, the ring is as small as the tail; and a packet sent after a silence longer
// than the age limit takes the ring below the smallest a flight starts with.
TEST(PacketSpace, ForgetsTailPacketsPastTheAgeLimitAndShrinksToTheTail) {
    const util::Duration limit = util::Duration::from_millis(300);
    const util::Duration interval = util::Duration::from_secs(1);
    {
        SCOPED_TRACE("answers only, from packet 0");
        PacketSpace space(kStart);
        for (std::uint64_t n = 0; n < 3000; ++n) {
            const std::uint64_t forgotten = space.sent(space.next_tx_number(),
                                                       packet_at(kStart + interval * n, 40, false), limit);
            EXPECT_EQ(forgotten, n == 0 ? 0u : 40u);
        }
        EXPECT_EQ(space.sent_packets().size(), 1u);
        EXPECT_EQ(space.sent_packets().first(), 2999u);
        EXPECT_EQ(space.non_eliciting_tail(), 1u);
        EXPECT_EQ(space.sent_packets().capacity(), 2u);
        EXPECT_EQ(space.bytes_in_flight(), 40u);
    }
    {
        SCOPED_TRACE("a tail within the age limit stays whole");
        PacketSpace space(kStart);
        space.sent(space.next_tx_number(), packet(1200, true), limit);
        for (std::uint64_t n = 0; n < 100; ++n) {
            EXPECT_EQ(space.sent(space.next_tx_number(),
                                 packet_at(kStart + util::Duration::from_millis(3) * n, 0, false), limit),
                      0u);
        }
        EXPECT_EQ(space.non_eliciting_tail(), 100u);
        EXPECT_EQ(space.sent_packets().size(), 101u);
    }
    {
        SCOPED_TRACE("a flight ends with a tail after it");
        PacketSpace space(kStart);
        for (int i = 0; i < 1000; ++i) space.sent(space.next_tx_number(), packet(1200, true), limit);
        for (int i = 0; i < 3; ++i) space.sent(space.next_tx_number(), packet(40, false), limit);
        EXPECT_EQ(space.sent_packets().capacity(), 1024u);
        for (std::uint64_t n = 1; n < 1000; ++n) ASSERT_TRUE(space.take(n).has_value());
        // Packet 0 is still in flight: the flight is not over, and the ring keeps its size.
        EXPECT_EQ(space.sent_packets().capacity(), 1024u);
        ASSERT_TRUE(space.take(0).has_value());
        EXPECT_EQ(space.sent_packets().capacity(), 8u);
        EXPECT_EQ(space.sent_packets().size(), 3u);
        EXPECT_EQ(space.sent_packets().first(), 1000u);
        EXPECT_EQ(space.non_eliciting_tail(), 3u);
        EXPECT_EQ(space.bytes_in_flight(), tracked_bytes(space));
        // The tail is still found and forgotten from the shrunk ring.
        EXPECT_EQ(space.sent(space.next_tx_number(), packet_at(kStart + interval, 40, false), limit), 120u);
        EXPECT_EQ(space.sent_packets().size(), 1u);
        EXPECT_EQ(space.sent_packets().capacity(), 2u);
        EXPECT_EQ(space.bytes_in_flight(), tracked_bytes(space));
    }
    {
        SCOPED_TRACE("keep-alives of a quiet side, each acknowledged, then a flight");
        PacketSpace space(kStart);
        for (std::uint64_t n = 0; n < 20; ++n) {
            const std::uint64_t number = space.next_tx_number();
            space.sent(number, packet_at(kStart + interval * n, 30, true), limit);
            space.time_of_last_ack_eliciting_packet = kStart + interval * n;
            // The first has nothing before it to be quiet after (its ring may be a spare of the
            // thread's); every later one has.
            if (n > 0) {
                EXPECT_EQ(space.sent_packets().capacity(), 2u);
            }
            ASSERT_TRUE(space.take(number).has_value());
        }
        // A flight right after a keep-alive grows the ring again, and keeps every packet.
        const Instant busy = kStart + interval * 20;
        for (int i = 0; i < 50; ++i) space.sent(space.next_tx_number(), packet_at(busy, 1200, true), limit);
        EXPECT_EQ(space.sent_packets().size(), 50u);
        const std::size_t flight_ring = space.sent_packets().capacity();
        EXPECT_GE(flight_ring, 64u);
        EXPECT_EQ(space.sent_packets().first(), 20u);
        EXPECT_EQ(space.sent_packets().last(), 69u);
        EXPECT_EQ(space.bytes_in_flight(), tracked_bytes(space));
        // A quiet send with a flight still tracked keeps the flight: the ring only fits it.
        space.sent(space.next_tx_number(), packet_at(busy + interval, 40, false), limit);
        EXPECT_EQ(space.sent_packets().size(), 51u);
        EXPECT_LE(space.sent_packets().capacity(), flight_ring);
        EXPECT_GE(space.sent_packets().capacity(), 64u);
        EXPECT_EQ(space.bytes_in_flight(), tracked_bytes(space));
    }
}

TEST(PacketSpace, TakeRemovesTrackedPacketsOnlyAndKeepsTheCounts) {
    PacketSpace space(kStart);
    space.sent(space.next_tx_number(), packet(1000, true), kNoAgeLimit);
    space.sent(space.next_tx_number(), packet(30, false), kNoAgeLimit);
    space.sent(space.next_tx_number(), packet(30, false), kNoAgeLimit);
    EXPECT_EQ(space.take(17), std::nullopt);
    EXPECT_EQ(space.bytes_in_flight(), 1060u);
    EXPECT_EQ(space.take(2)->sent_bytes, 30u);
    EXPECT_EQ(space.non_eliciting_tail(), 1u);
    EXPECT_EQ(space.take(2), std::nullopt);
    EXPECT_EQ(space.take(0)->sent_bytes, 1000u);
    EXPECT_EQ(space.bytes_in_flight(), 30u);
    EXPECT_EQ(space.sent_in_key_phase(), 3u);
}

TEST(PacketSpace, ProbeCarriesQueuedDataElseTheOldestResendDataElseAPing) {
    struct Row {
        const char* what;
        bool queued_control;
        bool resend_in_flight;
        bool pending_after;
        bool ping;
    };
    const Row rows[] = {
        {"queued control frames go out", true, true, true, false},
        {"the oldest packet gives up its resend data", false, true, true, false},
        {"nothing anywhere: a PING", false, false, false, true},
    };
    for (const Row& row : rows) {
        PacketSpace space(kStart);
        space.probes_due = 1;
        if (row.queued_control) space.pending.max_data = true;
        space.sent(space.next_tx_number(), packet(1000, true), kNoAgeLimit);
        if (row.resend_in_flight) {
            SentPacket p = packet(1000, true);
            p.resend_data.get_or_create().handshake_done = true;
            space.sent(space.next_tx_number(), std::move(p), kNoAgeLimit);
            SentPacket q = packet(1000, true);
            q.resend_data.get_or_create().max_data = true;
            space.sent(space.next_tx_number(), std::move(q), kNoAgeLimit);
        }
        space.maybe_queue_probe(true, kAnyCredit);
        EXPECT_EQ(!space.pending.is_empty(kAnyCredit), row.pending_after) << row.what;
        EXPECT_EQ(space.ping_queued, row.ping) << row.what;
        EXPECT_TRUE(space.immediate_ack_queued) << row.what;
        if (row.resend_in_flight && !row.queued_control) {
            EXPECT_TRUE(space.pending.handshake_done) << row.what;
            EXPECT_FALSE(space.sent_packets().get(1)->resend_data.has_value()) << row.what;
            EXPECT_TRUE(space.sent_packets().get(2)->resend_data.has_value()) << row.what;
        }
    }
    PacketSpace idle(kStart);
    idle.maybe_queue_probe(true, kAnyCredit);
    EXPECT_FALSE(idle.ping_queued);
    EXPECT_FALSE(idle.immediate_ack_queued);
}

TEST(PacketSpace, CountsTheEcnCodepointsOfReceivedPackets) {
    PacketSpace space(kStart);
    for (const auto ecn : {std::optional(EcnCodepoint::Ect0), std::optional(EcnCodepoint::Ce),
                           std::optional(EcnCodepoint::Ect0), std::optional<EcnCodepoint>()}) {
        space.count_ecn(ecn);
    }
    EXPECT_EQ(space.ecn_received, (frame::EcnCounts{2, 0, 1}));
    EXPECT_EQ(space.ecn_reported, frame::EcnCounts{});
}

TEST(Spaces, ADiscardedSpaceReadsEmptyKeepsNoStrayWriteAndCanBeReplaced) {
    for (const packet::SpaceId id : {packet::SpaceId::Initial, packet::SpaceId::Handshake}) {
        SCOPED_TRACE(static_cast<int>(id));
        Spaces spaces(kStart);
        Spaces other(kStart);
        other.discard(id);
        spaces[packet::SpaceId::Data].ping_queued = true;
        spaces[id].sent(spaces[id].next_tx_number(), packet(1200, true), kNoAgeLimit);
        spaces[id].sent(spaces[id].next_tx_number(), packet(1200, true), kNoAgeLimit);
        const std::uint64_t next = spaces[id].next_packet_number();
        PacketSpace fresh(kStart);
        fresh.continue_numbering_from(spaces[id]);

        EXPECT_FALSE(spaces.is_discarded(id));
        spaces.discard(id);
        EXPECT_TRUE(spaces.is_discarded(id));
        const Spaces& read = spaces;
        EXPECT_EQ(read[id].bytes_in_flight(), 0U);
        EXPECT_TRUE(read[id].sent_packets().empty());
        EXPECT_FALSE(read[id].keys.has_value());
        // A write through a discarded space reaches neither a later read of it nor another
        // connection's discarded space.
        spaces[id].probes_due = 2;
        spaces[id].ping_queued = true;
        EXPECT_EQ(spaces[id].probes_due, 0U);
        EXPECT_FALSE(other[id].ping_queued);
        EXPECT_TRUE(spaces[packet::SpaceId::Data].ping_queued);

        spaces.replace(id, std::move(fresh));
        EXPECT_FALSE(spaces.is_discarded(id));
        EXPECT_EQ(spaces[id].next_tx_number(), next);
    }
}

TEST(Retransmits, CreditForAGoneStreamCountsAsNothingAndResentCryptoGoesFirst) {
    Retransmits queued;
    queued.max_stream_data.insert(StreamId(4));
    EXPECT_TRUE(queued.is_empty([](StreamId) { return false; }));
    EXPECT_FALSE(queued.is_empty(kAnyCredit));

    queued.crypto.push_back({100, util::Bytes()});
    queued.retire_cids = {1};
    Retransmits lost;
    lost.crypto.push_back({0, util::Bytes()});
    lost.crypto.push_back({50, util::Bytes()});
    lost.retire_cids = {2};
    lost.max_stream_id[1] = true;
    queued |= std::move(lost);
    std::vector<std::uint64_t> offsets;
    for (const auto& c : queued.crypto) offsets.push_back(c.offset);
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 50, 100}));
    EXPECT_EQ(queued.retire_cids, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_TRUE(queued.max_stream_id[1]);
    EXPECT_FALSE(queued.max_stream_id[0]);
}

// Control data given back by a packet (acknowledged, or taken on loss) is reused by a later
// packet: it must come back with every flag clear and every list empty. Merged credit keeps
// each stream once, in id order.
TEST(Retransmits, ReusedControlDataStartsEmptyAndCreditMergesOncePerStream) {
    for (const bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "taken, then dropped" : "dropped with its packet");
        {
            sent_packet::ThinRetransmits carried;
            Retransmits& data = carried.get_or_create();
            data.max_data = data.ack_frequency = data.handshake_done = true;
            data.max_stream_id = {true, true};
            data.reset_stream.emplace_back(StreamId(0), VarInt(1));
            data.stop_sending.emplace_back(StreamId(4), VarInt(2));
            data.max_stream_data.insert(StreamId(8));
            data.crypto.push_back({0, util::Bytes()});
            data.retire_cids = {3};
            if (taken) (void)carried.take();
        }
        sent_packet::ThinRetransmits next;
        const Retransmits& fresh = next.get_or_create();
        EXPECT_TRUE(fresh.is_empty(kAnyCredit));
        EXPECT_TRUE(fresh.max_stream_data.empty());
    }

    Retransmits queued;
    EXPECT_TRUE(queued.max_stream_data.insert(StreamId(12)));
    EXPECT_FALSE(queued.max_stream_data.insert(StreamId(12)));
    Retransmits lost;
    for (const std::uint64_t id : {8u, 12u, 0u}) lost.max_stream_data.insert(StreamId(id));
    queued |= std::move(lost);
    EXPECT_EQ(std::vector<StreamId>(queued.max_stream_data.begin(), queued.max_stream_data.end()),
              (std::vector<StreamId>{StreamId(0), StreamId(8), StreamId(12)}));
    EXPECT_TRUE(queued.max_stream_data.contains(StreamId(8)));
    EXPECT_FALSE(queued.max_stream_data.contains(StreamId(4)));
}

std::optional<std::uint64_t> next_in(const std::set<std::uint64_t>& model, std::uint64_t number) {
    const auto it = model.lower_bound(number);
    return it == model.end() ? std::nullopt : std::optional<std::uint64_t>(*it);
}

// The ring against a std::set of numbers: in-order sends, acknowledgements in any order.
TEST(SentPackets, RingFollowsTheTrackedNumbersAndStaysNearTheFlightSize) {
    util::ConnectionRng rng(util::ConnectionRng::Seed{7});
    SentPackets ring;
    std::set<std::uint64_t> model;
    std::uint64_t next = 0;
    for (int step = 0; step < 20'000; ++step) {
        if (model.size() < 300 && rng.chance(0.55)) {
            next += rng.chance(0.02) ? 2u : 1u;  // now and then a skipped number
            SentPacket p;
            p.sent_bytes = static_cast<std::uint16_t>(next % 1500);
            ring.insert(next, std::move(p));
            model.insert(next);
        } else if (!model.empty()) {
            // Mostly the oldest (acknowledged in order), sometimes any.
            auto it = model.begin();
            if (rng.chance(0.3)) std::advance(it, static_cast<std::ptrdiff_t>(rng.below(model.size())));
            const auto taken = ring.take(*it);
            ASSERT_TRUE(taken.has_value());
            ASSERT_EQ(taken->sent_bytes, *it % 1500);
            model.erase(it);
        }
        ASSERT_EQ(ring.size(), model.size());
        ASSERT_EQ(ring.first(), model.empty() ? std::nullopt : std::optional<std::uint64_t>(*model.begin()));
        const std::uint64_t probe = next - std::min<std::uint64_t>(next, rng.below(400));
        ASSERT_EQ(ring.first_at_or_after(probe), next_in(model, probe)) << probe;
    }
    std::vector<std::uint64_t> walked;
    ring.for_each([&](std::uint64_t n, const SentPacket&) { walked.push_back(n); });
    EXPECT_EQ(walked, std::vector<std::uint64_t>(model.begin(), model.end()));
    // The span of the numbers in flight, not the numbers sent, sizes the ring.
    EXPECT_LE(ring.capacity(), 4096u);
}

// A ring keeps its size while anything is in flight, however little, so that a flight that
// ebbs and swells does not shrink and regrow it. Acknowledged to its last packet, it goes to
// the thread's spares, and the next burst (this connection's or another's) takes it back
// rather than growing a new one. A thread of its own starts with no spares.
TEST(SentPackets, KeepsItsRingThroughAFlightAndHandsItOnOnceDrained) {
    std::thread([] {
        SentPackets ring;
        for (std::uint64_t n = 0; n < 1000; ++n) ring.insert(n, SentPacket{});
        EXPECT_EQ(ring.capacity(), 1024u);
        for (std::uint64_t n = 0; n < 990; ++n) ASSERT_TRUE(ring.take(n).has_value());
        EXPECT_EQ(ring.capacity(), 1024u);
        EXPECT_EQ(ring.first(), 990u);
        for (std::uint64_t n = 990; n < 1000; ++n) ASSERT_TRUE(ring.take(n).has_value());
        EXPECT_EQ(ring.capacity(), 0u);

        SentPackets other;
        other.insert(7, SentPacket{});
        EXPECT_EQ(other.capacity(), 1024u);
        EXPECT_EQ(other.first(), 7u);
        EXPECT_EQ(other.get(7)->sent_bytes, 0u);
        // Needing more than any spare holds, the ring grows; its old storage becomes a spare.
        for (std::uint64_t n = 8; n < 1500; ++n) other.insert(n, SentPacket{});
        EXPECT_EQ(other.capacity(), 2048u);
        ring.insert(1000, SentPacket{});
        EXPECT_EQ(ring.capacity(), 1024u);
        EXPECT_EQ(ring.first(), 1000u);
        EXPECT_EQ(ring.size(), 1u);
    }).join();
}

// Packets leave a few hundred numbers after they are sent, except packet 0 and one in 1777:
// the ring grows large and its holes span many bitmap words. Then the old ones leave, the
// head moves up, and the later numbers wrap around the end of the ring.
TEST(SentPackets, FindsTheNextTrackedNumberAcrossLongHolesAndTheWrap) {
    SentPackets ring;
    std::set<std::uint64_t> model;
    const auto send = [&](std::uint64_t n) {
        ring.insert(n, SentPacket{});
        model.insert(n);
        if (n >= 300 && (n - 300) % 1777 != 0) {
            ASSERT_TRUE(ring.take(n - 300).has_value());
            model.erase(n - 300);
        }
    };
    const auto check = [&] {
        util::ConnectionRng rng(util::ConnectionRng::Seed{11});
        for (int i = 0; i < 2'000; ++i) {
            const std::uint64_t probe = rng.below(*model.rbegin() + 100);
            ASSERT_EQ(ring.first_at_or_after(probe), next_in(model, probe)) << probe;
        }
        std::vector<std::uint64_t> walked;
        for (auto n = ring.first(); n; n = ring.first_at_or_after(*n + 1)) walked.push_back(*n);
        EXPECT_EQ(walked, std::vector<std::uint64_t>(model.begin(), model.end()));
    };
    for (std::uint64_t n = 0; n < 40'000; ++n) send(n);
    check();
    while (*model.begin() < 30'000) {
        ASSERT_TRUE(ring.take(*model.begin()).has_value());
        model.erase(model.begin());
    }
    for (std::uint64_t n = 40'000; n < 90'000; ++n) send(n);
    EXPECT_EQ(ring.capacity(), 65'536u);
    check();
}

TEST(PacketNumberFilter, SkipsOneNumberPerDoublingAndNeverSendsIt) {
    util::ConnectionRng rng(util::ConnectionRng::Seed{3});
    PacketNumberFilter filter(rng);
    PacketSpace space(kStart);
    EXPECT_LT(filter.next_skipped(), 64u);
    std::vector<std::uint64_t> skipped;
    std::uint64_t last = 0;
    for (int i = 0; i < 5000; ++i) {
        const std::uint64_t due = filter.next_skipped();
        const std::uint64_t n = filter.allocate(rng, space);
        EXPECT_NE(n, due);
        if (i > 0) {
            EXPECT_GT(n, last);
        }
        last = n;
        if (filter.prev_skipped() && (skipped.empty() || skipped.back() != *filter.prev_skipped())) {
            skipped.push_back(*filter.prev_skipped());
        }
    }
    ASSERT_GE(skipped.size(), 6u);
    for (std::size_t k = 0; k < skipped.size(); ++k) {
        const std::uint64_t low = k == 0 ? 0 : std::uint64_t{1} << (5 + k);
        EXPECT_GE(skipped[k], low) << k;
        EXPECT_LT(skipped[k], std::uint64_t{1} << (6 + k)) << k;
    }
    const std::uint64_t s = skipped.back();
    const auto err = filter.check_acked_range(packet::SpaceId::Data, s - 1, s);
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().code, transport_error::Code::PROTOCOL_VIOLATION);
    EXPECT_EQ(err.error().reason, "unsent packet acked");
    EXPECT_TRUE(filter.check_acked_range(packet::SpaceId::Data, s + 1, s + 10).has_value());
    EXPECT_TRUE(filter.check_acked_range(packet::SpaceId::Initial, 0, s + 10).has_value());
    EXPECT_TRUE(filter.check_acked_range(packet::SpaceId::Handshake, 0, s + 10).has_value());
}

}  // namespace
}  // namespace hallet_proto::connection::packet_space
