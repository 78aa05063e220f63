#pragma once

// Two QUIC connections joined in memory: what one end writes on a stream or sends as a
// datagram, the other end reads. They satisfy the transport contracts of
// quic/transport/interfaces.hpp, fail the way the QUIC adapters do (same kinds and context
// texts) and let a test inject what a real network and peer do: a peer that stops reading
// (streams buffer at most a window, then writes wait), stream resets and stops, datagrams
// too large or unsupported, a lost connection, and the statistics a leg reports.
// Single-threaded tests only; every wait can be abandoned and loses nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "common/sync/clock.hpp"
#include "common/sync/notify.hpp"
#include "quic/transport/interfaces.hpp"

namespace kestrune::testing::fake_quic {

using quic::transport::ConnectionStatistics;
using quic::transport::DatagramSendError;
using quic::transport::GatewayError;
using quic::transport::Outcome;
using quic::transport::StreamCode;
using quic::transport::StreamOutcome;

namespace detail {
struct Link;
struct Stream;

// A stream's waiting read or write: waits on the stream's Notify until `attempt` (a try that
// does not wait) has an answer, then completes with it.
template <class Answer, class Attempt, class Wake>
struct RetryOnWake {
    Attempt attempt;
    Wake wake;
    bool started = false;
    template <class Self>
    void operator()(Self& self, boost::system::error_code error = {}) {
        if (error) {
            self.complete(error, Answer());
            return;
        }
        // The first call only waits: a handler is never called from inside its initiation.
        if (started) {
            if (auto answer = attempt()) {
                self.complete(error, std::move(*answer));
                return;
            }
        }
        started = true;
        wake().async_wait(std::move(self));
    }
};
template <class Answer, class Token, class Attempt, class Wake>
auto retry_on_wake(Attempt attempt, Wake wake, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, Answer)>(
        RetryOnWake<Answer, Attempt, Wake>{std::move(attempt), std::move(wake)}, token);
}
}  // namespace detail

