// What the relay relies on from any implementation of the QUIC transport contracts, written
// once over a pair of connected ends so that every implementation can be held to it: the
// in-memory connections of tests/support (they stand in for the QUIC layer in the relay's
// tests) and the hallet adapters over two loopback endpoints.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "../../../hallet/tests/endpoint/loopback.hpp"
#include "quic/hallet_binding/adapters.hpp"
#include "quic/transport/interfaces.hpp"
#include "support/fake_quic.hpp"
#include "support/manual_timer.hpp"
#include "support/run_async.hpp"
#include "support/test_pki.hpp"

namespace kestrune::quic::transport {
namespace {

namespace asio = boost::asio;
namespace gw = common::gateway_errors;
using namespace std::chrono_literals;

// The application close an end received from its peer.
struct CloseRecord {
    std::uint64_t code;
    std::string reason;
};

// Two connected ends of the in-memory implementation.
struct InMemory {
    using Connection = testing::fake_quic::Connection;
    // Bytes the peer holds unread are not acknowledged, so a linger can run out.
    static constexpr bool kUnreadBytesStayUnacknowledged = true;

    asio::io_context& io() { return io_; }
    std::pair<Connection, Connection> connect() {
        testing::fake_quic::Settings settings;
        settings.clock = testing::manual_clock();
        return testing::fake_quic::connected_pair(io_.get_executor(), settings);
    }
    std::optional<CloseRecord> close_received(Connection& end) {
        auto received = end.close_received();
        if (!received) return std::nullopt;
        return CloseRecord{received->code, received->reason};
    }

    asio::io_context io_;
};

// The hallet adapters over a real handshake between two loopback endpoints; the first end
// is the connecting (server-leg) one.
struct Hallet {
    using Connection = hallet_binding::HalletConnection;
    // The peer's QUIC stack acknowledges what it received whether read or not.
    static constexpr bool kUnreadBytesStayUnacknowledged = false;

    asio::io_context& io() { return loopback_.io; }
    std::pair<Connection, Connection> connect() {
        auto pair = loopback_.run(loopback_.connect_pair());
        return {Connection(std::move(pair.client), hallet_binding::Leg::Server, testing::manual_clock()),
                Connection(std::move(pair.server), hallet_binding::Leg::Client, testing::manual_clock())};
    }
    std::optional<CloseRecord> close_received(Connection& end) {
        namespace events = hallet_proto::connection::events;
        std::optional<CloseRecord> record;
        testing::run_until(io(), [&] {
            const auto reason = end.connection().close_reason();
            const auto* closed = reason ? reason->get<events::error::ApplicationClosed>() : nullptr;
            if (closed != nullptr) {
                const auto bytes = closed->frame.reason.span();
                record = CloseRecord{closed->frame.error_code.into_inner(), std::string(bytes.begin(), bytes.end())};
            }
            return reason.has_value();
        });
        return record;
    }

    ::hallet::testing::Loopback loopback_;
};

template <class Implementation>
class TransportContract : public ::testing::Test {
protected:
    using Connection = typename Implementation::Connection;
    using Reader = typename Connection::StreamReader;
    using Writer = typename Connection::StreamWriter;
    using Stream = std::pair<Reader, Writer>;

    TransportContract() { testing::ManualClock::reset(); }

    // A stream opened by the first end and accepted by the second: {opener's, acceptor's}.
    // One byte goes across first: a QUIC peer learns of a stream only from its frames.
    std::pair<Stream, Stream> stream() {
        auto opened = testing::run_async(
            io_, [](Connection a, Connection b) -> asio::awaitable<std::pair<Stream, Stream>> {
                auto mine = co_await a.connect_stream();
                const std::uint8_t hello[1] = {'h'};
                auto said = co_await transport::write_buffer(mine->second, std::span<const std::uint8_t>(hello));
                EXPECT_TRUE(said.has_value() && *said == 1U);
                auto theirs = co_await b.accept_stream();
                std::uint8_t heard[1] = {};
                auto read = co_await theirs->first.read_exact(std::span(heard));
                EXPECT_TRUE(read.has_value());
                co_return std::pair<Stream, Stream>(std::move(*mine), std::move(*theirs));
            }(ends_.first, ends_.second));
        return opened;
    }

