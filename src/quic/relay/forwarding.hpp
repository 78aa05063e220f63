#pragma once

// The byte relay of QUIC streams between a client and its remote-display server. After the
// first messages, a stream is an opaque byte stream in each direction, and each direction
// is mirrored on its own, as the peers would see it without the gateway between them:
// - the source's end of stream becomes the end of the stream towards the other peer, while
//   the other direction goes on relaying (a server's tail after the client's FIN arrives);
// - the source's reset with code c becomes a reset with c towards the other peer;
// - the destination's stop with code c becomes a stop with c towards the source;
// - any other failure of a read or a write (a lost connection, a closed stream) resets the
//   writer and stops the reader of the other leg with code 0, and ends the pair at once.
// A pair ends when both directions have; the first end decides its outcome: a clean end of
// stream gives the side that ended, a failure its error with the side of the peer whose
// read or write failed.
//
// Each direction reads chunks of up to the forward buffer size into storage the reader lends
// only once there are bytes to read, and gives it back when the chunk is written: a quiet
// direction holds no buffer. A chunk is written out before the next read, so a destination
// that stops reading parks its direction and nothing else. Each direction is a plain
// asynchronous operation of the caller's task (a small state machine over the reader's and
// the writer's plain operations), so a quiet pair parks a read on each leg and holds no
// coroutine frame for it.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "common/logging/log.hpp"
#include "common/orbel/message/orbel_message.hpp"
#include "common/sync/cancellation.hpp"
#include "common/sync/first_of.hpp"
#include "common/sync/join.hpp"
#include "common/sync/operand.hpp"
#include "quic/relay/outcomes.hpp"
#include "quic/transport/interfaces.hpp"

namespace kestrune::quic::relay {

using transport::StreamCode;
using transport::StreamError;
using transport::StreamOutcome;

// How long a finished stream's writer waits, span after span while its peer acknowledges
// more, for the last bytes to be acknowledged before the connection may be closed: a close
// would cut off what is still in flight.
inline constexpr std::chrono::seconds kStreamLinger{2};

inline constexpr std::size_t kDefaultForwardBufferSize = 2048;
inline constexpr std::size_t kMaxForwardBufferSize = 1024 * 1024;

// The buffer size a relay uses for a configured `quic-forward-buffer-size`: 0 would spin
// without moving a byte and is read as the default; above 1 MiB is capped.
[[nodiscard]] constexpr std::size_t effective_forward_buffer_size(std::size_t configured) noexcept {
    if (configured == 0) return kDefaultForwardBufferSize;
    return std::min(configured, kMaxForwardBufferSize);
}

// Writes all of `bytes`, looping while the stream takes fewer than offered. An empty range
// writes nothing.
template <transport::QuicStreamWriter Writer>
boost::asio::awaitable<StreamOutcome<std::size_t>> forward_buffer(Writer& writer, std::span<const std::uint8_t> bytes) {
    std::size_t position = 0;
    while (position < bytes.size()) {
        auto written = co_await transport::write_buffer(writer, bytes.subspan(position));
        KESTRUNE_CO_TRY(written);
        position += *written;
    }
    co_return position;
}

// Writes one frame: its buffer, then its payload if it has one. The stream is not finished.
template <transport::QuicStreamWriter Writer>
boost::asio::awaitable<StreamOutcome<void>> forward_message(Writer& writer, common::message::OrbelMessage message) {
    auto frame = co_await forward_buffer(writer, std::span<const std::uint8_t>(message.buffer()));
    KESTRUNE_CO_TRY(frame);
    if (const auto& payload = message.payload()) {
        auto rest = co_await forward_buffer(writer, std::span<const std::uint8_t>(*payload));
        KESTRUNE_CO_TRY(rest);
    }
    co_return StreamOutcome<void>{};
}

namespace forwarding_detail {

// ClientNetworkIn for a chunk read from the client.
void count_client_in(std::size_t bytes);
// LatencyOverhead for a chunk written, and ClientNetworkOut when it went to the client.
void count_forwarded(Side destination, std::size_t bytes, std::chrono::steady_clock::duration held);
[[nodiscard]] constexpr Side other(Side side) noexcept {
    return side == Side::ClientSide ? Side::ServerSide : Side::ClientSide;
}
[[nodiscard]] GatewayError with_side(StreamError error, Side side);

// How one direction ended; `ends_pair` when the other direction must not go on.
struct DirectionEnd {
    RelayResult outcome;
    bool ends_pair = false;
};

// Whether `writer`'s end was delivered within its linger; false when the linger could not
// complete (its task was cancelled).
template <class Writer>
boost::asio::awaitable<bool> delivered(Writer& writer, std::chrono::steady_clock::duration linger) {
    try {
        co_return co_await writer.finish_and_linger(linger);
    } catch (...) {
        co_return false;
    }
}

// The four halves of one stream pair, borrowed.
template <class Reader, class Writer>
struct Halves {
    Reader& client_reader;
    Writer& client_writer;
    Reader& server_reader;
    Writer& server_writer;