// A shared immutable byte string.
class Datagram {
public:
    Datagram() = default;
    [[nodiscard]] static Datagram from_vector(std::vector<std::uint8_t> bytes) {
        Datagram datagram;
        datagram.bytes_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
        return datagram;
    }
    [[nodiscard]] std::size_t size() const { return bytes_ ? bytes_->size() : 0; }
    [[nodiscard]] std::span<const std::uint8_t> span() const {
        return bytes_ ? std::span<const std::uint8_t>(*bytes_) : std::span<const std::uint8_t>();
    }
    [[nodiscard]] std::vector<std::uint8_t> bytes() const { return bytes_ ? *bytes_ : std::vector<std::uint8_t>(); }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

struct Settings {
    // Bytes a stream holds unread before its writer waits.
    std::size_t stream_window = 64 * 1024;
    // Datagrams larger than this are refused as too large by the sender.
    std::size_t max_datagram_size = 1200;
    // Received datagrams kept unread per end; the oldest go first.
    std::size_t datagram_queue = 256;
    // The clock finish_and_linger waits on.
    common::sync::Clock clock{};
};

// How a connection ended, as its end and its peer saw it.
struct CloseRecord {
    std::uint64_t code;
    std::string reason;
};

// The bytes of one chunk read, held by the chunk itself.
class Chunk {
public:
    explicit Chunk(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    [[nodiscard]] std::span<const std::uint8_t> span() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

class StreamReader {
public:
    using Chunk = fake_quic::Chunk;

    StreamReader(StreamReader&&) noexcept = default;
    StreamReader& operator=(StreamReader&& other) noexcept;
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;
    // Stops the stream with code 0 unless it was read to its end.
    ~StreamReader();

    boost::asio::awaitable<StreamOutcome<std::optional<std::size_t>>> read_buffer(std::span<std::uint8_t> buffer);
    std::optional<StreamOutcome<std::optional<Chunk>>> try_read_chunk(std::size_t max);
    template <class Token>
    auto async_read_chunk(std::size_t max, Token&& token) {
        return detail::retry_on_wake<StreamOutcome<std::optional<Chunk>>>(
            [this, max] { return try_read_chunk(max); }, [this]() -> common::sync::Notify& { return readable_wake(); },
            std::forward<Token>(token));
    }
    boost::asio::awaitable<StreamOutcome<void>> read_exact(std::span<std::uint8_t> buffer);
    void stop(StreamCode code);

private:
    friend class Connection;
    // One read into `buffer` without waiting: none while there is nothing to read.
    std::optional<StreamOutcome<std::optional<std::size_t>>> try_read_into(std::span<std::uint8_t> buffer);
    // The Notify that bytes, the end or a failure raises, raised already when one is there.
    common::sync::Notify& readable_wake();
    StreamReader(std::shared_ptr<detail::Stream> stream, int end) : stream_(std::move(stream)), end_(end) {}
    void release();
    std::shared_ptr<detail::Stream> stream_;
    int end_ = 0;
};

class StreamWriter {
public:
    StreamWriter(StreamWriter&&) noexcept = default;
    StreamWriter& operator=(StreamWriter&& other) noexcept;
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;
    // Finishes the stream unless it was finished or reset (reset with the peer's code when
    // the peer stopped it).
    ~StreamWriter();

    std::optional<StreamOutcome<std::size_t>> try_write_buffer(std::span<const std::uint8_t> bytes);
    template <class Token>
    auto async_write_buffer(std::span<const std::uint8_t> bytes, Token&& token) {
        return detail::retry_on_wake<StreamOutcome<std::size_t>>(
            [this, bytes] { return try_write_buffer(bytes); },
            [this]() -> common::sync::Notify& { return writable_wake(); }, std::forward<Token>(token));
    }
    void finish();
    boost::asio::awaitable<bool> finish_and_linger(std::chrono::steady_clock::duration limit);
    void reset(StreamCode code);

private:
    friend class Connection;
    // The Notify that room, a stop, the end or a failure raises, raised already when one is there.
    common::sync::Notify& writable_wake();
    StreamWriter(std::shared_ptr<detail::Stream> stream, int end) : stream_(std::move(stream)), end_(end) {}
    void release();
    std::shared_ptr<detail::Stream> stream_;
    int end_ = 0;
};

class DatagramsReader {
public:
    using Datagram = fake_quic::Datagram;
    boost::asio::awaitable<Outcome<Datagram>> read_datagram();
    std::optional<Outcome<Datagram>> try_read_datagram();
    template <class Token>
    auto async_wait_datagram(Token&& token) {
        return datagram_wake().async_wait(std::forward<Token>(token));
    }

private:
    friend class Connection;
    // The Notify that a datagram or the loss of the link raises, raised already when one is
    // there to read.
    common::sync::Notify& datagram_wake();
    DatagramsReader(std::shared_ptr<detail::Link> link, int end) : link_(std::move(link)), end_(end) {}
    std::shared_ptr<detail::Link> link_;
    int end_ = 0;
};

class DatagramsWriter {
public:
    std::expected<void, DatagramSendError> write_datagram(Datagram datagram);

private:
    friend class Connection;
    DatagramsWriter(std::shared_ptr<detail::Link> link, int end) : link_(std::move(link)), end_(end) {}
    std::shared_ptr<detail::Link> link_;
    int end_ = 0;
};

// One end of the joined pair; copies are handles on the same end.
class Connection {
public:
    using StreamReader = fake_quic::StreamReader;
    using StreamWriter = fake_quic::StreamWriter;
    using DatagramsReader = fake_quic::DatagramsReader;
    using DatagramsWriter = fake_quic::DatagramsWriter;

    boost::asio::awaitable<Outcome<std::pair<StreamReader, StreamWriter>>> accept_stream();
    std::optional<Outcome<std::pair<StreamReader, StreamWriter>>> try_accept_stream();
    template <class Token>
    auto async_wait_incoming_stream(Token&& token) {
        return accept_wake().async_wait(std::forward<Token>(token));
    }
    boost::asio::awaitable<Outcome<std::pair<StreamReader, StreamWriter>>> connect_stream();
    boost::asio::awaitable<std::optional<std::pair<DatagramsReader, DatagramsWriter>>> datagrams();
    boost::asio::awaitable<void> close();
    [[nodiscard]] ConnectionStatistics stats() const;
    [[nodiscard]] boost::asio::ip::udp::endpoint remote_address() const;
    [[nodiscard]] Outcome<common::connection_peer::ConnectionPeer> connection_peer() const;

    // Test controls and observations.
    void set_stats(const ConnectionStatistics& stats) const;
    // Datagrams sent to this end fail as unsupported by the peer.
    void refuse_datagrams() const;
    // Both ends lose the connection: every operation fails with ConnectionClosed(reason).
    void lose(common::gateway_errors::CloseReason reason) const;
    // The application close this end received from its peer, if any.
    [[nodiscard]] std::optional<CloseRecord> close_received() const;
    // Datagrams received by this end and not read yet.
    [[nodiscard]] std::size_t datagrams_waiting() const;
    // Whether this end closed the connection itself.
    [[nodiscard]] bool closed_locally() const;

private:
    friend std::pair<Connection, Connection> connected_pair(const boost::asio::any_io_executor& executor,
                                                            Settings settings);
    // The Notify that a stream the peer opened or the loss of the link raises, raised already
    // when one is there to take.
    common::sync::Notify& accept_wake();
    Connection(std::shared_ptr<detail::Link> link, int end) : link_(std::move(link)), end_(end) {}
    std::shared_ptr<detail::Link> link_;
    int end_ = 0;
};

// Two connected ends: the first is the one that would have connected ("client" of the pair).
std::pair<Connection, Connection> connected_pair(const boost::asio::any_io_executor& executor, Settings settings = {});

static_assert(quic::transport::QuicConnection<Connection>);

}  // namespace kestrune::testing::fake_quic
