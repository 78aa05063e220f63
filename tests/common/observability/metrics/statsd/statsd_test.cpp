/*
 * Follows metric values from a snapshot to StatsD text lines, from lines to packed datagrams, and
 * from there over loopback UDP to real sockets. The line and packer tests need no network; the
 * socket tests open receivers on free ports and compare what arrives. Reporters keep the last
 * counter totals between reports, so the order of snapshots given to one reporter matters. Lines
 * that come out of a snapshot of several keys are sorted before comparison, while packed lines
 * must keep their order.
 */
#include "common/observability/metrics/statsd/statsd_reporter.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/observability/metrics/statsd/line.hpp"
#include "common/observability/metrics/statsd/packer.hpp"
#include "support/udp_sink.hpp"

namespace kestrune::common::metrics {
namespace {

using config::SocketAddress;
using recorder::Snapshot;
using recorder::SnapshotKey;
using recorder::SnapshotValue;
using Lines = std::vector<std::string>;

Snapshot snapshot_of(std::initializer_list<std::tuple<Metric, OwnedLabels, SnapshotValue>> entries) {
    Snapshot out;
    for (const auto& [metric, labels, value] : entries) {
        // The kind in the key comes from the metric, not from the value, so a test must pass the
        // alternative that fits: uint64 for a counter, double for a gauge, a vector for a
        // histogram.
        out.emplace(SnapshotKey{MetricKey(metric, labels), get_type(metric)}, value);
    }
    return out;
}

Lines sorted(Lines lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

using testing::UdpSink;

// The sink's address as a configured endpoint.
SocketAddress endpoint_of(const UdpSink& sink) { return SocketAddress{sink.address(), sink.port()}; }

// The next `count` datagrams; fails the test when one does not come within seconds.
Lines receive(const UdpSink& sink, std::size_t count) {
    Lines out;
    while (out.size() < count) {
        // The limit applies to each datagram, not to the whole call. After a timeout the shorter
        // list is returned, so callers check the size before they index.
        auto datagram = sink.receive_one(std::chrono::seconds(5));
        if (!datagram) {
            ADD_FAILURE() << "no datagram after " << out.size();
            break;
        }
        out.push_back(std::move(*datagram));
    }
    return out;
}

// Datagrams split back into their lines.
Lines lines_of(const Lines& datagrams) {
    Lines out;
    for (const auto& d : datagrams) {
        std::size_t start = 0;
        for (std::size_t end; (end = d.find('\n', start)) != std::string::npos; start = end + 1) {
            out.push_back(d.substr(start, end - start));
        }
        // The rest after the last newline is added even when empty, so "a\nb" gives two lines and
        // a stray trailing newline would show as an extra empty one.
        out.push_back(d.substr(start));
    }
    return out;
}

std::unique_ptr<statsd::StatsdReporter> reporter_for(std::vector<SocketAddress> endpoints,
                                                     std::vector<SocketAddress> filtered = {},
                                                     std::set<std::string> filtered_metrics = {}) {
    auto made = statsd::StatsdReporter::create(std::move(endpoints), std::move(filtered), filtered_metrics);
    // A failed creation is reported with its text; ASSERT cannot be used here because the function
    // returns a value.
    EXPECT_TRUE(made) << made.error().display();
    return std::move(*made);
}

TEST(StatsdLine, WritesEachKindAndSanitisesLabels) {
    struct Case {
        Metric metric;
        OwnedLabels labels;
        SnapshotValue value;
        Lines expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A histogram gives one line per sample and none when empty. Whole doubles are written without
    // a decimal point, so 12.0 becomes 12. In label names and values each separator or control
    // character turns into one underscore: "k:#" becomes "k__", and "\r\n" becomes two, which
    // keeps a label from starting a line of its own.
    const std::vector<Case> cases = {
        {Metric::LatencyOverhead,
         {{"ProtocolType", "WebSocket"}, {"Region", "eu"}},
         std::vector<double>{0.125},
         {"LatencyOverhead:0.125|h|#ProtocolType:WebSocket,Region:eu"}},
        {Metric::LatencyOverhead,
         {},
         std::vector<double>{1.5, 2, 0.125},
         {"LatencyOverhead:1.5|h", "LatencyOverhead:2|h", "LatencyOverhead:0.125|h"}},
        {Metric::LatencyOverhead, {}, std::vector<double>{}, {}},
        {Metric::CurrentNetworkConnections,
         {{"ProtocolType", "QUIC"}, {"Region", "eu"}},
         12.0,
         {"CurrentNetworkConnections:12|g|#ProtocolType:QUIC,Region:eu"}},
        {Metric::GatewayNumThreads, {}, 3.0, {"GatewayNumThreads:3|g"}},
        {Metric::GatewayNumThreads, {}, 0.25, {"GatewayNumThreads:0.25|g"}},
        {Metric::GatewayNumThreads, {}, nan, {"GatewayNumThreads:NaN|g"}},
        {Metric::GatewayNumThreads, {}, inf, {"GatewayNumThreads:inf|g"}},
        {Metric::ClientNetworkIn,
         {{"ProtocolType", "QUIC"}, {"Tenant", "default"}},
         std::uint64_t{5120},
         {"ClientNetworkIn:5120|c|#ProtocolType:QUIC,Tenant:default"}},
        {Metric::ClientNetworkIn,
         {{"Tenant", "a|b,c:d#e@f\r\nX:1|c\x1b\x7f"}, {"k:#", "v"}},
         std::uint64_t{1},
         {"ClientNetworkIn:1|c|#Tenant:a_b_c_d_e_f__X_1_c__,k__:v"}},
    };
    // No endpoints are needed, since build_lines returns the text without sending it.
    auto reporter = reporter_for({});
    for (const Case& c : cases) {
        const auto lines = reporter->build_lines(snapshot_of({{c.metric, c.labels, c.value}}));
        EXPECT_EQ(lines.main, c.expected);
        // No metric was named as filtered, so nothing may land in the second list.
        EXPECT_TRUE(lines.filtered.empty());
    }
}

TEST(StatsdLine, CountersSendTheirTotalFirstThenIncreases) {
    auto reporter = reporter_for({});
    struct Step {
        std::uint64_t total;
        std::string line;
    };
    // Each line carries the rise since the step before: 5, then 5 - 5 = 0, then 8 - 5 = 3. The
    // fall to 2 gives 0 instead of an unsigned wrap, and 2 becomes the new base, so 4 gives 2.
    for (const Step& s :
         {Step{5, "ClientNetworkIn:5|c"}, Step{5, "ClientNetworkIn:0|c"}, Step{8, "ClientNetworkIn:3|c"},
          Step{2, "ClientNetworkIn:0|c"}, Step{4, "ClientNetworkIn:2|c"}}) {
        const Snapshot snapshot = snapshot_of({{Metric::ClientNetworkIn, {}, s.total}});
        EXPECT_EQ(reporter->build_lines(snapshot).main, Lines{s.line});
        // Reporting the snapshot makes its total the base for the next step; having no endpoints
        // is not an error.
        ASSERT_TRUE(reporter->report(snapshot));
    }
    // A key seen for the first time reports its whole total beside known ones.
    const Snapshot later = snapshot_of({{Metric::ClientNetworkIn, {}, std::uint64_t{4}},
                                        {Metric::ClientNetworkIn, {{"Region", "eu"}}, std::uint64_t{9}}});
    // The labels belong to the counter's identity: the bare key stays at 4 and gives 0, while the
    // one with Region has no earlier total and gives all 9.
    EXPECT_EQ(sorted(reporter->build_lines(later).main),
              (Lines{"ClientNetworkIn:0|c", "ClientNetworkIn:9|c|#Region:eu"}));
}

TEST(StatsdPacker, FillsDatagramsWithWholeLinesUpToTheLimit) {
    const auto line = [](std::size_t n, char c) { return std::string(n, c); };
    struct Case {
        const char* what;
        Lines lines;
        std::vector<std::size_t> sizes;
    };
    // The separator counts towards the limit: 30000 + 1 + 29999 = 60000 still fits, one byte more
    // starts a new datagram. A line longer than the limit is neither cut nor dropped but travels
    // alone.
    const std::vector<Case> cases = {
        {"exactly 60000 with the separator", {line(30000, 'a'), line(29999, 'b')}, {60000}},
        {"one byte more", {line(30000, 'a'), line(30000, 'b')}, {30000, 30000}},
        {"a lone long line", {line(10, 'a'), line(70000, 'b'), line(10, 'c')}, {10, 70000, 10}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        const auto datagrams = statsd::pack_datagrams(c.lines);
        std::vector<std::size_t> sizes;
        for (const auto& d : datagrams) sizes.push_back(d.size());
        EXPECT_EQ(sizes, c.sizes) << c.what;
        // Splitting the datagrams must return the same lines in the same order, so none is cut,
        // lost or moved.
        EXPECT_EQ(lines_of(datagrams), c.lines.empty() ? Lines{} : c.lines) << c.what;
    }

    Lines many;
    // The number is padded to five digits so that all lines have the same length, which the count
    // below depends on.
    for (int i = 0; i < 10000; ++i) many.push_back(fmt::format("Counter{:05}:1234567890|c|#A:b", i));
    ASSERT_EQ(many[0].size(), 30u);
    const auto datagrams = statsd::pack_datagrams(many);
    // A 1936th line would need 1936 * 31 - 1 = 60015 bytes. Five full datagrams take 9675 lines,
    // and the sixth takes the other 325.
    EXPECT_EQ(datagrams.size(), 6u);  // 1935 lines of 30 bytes make 59984 bytes
    for (const auto& d : datagrams) {
        EXPECT_LE(d.size(), statsd::kMaxDatagramBytes);
        // Newlines go between lines, not after the last one.
        EXPECT_NE(d.back(), '\n');
    }
    EXPECT_EQ(lines_of(datagrams), many);
}

// The parameter selects the address family: true for IPv6, false for IPv4.
class StatsdSockets : public ::testing::TestWithParam<bool> {};

TEST_P(StatsdSockets, EveryEndpointGetsEveryDatagramAndFilteredOnesTheirMetric) {
    const bool ipv6 = GetParam();
    auto main_receiver = UdpSink::open(ipv6);
    auto filtered_receiver = UdpSink::open(ipv6);
    // A host may have no IPv6 loopback, which is no fault of the reporter, so the test is skipped.
    if (!main_receiver || !filtered_receiver) GTEST_SKIP() << "no loopback for this family";
    // A port nobody listens on, listed first, must not keep the others from their datagrams.
    SocketAddress closed = endpoint_of(*UdpSink::open(ipv6));

    auto reporter = reporter_for({closed, endpoint_of(*main_receiver)}, {endpoint_of(*filtered_receiver)},
                                 {"LatencyOverhead"});
    const Snapshot snapshot = snapshot_of(
        {{Metric::LatencyOverhead, {{"ProtocolType", "WebSocket"}, {"Region", "eu"}}, std::vector<double>{0.125, 3}},
         {Metric::ClientNetworkIn, {{"ProtocolType", "WebSocket"}}, std::uint64_t{5120}},
         {Metric::GatewayNumThreads, {}, 3.0}});
    // The closed endpoint must not turn the report into a failure.
    ASSERT_TRUE(reporter->report(snapshot));
    // Written in sorted order, because the received lines are sorted before they are compared.
    const Lines all = {"ClientNetworkIn:5120|c|#ProtocolType:WebSocket", "GatewayNumThreads:3|g",
                       "LatencyOverhead:0.125|h|#ProtocolType:WebSocket,Region:eu",
                       "LatencyOverhead:3|h|#ProtocolType:WebSocket,Region:eu"};
    // The four short lines fit into one datagram. The main endpoint also gets the filtered metric;
    // filtering adds a destination and takes nothing away here.
    EXPECT_EQ(sorted(lines_of(receive(*main_receiver, 1))), all);
    EXPECT_EQ(sorted(lines_of(receive(*filtered_receiver, 1))),
              (Lines{"LatencyOverhead:0.125|h|#ProtocolType:WebSocket,Region:eu",
                     "LatencyOverhead:3|h|#ProtocolType:WebSocket,Region:eu"}));
}

TEST_P(StatsdSockets, SendsPackedDatagramsAndLosesOnlyWhatCannotBeSent) {
    const bool ipv6 = GetParam();
    auto receiver = UdpSink::open(ipv6);
    if (!receiver) GTEST_SKIP() << "no loopback for this family";
    auto reporter = reporter_for({endpoint_of(*receiver)});
    const Lines shared = {std::string(30000, 'a'), std::string(29999, 'b')};
    const Lines split = {std::string(30000, 'c'), std::string(30000, 'd')};
    const Lines oversized = {std::string(70000, 'e')};  // beyond what one UDP datagram can carry
    const Lines last = {"GatewayNumThreads:3|g"};

    // Calls send directly, which allows lines of exact sizes that no snapshot has to produce.
    reporter->send(std::vector<SocketAddress>{endpoint_of(*receiver)}, shared);
    auto got = receive(*receiver, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 60000u);
    reporter->send(std::vector<SocketAddress>{endpoint_of(*receiver)}, split);
    got = receive(*receiver, 2);
    // Fatal, because the lines below index both datagrams.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], split[0]);
    EXPECT_EQ(got[1], split[1]);
    reporter->send(std::vector<SocketAddress>{endpoint_of(*receiver)}, oversized);
    // Sent after the oversized line to show that its failure does not stop later sends. If any
    // part of it had arrived, it would be received before this line or leave the receiver
    // non-empty.
    reporter->send(std::vector<SocketAddress>{endpoint_of(*receiver)}, last);
    EXPECT_EQ(receive(*receiver, 1), last);
    EXPECT_TRUE(receiver->empty());
}

TEST(StatsdMappedEndpoint, AnIpv4MappedEndpointIsReachedThroughTheIpv4Socket) {
    auto receiver = UdpSink::open(false);
    ASSERT_TRUE(receiver);
    const SocketAddress mapped{
        boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, boost::asio::ip::address_v4::loopback()),
        receiver->port()};
    auto reporter = reporter_for({mapped});
    reporter->send(std::vector<SocketAddress>{mapped}, Lines{"GatewayNumThreads:3|g"});
    EXPECT_EQ(receive(*receiver, 1), Lines{"GatewayNumThreads:3|g"});
}

// Runs each StatsdSockets test once per family. The lambda supplies the name suffix, so a failure
// reads IPv4 or IPv6 instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Loopback, StatsdSockets, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "IPv6" : "IPv4"; });

}  // namespace
}  // namespace kestrune::common::metrics
