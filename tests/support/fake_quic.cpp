/*
 * Two connection ends share one Link, and each stream opened on it is a Stream holding two byte
 * pipes, one per direction. Writers append to a pipe and readers take from it; each change raises
 * the Notify on which the other side may be waiting, and a woken operation tries again from the
 * start. The waiting calls are loops around try functions that give an empty optional when there
 * is no answer yet. Losing or closing the connection is recorded once in a shared Status, after
 * which every waiter is woken so that it can see the loss. No lock guards any of this state.
 */
#include "support/fake_quic.hpp"

#include <algorithm>
#include <deque>
#include <string_view>

#include "common/sync/notify.hpp"
#include "common/sync/race.hpp"

namespace kestrune::testing::fake_quic {

namespace gw = common::gateway_errors;
using quic::transport::DatagramRefusal;
using quic::transport::StreamError;

namespace detail {

// Whether the connection still lives, shared by the link and its streams.
struct Status {
    // Set once, by whichever of close() and lose() comes first; both leave it alone afterwards, so
    // the first reason and texts stay.
    std::optional<gw::CloseReason> lost;
    // Indexed by end, because close() gives the closing end "closed" and the other end an "aborted
    // by peer" text.
    std::string text[2];  // the connection error each end reports
};

// The bytes one end writes towards the other end's reader.
struct Pipe {
    explicit Pipe(const boost::asio::any_io_executor& executor) : readable(executor), writable(executor) {}
    // Unread bytes are [head, end) of `data`; read bytes are dropped from the front now and then.
    std::vector<std::uint8_t> data;
    // Moving `head` instead of erasing keeps small reads cheap: after reading 4 of 10 bytes,
    // `head` is 4 and buffered() is 6.
    std::size_t head = 0;
    [[nodiscard]] std::size_t buffered() const { return data.size() - head; }
    void clear() {
        data.clear();
        head = 0;
    }
    // `n` must not exceed buffered(). The front is erased only once the read part is over 64 KiB
    // and more than half of the vector, so each move shifts fewer bytes than it frees: with 200000
    // bytes and `head` at 110000, the 90000 unread ones move to the front. A fully read pipe is
    // just cleared.
    void consume(std::size_t n) {
        head += n;
        if (head == data.size()) {
            clear();
        } else if (head > 64 * 1024 && head > data.size() / 2) {
            data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(head));
            head = 0;
        }
    }
    // Set by the writer when no more bytes will follow; bytes still unread remain readable.
    bool finished = false;
    // Set only by a read that finds the pipe finished and empty. Taking the last byte is not
    // enough: the reader has to read once more to see the end.
    bool read_to_end = false;
    std::optional<StreamCode> reset;    // by the writer
    std::optional<StreamCode> stopped;  // by the reader
    common::sync::Notify readable;
    common::sync::Notify writable;
};

// Owned by the readers and writers of both ends. A reader of end e takes from pipes[1 - e] and a
// writer of end e appends to pipes[e], so what end 0 writes goes into pipes[0], where end 1's
// reader looks (1 - 1 = 0).
struct Stream {
    Stream(const boost::asio::any_io_executor& executor, std::shared_ptr<Status> shared, const Settings& settings)
        : status(std::move(shared)),
          window(settings.stream_window),
          clock(settings.clock),
          pipes{Pipe(executor), Pipe(executor)} {}
    // The stream holds the Status and not the Link. Streams not yet accepted sit in the Link's own
    // `incoming` queue, so a pointer back to the Link would be an ownership cycle.
    std::shared_ptr<Status> status;
    std::size_t window;
    common::sync::Clock clock;
    Pipe pipes[2];  // pipes[e]: written by end e
};

struct End {
    explicit End(const boost::asio::any_io_executor& executor) : accept_ready(executor), datagram_ready(executor) {}
    // The peer's halves of streams opened by the other end, kept alive here until they are
    // accepted.
    std::deque<std::pair<StreamReader, StreamWriter>> incoming;
    common::sync::Notify accept_ready;
    std::deque<Datagram> datagrams;
    common::sync::Notify datagram_ready;
    // Read by the other end's write_datagram, so setting it affects what is sent to this end, not
    // what this end sends.
    bool refuses_datagrams = false;
    ConnectionStatistics stats;
    boost::asio::ip::udp::endpoint address;
    std::optional<CloseRecord> close_received;
    bool closed_locally = false;
};

struct Link {
    Link(const boost::asio::any_io_executor& runner, Settings chosen)
        : executor(runner), settings(std::move(chosen)), ends{End(runner), End(runner)} {}
    boost::asio::any_io_executor executor;
    Settings settings;
    std::shared_ptr<Status> status = std::make_shared<Status>();
    End ends[2];
    // Weak, so that the list only serves to wake waiters and a stream still ends with its last
    // handle. Entries of ended streams stay and are skipped.
    std::vector<std::weak_ptr<Stream>> streams;

