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
// that stops reading parks its direction and nothing else. Both directions are coroutines
// of the caller's task.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/logging/log.hpp"
#include "common/orbel/message/orbel_message.hpp"
#include "common/sync/join.hpp"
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
        auto written = co_await writer.write_buffer(bytes.subspan(position));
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

// One direction: reads `source`'s leg, writes the other leg.
template <class Reader, class Writer>
boost::asio::awaitable<DirectionEnd> forward_stream(Halves<Reader, Writer> halves, Side source,
                                                    std::size_t buffer_size) {
    const Side destination = other(source);
    Reader& reader = halves.reader(source);
    Writer& writer = halves.writer(destination);
    for (;;) {
        auto read = co_await reader.read_chunk(buffer_size);
        if (!read) {
            if (const auto code = read.error().peer_reset()) {
                writer.reset(*code);
                co_return DirectionEnd{std::unexpected(with_side(std::move(read.error()), source)), false};
            }
            halves.abandon_leg(destination);
            co_return DirectionEnd{std::unexpected(with_side(std::move(read.error()), source)), true};
        }
        if (!*read) {
            co_await writer.finish();
            co_return DirectionEnd{source, false};
        }
        const std::span<const std::uint8_t> chunk = (*read)->span();
        const std::size_t n = chunk.size();
        const auto t0 = std::chrono::steady_clock::now();
        if (source == Side::ClientSide) count_client_in(n);
        // Most chunks go out in one write; only a partial one needs the loop (and its frame).
        auto written = co_await writer.write_buffer(chunk);
        if (written && *written < n) {
            const std::size_t first = *written;
            written = co_await forward_buffer(writer, chunk.subspan(first));
        }
        if (!written) {
            if (const auto code = written.error().peer_stop()) {
                reader.stop(*code);
                co_return DirectionEnd{std::unexpected(with_side(std::move(written.error()), destination)), false};
            }
            halves.abandon_leg(source);
            co_return DirectionEnd{std::unexpected(with_side(std::move(written.error()), destination)), true};
        }
        count_forwarded(destination, n, std::chrono::steady_clock::now() - t0);
    }
}

}  // namespace forwarding_detail

// Relays both directions of one stream pair until both have ended (see the top of this
// file); the first end decides the result.
template <transport::QuicStreamReader Reader, transport::QuicStreamWriter Writer>
boost::asio::awaitable<RelayResult> splice_stream(Reader& client_reader, Writer& client_writer, Reader& server_reader,
                                                  Writer& server_writer, std::size_t buffer_size) {
    using forwarding_detail::DirectionEnd;
    using forwarding_detail::Halves;
    const Halves<Reader, Writer> halves{client_reader, client_writer, server_reader, server_writer};
    const std::size_t size = effective_forward_buffer_size(buffer_size);
    const auto ends_pair = [](const DirectionEnd& end) { return end.ends_pair; };
    auto joined = co_await common::sync::join(forwarding_detail::forward_stream(halves, Side::ClientSide, size),
                                              forwarding_detail::forward_stream(halves, Side::ServerSide, size),
                                              ends_pair);
    DirectionEnd& first = joined.first_to_end == 0 ? *joined.a : *joined.b;
    co_return std::move(first.outcome);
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

// The main channel's relay, inside the span the splice opened for it: INFO "Start splicer
// operation", the pair's relay, its verdict (log_splice_operation_result), its result.
template <transport::QuicStreamReader Reader, transport::QuicStreamWriter Writer>
boost::asio::awaitable<RelayResult> splice_mainchannel(common::logging::Span span, Reader& client_reader,
                                                       Writer& client_writer, Reader& server_reader,
                                                       Writer& server_writer, std::size_t buffer_size) {
    KLOG_INFO(span, "Start splicer operation");
    RelayResult result = co_await splice_stream(client_reader, client_writer, server_reader, server_writer,
                                                buffer_size);
    log_splice_operation_result(span, result);
    co_return result;
}

}  // namespace kestrune::quic::relay
