/*
 * Relays streams between a fake client and a fake server and checks how bytes, stream ends,
 * resets, stops and lost connections pass from one leg to the other. Tests act on the outer peers
 * while the gateway's two halves are spliced between them, and then read the relay's result. The
 * two directions run independently: a finish, reset or stop ends one of them and the result waits
 * for the other, while a lost connection ends both. Further tests drive a single direction through
 * its completion handler, move large amounts of data over many streams, and check metrics, buffer
 * sizes and the main channel's log lines.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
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

// The tests for stream endings run once per side, so both directions go through the same steps.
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
        // One finished direction is not enough for a result: it stays empty until the other
        // direction has ended too.
        EXPECT_FALSE(test.result_.has_value());

        test.write(test.peer(other(first)), "tail");
        test.finish(test.peer(other(first)));
        EXPECT_EQ(test.read_text(test.peer(first), 4), "tail");
        EXPECT_EQ(test.read_end(test.peer(first)), "FIN");
        testing::run_ready(test.io_);
        ASSERT_TRUE(test.result_.has_value());
        ASSERT_TRUE(test.result_->has_value());
        // The first star opens the optional and the second the expected value, which is the side
        // whose stream finished first. The later finish from the other side does not replace it.
        EXPECT_EQ(**test.result_, first);
    }
}

TEST(ForwardingTest, ResetPassesOnWithItsCodeAndTheOtherDirectionGoesOn) {
    for (const gw::Side resetting : kSides) {
        SCOPED_TRACE(gw::name(resetting));
        StreamRelay test;
        test.start();
        // A peer is a pair of its reader and its writer: a reset goes through `second`, which
        // sends, and a stop through `first`, which receives.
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
        // The reset remains the pair's outcome even though the other direction went on and ended
        // cleanly afterwards.
        EXPECT_EQ(test.result_->error().side(), resetting);
        EXPECT_EQ(test.result_->error().kind(), gw::ErrorKind(gw::ConnectionClosed{gw::CloseReason::ErrorIO}));
    }
}

TEST(ForwardingTest, StopPassesBackToTheSourceWithItsCode) {
    for (const gw::Side writing : kSides) {
        SCOPED_TRACE(gw::name(writing));
        StreamRelay test;
        test.start();
        // The receiving peer refuses the stream with code 3, and the relay has to carry that code
        // back against the flow of data, to the peer that writes.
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
        // The error names the side that stopped, which is the destination of the broken direction
        // and not the peer that was writing.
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
        // A lost connection brings no stream code from a peer, and the surviving leg sees code 0
        // on both its halves.
        EXPECT_EQ(test.read_end(test.peer(other(lost))), "RESET 0");
        EXPECT_EQ(test.write_status(test.peer(other(lost))), "STOP 0");
    }
}

// How one direction's operation completed: "running", "cancelled", "FIN from <side>" or
// "<kind> on <side>", with " (ends the pair)" when the other direction must not go on.
std::string described(const std::optional<std::optional<forwarding_detail::DirectionEnd>>& ended) {
    // The outer optional is filled by the completion handler, so empty means the handler has not
    // been called. The inner one is what the operation passes to it, and that is empty after a
    // cancellation.
    if (!ended) return "running";
    if (!*ended) return "cancelled";
    // The outcome holds the source side when the stream finished and an error otherwise. The flag
    // beside it tells whether the opposite direction has to end as well.
    const auto& [outcome, ends_pair] = **ended;
    std::string text = outcome ? "FIN from " + std::string(gw::name(*outcome))
                               : gw::debug_text(outcome.error().kind()) + " on " +
                                     std::string(outcome.error().side() ? gw::name(*outcome.error().side()) : "none");
    return ends_pair ? text + " (ends the pair)" : text;
}

// The client-to-server direction alone, as a plain operation, end by end: what it completes
// with, and what the peers see of it. A cancelled direction takes nothing more: the client's
// next bytes wait for the next reader of the gateway's half.
TEST(ForwardingTest, ADirectionEndsWithItsSourceItsDestinationOrItsCancellation) {
    // A case starts from a running direction that has already relayed "abc". `end` brings about
    // the ending, `completion` is the text described() must then give, and `peers_see` checks the
    // streams afterwards.
    struct Case {
        std::string name;
        std::function<void(StreamRelay&, asio::cancellation_signal&)> end;
        std::string completion;
        std::function<void(StreamRelay&)> peers_see;
    };
    const std::vector<Case> cases = {
        {"FIN", [](StreamRelay& test, asio::cancellation_signal&) { test.finish(*test.client_); },
         "FIN from ClientSide",
         [](StreamRelay& test) {
             // The three bytes sent before the finish still arrive first; the end of the stream
             // must not overtake them.
             EXPECT_EQ(test.read_text(*test.server_, 3), "abc");
             EXPECT_EQ(test.read_end(*test.server_), "FIN");
         }},
        {"reset", [](StreamRelay& test, asio::cancellation_signal&) { test.client_->second.reset(StreamCode{7}); },
         "ConnectionClosed(ErrorIO) on ClientSide",
         [](StreamRelay& test) { EXPECT_EQ(test.read_end(*test.server_), "RESET 7"); }},
        {"stop",
         [](StreamRelay& test, asio::cancellation_signal&) {
             test.server_->first.stop(StreamCode{3});
             // The write gives the client's writer something to send after the server has stopped
             // reading; the code 3 then shows up on that writer.
             test.write(*test.client_, "d");
         },
         "ConnectionClosed(ErrorIO) on ServerSide",
         [](StreamRelay& test) { EXPECT_EQ(test.write_status(*test.client_), "STOP 3"); }},
        {"failure",
         [](StreamRelay& test, asio::cancellation_signal&) { test.client_leg_.first.lose(gw::CloseReason::Timeout); },
         "ConnectionClosed(Timeout) on ClientSide (ends the pair)",
         [](StreamRelay& test) {
             // Only the client-to-server direction runs here, yet the server sees both its halves
             // closed. Such a completion therefore differs from a reset, which leaves the opposite
             // half alone.
             EXPECT_EQ(test.read_end(*test.server_), "RESET 0");
             EXPECT_EQ(test.write_status(*test.server_), "STOP 0");
         }},
        {"cancellation",
         [](StreamRelay& test, asio::cancellation_signal& cancel) {
             // The io_context runs between the cancellation and the write, so the direction is
             // over before the new bytes exist and cannot take them.
             cancel.emit(asio::cancellation_type::terminal);
             testing::run_ready(test.io_);
             test.write(*test.client_, "kept");
         },
         "cancelled",
         [](StreamRelay& test) {
             EXPECT_EQ(test.read_text(*test.server_, 3), "abc");
             // Reading straight from the gateway's own half shows that "kept" is still waiting
             // there, neither swallowed nor passed on to the server.
             EXPECT_EQ(test.read_text(*test.gateway_client_, 4), "kept");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamRelay test;
        asio::cancellation_signal cancel;
        // The handler below fills this through a reference, so the direction must complete before
        // the iteration ends; running the io_context after `end` gives it the chance to.
        std::optional<std::optional<forwarding_detail::DirectionEnd>> ended;
        // The order is client reader, client writer, server reader, server writer.
        const forwarding_detail::Halves<testing::fake_quic::StreamReader, testing::fake_quic::StreamWriter> halves{
            test.gateway_client_->first, test.gateway_client_->second, test.gateway_server_->first,
            test.gateway_server_->second};
        // A plain callback brings neither an executor nor a cancellation slot, so both are bound
        // to it: it completes on the test's io_context, and the signal can reach the operation.
        forwarding_detail::forward_stream(
            halves, gw::Side::ClientSide, 2048,
            asio::bind_cancellation_slot(
                cancel.slot(),
                asio::bind_executor(test.io_, [&ended](std::optional<forwarding_detail::DirectionEnd> end) {
                    ended.emplace(std::move(end));
                })));
        test.write(*test.client_, "abc");
        testing::run_ready(test.io_);
        // Shows that relaying data does not by itself complete the direction, so the completion
        // seen later comes from the case's own ending.
        EXPECT_EQ(described(ended), "running");
        c.end(test, cancel);
        testing::run_ready(test.io_);
        EXPECT_EQ(described(ended), c.completion);
        c.peers_see(test);
    }
}

TEST(ForwardingTest, EachChunkReadCountsOnceWithOneLatencySample) {
    StreamRelay test;
    // With a buffer of 4 bytes, the client's 10 bytes are read as 4, 4 and 2 and the server's 5 as
    // 4 and 1. That makes five chunks over both directions, hence five latency samples.
    test.start(4);
    test.write(*test.client_, "0123456789");
    EXPECT_EQ(test.read_text(*test.server_, 10), "0123456789");
    test.write(*test.server_, "abcde");
    EXPECT_EQ(test.read_text(*test.client_, 5), "abcde");
    std::vector<double> in, out;
    std::size_t latency_samples = 0;
    // The single records are compared because a total, 10 in and 5 out, would not show how the
    // bytes were split into chunks.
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
    // Zero selects 2048. Other values are used as given up to 1 MiB = 1,048,576 bytes, so 1 MiB
    // stays itself while 5 MiB is cut down to it.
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
    // Built once, on the first call. The i / 251 term matters because i * 31 alone repeats every
    // 256 bytes, and a 2048-byte chunk is eight such periods: a lost or swapped chunk would look
    // the same. With the term, bytes 2048 apart differ by 8 or 9.
    static const std::vector<std::uint8_t> base = [] {
        std::vector<std::uint8_t> bytes(2 * 1024 * 1024);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + i / 251) & 0xff);
        return bytes;
    }();
    // The span points into the static vector, so it stays valid for the detached coroutines that
    // use it. The longest reach is 99 + 1,048,576 bytes, within the 2 MiB base; a larger stream
    // index or length must keep to that bound.
    return std::span<const std::uint8_t>(base).subspan(stream, length);
}

asio::awaitable<void> send_pattern(StreamWriter& writer, std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kChunk = 16 * 1024;
    // A length of 1 MiB goes out in 64 pieces of 16 KiB. The minimum shortens the last piece when
    // the length is not a multiple, and empty input goes straight to finish.
    for (std::size_t offset = 0; offset < bytes.size(); offset += kChunk) {
        EXPECT_TRUE((co_await forward_buffer(writer, bytes.subspan(offset, std::min(kChunk, bytes.size() - offset))))
                        .has_value());
    }
    writer.finish();
}

// Reads to the end, then finishes its own half so that the pair's relay ends.
asio::awaitable<void> expect_pattern(StreamReader& reader, StreamWriter& writer, std::span<const std::uint8_t> expected,
                                     std::size_t& intact) {
    // One byte more than expected, so that after the last expected byte there is still room to
    // read into. That final read then sees the end of the stream, or a surplus byte that makes the
    // length wrong.
    std::vector<std::uint8_t> received(expected.size() + 1);
    std::size_t offset = 0;
    for (;;) {
        // Capping the offset leaves at least one byte of room even after a surplus byte was read,
        // so the span is never empty or out of range.
        auto read = co_await reader.read_buffer(std::span(received).subspan(std::min(offset, expected.size())));
        // A failed read and the end of the stream both leave the loop; a stream cut short is then
        // caught by the length check.
        if (!read || !*read) break;
        offset += **read;
    }
    // Counted before the finish below. The pair's relay cannot end cleanly until that finish
    // reaches it, so once the relays have ended this way the count is final.
    if (offset == expected.size() && std::equal(expected.begin(), expected.end(), received.begin())) ++intact;
    writer.finish();
}

TEST(ForwardingTest, ManyStreamPairsRelayTheirBytesIntact) {
    constexpr std::size_t kStreams = 100;
    constexpr std::size_t kLength = 1024 * 1024;
    asio::io_context io;
    testing::FakeMetricsRecorder metrics;
    auto [client, gateway_client] = testing::fake_quic::connected_pair(io.get_executor());
    auto [gateway_server, server] = testing::fake_quic::connected_pair(io.get_executor());
    // The coroutines spawned below hold references into these objects, so they must stay in place
    // until the relays have ended.
    std::vector<std::unique_ptr<testing::fake_quic::RelayedStream>> streams;
    for (std::size_t i = 0; i < kStreams; ++i) {
        streams.push_back(std::make_unique<testing::fake_quic::RelayedStream>(
            testing::fake_quic::open_relayed_stream(io, client, gateway_client, gateway_server, server)));
    }
    std::size_t ended = 0;
    std::size_t intact = 0;
    for (std::size_t i = 0; i < kStreams; ++i) {
        // Three coroutines share a stream: the relay between the gateway's halves, the sender at
        // the client and the receiver at the server. The client sends 1 MiB and finishes; the
        // server finishes its own half without sending, which closes the second direction.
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
    // The total is 100 * 1,048,576 = 104,857,600 bytes. It has to match exactly, so a chunk
    // counted twice or left out shows even when the data arrived intact.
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
    // Turns true once forward_buffer has handed over the whole 307,200 bytes. False after the
    // io_context has run out of ready work therefore means that the write is waiting for room.
    bool sent = false;
    asio::co_spawn(
        test.io_,
        [](StreamWriter& writer, const std::vector<std::uint8_t>& bytes, bool& done) -> asio::awaitable<void> {
            done = (co_await forward_buffer(writer, std::span<const std::uint8_t>(bytes))).has_value();
        }(test.client_->second, bulk, sent),
        asio::detached);
    testing::run_ready(test.io_);
    EXPECT_FALSE(sent);

    // The opposite direction must still deliver while the client's write is parked, so the two
    // cannot share one wait.
    test.write(*test.server_, "still relayed");
    EXPECT_EQ(test.read_text(*test.client_, 13), "still relayed");

    // Reading at the server frees room along the path, which lets the parked write go on to its
    // end. The byte 0x5a is 'Z' in ASCII, hence the expected text.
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
    // Set up before the relay starts, because the first expected line is logged at the start of
    // the operation.
    testing::LogCapture logs;
    test.start_with([](StreamRelay& relay) -> asio::awaitable<RelayResult> {
        common::logging::Span span;
        auto result = co_await splice_mainchannel(std::move(span), relay.gateway_client_->first,
                                                  relay.gateway_client_->second, relay.gateway_server_->first,
                                                  relay.gateway_server_->second, std::size_t{0}, asio::deferred);
        // The operation completes with an optional that is empty on cancellation; nothing cancels
        // this one, so it is opened directly.
        co_return std::move(*result);
    });
    // The client finishes first, and that is why the result line names the client. Finishing the
    // server first would change the expected text.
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
