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
#include "support/fake_metrics_recorder.hpp"
#include "support/fake_quic.hpp"
#include "support/run_async.hpp"

namespace kestrune::quic::splicer_utilities {
namespace {

namespace asio = boost::asio;
namespace gw = common::gateway_errors;
using common::metrics::Metric;
using testing::fake_quic::Connection;
using testing::fake_quic::StreamReader;
using testing::fake_quic::StreamWriter;

template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> task) {
    co_return co_await std::move(task);
}
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    return *testing::run_async(io, optional_of(std::move(task)));
}

using Halves = std::pair<StreamReader, StreamWriter>;

// A client and a server, each joined to the gateway by its own connection, with one stream
// opened by the client and its counterpart opened by the gateway towards the server. The
// gateway's four halves are relayed by splice_stream once start() is called.
class StreamRelay {
public:
    StreamRelay() {
        auto opened = run(io_, open(client_leg_.first, client_leg_.second, server_leg_.first, server_leg_.second));
        client_ = std::move(opened[0]);
        gateway_client_ = std::move(opened[1]);
        gateway_server_ = std::move(opened[2]);
        server_ = std::move(opened[3]);
    }

    static asio::awaitable<std::vector<Halves>> open(Connection client, Connection gateway_client,
                                                     Connection gateway_server, Connection server) {
        std::vector<Halves> halves;
        halves.push_back(std::move(*co_await client.connect_stream()));
        halves.push_back(std::move(*co_await gateway_client.accept_stream()));
        halves.push_back(std::move(*co_await gateway_server.connect_stream()));
        halves.push_back(std::move(*co_await server.accept_stream()));
        co_return halves;
    }

    void start(std::size_t buffer_size = 2048) {
        asio::co_spawn(
            io_,
            [](StreamRelay* test, std::size_t size) -> asio::awaitable<void> {
                test->result_.emplace(
                    co_await splice_stream(test->gateway_client_->first, test->gateway_client_->second,
                                           test->gateway_server_->first, test->gateway_server_->second, size));
            }(this, buffer_size),
            asio::detached);
        testing::run_ready(io_);
    }

    void write(Halves& end, const std::string& text) {
        run(io_, [](StreamWriter& writer, std::string bytes) -> asio::awaitable<bool> {
            co_return (co_await forward_buffer(
                           writer, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())))
                .has_value();
        }(end.second, text));
        testing::run_ready(io_);
    }
    void finish(Halves& end) {
        run(io_, [](StreamWriter& writer) -> asio::awaitable<bool> {
            co_await writer.finish();
            co_return true;
        }(end.second));
        testing::run_ready(io_);
    }

    std::string read_text(Halves& end, std::size_t n) {
        return run(io_, [](StreamReader& reader, std::size_t size) -> asio::awaitable<std::string> {
            std::string text(size, '\0');
            auto read = co_await reader.read_exact(std::span(reinterpret_cast<std::uint8_t*>(text.data()), size));
            co_return read ? text : "ERROR " + read.error().error().log_form();
        }(end.first, n));
    }

    // How the stream towards `end` ended: "FIN", "RESET <code>" or "ERROR".
    std::string read_end(Halves& end) {
        return run(io_, [](StreamReader& reader) -> asio::awaitable<std::string> {
            std::uint8_t byte = 0;
            auto read = co_await reader.read_buffer(std::span(&byte, 1));
            if (read) co_return *read ? "DATA" : "FIN";
            if (auto code = read.error().peer_reset()) co_return "RESET " + std::to_string(code->value);
            co_return "ERROR";
        }(end.first));
    }

    // Whether `end` can still write: "OK", "STOP <code>" or "ERROR".
    std::string write_status(Halves& end) {
        return run(io_, [](StreamWriter& writer) -> asio::awaitable<std::string> {
            const std::uint8_t byte = 1;
            auto written = co_await writer.write_buffer(std::span(&byte, 1));
            if (written) co_return "OK";
            if (auto code = written.error().peer_stop()) co_return "STOP " + std::to_string(code->value);
            co_return "ERROR";
        }(end.second));
    }

    Halves& peer(gw::Side side) { return side == gw::Side::ClientSide ? *client_ : *server_; }

    asio::io_context io_;
    testing::FakeMetricsRecorder metrics_;
    std::pair<Connection, Connection> client_leg_ = testing::fake_quic::connected_pair(io_.get_executor());
    std::pair<Connection, Connection> server_leg_ = testing::fake_quic::connected_pair(io_.get_executor());
    std::optional<Halves> client_, gateway_client_, gateway_server_, server_;
    std::optional<RelayResult> result_;
};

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