    // Call it after `status->lost` is set: a waiter looks at the status again only when woken, and
    // one woken earlier would find nothing and go back to waiting.
    void wake_all() {
        for (End& end : ends) {
            end.accept_ready.notify();
            end.datagram_ready.notify();
        }
        for (const auto& weak : streams) {
            if (auto stream = weak.lock()) {
                for (Pipe& pipe : stream->pipes) {
                    pipe.readable.notify();
                    pipe.writable.notify();
                }
            }
        }
    }
};

}  // namespace detail

namespace {

// Failures of a single stream use this too, so they also carry ConnectionClosed, with ErrorIO as
// the reason; `root` is the cause and `context` is wrapped around it.
GatewayError error_of(gw::CloseReason reason, std::string root, std::string context) {
    return GatewayError(gw::ConnectionClosed{reason}, std::nullopt, false,
                        common::errors::Error(std::move(root)).context(std::move(context)));
}

std::optional<GatewayError> lost_error(const detail::Status& status, int end, std::string context) {
    if (!status.lost) return std::nullopt;
    return error_of(*status.lost, status.text[end], std::move(context));
}

constexpr std::string_view kReadContext = "Stream cannot be read";
constexpr std::string_view kWriteContext = "Stream cannot be written";

// What an end holds first in `queue` (datagrams, streams the peer opened), or the loss of the
// link with `context`, or none yet.
template <class T>
std::optional<Outcome<T>> take_front(std::deque<T>& queue, const detail::Status& status, int end, std::string context) {
    // The queue comes before the loss: datagrams and streams that arrived before the connection
    // ended can still be taken, and the error shows once the queue is empty. Stream reads do the
    // opposite and fail at once.
    if (!queue.empty()) {
        T taken = std::move(queue.front());
        queue.pop_front();
        return taken;
    }
    if (auto lost = lost_error(status, end, std::move(context))) return std::unexpected(std::move(*lost));
    return std::nullopt;
}

// `ready`, raised already when `queue` holds something or the link is lost.
template <class T>
common::sync::Notify& raised_when_ready(const std::deque<T>& queue, common::sync::Notify& ready,
                                        const detail::Status& status) {
    // Needed because one notification may stand for several items: if two datagrams arrive and one
    // is taken, no new notification comes for the second, and a wait would hang with it still
    // queued.
    if (!queue.empty() || status.lost) ready.notify();
    return ready;
}

}  // namespace

StreamReader& StreamReader::operator=(StreamReader&& other) noexcept {
    if (this != &other) {
        // The stream held so far is stopped or left as its destructor would do, before its pointer
        // is overwritten.
        release();
        stream_ = std::move(other.stream_);
        end_ = other.end_;
    }
    return *this;
}

StreamReader::~StreamReader() { release(); }

// Does nothing on a moved-from reader, whose `stream_` is null. A reader that took every byte but
// never read the end still stops the stream, as `read_to_end` is false.
void StreamReader::release() {
    if (!stream_) return;
    const detail::Pipe& in = stream_->pipes[1 - end_];
    if (!in.read_to_end && !in.stopped) stop(StreamCode{0});
    stream_.reset();
}