    void write(Writer& writer, std::string text) {
        testing::run_async(io_, [](Writer& w, std::string bytes) -> asio::awaitable<bool> {
            auto written = co_await transport::write_buffer(
                w, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
            co_return written.has_value() && *written == bytes.size();
        }(writer, std::move(text)));
    }

    // Writes one byte at a time until the stream refuses (a real peer's stop arrives only
    // after a round trip); the last outcome after 5 s.
    StreamOutcome<std::size_t> write_until_refused(Writer& writer) {
        StreamOutcome<std::size_t> written;
        const std::uint8_t byte[1] = {0};
        testing::run_until(io_, [&] {
            written = testing::run_async(io_, transport::write_buffer(writer, std::span<const std::uint8_t>(byte)));
            return !written.has_value();
        });
        return written;
    }

    StreamOutcome<std::optional<std::size_t>> read(Reader& reader, std::span<std::uint8_t> buffer) {
        return testing::run_async(io_, reader.read_buffer(buffer));
    }

    Implementation implementation_;
    asio::io_context& io_ = implementation_.io();
    std::pair<Connection, Connection> ends_ = implementation_.connect();
};

using Implementations = ::testing::Types<InMemory, Hallet>;
TYPED_TEST_SUITE(TransportContract, Implementations);

TYPED_TEST(TransportContract, FinishedStreamReadsAsNoneButReadExactFails) {
    auto [a, b] = this->stream();
    this->write(a.second, "ab");
    a.second.finish();
    std::uint8_t buffer[4] = {};
    auto exact = testing::run_async(this->io_, b.first.read_exact(std::span(buffer)));
    ASSERT_FALSE(exact.has_value());
    EXPECT_EQ(exact.error().error().kind(), gw::ErrorKind(gw::ConnectionClosed{gw::CloseReason::ErrorIO}));
    EXPECT_EQ(exact.error().error().error().outermost().text, "Stream cannot be read");
    auto [c, d] = this->stream();
    c.second.finish();
    auto end = this->read(d.first, std::span(buffer));
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
}

TYPED_TEST(TransportContract, ResetAndStopCodesArriveTyped) {
    auto [a, b] = this->stream();
    a.second.reset(StreamCode{7});
    std::uint8_t buffer[4] = {};
    auto read = this->read(b.first, std::span(buffer));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().peer_reset(), StreamCode{7});
    EXPECT_FALSE(read.error().error().side().has_value());

    auto [c, d] = this->stream();
    d.first.stop(StreamCode{3});
    auto written = this->write_until_refused(c.second);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().peer_stop(), StreamCode{3});
    EXPECT_EQ(written.error().error().error().outermost().text, "Stream cannot be written");
}

TYPED_TEST(TransportContract, AnAbandonedReadLosesNothing) {
    auto [a, b] = this->stream();
    std::uint8_t buffer[8] = {};
    EXPECT_TRUE(testing::run_async(this->io_, testing::abandon(b.first.read_buffer(std::span(buffer)))));
    this->write(a.second, "kept");
    auto read = this->read(b.first, std::span(buffer));
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ(std::string(buffer, buffer + **read), "kept");
}

// A chunk read takes at most what it was asked for and leaves the rest for the next; an
// abandoned one loses nothing; the end of the stream is no chunk.
TYPED_TEST(TransportContract, ChunkReadsAreBoundedAndLoseNothing) {
    auto [a, b] = this->stream();
    EXPECT_FALSE(b.first.try_read_chunk(4).has_value());
    EXPECT_TRUE(testing::run_async(this->io_, testing::abandon(transport::read_chunk(b.first, 4))));
    this->write(a.second, "chunked");
    a.second.finish();
    const auto reads = testing::run_async(
        this->io_, [](typename TestFixture::Reader& reader) -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> out;
            for (;;) {
                auto chunk = co_await transport::read_chunk(reader, 4);
                if (!chunk) {
                    out.push_back("<failed>");
                    co_return out;
                }
                if (!*chunk) {
                    out.emplace_back("<end>");
                    co_return out;
                }
                const auto bytes = (*chunk)->span();
                out.emplace_back(bytes.begin(), bytes.end());
            }
        }(b.first));
    // The bytes may arrive in more pieces than the bound makes; together they are the stream.
    std::string joined;
    for (std::size_t i = 0; i + 1 < reads.size(); ++i) {
        EXPECT_LE(reads[i].size(), 4U);
        EXPECT_FALSE(reads[i].empty());
        joined += reads[i];
    }
    EXPECT_EQ(joined, "chunked");
    EXPECT_EQ(reads.back(), "<end>");
}