    Reader& reader(Side side) { return side == Side::ClientSide ? client_reader : server_reader; }
    Writer& writer(Side side) { return side == Side::ClientSide ? client_writer : server_writer; }
    // Resets the writer and stops the reader of `side`'s leg with code 0.
    void abandon_leg(Side side) {
        writer(side).reset(StreamCode{0});
        reader(side).stop(StreamCode{0});
    }
};

// One direction: reads `source`'s leg, writes the other leg, chunk after chunk, until the
// direction ends (see the top of this file). A step that can go on at once does (a read or a
// write the stream answers without waiting); one that cannot waits as the stream's plain
// operation. Completes with how the direction ended, or none once cancelled (a cancelled
// wait took nothing; a chunk read and not yet written is dropped with the direction).
template <class Reader, class Writer>
struct ForwardStream {
    using Chunk = typename Reader::Chunk;
    using ReadOutcome = StreamOutcome<std::optional<Chunk>>;
    using WriteOutcome = StreamOutcome<std::size_t>;

    ForwardStream(Halves<Reader, Writer> pair, Side from, std::size_t size)
        : halves(pair), source(from), buffer_size(size) {}
    ForwardStream(ForwardStream&&) noexcept = default;
    ForwardStream& operator=(ForwardStream&&) = delete;
    ForwardStream& operator=(const ForwardStream&) = delete;
    ~ForwardStream() = default;
    ForwardStream(const ForwardStream&) = delete;

    Halves<Reader, Writer> halves;
    Side source;
    std::size_t buffer_size;
    // The chunk being written, how much of it the stream took, and when it was read.
    std::optional<Chunk> chunk = std::nullopt;
    std::size_t position = 0;
    std::chrono::steady_clock::time_point read_at = {};

    [[nodiscard]] Side destination() const { return other(source); }
    Reader& reader() { return halves.reader(source); }
    Writer& writer() { return halves.writer(destination()); }

    // The start waits at once: a handler is never called from inside its initiating function,
    // and a read that completes there is handed over by the stream's own operation.
    template <class Self>
    void operator()(Self& self) {
        reader().async_read_chunk(buffer_size, std::move(self));
    }
    // A read's or a write's completion: judged by the overload of `judged` for its answer.
    template <class Self, class Outcome>
    void operator()(Self& self, boost::system::error_code error, Outcome outcome) {
        if (error) {
            self.complete(std::optional<DirectionEnd>());
            return;
        }
        if (auto end = judged(std::move(outcome))) {
            self.complete(std::move(end));
            return;
        }
        run(self);
    }

private:
    // Writes the chunk held and reads the next, for as long as neither has to wait.
    template <class Self>
    void run(Self& self) {
        for (;;) {
            if (chunk) {
                const std::span<const std::uint8_t> rest = chunk->span().subspan(position);
                auto written = writer().try_write_buffer(rest);
                if (!written) {
                    writer().async_write_buffer(rest, std::move(self));
                    return;
                }
                if (auto end = judged(std::move(*written))) {
                    self.complete(std::move(end));
                    return;
                }
                continue;
            }
            auto read = reader().try_read_chunk(buffer_size);
            if (!read) {
                reader().async_read_chunk(buffer_size, std::move(self));
                return;
            }
            if (auto end = judged(std::move(*read))) {
                self.complete(std::move(end));
                return;
            }
        }
    }