// The answer has three layers: an empty outer optional means nothing yet, then comes an error, and
// an empty inner optional means the end of the stream. `max` is an upper bound: with 10 bytes
// unread and a `max` of 4096, the chunk is cut to 10.
std::optional<StreamOutcome<std::optional<Chunk>>> StreamReader::try_read_chunk(std::size_t max) {
    std::vector<std::uint8_t> bytes(max);
    auto read = try_read_into(std::span<std::uint8_t>(bytes));
    if (!read) return std::nullopt;
    if (!*read) return std::unexpected(std::move(read->error()));
    if (!**read) return std::optional<Chunk>();
    bytes.resize(***read);
    return std::optional<Chunk>(Chunk(std::move(bytes)));
}

std::optional<StreamOutcome<std::optional<std::size_t>>> StreamReader::try_read_into(std::span<std::uint8_t> buffer) {
    detail::Stream& stream = *stream_;
    detail::Pipe& in = stream.pipes[1 - end_];
    // The order of the checks decides what a reader sees: a loss hides bytes still unread, then
    // come its own stop and the peer's reset, then data, and the end last.
    if (auto lost = lost_error(*stream.status, end_, std::string(kReadContext)))
        return std::unexpected(std::move(*lost));
    if (in.stopped)
        return std::unexpected(error_of(gw::CloseReason::ErrorIO, "closed stream", std::string(kReadContext)));
    if (in.reset) {
        return std::unexpected(StreamError::reset_by_peer(
            error_of(gw::CloseReason::ErrorIO, "stream reset by peer: error " + std::to_string(in.reset->value),
                     std::string(kReadContext)),
            *in.reset));
    }
    // An empty buffer takes nothing and gets no answer while bytes are unread, so callers should
    // offer room for at least one byte.
    if (in.buffered() > 0 && !buffer.empty()) {
        const std::size_t n = std::min(buffer.size(), in.buffered());
        std::copy_n(in.data.begin() + static_cast<std::ptrdiff_t>(in.head), n, buffer.begin());
        in.consume(n);
        // Wakes a writer waiting for room and also finish_and_linger, which waits on the same
        // Notify to follow the reader's progress.
        in.writable.notify();
        return StreamOutcome<std::optional<std::size_t>>(n);
    }
    if (in.finished && in.buffered() == 0) {
        in.read_to_end = true;
        in.writable.notify();
        return StreamOutcome<std::optional<std::size_t>>(std::nullopt);
    }
    return std::nullopt;
}

common::sync::Notify& StreamReader::readable_wake() {
    detail::Pipe& in = stream_->pipes[1 - end_];
    // Raised from the present state, since a partial read leaves bytes behind without a new
    // notification: after 4 of 10 bytes are read, the other 6 would otherwise wait for another
    // write.
    if (stream_->status->lost || in.stopped || in.reset || in.buffered() > 0 || in.finished) in.readable.notify();
    return in.readable;
}

boost::asio::awaitable<StreamOutcome<std::optional<std::size_t>>> StreamReader::read_buffer(
    std::span<std::uint8_t> buffer) {
    const auto stream = stream_;  // the stream outlives the waits even if the reader is moved
    for (;;) {
        // An error or the end is an answer as well and leaves the loop; a wake with nothing to
        // read only leads to another wait.
        if (auto read = try_read_into(buffer)) co_return std::move(*read);
        co_await stream->pipes[1 - end_].readable.wait();
    }
}

// Bytes copied before a failure are gone from the stream. If 10 are asked for and the peer
// finishes after 4, the error says "4 bytes read". An empty buffer succeeds without looking at the
// stream.
boost::asio::awaitable<StreamOutcome<void>> StreamReader::read_exact(std::span<std::uint8_t> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto read = co_await read_buffer(buffer.subspan(filled));
        KESTRUNE_CO_TRY(read);
        if (!*read) {
            co_return std::unexpected(error_of(gw::CloseReason::ErrorIO,
                                               "stream finished early (" + std::to_string(filled) + " bytes read)",
                                               std::string(kReadContext)));
        }
        filled += **read;
    }
    co_return StreamOutcome<void>{};
}

