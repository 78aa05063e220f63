#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quic/splicer_utilities/forwarding.hpp"
#include "stream_relay.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/fake_quic.hpp"
#include "support/run_async.hpp"

namespace kestrune::quic::splicer_utilities {
namespace {

namespace asio = boost::asio;
namespace gw = common::gateway_errors;
using common::metrics::Metric;
using testing_relay::Halves;
using testing_relay::StreamRelay;

using forwarding_detail::other;

constexpr gw::Side kSides[] = {gw::Side::ClientSide, gw::Side::ServerSide};

TEST(ForwardingTest, EndOfStreamPassesOnWhileTheOtherDirectionGoesOn) {
    for (const gw::Side first : kSides) {
        SCOPED_TRACE(gw::name(first));
        StreamRelay test;
        test.start();
        test.write(test.peer(first), "hello");
        test.finish(test.peer(first));
        EXPECT_EQ(test.read_text(test.peer(other(first)), 5), "hello");
        EXPECT_EQ(test.read_end(test.peer(other(first))), "FIN");
        EXPECT_FALSE(test.result_.has_value());

        test.write(test.peer(other(first)), "tail");
        test.finish(test.peer(other(first)));
        EXPECT_EQ(test.read_text(test.peer(first), 4), "tail");
        EXPECT_EQ(test.read_end(test.peer(first)), "FIN");
        testing::run_ready(test.io_);
        ASSERT_TRUE(test.result_.has_value());
        ASSERT_TRUE(test.result_->has_value());
        EXPECT_EQ(**test.result_, first);
    }
}

TEST(ForwardingTest, ResetPassesOnWithItsCodeAndTheOtherDirectionGoesOn) {
    for (const gw::Side resetting : kSides) {
        SCOPED_TRACE(gw::name(resetting));
        StreamRelay test;
        test.start();
        test.peer(resetting).second.reset(StreamCode{7});
        testing::run_ready(test.io_);
        EXPECT_EQ(test.read_end(test.peer(other(resetting))), "RESET 7");

        test.write(test.peer(other(resetting)), "y");
        EXPECT_EQ(test.read_text(test.peer(resetting), 1), "y");
        test.finish(test.peer(other(resetting)));
        EXPECT_EQ(test.read_end(test.peer(resetting)), "FIN");
        testing::run_ready(test.io_);
        ASSERT_TRUE(test.result_.has_value());
        ASSERT_FALSE(test.result_->has_value());
        EXPECT_EQ(test.result_->error().side(), resetting);
        EXPECT_EQ(test.result_->error().kind(), gw::ErrorKind(gw::ConnectionClosed{gw::CloseReason::ErrorIO}));
    }
}

TEST(ForwardingTest, StopPassesBackToTheSourceWithItsCode) {
    for (const gw::Side writing : kSides) {
        SCOPED_TRACE(gw::name(writing));
        StreamRelay test;
        test.start();
        test.peer(other(writing)).first.stop(StreamCode{3});
        test.write(test.peer(writing), "z");
        EXPECT_EQ(test.write_status(test.peer(writing)), "STOP 3");

        test.write(test.peer(other(writing)), "w");
        EXPECT_EQ(test.read_text(test.peer(writing), 1), "w");
        test.finish(test.peer(other(writing)));
        EXPECT_EQ(test.read_end(test.peer(writing)), "FIN");
        testing::run_ready(test.io_);
        ASSERT_TRUE(test.result_.has_value());
        ASSERT_FALSE(test.result_->has_value());
        EXPECT_EQ(test.result_->error().side(), other(writing));
    }
}

TEST(ForwardingTest, LostLegResetsAndStopsTheOtherLegAndEndsThePair) {
    for (const gw::Side lost : kSides) {
        SCOPED_TRACE(gw::name(lost));
        StreamRelay test;
        test.start();
        (lost == gw::Side::ClientSide ? test.client_leg_ : test.server_leg_).first.lose(gw::CloseReason::Timeout);
        testing::run_ready(test.io_);
        ASSERT_TRUE(test.result_.has_value());
        ASSERT_FALSE(test.result_->has_value());
        EXPECT_EQ(test.result_->error().side(), lost);
        EXPECT_EQ(test.result_->error().kind(), gw::ErrorKind(gw::ConnectionClosed{gw::CloseReason::Timeout}));
        EXPECT_EQ(test.read_end(test.peer(other(lost))), "RESET 0");
        EXPECT_EQ(test.write_status(test.peer(other(lost))), "STOP 0");
    }
}

TEST(ForwardingTest, EachChunkReadCountsOnceWithOneLatencySample) {
    StreamRelay test;
    test.start(4);
    test.write(*test.client_, "0123456789");
    EXPECT_EQ(test.read_text(*test.server_, 10), "0123456789");
    test.write(*test.server_, "abcde");
    EXPECT_EQ(test.read_text(*test.client_, 5), "abcde");
    std::vector<double> in, out;
    std::size_t latency_samples = 0;
    for (const auto& record : test.metrics_.records()) {
        if (record.op == testing::RecordedMetric::Op::IncrementCounter && record.metric == Metric::ClientNetworkIn)
            in.push_back(record.value);
        if (record.op == testing::RecordedMetric::Op::IncrementCounter && record.metric == Metric::ClientNetworkOut)
            out.push_back(record.value);
        if (record.op == testing::RecordedMetric::Op::RecordHistogram && record.metric == Metric::LatencyOverhead) {
            ++latency_samples;
            EXPECT_EQ(record.labels, (testing::RecordedLabels{{"ProtocolType", "QUIC"}}));
        }
    }
    EXPECT_EQ(in, (std::vector<double>{4, 4, 2}));
    EXPECT_EQ(out, (std::vector<double>{4, 1}));
    EXPECT_EQ(latency_samples, 5U);
}

TEST(ForwardBufferSize, ZeroIsTheDefaultAndLargeValuesAreCapped) {
    const std::pair<std::size_t, std::size_t> cases[] = {
        {0, 2048}, {1, 1}, {2048, 2048}, {1024 * 1024, 1024 * 1024}, {5 * 1024 * 1024, 1024 * 1024}};
    for (const auto& [configured, used] : cases)
        EXPECT_EQ(effective_forward_buffer_size(configured), used) << configured;
}

}  // namespace
}  // namespace kestrune::quic::splicer_utilities