    // A read's answer: the chunk to write, or the direction's end.
    std::optional<DirectionEnd> judged(ReadOutcome read) {
        if (!read) {
            if (const auto code = read.error().peer_reset()) {
                writer().reset(*code);
                return DirectionEnd{std::unexpected(with_side(std::move(read.error()), source)), false};
            }
            halves.abandon_leg(destination());
            return DirectionEnd{std::unexpected(with_side(std::move(read.error()), source)), true};
        }
        if (!*read) {
            writer().finish();
            return DirectionEnd{source, false};
        }
        chunk = std::move(*read);
        position = 0;
        read_at = std::chrono::steady_clock::now();
        if (source == Side::ClientSide) count_client_in(chunk->span().size());
        return std::nullopt;
    }

    // A write's answer: the chunk written on (or done with), or the direction's end.
    std::optional<DirectionEnd> judged(WriteOutcome written) {
        if (!written) {
            if (const auto code = written.error().peer_stop()) {
                reader().stop(*code);
                return DirectionEnd{std::unexpected(with_side(std::move(written.error()), destination())), false};
            }
            halves.abandon_leg(source);
            return DirectionEnd{std::unexpected(with_side(std::move(written.error()), destination())), true};
        }
        position += *written;
        const std::size_t n = chunk->span().size();
        if (position < n) return std::nullopt;
        count_forwarded(destination(), n, std::chrono::steady_clock::now() - read_at);
        chunk.reset();
        return std::nullopt;
    }
};

// One direction as a plain asynchronous operation (see ForwardStream): its completion is
// void(std::optional<DirectionEnd>).
template <class Reader, class Writer, class Token>
auto forward_stream(Halves<Reader, Writer> halves, Side source, std::size_t buffer_size, Token&& token) {
    return boost::asio::async_compose<Token, void(std::optional<DirectionEnd>)>(
        ForwardStream<Reader, Writer>(halves, source, buffer_size), token);
}

// Whether a direction's end must cut the other direction off.
struct EndsPair {
    bool operator()(const std::optional<DirectionEnd>& end) const { return end && end->ends_pair; }
};

// Both directions of a pair run together, as one plain operation: an all-of group
// (common/sync/first_of.hpp) of the two directions, whose handlers run on the executor of the
// operation's own handler. Completes with the outcome of the direction that ended first once
// both have, or none once cancelled.
template <class Reader, class Writer>
struct SplicePair {
    Halves<Reader, Writer> halves;
    std::size_t buffer_size;

    template <class Self>
    void operator()(Self& self) {
        namespace asio = boost::asio;
        common::sync::all_of(std::move(self), EndsPair{},
                             forward_stream(halves, Side::ClientSide, buffer_size, asio::deferred),
                             forward_stream(halves, Side::ServerSide, buffer_size, asio::deferred));
    }
    template <class Self, class Ends>
    void operator()(Self& self, bool /*caller_cancelled*/, std::size_t first_to_end,
                    std::optional<std::size_t> /*stopped_by*/, Ends ends) {
        std::optional<DirectionEnd>& first = first_to_end == 0 ? std::get<0>(*std::get<0>(ends))
                                                               : std::get<0>(*std::get<1>(ends));
        if (!first) {
            self.complete(std::optional<RelayResult>());
            return;
        }
        self.complete(std::optional<RelayResult>(std::move(first->outcome)));
    }
};

// The pair's relay as a plain asynchronous operation (see SplicePair): its completion is
// void(std::optional<RelayResult>). `buffer_size` is the effective one.
template <class Reader, class Writer, class Token>
auto splice_pair(Halves<Reader, Writer> halves, std::size_t buffer_size, Token&& token) {
    return boost::asio::async_compose<Token, void(std::optional<RelayResult>)>(
        SplicePair<Reader, Writer>{halves, buffer_size}, token);
}

// The main channel's relay: INFO "Start splicer operation", the pair's relay, its verdict
// (log_splice_operation_result); nothing is logged after a cancellation.
template <class Reader, class Writer>
struct SpliceMainChannel {
    common::logging::Span span;
    Halves<Reader, Writer> halves;
    std::size_t buffer_size;