TYPED_TEST(TransportContract, CloseReachesThePeerWithTheRelayCodeAndEndsEveryOperation) {
    auto [a, b] = this->stream();
    testing::run_async(this->io_, this->ends_.first.close());
    const auto received = this->implementation_.close_received(this->ends_.second);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->code, 42U);
    EXPECT_EQ(received->reason, "Force disconnection on draining");
    EXPECT_EQ(received->reason.size(), 31U);
    auto accepted = testing::run_async(this->io_, this->ends_.first.accept_stream());
    ASSERT_FALSE(accepted.has_value());
    EXPECT_EQ(accepted.error().kind(), gw::ErrorKind(gw::ConnectionClosed{gw::CloseReason::Closed}));
    EXPECT_EQ(accepted.error().error().outermost().text, "Cannot accept a new stream");
    std::uint8_t buffer[4] = {};
    auto read = this->read(b.first, std::span(buffer));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().error().kind(), gw::ErrorKind(gw::ConnectionClosed{gw::CloseReason::Closed}));
    auto connected = testing::run_async(this->io_, this->ends_.first.connect_stream());
    ASSERT_FALSE(connected.has_value());
    EXPECT_EQ(connected.error().kind(), gw::ErrorKind(gw::ConnectionClosed{gw::CloseReason::Closed}));
    EXPECT_EQ(connected.error().error().outermost().text, "Cannot connect a new stream");
    auto datagrams = testing::run_async(this->io_, this->ends_.first.datagrams());
    ASSERT_TRUE(datagrams.has_value());
    auto datagram = testing::run_async(this->io_, datagrams->first.read_datagram());
    ASSERT_FALSE(datagram.has_value());
    EXPECT_EQ(datagram.error().kind(), gw::ErrorKind(gw::ConnectionClosed{gw::CloseReason::Closed}));
    EXPECT_EQ(datagram.error().error().outermost().text, "Connection error on datagram read");
}

TYPED_TEST(TransportContract, AnAbandonedAcceptLosesNothing) {
    // The accept's own result is not default-constructible: it is awaited inside a coroutine.
    auto accept = [](typename TestFixture::Connection end) -> asio::awaitable<bool> {
        auto accepted = co_await end.accept_stream();
        co_return accepted.has_value();
    };
    EXPECT_TRUE(testing::run_async(this->io_, testing::abandon(accept(this->ends_.second))));
    auto [a, b] = this->stream();
    this->write(a.second, "after");
    std::uint8_t buffer[8] = {};
    auto read = this->read(b.first, std::span(buffer));
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ(std::string(buffer, buffer + **read), "after");
}

TYPED_TEST(TransportContract, DatagramsTwiceGiveTwoWorkingPairs) {
    auto& [a, b] = this->ends_;
    auto first = testing::run_async(this->io_, a.datagrams());
    auto second = testing::run_async(this->io_, a.datagrams());
    auto theirs = testing::run_async(this->io_, b.datagrams());
    ASSERT_TRUE(first && second && theirs);
    using Datagram = typename TestFixture::Connection::DatagramsReader::Datagram;
    for (auto* writer : {&first->second, &second->second}) {
        auto sent = writer->write_datagram(Datagram::from_vector({1, 2, 3}));
        EXPECT_TRUE(sent.has_value());
        auto got = testing::run_async(this->io_, theirs->first.read_datagram());
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->size(), 3U);
    }
    auto too_large = first->second.write_datagram(Datagram::from_vector(std::vector<std::uint8_t>(70000)));
    ASSERT_FALSE(too_large.has_value());
    EXPECT_EQ(too_large.error().refusal, DatagramRefusal::TooLarge);
    EXPECT_EQ(too_large.error().error.error().outermost().text, "Cannot send datagram");
}

