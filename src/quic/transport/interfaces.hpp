#pragma once

// What the QUIC gateway and its relay ask of a QUIC implementation, as compile-time
// contracts: an acceptor of attempts, an attempt, an established connection, the two halves
// of a bidirectional stream, the two halves of the datagram channel and a connector. The
// relay is generic over one connection type and its four companions; the QUIC layer's
// adapters are the one implementation the program uses, in-memory fakes the one tests use.
//
// Every operation is an awaitable created per call and completes with a value or a
// GatewayError (a stream operation with a StreamError, which converts into one). A caller
// may abandon any of them (a select over several) and nothing is lost, except that an
// abandoned read_exact may already have taken part of its span. The operations a relay
// waits on for as long as its peers are quiet (chunk reads and writes, datagram waits) are
// plain asynchronous operations besides, with a non-waiting try, so that an idle relay holds
// no coroutine frame: their awaitable forms below are written over them.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/config/config.hpp"
#include "common/gateway_errors/gateway_error.hpp"
#include "common/peer/connection_peer/connection_peer.hpp"

namespace kestrune::quic::transport {

using common::gateway_errors::GatewayError;

// The application close of every relayed connection, whatever ended it.
inline constexpr std::uint64_t kRelayCloseCode = 42;
inline constexpr std::string_view kRelayCloseReason = "Force disconnection on draining";
// The most spans a writer's linger waits for a peer that keeps acknowledging slowly: a peer
// that trickles its acknowledgements cannot hold a finished stream for ever.
inline constexpr std::size_t kMaxLingerSpans = 15;

// An application error code of one stream (RESET_STREAM or STOP_SENDING), up to 2^62 - 1.
struct StreamCode {
    std::uint64_t value = 0;
    friend bool operator==(const StreamCode&, const StreamCode&) = default;
};

// The failure of a stream operation. Besides the classified error it tells, as typed fields,
// whether the peer reset the stream being read or stopped the stream being written, and with
// which code, so that the relay can hand the same signal on.
class StreamError {
public:
    // NOLINTNEXTLINE(google-explicit-constructor): every GatewayError is a plain stream failure
    StreamError(GatewayError error) : error_(std::move(error)) {}

    [[nodiscard]] static StreamError reset_by_peer(GatewayError error, StreamCode code) {
        StreamError failure(std::move(error));
        failure.peer_reset_ = code;
        return failure;
    }
    [[nodiscard]] static StreamError stopped_by_peer(GatewayError error, StreamCode code) {
        StreamError failure(std::move(error));
        failure.peer_stop_ = code;
        return failure;
    }

    [[nodiscard]] const GatewayError& error() const { return error_; }
    [[nodiscard]] GatewayError& error() { return error_; }
    // The code of the peer's RESET_STREAM on the stream that was read.
    [[nodiscard]] std::optional<StreamCode> peer_reset() const { return peer_reset_; }
    // The code of the peer's STOP_SENDING on the stream that was written.
    [[nodiscard]] std::optional<StreamCode> peer_stop() const { return peer_stop_; }

    // The same failure with `message` as the error's new outermost entry.
    [[nodiscard]] StreamError context(std::string message) && {
        error_ = std::move(error_).context(std::move(message));
        return std::move(*this);
    }