    template <class Self>
    void operator()(Self& self) {
        KLOG_INFO(span, "Start splicer operation");
        splice_pair(halves, buffer_size, std::move(self));
    }
    template <class Self>
    void operator()(Self& self, std::optional<RelayResult> result) {
        if (result) log_splice_operation_result(span, *result);
        self.complete(std::move(result));
    }
};

}  // namespace forwarding_detail

// Relays both directions of one stream pair until both have ended (see the top of this
// file); the first end decides the result.
template <transport::QuicStreamReader Reader, transport::QuicStreamWriter Writer>
boost::asio::awaitable<RelayResult> splice_stream(Reader& client_reader, Writer& client_writer, Reader& server_reader,
                                                  Writer& server_writer, std::size_t buffer_size) {
    namespace asio = boost::asio;
    const forwarding_detail::Halves<Reader, Writer> halves{client_reader, client_writer, server_reader, server_writer};
    auto first = co_await forwarding_detail::splice_pair(halves, effective_forward_buffer_size(buffer_size),
                                                         asio::deferred);
    // A cancelled task unwinds as any wait of the task does, whatever the pair's first end.
    co_await common::sync::throw_if_task_cancelled();
    if (!first) throw boost::system::system_error(asio::error::operation_aborted);
    co_return std::move(*first);
}

// Finishes the writers of both legs of a pair together, each lingering for its peer
// (kStreamLinger); the leg whose stream may be cut (the client's when both are), or none. A
// linger that could not complete (its task was cancelled) counts as cut.
template <transport::QuicStreamWriter Writer>
boost::asio::awaitable<std::optional<Side>> finish_and_linger_both(Writer& client_writer, Writer& server_writer) {
    namespace asio = boost::asio;
    const std::chrono::steady_clock::duration linger = kStreamLinger;
    // The verdict is given also when the task was cancelled meanwhile: the caller reports it.
    const bool throws_when_cancelled = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto joined = co_await common::sync::join(forwarding_detail::delivered(server_writer, linger),
                                              forwarding_detail::delivered(client_writer, linger));
    co_await asio::this_coro::throw_if_cancelled(throws_when_cancelled);
    if (!*joined.b) co_return Side::ClientSide;
    if (!*joined.a) co_return Side::ServerSide;
    co_return std::nullopt;
}

// The main channel's relay, inside the span the splice opened for it, as a plain
// asynchronous operation: INFO "Start splicer operation", the pair's relay, its verdict
// (log_splice_operation_result). Its completion is void(std::optional<RelayResult>): the
// result, or none once cancelled. The readers and writers must outlive it.
template <transport::QuicStreamReader Reader, transport::QuicStreamWriter Writer, class Token>
auto splice_mainchannel(common::logging::Span span, Reader& client_reader, Writer& client_writer, Reader& server_reader,
                        Writer& server_writer, std::size_t buffer_size, Token&& token) {
    using forwarding_detail::Halves;
    return boost::asio::async_compose<Token, void(std::optional<RelayResult>)>(
        forwarding_detail::SpliceMainChannel<Reader, Writer>{
            std::move(span), Halves<Reader, Writer>{client_reader, client_writer, server_reader, server_writer},
            effective_forward_buffer_size(buffer_size)},
        token);
}

}  // namespace kestrune::quic::relay
