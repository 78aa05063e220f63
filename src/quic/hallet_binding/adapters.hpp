#pragma once

// The QUIC layer's connection, stream halves and datagram channel behind the transport
// contracts of quic/transport/interfaces.hpp. The adapters are thin: they forward each call
// to the hallet handle and turn every failure into a GatewayError with a fixed context
// naming the operation (no side: the relay knows which leg failed). Reads copy straight
// into the caller's buffer, writes straight from it, datagrams travel as shared bytes.
// Every wait is hallet's own, which loses nothing when abandoned.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "common/sync/clock.hpp"
#include "hallet/connection/connection.hpp"
#include "hallet/recv_stream/recv_stream.hpp"
#include "hallet/send_stream/send_stream.hpp"
#include "hallet_proto/util/bytes.hpp"
#include "quic/hallet_binding/error_mapping.hpp"
#include "quic/transport/interfaces.hpp"

namespace kestrune::quic::hallet_binding {

// A datagram as hallet holds it: shared bytes, never copied on the way through.
class HalletDatagram {
public:
    HalletDatagram() = default;
    explicit HalletDatagram(hallet_proto::util::Bytes bytes) : bytes_(std::move(bytes)) {}
    [[nodiscard]] static HalletDatagram from_vector(std::vector<std::uint8_t> bytes) {
        return HalletDatagram(hallet_proto::util::Bytes::from_vector(std::move(bytes)));
    }
    [[nodiscard]] std::size_t size() const { return bytes_.size(); }
    [[nodiscard]] std::span<const std::uint8_t> span() const { return bytes_.span(); }
    [[nodiscard]] const hallet_proto::util::Bytes& bytes() const { return bytes_; }

private:
    hallet_proto::util::Bytes bytes_;
};

// Bytes a chunk read placed in storage the thread lends; the storage goes back to the thread
// that drops the chunk, for the next chunk it reads.
class LentChunk {
public:
    LentChunk(std::vector<std::uint8_t> storage, std::size_t size) : storage_(std::move(storage)), size_(size) {}
    LentChunk(LentChunk&& other) noexcept = default;
    LentChunk& operator=(LentChunk&& other) noexcept;
    LentChunk(const LentChunk&) = delete;
    LentChunk& operator=(const LentChunk&) = delete;
    ~LentChunk() { give_back(); }

    [[nodiscard]] std::span<const std::uint8_t> span() const { return {storage_.data(), size_}; }

private:
    void give_back() noexcept;

    std::vector<std::uint8_t> storage_;
    std::size_t size_ = 0;
};

namespace adapters_detail {

// Lends a chunk read a buffer of `size` bytes from the thread's stock of chunk storage, once
// there is something to read; what it lent stays with it for the chunk, and what a read that
// was abandoned had lent goes back to the stock.
class StockLender final : public ::hallet::recv_stream::BufferLender {
public:
    explicit StockLender(std::size_t size) : size_(size) {}
    StockLender(StockLender&& other) noexcept = default;
    StockLender& operator=(StockLender&& other) noexcept;
    StockLender(const StockLender&) = delete;
    StockLender& operator=(const StockLender&) = delete;
    ~StockLender();
    [[nodiscard]] std::size_t size() const override { return size_; }
    [[nodiscard]] std::span<std::uint8_t> lend() override;
    [[nodiscard]] std::vector<std::uint8_t> take() { return std::move(storage_); }

private:
    std::size_t size_;
    std::vector<std::uint8_t> storage_;
};

using ChunkRead = transport::StreamOutcome<std::optional<LentChunk>>;
using BufferWrite = transport::StreamOutcome<std::size_t>;

// hallet's answers in the contract's terms.
[[nodiscard]] ChunkRead chunk_read(::hallet::recv_stream::RecvStream::ReadResult read, StockLender& lender, Leg leg);
[[nodiscard]] BufferWrite buffer_write(::hallet::send_stream::SendStream::WriteResult written, Leg leg);

}  // namespace adapters_detail

class HalletStreamReader {
public:
    using Chunk = LentChunk;

    HalletStreamReader(::hallet::recv_stream::RecvStream recv, Leg leg) : recv_(std::move(recv)), leg_(leg) {}

    boost::asio::awaitable<transport::StreamOutcome<std::optional<std::size_t>>> read_buffer(
        std::span<std::uint8_t> buffer);
    [[nodiscard]] std::optional<adapters_detail::ChunkRead> try_read_chunk(std::size_t max);
    template <class Token>
    auto async_read_chunk(std::size_t max, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, adapters_detail::ChunkRead)>(
            ChunkReadOp{this, max}, token);
    }
    boost::asio::awaitable<transport::StreamOutcome<void>> read_exact(std::span<std::uint8_t> buffer);
    void stop(transport::StreamCode code);

private:
    // hallet's lent read, its answer mapped.
    struct ChunkReadOp {
        HalletStreamReader* reader;
        std::size_t max;
        template <class Self>
        void operator()(Self& self) {
            reader->recv_.async_read_lent(adapters_detail::StockLender(max), std::move(self));
        }
        template <class Self>
        void operator()(Self& self, boost::system::error_code error,
                        std::optional<::hallet::recv_stream::LentRead<adapters_detail::StockLender>> read) {
            if (error || !read) {
                self.complete(error, adapters_detail::ChunkRead());
                return;
            }
            self.complete(error, adapters_detail::chunk_read(std::move(read->read), read->lender, reader->leg_));
        }
    };

    ::hallet::recv_stream::RecvStream recv_;
    Leg leg_;
};

