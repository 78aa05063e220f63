/*
 * Tests the simulated link on its own, then the simulator that joins two nodes through a link each
 * way. The link tests pass explicit send times to Link::send and check the returned fate, the
 * appended arrivals and the statistics, so no simulator runs in them. The simulator tests attach
 * small nodes, whose timeout, transmit and receive hooks are called while run_for or run_until
 * advances time. The seeds are fixed, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "simulator.hpp"

namespace hallet_proto::sim {
namespace {

const Address kClient = Address::v4({192, 0, 2, 1}, 5000);
const Address kServer = Address::v4({198, 51, 100, 7}, 443);
const Instant kStart = kSimulationStart;

// The payload is uniformly 0xab, so a test can find changed bits by comparing with that one value.
Datagram datagram(std::size_t size, const Address& to = kServer) {
    return Datagram{kClient, to, std::vector<std::uint8_t>(size, 0xab), 0};
}

// Each call builds a new link with its own generator, so the default seed gives a test the same
// random draws however many links were made before.
Link make_link(LinkConfig config, std::uint64_t seed = 7) {
    return Link(std::move(config), util::ConnectionRng(derive_seed(seed, 1)));
}

// Four impairments are tried alone and then together. The combined row shows that loss is counted
// over what was sent, while the other three are counted over what was delivered.
TEST(SimLink, RandomFatesOccurAtTheirConfiguredRates) {
    struct Row {
        double loss, duplicate, reorder, corrupt;
    };
    const Row rows[] = {{0.05, 0, 0, 0}, {0.3, 0, 0, 0},   {0, 0.1, 0, 0},
                        {0, 0, 0.05, 0}, {0, 0, 0, 0.001}, {0.1, 0.1, 0.1, 0.1}};
    constexpr int kCount = 20'000;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.loss << " " << row.duplicate << " " << row.reorder << " "
                                        << row.corrupt);
        LinkConfig config;
        config.loss = row.loss;
        config.duplicate = row.duplicate;
        config.reorder = row.reorder;
        config.corrupt = row.corrupt;
        Link link = make_link(config);
        std::vector<Link::Arrival> arrivals;
        for (int i = 0; i < kCount; ++i)
            link.send(kStart + Duration::from_micros(static_cast<std::uint64_t>(i)), datagram(100), arrivals);
        // Within five standard deviations of the binomial mean (plus one for rates near zero).
        auto near = [&](std::uint64_t seen, double p, double of) {
            // For a loss of 0.05 over 20,000 datagrams the mean is 1000 and the deviation
            // sqrt(950), about 30.8, so counts within about 155 of the mean pass. At a rate of 0
            // at most one event passes.
            const double mean = p * of;
            EXPECT_LE(std::fabs(static_cast<double>(seen) - mean), 5 * std::sqrt(of * p * (1 - p)) + 1)
                << seen << " against " << mean;
        };
        const LinkStats& stats = link.stats();
        EXPECT_EQ(stats.sent, kCount);
        near(stats.lost, row.loss, kCount);
        near(stats.duplicated, row.duplicate, static_cast<double>(stats.delivered));
        near(stats.reordered, row.reorder, static_cast<double>(stats.delivered));
        near(stats.corrupted, row.corrupt, static_cast<double>(stats.delivered));
        EXPECT_EQ(stats.delivered + stats.lost, stats.sent);
        // A duplicate adds a second arrival to that of the original, and is not counted as
        // delivered again.
        EXPECT_EQ(arrivals.size(), stats.delivered + stats.duplicated);
    }
}

TEST(SimLink, CorruptionFlipsExactlyOneBit) {
    LinkConfig config;
    config.corrupt = 1;
    Link link = make_link(config);
    std::vector<Link::Arrival> arrivals;
    for (int i = 0; i < 200; ++i) link.send(kStart, datagram(64), arrivals);
    for (const Link::Arrival& arrival : arrivals) {
        // XOR with the fill byte leaves just the flipped bits, summed over the whole payload. The
        // XOR yields an int, and std::popcount takes only unsigned types, hence the cast.
        int flipped = 0;
        for (std::uint8_t byte : arrival.datagram.payload)
            flipped += std::popcount(static_cast<std::uint8_t>(byte ^ 0xab));
        EXPECT_EQ(flipped, 1);
    }
}

TEST(SimLink, BottleneckSerialisesAndDropsWhatTheQueueCannotHold) {
    LinkConfig config;
    config.delay = Duration::from_millis(20);
    config.rate_bits_per_second = 8'000'000;  // one byte per microsecond
    config.queue_bytes = 10'000;
    Link link = make_link(config);
    std::vector<Link::Arrival> arrivals;
    // 972 bytes of payload are 1000 bytes on the wire: 1 ms each.
    for (int i = 0; i < 100; ++i) link.send(kStart, datagram(972), arrivals);
    // The queue holds 10,000 bytes, the one on the wire included: ten datagrams.
    EXPECT_EQ(link.stats().delivered, 10U);
    // All 100 are sent at the same instant, so nothing drains between sends: ten of 1000 bytes
    // fill the queue and the other 90 find no room.
    EXPECT_EQ(link.stats().queue_drops, 90U);
    ASSERT_EQ(arrivals.size(), 10U);
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        // Datagram i waits for the i before it, takes 1 ms itself and then travels 20 ms: the
        // first arrives at 21 ms, the tenth at 30 ms.
        EXPECT_EQ(arrivals[i].at, kStart + Duration::from_millis(20 + 1 + i));
    }
    // Once the queue has drained, it takes datagrams again.
    arrivals.clear();
    // The tenth datagram left the queue at 10 ms, so at 11 ms there is room again.
    EXPECT_EQ(link.send(kStart + Duration::from_millis(11), datagram(972), arrivals), Fate::Delivered);
}

// Datagrams leave 0.1 ms apart with up to 5 ms of jitter, so independent delays would overtake
// each other often. The link has to hold later arrivals back to keep the order, except for
// datagrams picked for reordering.
TEST(SimLink, JitterNeverReordersButReorderingDoes) {
    for (const double reorder : {0.0, 0.2}) {
        LinkConfig config;
        config.jitter = Duration::from_millis(5);
        config.reorder = reorder;
        Link link = make_link(config);
        std::vector<Link::Arrival> arrivals;
        for (std::uint64_t i = 0; i < 1'000; ++i)
            link.send(kStart + Duration::from_micros(100 * i), datagram(100), arrivals);
        std::size_t out_of_order = 0;
        // The strict comparison lets two datagrams arrive at the same instant without counting as
        // out of order.
        for (std::size_t i = 1; i < arrivals.size(); ++i) out_of_order += arrivals[i].at < arrivals[i - 1].at;
        if (reorder == 0) {
            EXPECT_EQ(out_of_order, 0U);
        } else {
            EXPECT_GT(out_of_order, 100U);
        }
    }
}

// The rows sit on both sides of a 1500-byte limit: 1472 + 20 + 8 for IPv4 and 1452 + 40 + 8 for
// IPv6. Only the destination differs between the families, so it decides which header size is
// counted.
TEST(SimLink, MtuCountsTheIpAndUdpHeaders) {
    struct Row {
        Address to;
        std::size_t payload;
        Fate fate;
    };
    const Address v6 = Address::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443);
    const Row rows[] = {{kServer, 1472, Fate::Delivered},
                        {kServer, 1473, Fate::TooBig},
                        {v6, 1452, Fate::Delivered},
                        {v6, 1453, Fate::TooBig}};
    for (const Row& row : rows) {
        Link link = make_link(LinkConfig{});
        std::vector<Link::Arrival> arrivals;
        EXPECT_EQ(link.send(kStart, datagram(row.payload, row.to), arrivals), row.fate) << row.payload;
    }
}

TEST(SimLink, EcnBitsPassThroughUnlessTheLinkMarksThem) {
    for (const std::uint8_t mark : {std::uint8_t{0}, std::uint8_t{3}}) {
        LinkConfig config;
        config.ecn_mark = mark;
        Link link = make_link(config);
        std::vector<Link::Arrival> arrivals;
        Datagram sent = datagram(100);
        sent.ecn = 2;  // ECT(0)
        link.send(kStart, sent, arrivals);
        ASSERT_EQ(arrivals.size(), 1U);
        // A mark of 0 means the link leaves the field alone, so ECT(0) comes out as sent; a mark
        // of 3 replaces it.
        EXPECT_EQ(arrivals[0].datagram.ecn, mark == 0 ? 2 : mark);
    }
}

// The window includes its start and excludes its end: a datagram sent at exactly 1 s is dropped,
// one sent at exactly 3 s gets through.
TEST(SimLink, BlackoutDropsOnlyInsideItsWindow) {
    LinkConfig config;
    config.blackouts.push_back({kStart + Duration::from_secs(1), kStart + Duration::from_secs(3)});
    Link link = make_link(config);
    std::vector<Link::Arrival> arrivals;
    EXPECT_EQ(link.send(kStart + Duration::from_millis(999), datagram(100), arrivals), Fate::Delivered);
    EXPECT_EQ(link.send(kStart + Duration::from_secs(1), datagram(100), arrivals), Fate::Blackout);
    EXPECT_EQ(link.send(kStart + Duration::from_millis(2999), datagram(100), arrivals), Fate::Blackout);
    EXPECT_EQ(link.send(kStart + Duration::from_secs(3), datagram(100), arrivals), Fate::Delivered);
}

// A node that sends `count` datagrams, one per millisecond, and echoes what it receives.
class PingNode final : public Node {
public:
    PingNode(Address self, Address peer, int count) : self_(self), peer_(peer), left_(count) {}

    void handle_datagram(Instant, Datagram datagram) override {
        ++received_;
        sources_.push_back(datagram.source);
        // The echo goes to the source seen on the datagram, not to peer_, so replies follow a
        // client whose address was rewritten on the way.
        if (echo_) out_.push_back(Datagram{self_, datagram.source, std::move(datagram.payload), 0});
    }
    // Queues one ping on each call without comparing now with next_, so it relies on being called
    // only when the deadline is due. Sizes run from 100 to 149 bytes, by the number of pings left.
    void handle_timeout(Instant now) override {
        if (left_ == 0) return;
        --left_;
        out_.push_back(
            Datagram{self_, peer_, std::vector<std::uint8_t>(static_cast<std::size_t>(100 + left_ % 50), 1), 0});
        // Without this step the deadline would stay in the past and the simulator would see a node
        // that makes no progress.
        next_ = now + Duration::from_millis(1);
    }
    // No deadline once the pings are used up; a node built with a count of 0, like the echoing
    // server, acts only on what it receives.
    std::optional<Instant> poll_timeout() override {
        if (left_ == 0) return std::nullopt;
        return next_;
    }
    std::optional<Datagram> poll_transmit(Instant) override {
        if (out_.empty()) return std::nullopt;
        Datagram d = std::move(out_.front());
        out_.pop_front();
        return d;
    }

    bool echo_ = false;
    int received_ = 0;
    std::vector<Address> sources_;

private:
    Address self_;
    Address peer_;
    int left_;
    Instant next_ = kStart;
    std::deque<Datagram> out_;
};

// A pinging client and an echoing server joined by a simulator.
struct PingRun {
    // The simulator works on these very members, whose counters the tests read afterwards, so a
    // PingRun must stay where it was built while it runs.
    PingRun(std::uint64_t seed, LinkConfig up, LinkConfig down, int pings)
        : sim(seed, kClient, kServer, std::move(up), std::move(down)),
          client(kClient, kServer, pings),
          server(kServer, kClient, 0) {
        server.echo_ = true;
        sim.attach(Simulator::Side::Client, client);
        sim.attach(Simulator::Side::Server, server);
    }
    Simulator sim;
    PingNode client;
    PingNode server;
};

std::uint64_t ping_run_hash(std::uint64_t seed) {
    // Loss, jitter and duplication give the seed something to decide; on a perfect link two seeds
    // could produce the same events.
    LinkConfig lossy;
    lossy.loss = 0.2;
    lossy.jitter = Duration::from_millis(3);
    lossy.duplicate = 0.05;
    PingRun run(seed, lossy, lossy, 500);
    run.sim.run_for(Duration::from_secs(2));
    return run.sim.log_hash();
}

TEST(SimSimulator, SameSeedGivesTheSameEventLogHash) {
    EXPECT_EQ(ping_run_hash(11), ping_run_hash(11));
    EXPECT_NE(ping_run_hash(11), ping_run_hash(12));
}

TEST(SimSimulator, NatRebindingChangesTheSourceAndRepliesFollowWhenReachable) {
    const Address rebound = Address::v4({192, 0, 2, 1}, 6000);
    for (const bool reachable : {true, false}) {
        LinkConfig up;
        // Pings leave at 0 to 99 ms, so the 50 sent before 50 ms keep the old source and the other
        // 50 carry the new one. When the new mapping is unreachable, just the replies to those
        // last 50 are lost.
        up.rewrites.push_back({kStart + Duration::from_millis(50), rebound, reachable});
        PingRun run(3, up, LinkConfig{}, 100);
        Simulator& sim = run.sim;
        const PingNode& client = run.client;
        const PingNode& server = run.server;
        sim.run_for(Duration::from_secs(1));
        ASSERT_EQ(server.received_, 100);
        EXPECT_EQ(server.sources_.front(), kClient);
        EXPECT_EQ(server.sources_.back(), rebound);
        // The client always sees its own address; replies to an unreachable mapping are lost.
        EXPECT_EQ(client.received_, reachable ? 100 : 50) << reachable;
        EXPECT_EQ(sim.down().stats().unreachable, reachable ? 0U : 50U);
    }
}

// A node whose deadline never moves: the run must stop instead of spinning.
class StuckNode final : public Node {
public:
    void handle_datagram(Instant, Datagram) override {}
    void handle_timeout(Instant) override {}
    // This deadline is due from the start and stays due, since handle_timeout does nothing to move
    // it.
    std::optional<Instant> poll_timeout() override { return kStart; }
    std::optional<Datagram> poll_transmit(Instant) override { return std::nullopt; }
};

TEST(SimSimulator, StopsWhenANodeMakesNoProgress) {
    Simulator sim(5, kClient, kServer, LinkConfig{}, LinkConfig{});
    StuckNode stuck;
    sim.attach(Simulator::Side::Client, stuck);
    // A false result could also mean that the time limit was reached; stalled() tells the two
    // apart.
    EXPECT_FALSE(sim.run_until([] { return false; }, kStart + Duration::from_secs(1)));
    EXPECT_TRUE(sim.stalled());
}

}  // namespace
}  // namespace hallet_proto::sim