// The first code stays, and a stop after the end was read has no effect. Unread bytes are dropped;
// both sides are woken, as this end's reads now fail and the peer's writes report the code.
void StreamReader::stop(StreamCode code) {
    detail::Pipe& in = stream_->pipes[1 - end_];
    if (in.stopped || in.read_to_end) return;
    in.stopped = code;
    in.clear();
    in.readable.notify();
    in.writable.notify();
}

StreamWriter& StreamWriter::operator=(StreamWriter&& other) noexcept {
    if (this != &other) {
        release();
        stream_ = std::move(other.stream_);
        end_ = other.end_;
    }
    return *this;
}

StreamWriter::~StreamWriter() { release(); }

void StreamWriter::release() {
    if (!stream_) return;
    detail::Pipe& out = stream_->pipes[end_];
    if (!out.finished && !out.reset) {
        // A writer whose peer stopped it answers with a reset carrying the peer's code instead of
        // a normal finish.
        if (out.stopped) {
            reset(*out.stopped);
        } else {
            out.finished = true;
            out.readable.notify();
        }
    }
    stream_.reset();
}

// Takes as much as fits and returns that count, so callers must loop for the rest. With a window
// of 65536 and 65000 bytes unread, a write of 1000 takes 536. An empty outer optional means the
// window is full.
std::optional<StreamOutcome<std::size_t>> StreamWriter::try_write_buffer(std::span<const std::uint8_t> bytes) {
    detail::Stream& stream = *stream_;
    detail::Pipe& out = stream.pipes[end_];
    if (auto lost = lost_error(*stream.status, end_, std::string(kWriteContext)))
        return std::unexpected(std::move(*lost));
    if (out.stopped) {
        return std::unexpected(StreamError::stopped_by_peer(
            error_of(gw::CloseReason::ErrorIO, "sending stopped by peer: error " + std::to_string(out.stopped->value),
                     std::string(kWriteContext)),
            *out.stopped));
    }
    if (out.finished || out.reset) {
        return std::unexpected(error_of(gw::CloseReason::ErrorIO, "closed stream", std::string(kWriteContext)));
    }
    // Comes after the failure checks, so an empty write still reports a dead stream, but before
    // the room check, so it never waits.
    if (bytes.empty()) return StreamOutcome<std::size_t>(0);
    const std::size_t room = stream.window - std::min(stream.window, out.buffered());
    if (room == 0) return std::nullopt;
    const std::size_t n = std::min(room, bytes.size());
    out.data.insert(out.data.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    out.readable.notify();
    return StreamOutcome<std::size_t>(n);
}

common::sync::Notify& StreamWriter::writable_wake() {
    detail::Pipe& out = stream_->pipes[end_];
    const bool room = out.buffered() < stream_->window;
    if (stream_->status->lost || out.stopped || out.finished || out.reset || room) out.writable.notify();
    return out.writable;
}

void StreamWriter::finish() {
    detail::Pipe& out = stream_->pipes[end_];
    if (!out.finished && !out.reset && !stream_->status->lost) {
        out.finished = true;
        out.readable.notify();
    }
}

// Waits in spans of `limit`, starting another only if the peer made progress during the last one;
// at most kMaxLingerSpans are spent. With 10 bytes unread the count is 11, the end included. If
// the peer reads 4 in the first span it falls to 7 and the wait goes on; if it is still 7 after
// the next, the wait gives up and the result is false.
boost::asio::awaitable<bool> StreamWriter::finish_and_linger(std::chrono::steady_clock::duration limit) {
    finish();
    const auto stream = stream_;
    // A byte counts as acknowledged once the peer read it, the end once it read to the end;
    // none when nothing more will be.
    auto outstanding = [](const detail::Stream& lingering, int end) -> std::optional<std::size_t> {
        const detail::Pipe& out = lingering.pipes[end];
        if (out.stopped || out.reset || lingering.status->lost) return std::nullopt;
        return out.buffered() + (out.read_to_end ? 0 : 1);
    };
    // Takes the stream by shared pointer, so the coroutine's frame keeps it alive for as long as
    // it waits.
    auto acknowledged = [](std::shared_ptr<detail::Stream> lingering, int end) -> boost::asio::awaitable<void> {
        detail::Pipe& out = lingering->pipes[end];
        while (!out.read_to_end && !out.stopped && !out.reset && !lingering->status->lost) {
            co_await out.writable.wait();
        }
    };
    auto left = outstanding(*stream, end_);
    for (std::size_t span = 0; left && *left > 0 && span < quic::transport::kMaxLingerSpans; ++span) {
        auto wait = acknowledged(stream, end_);
        const auto done = co_await common::sync::with_timeout(std::move(wait), limit, stream->clock);
        if (done) break;
        const auto now = outstanding(*stream, end_);
        // No count means a stop, a reset or a loss came in the meantime, so further waiting is
        // pointless.
        if (!now || *now >= *left) break;
        left = now;
    }
    // A stop or a reset ended the stream on purpose; anything else left unread may be cut.
    const detail::Pipe& out = stream->pipes[end_];
    co_return out.read_to_end || out.stopped.has_value() || out.reset.has_value();
}

// Also works after finish() while the end is unread: the remaining bytes are dropped and the
// reader gets the reset instead of the end. Once the end was read, or after a first reset, it does
// nothing.
void StreamWriter::reset(StreamCode code) {
    detail::Pipe& out = stream_->pipes[end_];
    if (out.reset || out.read_to_end) return;
    out.reset = code;
    out.clear();
    out.readable.notify();
    out.writable.notify();
}

boost::asio::awaitable<Outcome<Datagram>> DatagramsReader::read_datagram() {
    const auto link = link_;  // the link outlives the waits even if the reader is moved
    for (;;) {
        if (auto datagram = try_read_datagram()) co_return std::move(*datagram);
        co_await link->ends[end_].datagram_ready.wait();
    }
}

std::optional<Outcome<Datagram>> DatagramsReader::try_read_datagram() {
    return take_front(link_->ends[end_].datagrams, *link_->status, end_, "Connection error on datagram read");
}

common::sync::Notify& DatagramsReader::datagram_wake() {
    detail::End& end = link_->ends[end_];
    return raised_when_ready(end.datagrams, end.datagram_ready, *link_->status);
}

// Checks the loss, then the peer's refusal, then the size; a datagram of exactly
// `max_datagram_size` passes. Success only means it was queued: when the peer's queue is over its
// limit the oldest one is dropped, and the sender is not told.
std::expected<void, DatagramSendError> DatagramsWriter::write_datagram(Datagram datagram) {
    const auto link = link_;
    constexpr std::string_view kContext = "Cannot send datagram";
    if (auto lost = lost_error(*link->status, end_, std::string(kContext))) {
        return std::unexpected(DatagramSendError{std::move(*lost), DatagramRefusal::ConnectionLost});
    }
    detail::End& peer = link->ends[1 - end_];
    if (peer.refuses_datagrams) {
        return std::unexpected(DatagramSendError{
            error_of(gw::CloseReason::ErrorIO, "datagrams not supported by peer", std::string(kContext)),
            DatagramRefusal::UnsupportedByPeer});
    }
    if (datagram.size() > link->settings.max_datagram_size) {
        return std::unexpected(
            DatagramSendError{error_of(gw::CloseReason::ErrorIO, "datagram too large", std::string(kContext)),
                              DatagramRefusal::TooLarge});
    }
    peer.datagrams.push_back(std::move(datagram));
    while (peer.datagrams.size() > link->settings.datagram_queue) peer.datagrams.pop_front();
    peer.datagram_ready.notify();
    return {};
}

boost::asio::awaitable<Outcome<std::pair<StreamReader, StreamWriter>>> Connection::accept_stream() {
    const auto link = link_;
    for (;;) {
        if (auto taken = try_accept_stream()) co_return std::move(*taken);
        co_await link->ends[end_].accept_ready.wait();
    }
}

std::optional<Outcome<std::pair<StreamReader, StreamWriter>>> Connection::try_accept_stream() {
    return take_front(link_->ends[end_].incoming, *link_->status, end_, "Cannot accept a new stream");
}

common::sync::Notify& Connection::accept_wake() {
    detail::End& end = link_->ends[end_];
    return raised_when_ready(end.incoming, end.accept_ready, *link_->status);
}

boost::asio::awaitable<Outcome<std::pair<StreamReader, StreamWriter>>> Connection::connect_stream() {
    const auto link = link_;
    if (auto lost = lost_error(*link->status, end_, "Cannot connect a new stream")) {
        co_return std::unexpected(std::move(*lost));
    }
    // The stream needs no answer from the peer: it appears in the peer's `incoming` queue at once,
    // before a byte is written.
    auto stream = std::make_shared<detail::Stream>(link->executor, link->status, link->settings);
    link->streams.push_back(stream);
    detail::End& peer = link->ends[1 - end_];
    peer.incoming.emplace_back(StreamReader(stream, 1 - end_), StreamWriter(stream, 1 - end_));
    peer.accept_ready.notify();
    co_return std::pair<StreamReader, StreamWriter>(StreamReader(stream, end_), StreamWriter(stream, end_));
}

boost::asio::awaitable<std::optional<std::pair<DatagramsReader, DatagramsWriter>>> Connection::datagrams() {
    // Succeeds even after a loss or when the peer refuses datagrams; those show up on reading or
    // writing. Repeated calls give handles on the same queue.
    co_return std::pair<DatagramsReader, DatagramsWriter>(DatagramsReader(link_, end_), DatagramsWriter(link_, end_));
}

// Only the first end of the connection counts: after a loss or the peer's close this changes
// nothing, and closed_locally() stays false for this end.
boost::asio::awaitable<void> Connection::close() {
    detail::Link& link = *link_;
    if (!link.status->lost) {
        link.status->lost = gw::CloseReason::Closed;
        link.status->text[end_] = "closed";
        link.status->text[1 - end_] = fmt::format("aborted by peer: {} ({})", quic::transport::kRelayCloseCode,
                                                  quic::transport::kRelayCloseReason);
        link.ends[end_].closed_locally = true;
        link.ends[1 - end_].close_received = CloseRecord{quic::transport::kRelayCloseCode,
                                                         std::string(quic::transport::kRelayCloseReason)};
        link.wake_all();
    }
    co_return;
}

ConnectionStatistics Connection::stats() const { return link_->ends[end_].stats; }

boost::asio::ip::udp::endpoint Connection::remote_address() const { return link_->ends[1 - end_].address; }

Outcome<common::connection_peer::ConnectionPeer> Connection::connection_peer() const {
    return common::connection_peer::ConnectionPeer(common::connection_peer::ConnectionPeer::Direct{
        common::connection_peer::SocketAddress::from_endpoint(remote_address())});
}

// The controls are const because they change the shared Link and not the handle, so every copy of
// this end sees the change.
void Connection::set_stats(const ConnectionStatistics& stats) const { link_->ends[end_].stats = stats; }

void Connection::refuse_datagrams() const { link_->ends[end_].refuses_datagrams = true; }

// Both ends get the same reason and text. Unlike close(), it leaves no close record and does not
// mark either end as having closed.
void Connection::lose(gw::CloseReason reason) const {
    detail::Link& link = *link_;
    if (link.status->lost) return;
    link.status->lost = reason;
    const char* text = reason == gw::CloseReason::Timeout ? "timed out" : "connection lost";
    link.status->text[0] = text;
    link.status->text[1] = text;
    link.wake_all();
}

std::optional<CloseRecord> Connection::close_received() const { return link_->ends[end_].close_received; }

std::size_t Connection::datagrams_waiting() const { return link_->ends[end_].datagrams.size(); }

bool Connection::closed_locally() const { return link_->ends[end_].closed_locally; }

std::pair<Connection, Connection> connected_pair(const boost::asio::any_io_executor& executor, Settings settings) {
    auto link = std::make_shared<detail::Link>(executor, std::move(settings));
    // Each end stores its own address and remote_address() reads the other's, so end 0 sees port
    // 4433 and end 1 sees port 50000.
    link->ends[0].address = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("192.0.2.10"), 50000);
    link->ends[1].address = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("198.51.100.20"), 4433);
    return {Connection(link, 0), Connection(link, 1)};
}

}  // namespace kestrune::testing::fake_quic
