/*
 * Adapts the streams, datagrams and connections of the hallet library to the gateway's transport
 * interfaces. HalletConnection splits a bidirectional stream into a HalletStreamReader and a
 * HalletStreamWriter, which pass calls on to their half and translate its errors for the leg they
 * were given. Chunk buffers circulate through a per-thread stock: a StockLender takes one for a
 * read, and a LentChunk carries it to the consumer and gives it back. A writer is finished first,
 * may then wait for acknowledgement, and is released last, with flags that make repeated calls
 * harmless.
 */
#include "quic/hallet_binding/adapters.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "common/errors/error.hpp"
#include "common/logging/log.hpp"
#include "common/sync/race.hpp"
#include "common/thread_stock/thread_stock.hpp"
#include "quic/hallet_binding/log_target.hpp"

namespace kestrune::quic::hallet_binding {

namespace gw = common::gateway_errors;
using ::hallet::connection::SendDatagramError;
using ::hallet::recv_stream::ReadError;
using ::hallet::send_stream::WriteError;
using hallet_proto::VarInt;

namespace {

constexpr std::string_view kReadContext = "Stream cannot be read";
constexpr std::string_view kWriteContext = "Stream cannot be written";

// A failure of the stream or datagram itself, not of the connection.
gw::GatewayError io_failure(std::string text) {
    return gw::GatewayError(gw::ConnectionClosed{gw::CloseReason::ErrorIO}, std::nullopt, false,
                            common::errors::Error(std::move(text)));
}

// Codes above the varint range cannot travel; they are clamped to its maximum.
VarInt to_varint(transport::StreamCode code) { return VarInt::from_u64(code.value).value_or(VarInt::max()); }

// A lost connection is classified by the mapping; any other failure is the stream's own, and
// a peer's reset (of a read) or stop (of a write) keeps its code.
template <class Failure>
transport::StreamError stream_failure(const Failure& error, Leg leg, std::string_view context,
                                      typename Failure::Kind by_peer,
                                      transport::StreamError (*with_peer_code)(gw::GatewayError,
                                                                               transport::StreamCode)) {
    // The kind alone is not enough: `connection` is dereferenced next, so a lost connection
    // without details takes the generic path below.
    if (error.kind == Failure::Kind::ConnectionLost && error.connection) {
        return transport::StreamError(
            map_hallet_connection_error(*error.connection, leg).context(std::string(context)));
    }
    auto failure = io_failure(fmt::format("{}", error)).context(std::string(context));
    // The caller names the kind that stands for the peer's own doing. A read reset with code 7
    // thus becomes a reset_by_peer error carrying 7, while other kinds are returned without a
    // code.
    if (error.kind == by_peer)
        return with_peer_code(std::move(failure), transport::StreamCode{error.code.into_inner()});
    return transport::StreamError(std::move(failure));
}

transport::StreamError read_failure(const ReadError& error, Leg leg) {
    return stream_failure(error, leg, kReadContext, ReadError::Kind::Reset, &transport::StreamError::reset_by_peer);
}

transport::StreamError write_failure(const WriteError& error, Leg leg) {
    return stream_failure(error, leg, kWriteContext, WriteError::Kind::Stopped,
                          &transport::StreamError::stopped_by_peer);
}

transport::DatagramRefusal refusal_of(SendDatagramError::Kind kind) {
    // Without a default label a compiler can warn about a kind added later. A lost connection
    // breaks out to the final return, which also gives the function a result for a value outside
    // the enumeration.
    switch (kind) {
        case SendDatagramError::Kind::UnsupportedByPeer: return transport::DatagramRefusal::UnsupportedByPeer;
        case SendDatagramError::Kind::Disabled: return transport::DatagramRefusal::Disabled;
        case SendDatagramError::Kind::TooLarge: return transport::DatagramRefusal::TooLarge;
        case SendDatagramError::Kind::ConnectionLost: break;
    }
    return transport::DatagramRefusal::ConnectionLost;
}

// The chunk storage a thread keeps for the relays it runs: an idle relayed stream holds none,
// and one that wakes up takes one back without allocating.
struct ChunkStockTag {};
constexpr std::size_t kChunkStock = 16;
using ChunkStock = common::thread_stock::ThreadStock<ChunkStockTag, std::vector<std::uint8_t>, kChunkStock>;

}  // namespace

// The buffer held so far goes back to the stock before it is overwritten, which on a self-move
// would give away the very buffer to keep, hence the test. The source's size is zeroed so that it
// does not describe storage it no longer has.
LentChunk& LentChunk::operator=(LentChunk&& other) noexcept {
    if (this != &other) {
        give_back();
        storage_ = std::move(other.storage_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void LentChunk::give_back() noexcept {
    // Capacity, not size, tells whether a buffer is held. A chunk whose storage was moved away
    // stops here, so no empty buffer enters the stock.
    if (storage_.capacity() == 0) return;
    (void)ChunkStock::give(storage_);
    storage_ = {};
    size_ = 0;
}

boost::asio::ip::udp::endpoint to_udp_endpoint(const hallet_proto::token::SocketAddress& address) {
    using hallet_proto::token::SocketAddress;
    if (address.family == SocketAddress::Family::V4) {
        boost::asio::ip::address_v4::bytes_type ip{};
        std::copy_n(address.ip.begin(), ip.size(), ip.begin());
        return {boost::asio::ip::address_v4(ip), address.port};
    }
    boost::asio::ip::address_v6::bytes_type ip{};
    std::copy_n(address.ip.begin(), ip.size(), ip.begin());
    // The scope id is carried along in both directions, since a link-local address is ambiguous
    // without its interface.
    return {boost::asio::ip::address_v6(ip, address.scope_id), address.port};
}

hallet_proto::token::SocketAddress from_udp_endpoint(const boost::asio::ip::udp::endpoint& endpoint) {
    using hallet_proto::token::SocketAddress;
    const auto ip = endpoint.address();
    // An IPv4-mapped IPv6 address counts as IPv6 here and keeps its mapped form.
    if (ip.is_v4()) return SocketAddress::v4(ip.to_v4().to_bytes(), endpoint.port());
    return SocketAddress::v6(ip.to_v6().to_bytes(), endpoint.port(), 0, ip.to_v6().scope_id());
}

// ---- stream reader ----

boost::asio::awaitable<transport::StreamOutcome<std::optional<std::size_t>>> HalletStreamReader::read_buffer(
    std::span<std::uint8_t> buffer) {
    auto read = co_await recv_.read(buffer);
    if (!read) co_return std::unexpected(read_failure(read.error(), leg_));
    // The value is itself optional, so a read can succeed without a byte count; that case is
    // passed on and not treated as a failure.
    co_return *read;
}

namespace adapters_detail {

// Covers the reads that produced no chunk: chunk_read() takes the storage out on success, and what
// is still held otherwise returns to the stock.
StockLender::~StockLender() {
    if (storage_.capacity() != 0) (void)ChunkStock::give(storage_);
}

StockLender& StockLender::operator=(StockLender&& other) noexcept {
    if (this != &other) {
        if (storage_.capacity() != 0) (void)ChunkStock::give(storage_);
        size_ = other.size_;
        storage_ = std::move(other.storage_);
    }
    return *this;
}

// The buffer is obtained here and not on construction, so a lender that is not asked holds none. A
// spare from the stock is reused, and resize() allocates when there was none or it is too small.
// The span points into storage_, so the lender has to outlive the read.
std::span<std::uint8_t> StockLender::lend() {
    if (auto spare = ChunkStock::take()) storage_ = std::move(*spare);
    storage_.resize(size_);
    return storage_;
}

ChunkRead chunk_read(::hallet::recv_stream::RecvStream::ReadResult read, StockLender& lender, Leg leg) {
    if (!read) return std::unexpected(read_failure(read.error(), leg));
    if (!*read) return std::optional<LentChunk>();
    // The buffer moves into the chunk together with the number of bytes read, which may be
    // smaller: 1200 bytes read into a buffer of 4096 are passed on with the count 1200.
    return std::optional<LentChunk>(LentChunk(lender.take(), **read));
}

BufferWrite buffer_write(::hallet::send_stream::SendStream::WriteResult written, Leg leg) {
    if (!written) return std::unexpected(write_failure(written.error(), leg));
    return *written;
}

}  // namespace adapters_detail

std::optional<adapters_detail::ChunkRead> HalletStreamReader::try_read_chunk(std::size_t max) {
    // Lives until the return, so a buffer lent to a read that delivered nothing goes back through
    // the destructor.
    adapters_detail::StockLender lender(max);
    auto read = recv_.try_read_lent(lender);
    if (!read) return std::nullopt;
    return adapters_detail::chunk_read(std::move(*read), lender, leg_);
}

boost::asio::awaitable<transport::StreamOutcome<void>> HalletStreamReader::read_exact(std::span<std::uint8_t> buffer) {
    auto read = co_await recv_.read_exact(buffer);
    if (read) co_return transport::StreamOutcome<void>();
    // The stream ended before the buffer was full. That says nothing about the connection, so it
    // is reported as the stream's own failure; otherwise the error holds a read error for
    // read_failure() to classify.
    if (read.error().finished_early) {
        co_return std::unexpected(
            transport::StreamError(io_failure(fmt::format("{}", read.error())).context(std::string(kReadContext))));
    }
    co_return std::unexpected(read_failure(read.error().read, leg_));
}

void HalletStreamReader::stop(transport::StreamCode code) {
    // A stream that already ended needs no stop.
    (void)recv_.stop(to_varint(code));
}

// ---- stream writer ----

std::optional<adapters_detail::BufferWrite> HalletStreamWriter::try_write_buffer(std::span<const std::uint8_t> bytes) {
    auto written = send_.try_write(bytes);
    if (!written) return std::nullopt;
    return adapters_detail::buffer_write(std::move(*written), leg_);
}

// Finishes the stream at most once. finished_ is set before the attempt, so a failed finish is not
// repeated; it is merely logged, as a closed stream has nothing left to finish.
void HalletStreamWriter::queue_finish() {
    if (released_ || finished_) return;
    finished_ = true;
    if (auto finished = send_.finish(); !finished) KLOG_DEBUG("Cannot finish the stream: closed stream");
}

// Replaces the send half by an empty one, which drops the writer's hold on the stream. The flag
// makes queue_finish(), reset() and a further finish_and_linger() return early instead of using
// that empty half.
void HalletStreamWriter::release() {
    if (released_) return;
    released_ = true;
    send_ = ::hallet::send_stream::SendStream();
}

void HalletStreamWriter::finish() {
    // The send half stays with the writer: the bytes before the FIN may still be in flight,
    // and a linger later on (the teardown's) must be able to wait for their acknowledgement.
    queue_finish();
}

boost::asio::awaitable<bool> HalletStreamWriter::finish_and_linger(std::chrono::steady_clock::duration limit) {
    // A repeated call does not wait again but answers from cut_, where a linger records its
    // result.
    if (released_) co_return !cut_;
    queue_finish();
    // Whatever ends the wait, the stream has been given its chance to deliver; the send half
    // goes now.
    cut_ = !co_await acknowledged_within(limit);
    release();
    co_return !cut_;
}

// Waits as long as the peer makes progress. `limit` bounds one span and not the whole, so the wait
// may last up to kMaxLingerSpans times as long. With 3000 bytes outstanding and 1000 after the
// first span it goes on; 1000 again after the second ends it with false.
boost::asio::awaitable<bool> HalletStreamWriter::acknowledged_within(std::chrono::steady_clock::duration limit) {
    std::optional<std::uint64_t> before;
    for (std::size_t span = 0; span < transport::kMaxLingerSpans; ++span) {
        const auto left = send_.unacknowledged();
        if (left && *left == 0) co_return true;
        // A span in which the peer acknowledged nothing more: it is gone or cut off.
        if (left && before && *left >= *before) co_return false;
        // An absent count leaves the earlier one in place, so the comparison stays with the last
        // known figure.
        if (left) before = left;
        // Nothing left to count (a stop, a reset, a lost connection) is settled at once here.
        auto raced = co_await common::sync::race(send_.acknowledged(),
                                                 common::sync::sleep_unless_cancelled(clock_, limit));
        // Index 0 is the acknowledgement; otherwise the sleep won, and the next round judges the
        // progress made.
        if (raced.index() == 0) {
            const auto& acknowledged = std::get<0>(raced);
            // Among the errors a lost connection alone counts as cut off. Others, such as the peer
            // stopping the stream, settle the matter without a need to wait longer.
            co_return acknowledged || acknowledged.error().kind != WriteError::Kind::ConnectionLost;
        }
    }
    // The loop has not judged its last span, so bytes acknowledged during it are noticed here. An
    // unknown count is taken as not acknowledged.
    const auto left = send_.unacknowledged();
    const bool all_acknowledged = left && *left == 0;
    co_return all_acknowledged;
}

void HalletStreamWriter::reset(transport::StreamCode code) {
    if (released_) return;
    (void)send_.reset(to_varint(code));
}

// ---- datagrams ----

boost::asio::awaitable<transport::Outcome<HalletDatagram>> HalletDatagramsReader::read_datagram() {
    auto datagram = co_await connection_.read_datagram();
    if (!datagram) {
        co_return std::unexpected(
            map_hallet_connection_error(datagram.error(), leg_).context("Connection error on datagram read"));
    }
    co_return HalletDatagram(std::move(*datagram));
}

std::optional<transport::Outcome<HalletDatagram>> HalletDatagramsReader::try_read_datagram() {
    // The result has two layers: the outer optional is empty when no datagram is at hand, and the
    // outcome inside holds the datagram or the connection's error.
    auto datagram = connection_.try_read_datagram();
    if (!datagram) return std::nullopt;
    if (!*datagram) {
        return std::unexpected(
            map_hallet_connection_error(datagram->error(), leg_).context("Connection error on datagram read"));
    }
    return HalletDatagram(std::move(**datagram));
}

std::expected<void, transport::DatagramSendError> HalletDatagramsWriter::write_datagram(HalletDatagram datagram) {
    auto sent = connection_.send_datagram(datagram.bytes());
    if (sent) return {};
    const auto& error = sent.error();
    auto failure = error.kind == SendDatagramError::Kind::ConnectionLost && error.connection
                       ? map_hallet_connection_error(*error.connection, leg_)
                       : io_failure(fmt::format("{}", error));
    // The refusal kind travels beside the gateway error, so a caller can react to a datagram that
    // is merely too large without parsing text.
    return std::unexpected(
        transport::DatagramSendError{std::move(failure).context("Cannot send datagram"), refusal_of(error.kind)});
}

// ---- connection ----

std::pair<HalletStreamReader, HalletStreamWriter> HalletConnection::halves(
    ::hallet::connection::BiStream stream) const {
    // The library's pair has the send half first, while the result has the reader first, hence the
    // crossed order. The clock goes to the writer, whose linger sleeps on it.
    return {HalletStreamReader(std::move(stream.second), leg_),
            HalletStreamWriter(std::move(stream.first), leg_, clock_)};
}

transport::Outcome<std::pair<HalletStreamReader, HalletStreamWriter>> HalletConnection::accepted(
    std::expected<::hallet::connection::BiStream, ::hallet::connection::ConnectionError> stream) const {
    if (!stream) {
        return std::unexpected(map_hallet_connection_error(stream.error(), leg_).context("Cannot accept a new stream"));
    }
    return halves(std::move(*stream));
}

boost::asio::awaitable<transport::Outcome<std::pair<HalletStreamReader, HalletStreamWriter>>>
HalletConnection::accept_stream() {
    co_return accepted(co_await connection_.accept_bi());
}

std::optional<transport::Outcome<std::pair<HalletStreamReader, HalletStreamWriter>>>
HalletConnection::try_accept_stream() {
    auto stream = connection_.try_accept_bi();
    // No stream is pending. A failed connection is not reported this way but as an error inside
    // the optional.
    if (!stream) return std::nullopt;
    return accepted(std::move(*stream));
}

boost::asio::awaitable<transport::Outcome<std::pair<HalletStreamReader, HalletStreamWriter>>>
HalletConnection::connect_stream() {
    auto stream = co_await connection_.open_bi();
    if (!stream) {
        co_return std::unexpected(
            map_hallet_connection_error(stream.error(), leg_).context("Cannot connect a new stream"));
    }
    co_return halves(std::move(*stream));
}

boost::asio::awaitable<std::optional<std::pair<HalletDatagramsReader, HalletDatagramsWriter>>>
HalletConnection::datagrams() {
    // Filled in every case: whether datagrams can be used at all shows later, when
    // write_datagram() reports UnsupportedByPeer or Disabled.
    co_return std::pair(HalletDatagramsReader(connection_, leg_), HalletDatagramsWriter(connection_, leg_));
}

boost::asio::awaitable<void> HalletConnection::close() {
    const auto* reason = reinterpret_cast<const std::uint8_t*>(transport::kRelayCloseReason.data());
    connection_.close(VarInt::from_u64_checked(transport::kRelayCloseCode),
                      std::span(reason, transport::kRelayCloseReason.size()));
    // The gateway may stop right after a relay's teardown (a drain's forced close): the peer
    // hears of the close only if its packet left before.
    co_await connection_.close_sent();
}

transport::ConnectionStatistics HalletConnection::stats() const {
    // One snapshot feeds the whole result, so its fields are not gathered by separate calls at
    // different moments.
    const auto stats = connection_.stats();
    transport::ConnectionStatistics out;
    out.rtt = std::chrono::nanoseconds(stats.path.rtt.as_nanos());
    out.cwnd = stats.path.cwnd;
    out.congestion_events = stats.path.congestion_events;
    out.lost_bytes = stats.path.lost_bytes;
    out.lost_packets = stats.path.lost_packets;
    out.sent_packets = stats.path.sent_packets;
    // These count UDP packets, whereas the datagram_frames fields below count QUIC DATAGRAM
    // frames, several of which can share one packet.
    out.udp_packets_tx = stats.udp_tx.datagrams;
    out.udp_packets_rx = stats.udp_rx.datagrams;
    out.udp_bytes_tx = stats.udp_tx.bytes;
    out.udp_bytes_rx = stats.udp_rx.bytes;
    out.datagram_frames_tx = stats.frame_tx.datagram;
    out.datagram_frames_rx = stats.frame_rx.datagram;
    out.stream_frames_tx = stats.frame_tx.stream;
    out.stream_frames_rx = stats.frame_rx.stream;
    out.ack_frames_tx = stats.frame_tx.acks;
    out.ack_frames_rx = stats.frame_rx.acks;
    return out;
}

boost::asio::ip::udp::endpoint HalletConnection::remote_address() const {
    return to_udp_endpoint(connection_.remote_address());
}

transport::Outcome<common::connection_peer::ConnectionPeer> HalletConnection::connection_peer() const {
    using common::connection_peer::ConnectionPeer;
    const auto remote = common::connection_peer::SocketAddress::from_endpoint(remote_address());
    const auto header = connection_.copy_ppv2_header();
    // Without a header the peer is described by the remote address alone. A header that is present
    // but cannot be used makes create() fail, and the connection is then reported as bad input
    // instead of falling back to that address.
    auto peer = header ? ConnectionPeer::create(remote, std::span<const std::uint8_t>(*header))
                       : ConnectionPeer::create(remote, std::nullopt);
    if (peer) return std::move(*peer);
    return std::unexpected(gw::GatewayError(gw::ConnectionTerminated{gw::BadInput{gw::BadInputKind::InvalidPPv2Header}},
                                            std::nullopt, false, std::move(peer.error())));
}

}  // namespace kestrune::quic::hallet_binding