// A datagram wait takes nothing, whether it completes or is abandoned: the datagram stays
// for the read that follows, which does not wait.
TYPED_TEST(TransportContract, ADatagramWaitTakesNothingAndATryReadDoesNotWait) {
    auto& [a, b] = this->ends_;
    auto mine = testing::run_async(this->io_, a.datagrams());
    auto theirs = testing::run_async(this->io_, b.datagrams());
    ASSERT_TRUE(mine && theirs);
    auto& reader = theirs->first;
    using DatagramReader = std::remove_reference_t<decltype(reader)>;
    const auto wait = [](DatagramReader& waiting) -> asio::awaitable<void> {
        (void)co_await waiting.async_wait_datagram(asio::use_awaitable);
    };
    EXPECT_FALSE(reader.try_read_datagram().has_value());
    EXPECT_TRUE(testing::run_async(this->io_, testing::abandon(wait(reader))));
    using Datagram = typename TestFixture::Connection::DatagramsReader::Datagram;
    for (const std::uint8_t n : {std::uint8_t{1}, std::uint8_t{2}}) {
        auto sent = mine->second.write_datagram(Datagram::from_vector(std::vector<std::uint8_t>(3, n)));
        EXPECT_TRUE(sent.has_value());
    }
    for (const std::uint8_t n : {std::uint8_t{1}, std::uint8_t{2}}) {
        testing::run_async(this->io_, wait(reader));
        auto got = reader.try_read_datagram();
        ASSERT_TRUE(got.has_value() && got->has_value());
        EXPECT_EQ((*got)->span()[0], n);
    }
    EXPECT_FALSE(reader.try_read_datagram().has_value());
}

// A wait for the peer's next stream takes nothing, whether it completes or is abandoned: the
// stream stays for the accept that follows, which does not wait; so does the connection's end.
TYPED_TEST(TransportContract, AStreamWaitTakesNothingAndATryAcceptDoesNotWait) {
    auto& [a, b] = this->ends_;
    const auto wait = [](typename TestFixture::Connection waiting) -> asio::awaitable<void> {
        (void)co_await waiting.async_wait_incoming_stream(asio::use_awaitable);
    };
    EXPECT_FALSE(b.try_accept_stream().has_value());
    EXPECT_TRUE(testing::run_async(this->io_, testing::abandon(wait(b))));
    auto mine = testing::run_async(this->io_, a.connect_stream());
    ASSERT_TRUE(mine.has_value());
    this->write(mine->second, "x");
    testing::run_async(this->io_, wait(b));
    auto theirs = b.try_accept_stream();
    ASSERT_TRUE(theirs.has_value() && theirs->has_value());
    std::uint8_t buffer[1] = {};
    auto read = this->read((*theirs)->first, std::span(buffer));
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_FALSE(b.try_accept_stream().has_value());

    testing::run_async(this->io_, a.close());
    testing::run_async(this->io_, wait(b));
    auto ended = b.try_accept_stream();
    ASSERT_TRUE(ended.has_value() && !ended->has_value());
    EXPECT_EQ(ended->error().error().outermost().text, "Cannot accept a new stream");
}

// Starts `writer`'s linger of 2 s; its answer lands in `answer`.
template <class Writer>
void linger(asio::io_context& io, Writer& writer, std::optional<bool>& answer) {
    asio::co_spawn(
        io,
        [](Writer& lingering, std::optional<bool>& delivered) -> asio::awaitable<void> {
            delivered = co_await lingering.finish_and_linger(2s);
        }(writer, answer),
        asio::detached);
    testing::run_ready(io);
}

