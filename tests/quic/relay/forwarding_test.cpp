#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quic/relay/forwarding.hpp"
#include "stream_relay.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/fake_quic.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace kestrune::quic::relay {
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
}  // namespace kestrune::quic::relay

namespace kestrune::quic::relay {
namespace {

using testing::fake_quic::Connection;
using testing::fake_quic::StreamReader;
using testing::fake_quic::StreamWriter;

// What stream i carries: `length` bytes of a pattern, from offset i on.
std::span<const std::uint8_t> pattern(std::size_t stream, std::size_t length) {
    static const std::vector<std::uint8_t> base = [] {
        std::vector<std::uint8_t> bytes(2 * 1024 * 1024);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + i / 251) & 0xff);
        return bytes;
    }();
    return std::span<const std::uint8_t>(base).subspan(stream, length);
}

asio::awaitable<void> send_pattern(StreamWriter& writer, std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kChunk = 16 * 1024;
    for (std::size_t offset = 0; offset < bytes.size(); offset += kChunk) {
        EXPECT_TRUE((co_await forward_buffer(writer, bytes.subspan(offset, std::min(kChunk, bytes.size() - offset))))
                        .has_value());
    }
    co_await writer.finish();
}

// Reads to the end, then finishes its own half so that the pair's relay ends.
asio::awaitable<void> expect_pattern(StreamReader& reader, StreamWriter& writer, std::span<const std::uint8_t> expected,
                                     std::size_t& intact) {
    std::vector<std::uint8_t> received(expected.size() + 1);
    std::size_t offset = 0;
    for (;;) {
        auto read = co_await reader.read_buffer(std::span(received).subspan(std::min(offset, expected.size())));
        if (!read || !*read) break;
        offset += **read;
    }
    if (offset == expected.size() && std::equal(expected.begin(), expected.end(), received.begin())) ++intact;
    co_await writer.finish();
}

TEST(ForwardingTest, ManyStreamPairsRelayTheirBytesIntact) {
    constexpr std::size_t kStreams = 100;
    constexpr std::size_t kLength = 1024 * 1024;
    asio::io_context io;
    testing::FakeMetricsRecorder metrics;
    auto [client, gateway_client] = testing::fake_quic::connected_pair(io.get_executor());
    auto [gateway_server, server] = testing::fake_quic::connected_pair(io.get_executor());
    std::vector<std::unique_ptr<testing::fake_quic::RelayedStream>> streams;
    for (std::size_t i = 0; i < kStreams; ++i) {
        streams.push_back(std::make_unique<testing::fake_quic::RelayedStream>(
            testing::fake_quic::open_relayed_stream(io, client, gateway_client, gateway_server, server)));
    }
    std::size_t ended = 0;
    std::size_t intact = 0;
    for (std::size_t i = 0; i < kStreams; ++i) {
        auto& h = *streams[i];
        asio::co_spawn(
            io,
            [](testing::fake_quic::RelayedStream& halves, std::size_t& done) -> asio::awaitable<void> {
                const RelayResult result = co_await splice_stream(
                    halves.gateway_client.first, halves.gateway_client.second, halves.gateway_server.first,
                    halves.gateway_server.second, std::size_t{2048});
                EXPECT_TRUE(result.has_value());
                ++done;
            }(h, ended),
            asio::detached);
        asio::co_spawn(io, send_pattern(h.client.second, pattern(i, kLength)), asio::detached);
        asio::co_spawn(io, expect_pattern(h.server.first, h.server.second, pattern(i, kLength), intact),
                       asio::detached);
    }
    // 100 MiB in 2 KiB chunks: seconds of work under the sanitizers, more on a loaded machine.
    ASSERT_TRUE(testing::run_until(
        io, [&] { return ended == kStreams; }, std::chrono::seconds(120)))
        << ended << " ended, " << intact << " intact";
    EXPECT_EQ(intact, kStreams);
    EXPECT_EQ(metrics.counter(common::metrics::Metric::ClientNetworkIn), kStreams * kLength);
}

}  // namespace
}  // namespace kestrune::quic::relay

namespace kestrune::quic::relay {
namespace {

TEST(ForwardingTest, APeerThatStopsReadingParksOnlyItsDirection) {
    StreamRelay test;
    test.start();
    // More than the two legs' windows and the relay's buffer hold: the client's write waits.
    const std::vector<std::uint8_t> bulk(300 * 1024, 0x5a);
    bool sent = false;
    asio::co_spawn(
        test.io_,
        [](StreamWriter& writer, const std::vector<std::uint8_t>& bytes, bool& done) -> asio::awaitable<void> {
            done = (co_await forward_buffer(writer, std::span<const std::uint8_t>(bytes))).has_value();
        }(test.client_->second, bulk, sent),
        asio::detached);
    testing::run_ready(test.io_);
    EXPECT_FALSE(sent);

    test.write(*test.server_, "still relayed");
    EXPECT_EQ(test.read_text(*test.client_, 13), "still relayed");

    EXPECT_EQ(test.read_text(*test.server_, bulk.size()), std::string(bulk.size(), 'Z'));
    testing::run_ready(test.io_);
    EXPECT_TRUE(sent);
}

}  // namespace
}  // namespace kestrune::quic::relay

namespace kestrune::quic::relay {
namespace {

TEST(ForwardingTest, MainChannelReportsItsOutcome) {
    StreamRelay test;
    testing::LogCapture logs;
    test.start_with([](StreamRelay& relay) -> asio::awaitable<RelayResult> {
        common::logging::Span span;
        co_return co_await splice_mainchannel(std::move(span), relay.gateway_client_->first,
                                              relay.gateway_client_->second, relay.gateway_server_->first,
                                              relay.gateway_server_->second, std::size_t{0});
    });
    test.finish(*test.client_);
    test.finish(*test.server_);
    EXPECT_EQ(test.read_end(*test.client_), "FIN");
    ASSERT_TRUE(test.result_.has_value());
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{"Start splicer operation", "Splicer Result: Client Completed without errors"}));
    EXPECT_EQ(test.metrics_.counter(common::metrics::Metric::SplicerEndWithOkCount), 1U);
}

}  // namespace
}  // namespace kestrune::quic::relay