class HalletStreamWriter {
public:
    HalletStreamWriter(::hallet::send_stream::SendStream send, Leg leg, common::sync::Clock clock)
        : send_(std::move(send)), leg_(leg), clock_(clock) {}

    [[nodiscard]] std::optional<adapters_detail::BufferWrite> try_write_buffer(std::span<const std::uint8_t> bytes);
    template <class Token>
    auto async_write_buffer(std::span<const std::uint8_t> bytes, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, adapters_detail::BufferWrite)>(
            BufferWriteOp{this, bytes}, token);
    }
    // Queues the FIN; the send half goes with the writer or at the end of a linger (hallet
    // then answers a peer's stop with a reset).
    void finish();
    boost::asio::awaitable<bool> finish_and_linger(std::chrono::steady_clock::duration limit);
    void reset(transport::StreamCode code);

private:
    // hallet's write, its answer mapped. A released send half is an empty one, which refuses
    // the write as a closed stream.
    struct BufferWriteOp {
        HalletStreamWriter* writer;
        std::span<const std::uint8_t> bytes;
        template <class Self>
        void operator()(Self& self) {
            writer->send_.async_write(bytes, std::move(self));
        }
        template <class Self>
        void operator()(Self& self, boost::system::error_code error,
                        std::optional<::hallet::send_stream::SendStream::WriteResult> written) {
            if (error || !written) {
                self.complete(error, adapters_detail::BufferWrite());
                return;
            }
            self.complete(error, adapters_detail::buffer_write(std::move(*written), writer->leg_));
        }
    };

    // Queues the FIN; a stream already closed is only logged.
    void queue_finish();
    void release();
    // The linger's wait: false when bytes or the FIN were still unacknowledged as it ended
    // for want of time or of a connection.
    boost::asio::awaitable<bool> acknowledged_within(std::chrono::steady_clock::duration limit);

    ::hallet::send_stream::SendStream send_;
    Leg leg_;
    common::sync::Clock clock_;
    bool finished_ = false;
    bool released_ = false;
    bool cut_ = false;  // the linger's answer, for a linger asked again
};

class HalletDatagramsReader {
public:
    using Datagram = HalletDatagram;
    HalletDatagramsReader(::hallet::connection::Connection connection, Leg leg)
        : connection_(std::move(connection)), leg_(leg) {}

    boost::asio::awaitable<transport::Outcome<Datagram>> read_datagram();
    [[nodiscard]] std::optional<transport::Outcome<Datagram>> try_read_datagram();
    template <class Token>
    auto async_wait_datagram(Token&& token) {
        return connection_.async_wait_datagram(std::forward<Token>(token));
    }

private:
    ::hallet::connection::Connection connection_;
    Leg leg_;
};

class HalletDatagramsWriter {
public:
    HalletDatagramsWriter(::hallet::connection::Connection connection, Leg leg)
        : connection_(std::move(connection)), leg_(leg) {}

    std::expected<void, transport::DatagramSendError> write_datagram(HalletDatagram datagram);

private:
    ::hallet::connection::Connection connection_;
    Leg leg_;
};

// One established connection; copies are handles on the same connection.
class HalletConnection {
public:
    using StreamReader = HalletStreamReader;
    using StreamWriter = HalletStreamWriter;
    using DatagramsReader = HalletDatagramsReader;
    using DatagramsWriter = HalletDatagramsWriter;

    // `clock` is the clock a writer's linger waits on.
    HalletConnection(::hallet::connection::Connection connection, Leg leg, common::sync::Clock clock = {})
        : connection_(std::move(connection)), leg_(leg), clock_(clock) {}

    boost::asio::awaitable<transport::Outcome<std::pair<StreamReader, StreamWriter>>> accept_stream();
    [[nodiscard]] std::optional<transport::Outcome<std::pair<StreamReader, StreamWriter>>> try_accept_stream();
    template <class Token>
    auto async_wait_incoming_stream(Token&& token) {
        return connection_.async_wait_incoming_bi(std::forward<Token>(token));
    }
    boost::asio::awaitable<transport::Outcome<std::pair<StreamReader, StreamWriter>>> connect_stream();
    boost::asio::awaitable<std::optional<std::pair<DatagramsReader, DatagramsWriter>>> datagrams();
    boost::asio::awaitable<void> close();
    [[nodiscard]] transport::ConnectionStatistics stats() const;
    [[nodiscard]] boost::asio::ip::udp::endpoint remote_address() const;
    [[nodiscard]] transport::Outcome<common::connection_peer::ConnectionPeer> connection_peer() const;

    // The hallet connection, for the calls the contracts do not cover (the datagram
    // congestion bypass).
    [[nodiscard]] const ::hallet::connection::Connection& connection() const { return connection_; }
    [[nodiscard]] Leg leg() const { return leg_; }

private:
    [[nodiscard]] std::pair<StreamReader, StreamWriter> halves(::hallet::connection::BiStream stream) const;
    [[nodiscard]] transport::Outcome<std::pair<StreamReader, StreamWriter>> accepted(
        std::expected<::hallet::connection::BiStream, ::hallet::connection::ConnectionError> stream) const;

    ::hallet::connection::Connection connection_;
    Leg leg_;
    common::sync::Clock clock_;
};

static_assert(transport::QuicConnection<HalletConnection>);

// hallet's socket address as Asio's.
[[nodiscard]] boost::asio::ip::udp::endpoint to_udp_endpoint(const hallet_proto::token::SocketAddress& address);
// And back.
[[nodiscard]] hallet_proto::token::SocketAddress from_udp_endpoint(const boost::asio::ip::udp::endpoint& endpoint);

}  // namespace kestrune::quic::hallet_binding
