/*
 * Runs the datagram relay between a fake client and a fake server and checks what crosses, what is
 * dropped and what ends it. The fixture's constructor joins the two legs, prepares them with
 * datagram_legs and starts splice_datagrams as a background coroutine on a manual clock. Tests
 * then act at the outer ends and let the io_context run until nothing is ready, so the relay has
 * reacted before the next check. Its outcome lands in an optional that stays empty while it runs,
 * and the fixture cancels a relay still running at the end.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quic/relay/datagrams.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/fake_quic.hpp"
#include "support/hex_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/manual_timer.hpp"
#include "support/run_async.hpp"

namespace kestrune::quic::relay {
namespace {

namespace asio = boost::asio;
namespace gw = common::gateway_errors;
using namespace std::chrono_literals;
using common::metrics::Metric;
using testing::fake_quic::Connection;
using testing::fake_quic::Datagram;

// A client and a server joined to the gateway, whose datagram relay runs on the manual clock.
class DatagramRelay {
public:
    // The order matters here: the shared manual clock is reset before the relay makes a timer from
    // it, and the client round-trip time is set before the relay starts, because the first control
    // datagram leaves at once and carries it.
    explicit DatagramRelay(std::optional<std::chrono::steady_clock::duration> interval,
                           testing::fake_quic::Settings server_settings = {}) {
        testing::ManualClock::reset();
        server_leg_ = testing::fake_quic::connected_pair(io_.get_executor(), server_settings);
        transport::ConnectionStatistics stats;
        stats.rtt = std::chrono::microseconds(23900);
        client_leg_.second.set_stats(stats);
        // The lambda captures nothing and gets its values as parameters, which the coroutine frame
        // keeps. The closure is a temporary that is gone when this statement ends, before the
        // coroutine has finished, so captures would dangle.
        asio::co_spawn(
            io_,
            [](DatagramRelay* relay,
               std::optional<std::chrono::steady_clock::duration> every) -> asio::awaitable<void> {
                // These two connections live in the coroutine frame, so they last for as long as
                // the relay works on the legs made from them.
                Connection gateway_client = relay->client_leg_.second;
                Connection gateway_server = relay->server_leg_->first;
                common::logging::Span span;
                auto legs = co_await datagram_legs(every, gateway_client, gateway_server, 5, testing::manual_clock());
                auto result = co_await splice_datagrams<Connection>(std::move(span), std::move(legs), asio::deferred);
                // None when the relay was cancelled, as its owner's select would.
                if (result) relay->result_.emplace(std::move(*result));
            }(this, interval),
            asio::bind_cancellation_slot(stop_.slot(), asio::detached));
        // Lets the relay run up to its first wait, so when the constructor returns it has sent its
        // first control datagram or has already ended with an error.
        testing::run_ready(io_);
    }
    // The running coroutine holds a pointer to this object and is tied to its cancellation signal,
    // so the object must stay where it is.
    DatagramRelay(const DatagramRelay&) = delete;
    DatagramRelay& operator=(const DatagramRelay&) = delete;
    // A relay still running is cancelled, as its owner's select would.
    ~DatagramRelay() {
        // Emitting the signal is not enough by itself: the io_context must run once more so that
        // the coroutine unwinds while the members it uses still exist.
        stop_.emit(asio::cancellation_type::terminal);
        testing::run_ready(io_);
    }

    void send(Connection& from, std::vector<std::uint8_t> bytes) {
        testing::run_async(io_, [](Connection connection, std::vector<std::uint8_t> data) -> asio::awaitable<bool> {
            auto pair = co_await connection.datagrams();
            co_return (pair->second.write_datagram(Datagram::from_vector(std::move(data)))).has_value();
        }(from, std::move(bytes)));
        // Gives the relay its turn, so the datagram has been passed on or dropped before the
        // caller's next line.
        testing::run_ready(io_);
    }

    std::vector<std::uint8_t> receive(Connection& at) {
        return testing::run_async(io_, [](Connection connection) -> asio::awaitable<std::vector<std::uint8_t>> {
            auto pair = co_await connection.datagrams();
            auto datagram = co_await pair->first.read_datagram();
            // A failed read comes back as an empty vector, which differs from the non-empty
            // datagrams the tests expect.
            co_return datagram ? datagram->bytes() : std::vector<std::uint8_t>{};
        }(at));
    }

    // The legs are laid out differently: the client is the first connection of its leg, but the
    // server is the second of its own, with the gateway holding the inner end in both cases.
    Connection& client() { return client_leg_.first; }
    Connection& server() { return server_leg_->second; }

    // Declared first so that it exists before client_leg_ takes its executor, and is destroyed
    // after the members that use it.
    asio::io_context io_;
    testing::FakeMetricsRecorder metrics_;
    testing::LogCapture logs_;
    asio::cancellation_signal stop_;
    // The client may send datagrams larger than the server leg carries.
    std::pair<Connection, Connection> client_leg_ = testing::fake_quic::connected_pair(
        io_.get_executor(), testing::fake_quic::Settings{.max_datagram_size = 2000});
    // Optional because it is built in the constructor body, from the settings the test passes in.
    std::optional<std::pair<Connection, Connection>> server_leg_;
    std::optional<RelayResult> result_;
};

TEST(DatagramRelayTest, RelaysBothWaysAndDropsWhatTheOtherConnectionCannotCarry) {
    DatagramRelay relay(std::nullopt);
    // The 1200 bytes cross and the 1300 below do not, so the server leg's limit lies between the
    // two; the client leg takes up to 2000, so the client itself can send both sizes.
    relay.send(relay.client(), std::vector<std::uint8_t>(1200, 1));
    EXPECT_EQ(relay.receive(relay.server()), std::vector<std::uint8_t>(1200, 1));
    relay.send(relay.server(), {2, 2});
    EXPECT_EQ(relay.receive(relay.client()), (std::vector<std::uint8_t>{2, 2}));

    // Above the server leg's limit: dropped, with one line a second at most.
    relay.send(relay.client(), std::vector<std::uint8_t>(1300, 3));
    relay.send(relay.client(), std::vector<std::uint8_t>(1300, 3));
    relay.send(relay.client(), {4});
    // The next datagram to reach the server is the small one, so neither oversized datagram got
    // through and the relay survived dropping them.
    EXPECT_EQ(relay.receive(relay.server()), std::vector<std::uint8_t>{4});
    EXPECT_FALSE(relay.result_.has_value());
    EXPECT_EQ(relay.logs_.count("Dropping datagram of 1300 bytes towards the server: [ConnectionClosed(ErrorIO)] "
                                "Cannot send datagram: datagram too large >> datagram too large"),
              1U)
        << ::testing::PrintToString(relay.logs_.messages());
    // Bytes from the client count when they are read, even if the datagram is then dropped: 1200 +
    // 2600 + 1 = 3801. Towards the client only the two relayed bytes count.
    EXPECT_EQ(relay.metrics_.counter(Metric::ClientNetworkIn), 1200U + 2 * 1300U + 1U);
    EXPECT_EQ(relay.metrics_.counter(Metric::ClientNetworkOut), 2U);
}

// Datagrams that reach both legs in the same turn all cross, each direction in its order:
// the relay's wait for either leg loses none of them.
TEST(DatagramRelayTest, DatagramsArrivingOnBothLegsTogetherAllCrossInOrder) {
    DatagramRelay relay(std::nullopt);
    testing::run_async(relay.io_, [](Connection client, Connection server) -> asio::awaitable<void> {
        auto from_client = co_await client.datagrams();
        auto from_server = co_await server.datagrams();
        // The loop has no co_await, so the six datagrams are queued before the relay gets a turn.
        // The client sends 1, 2, 3 and the server 11, 12, 13, so a datagram that took the wrong
        // direction would show.
        for (std::uint8_t n = 1; n <= 3; ++n) {
            std::vector<std::uint8_t> up(1, n);
            std::vector<std::uint8_t> down(1, static_cast<std::uint8_t>(n + 10));
            (void)from_client->second.write_datagram(Datagram::from_vector(std::move(up)));
            (void)from_server->second.write_datagram(Datagram::from_vector(std::move(down)));
        }
    }(relay.client(), relay.server()));
    testing::run_ready(relay.io_);
    for (std::uint8_t n = 1; n <= 3; ++n) {
        EXPECT_EQ(relay.receive(relay.server()), std::vector<std::uint8_t>(1, n));
        EXPECT_EQ(relay.receive(relay.client()), std::vector<std::uint8_t>(1, static_cast<std::uint8_t>(n + 10)));
    }
    EXPECT_FALSE(relay.result_.has_value());
}

TEST(DatagramRelayTest, ALostConnectionEndsTheRelayWithItsSide) {
    for (const gw::Side lost : {gw::Side::ClientSide, gw::Side::ServerSide}) {
        DatagramRelay relay(std::nullopt);
        (lost == gw::Side::ClientSide ? relay.client() : relay.server()).lose(gw::CloseReason::Timeout);
        testing::run_ready(relay.io_);
        ASSERT_TRUE(relay.result_.has_value());
        ASSERT_FALSE(relay.result_->has_value());
        // The error names the side whose connection was lost, and the end is counted once although
        // the relay serves two directions.
        EXPECT_EQ(relay.result_->error().side(), lost);
        EXPECT_EQ(relay.metrics_.counter(Metric::SplicerEndWithErrorCount), 1U);
    }
}

TEST(DatagramRelayTest, ControlDatagramsLeaveAtOnceAndThenEveryInterval) {
    DatagramRelay relay(3s);
    // The two 8-byte little-endian values are 5, as handed to datagram_legs by the fixture, and
    // 0x17 = 23, the client's 23900 microseconds of round-trip time cut to whole milliseconds.
    const auto control = testing::hex_bytes("0003 0a12 09 0500000000000000 11 1700000000000000");
    EXPECT_EQ(relay.server().datagrams_waiting(), 1U);
    EXPECT_EQ(relay.receive(relay.server()), control);
    // One millisecond short of the interval nothing may leave; the step to 3000 ms brings the
    // second control datagram.
    testing::ManualClock::advance(2999ms);
    testing::run_ready(relay.io_);
    EXPECT_EQ(relay.server().datagrams_waiting(), 0U);
    testing::ManualClock::advance(1ms);
    testing::run_ready(relay.io_);
    EXPECT_EQ(relay.server().datagrams_waiting(), 1U);
    relay.send(relay.client(), {9});  // relayed between ticks
    testing::ManualClock::advance(3s);
    testing::run_ready(relay.io_);
    // Nothing is read after the first control datagram, so the queue adds up: the one at 3 s, the
    // relayed datagram and the one at 6 s.
    EXPECT_EQ(relay.server().datagrams_waiting(), 3U);
}

TEST(DatagramRelayTest, NoControlDatagramWithoutInterval) {
    DatagramRelay relay(std::nullopt);
    // Ten seconds would cover three ticks of the 3 s interval used in the test above.
    testing::ManualClock::advance(10s);
    testing::run_ready(relay.io_);
    EXPECT_EQ(relay.server().datagrams_waiting(), 0U);
}

TEST(DatagramRelayTest, AControlDatagramThatCannotBeSentEndsTheRelay) {
    DatagramRelay relay(std::nullopt);
    // The control datagram is 22 bytes long and this server leg carries at most 10. The attempt
    // happens inside the constructor, so the result is there without moving the clock. An
    // oversized datagram from the client is merely dropped, whereas this failure ends the relay.
    DatagramRelay refusing(3s, [] {
        testing::fake_quic::Settings settings;
        settings.max_datagram_size = 10;
        return settings;
    }());
    ASSERT_TRUE(refusing.result_.has_value());
    ASSERT_FALSE(refusing.result_->has_value());
    EXPECT_EQ(refusing.result_->error().side(), gw::Side::ServerSide);
    EXPECT_EQ(refusing.result_->error().error().outermost().text, "Cannot send network stats");
}

}  // namespace
}  // namespace kestrune::quic::relay