    // NOLINTNEXTLINE(google-explicit-constructor): a stream failure joins any GatewayError path
    operator GatewayError() && { return std::move(error_); }

private:
    GatewayError error_;
    std::optional<StreamCode> peer_reset_;
    std::optional<StreamCode> peer_stop_;
};

template <class T>
using Outcome = std::expected<T, GatewayError>;
template <class T>
using StreamOutcome = std::expected<T, StreamError>;

// Bytes a reader lent for one chunk read: the storage goes back to the reader with the chunk.
template <class C>
concept QuicStreamChunk = std::movable<C> && requires(const C& chunk) {
    { chunk.span() } -> std::convertible_to<std::span<const std::uint8_t>>;
};

template <class R>
concept QuicStreamReader = std::movable<R> &&
                           requires(R& reader, std::span<std::uint8_t> buffer, StreamCode code, std::size_t max) {
                               requires QuicStreamChunk<typename R::Chunk>;
                               // Bytes placed at the start of `buffer`, or none once the peer finished and all was
                               // read.
                               {
                                   reader.read_buffer(buffer)
                               } -> std::same_as<boost::asio::awaitable<StreamOutcome<std::optional<std::size_t>>>>;
                               // At most `max` bytes (max > 0) in storage the reader lends only once there is something
                               // to read, so that a relay waiting on a quiet stream holds no buffer; or none once the
                               // peer finished and all was read. Without waiting: none while there is nothing to read
                               // (nothing was taken then).
                               {
                                   reader.try_read_chunk(max)
                               } -> std::same_as<std::optional<StreamOutcome<std::optional<typename R::Chunk>>>>;
                               // The same read as a plain asynchronous operation, waiting until it can complete:
                               // (error_code, StreamOutcome<optional<Chunk>>), operation_aborted once cancelled, and
                               // then nothing was taken. The reader must outlive it.
                               reader.async_read_chunk(max, boost::asio::deferred);
                               // The whole span; the end of the stream before it is full is a failure.
                               {
                                   reader.read_exact(buffer)
                               } -> std::same_as<boost::asio::awaitable<StreamOutcome<void>>>;
                               // STOP_SENDING with `code`; what was not read is discarded. Later reads fail.
                               { reader.stop(code) } -> std::same_as<void>;
                           };

template <class W>
concept QuicStreamWriter = std::movable<W> && requires(W& writer, std::span<const std::uint8_t> bytes, StreamCode code,
                                                       std::chrono::steady_clock::duration limit) {
    // The number of leading bytes the stream took (possibly fewer than offered). Without
    // waiting: none while the stream takes nothing (nothing was taken then).
    { writer.try_write_buffer(bytes) } -> std::same_as<std::optional<StreamOutcome<std::size_t>>>;
    // The same write as a plain asynchronous operation, waiting until the stream takes
    // something: (error_code, StreamOutcome<size_t>), operation_aborted once cancelled, and
    // then nothing was taken. The writer and the bytes must outlive it.
    writer.async_write_buffer(bytes, boost::asio::deferred);
    // Marks the end of the stream, at once; always succeeds, also when repeated or after a
    // reset.
    { writer.finish() } -> std::same_as<void>;
    // Finishes (unless finished already), then waits for the peer to acknowledge everything
    // sent, so that a close that follows does not cut the last bytes off: while the peer
    // keeps acknowledging, for spans of `limit` (at most kMaxLingerSpans of them); a span in
    // which nothing more was acknowledged, a stop, a reset or a lost connection ends the
    // wait. Never fails; answers false when the stream may be cut: bytes or the FIN were
    // still unacknowledged when the time ran out or the connection was lost (a stream the
    // peer stopped or that was reset was ended on purpose and answers true). Asked again,
    // it gives the first answer.
    { writer.finish_and_linger(limit) } -> std::same_as<boost::asio::awaitable<bool>>;
    // RESET_STREAM with `code`; unsent bytes are dropped. Later writes fail.
    { writer.reset(code) } -> std::same_as<void>;
};

// A chunk read as an awaitable: what the reader holds now, else the waiting read; a
// cancelled wait throws boost::system::system_error(operation_aborted).
template <QuicStreamReader R>
boost::asio::awaitable<StreamOutcome<std::optional<typename R::Chunk>>> read_chunk(R& reader, std::size_t max) {
    if (auto ready = reader.try_read_chunk(max)) co_return std::move(*ready);
    co_return co_await reader.async_read_chunk(max, boost::asio::use_awaitable);
}

// A write as an awaitable, in the same way.
template <QuicStreamWriter W>
boost::asio::awaitable<StreamOutcome<std::size_t>> write_buffer(W& writer, std::span<const std::uint8_t> bytes) {
    if (auto ready = writer.try_write_buffer(bytes)) co_return std::move(*ready);
    co_return co_await writer.async_write_buffer(bytes, boost::asio::use_awaitable);
}

// A received or outgoing datagram: a shared immutable byte string.
template <class D>
concept QuicDatagram = std::copyable<D> && requires(const D& datagram, std::vector<std::uint8_t> bytes) {
    { datagram.size() } -> std::convertible_to<std::size_t>;
    { datagram.span() } -> std::convertible_to<std::span<const std::uint8_t>>;
    // Takes the bytes over without copying them.
    { D::from_vector(std::move(bytes)) } -> std::same_as<D>;
};

// Why a datagram could not be queued. Only a lost connection ends a datagram relay; the
// other reasons concern that one datagram.
enum class DatagramRefusal : std::uint8_t { ConnectionLost, TooLarge, UnsupportedByPeer, Disabled };

// A failed write_datagram: the classified error, and why.
struct DatagramSendError {
    GatewayError error;
    DatagramRefusal refusal;
};

template <class R>
concept QuicDatagramsReader = std::movable<R> && QuicDatagram<typename R::Datagram> && requires(R& reader) {
    // The next datagram; those received before the connection was lost are still handed out.
    { reader.read_datagram() } -> std::same_as<boost::asio::awaitable<Outcome<typename R::Datagram>>>;
    // The same without waiting: none while the connection lives and holds no datagram.
    { reader.try_read_datagram() } -> std::same_as<std::optional<Outcome<typename R::Datagram>>>;
    // A plain asynchronous operation that completes once a datagram or the loss of the
    // connection may be there to read (or spuriously: the caller tries again), taking
    // nothing, so that a relay can wait for the datagrams of two connections in one race.
    reader.async_wait_datagram(boost::asio::deferred);
};

template <class W, class D>
concept QuicDatagramsWriter = std::movable<W> && requires(W& writer, D datagram) {
    // Queues the datagram without waiting for the network (so it never suspends: a relay
    // writes from inside a plain operation); a full send buffer drops the oldest.
    { writer.write_datagram(datagram) } -> std::same_as<std::expected<void, DatagramSendError>>;
};

// The transport statistics of one connection that the relay reports.
struct ConnectionStatistics {
    std::chrono::nanoseconds rtt{0};
    std::uint64_t cwnd = 0;
    std::uint64_t congestion_events = 0;
    std::uint64_t lost_bytes = 0;
    std::uint64_t lost_packets = 0;
    std::uint64_t sent_packets = 0;
    std::uint64_t udp_packets_tx = 0;
    std::uint64_t udp_packets_rx = 0;
    std::uint64_t udp_bytes_tx = 0;
    std::uint64_t udp_bytes_rx = 0;
    std::uint64_t datagram_frames_tx = 0;
    std::uint64_t datagram_frames_rx = 0;
    std::uint64_t stream_frames_tx = 0;
    std::uint64_t stream_frames_rx = 0;
    std::uint64_t ack_frames_tx = 0;
    std::uint64_t ack_frames_rx = 0;
};

// An established connection with its companion types.
template <class C>
concept QuicConnection =
    QuicStreamReader<typename C::StreamReader> && QuicStreamWriter<typename C::StreamWriter> &&
    QuicDatagramsReader<typename C::DatagramsReader> &&
    QuicDatagramsWriter<typename C::DatagramsWriter, typename C::DatagramsReader::Datagram> && requires(C& connection) {
        // The next bidirectional stream the peer opened: (reader, writer).
        {
            connection.accept_stream()
        }
        -> std::same_as<boost::asio::awaitable<Outcome<std::pair<typename C::StreamReader, typename C::StreamWriter>>>>;
        // The same without waiting: none while the connection lives and no stream waits.
        {
            connection.try_accept_stream()
        } -> std::same_as<std::optional<Outcome<std::pair<typename C::StreamReader, typename C::StreamWriter>>>>;
        // A plain asynchronous operation that completes once a stream the peer opened or the
        // loss of the connection may be there to take (or spuriously: the caller tries again),
        // taking nothing, so that a relay can wait for further streams beside its other waits.
        connection.async_wait_incoming_stream(boost::asio::deferred);
        // A new bidirectional stream towards the peer; waits while the peer's limit is reached.
        {
            connection.connect_stream()
        }
        -> std::same_as<boost::asio::awaitable<Outcome<std::pair<typename C::StreamReader, typename C::StreamWriter>>>>;
        // New handles on the datagram channel, or none when the connection has none.
        {
            connection.datagrams()
        } -> std::same_as<
            boost::asio::awaitable<std::optional<std::pair<typename C::DatagramsReader, typename C::DatagramsWriter>>>>;
        // Closes at once with kRelayCloseCode and kRelayCloseReason; every pending and later
        // operation then fails with ConnectionClosed(Closed). Completes once the close has
        // left for the peer (or can no longer leave).
        { connection.close() } -> std::same_as<boost::asio::awaitable<void>>;
        { connection.stats() } -> std::same_as<ConnectionStatistics>;
        { connection.remote_address() } -> std::same_as<boost::asio::ip::udp::endpoint>;
        // The peer as the first datagram's PROXY v2 header (if one was kept) describes it.
        { connection.connection_peer() } -> std::same_as<Outcome<common::connection_peer::ConnectionPeer>>;
    };

// An incoming or outgoing connection attempt, before its handshake completed.
template <class A>
concept QuicConnecting = QuicConnection<typename A::Connection> && requires(A& attempt, A&& consumed) {
    { attempt.remote_address() } -> std::same_as<boost::asio::ip::udp::endpoint>;
    // The ALPN the handshake agreed on; none when the client offered none.
    { attempt.zuk_alpn() } -> std::same_as<boost::asio::awaitable<Outcome<std::optional<common::config::QuicZukAlpn>>>>;
    // Consumes the attempt.
    { std::move(consumed).handshake() } -> std::same_as<boost::asio::awaitable<Outcome<typename A::Connection>>>;
};

template <class A>
concept QuicAcceptor = QuicConnecting<typename A::Connecting> && requires(A& acceptor) {
    { acceptor.accept() } -> std::same_as<boost::asio::awaitable<Outcome<typename A::Connecting>>>;
};

template <class C>
concept QuicConnector = QuicConnecting<typename C::Connecting> &&
                        requires(C& connector, boost::asio::ip::udp::endpoint address, std::string server_name,
                                 std::optional<common::config::QuicZukAlpn> alpn) {
                            {
                                connector.connect(address, server_name, alpn)
                            } -> std::same_as<boost::asio::awaitable<Outcome<typename C::Connecting>>>;
                        };

}  // namespace kestrune::quic::transport