TYPED_TEST(TransportContract, FinishAndLingerWaitsForThePeerAtMostTheLimit) {
    auto [a, b] = this->stream();
    this->write(a.second, "tail");
    std::optional<bool> delivered;
    linger(this->io_, a.second, delivered);
    if constexpr (TypeParam::kUnreadBytesStayUnacknowledged) {
        EXPECT_FALSE(delivered.has_value());
    }
    std::uint8_t buffer[8] = {};
    auto read = this->read(b.first, std::span(buffer));
    ASSERT_TRUE(read.has_value() && read->has_value());
    auto end = this->read(b.first, std::span(buffer));
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
    EXPECT_TRUE(testing::run_until(this->io_, [&] { return delivered.has_value(); }));
    EXPECT_EQ(delivered, true);

    // A peer whose stack acknowledges on receipt cannot hold a linger up to its limit.
    if constexpr (!TypeParam::kUnreadBytesStayUnacknowledged) return;
    auto [c, d] = this->stream();
    this->write(c.second, "never read");
    std::optional<bool> cut;
    linger(this->io_, c.second, cut);
    testing::ManualClock::advance(1999ms);
    testing::run_ready(this->io_);
    EXPECT_FALSE(cut.has_value());
    testing::ManualClock::advance(1ms);
    testing::run_ready(this->io_);
    EXPECT_EQ(cut, false);
}

// A stream its peer stopped was ended on purpose; one whose connection closed while its
// bytes were unacknowledged may be cut.
TYPED_TEST(TransportContract, FinishAndLingerTellsAStoppedStreamFromACutOne) {
    auto [a, b] = this->stream();
    b.first.stop(StreamCode{5});
    ASSERT_FALSE(this->write_until_refused(a.second).has_value());
    std::optional<bool> stopped;
    linger(this->io_, a.second, stopped);
    EXPECT_TRUE(testing::run_until(this->io_, [&] { return stopped.has_value(); }));
    EXPECT_EQ(stopped, true);

    auto [c, d] = this->stream();
    // The close follows the write before the peer could acknowledge anything.
    const bool closed = testing::run_async(
        this->io_,
        [](typename TestFixture::Writer& writer, typename TestFixture::Connection end) -> asio::awaitable<bool> {
            const std::string tail(64 * 1024, 't');
            auto written = co_await transport::write_buffer(
                writer, std::span(reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size()));
            co_await end.close();
            co_return written.has_value();
        }(c.second, this->ends_.first));
    ASSERT_TRUE(closed);
    std::optional<bool> cut;
    linger(this->io_, c.second, cut);
    EXPECT_TRUE(testing::run_until(this->io_, [&] { return cut.has_value(); }));
    EXPECT_EQ(cut, false);
}

// A peer that takes its bytes slowly keeps the linger going, span after span; the first span
// in which it takes nothing ends it. A writer the relay finished earlier lingers the same way.
TYPED_TEST(TransportContract, FinishAndLingerGoesOnWhileThePeerTakesMore) {
    if constexpr (!TypeParam::kUnreadBytesStayUnacknowledged) GTEST_SKIP() << "its peer acknowledges on receipt";
    auto [a, b] = this->stream();
    this->write(a.second, "0123456789");
    a.second.finish();
    std::optional<bool> delivered;
    linger(this->io_, a.second, delivered);
    testing::ManualClock::advance(1500ms);
    std::uint8_t buffer[4] = {};
    auto read = this->read(b.first, std::span(buffer));
    ASSERT_TRUE(read.has_value() && read->has_value());
    testing::ManualClock::advance(500ms);
    testing::run_ready(this->io_);
    testing::ManualClock::advance(1000ms);
    testing::run_ready(this->io_);
    EXPECT_FALSE(delivered.has_value());  // 3 s in: the first span saw progress
    testing::ManualClock::advance(1000ms);
    testing::run_ready(this->io_);
    EXPECT_EQ(delivered, false);  // 4 s in: the second saw none, and bytes are left
}

}  // namespace
}  // namespace kestrune::quic::transport
