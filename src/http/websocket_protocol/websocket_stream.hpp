#pragma once

// One open WebSocket connection over any Asio byte stream, for either role.
//
// - read() delivers whole messages of every kind. A ping is answered with a pong of the
//   same payload by the stream itself (at most one pending: a newer ping replaces it) and
//   still delivered; a close is delivered, never answered. Once closes went both ways the
//   stream ends the transport itself: a server closes TLS (close_notify) and TCP at once, as
//   RFC 6455 has the server close first; a client gives the server kServerCloseGrace to do
//   so, then closes itself. A read pending meanwhile ends as the end of the stream. The
//   end of the stream (EOF
//   between frames, after TLS close_notify) reads as no message; inside a frame it is an
//   error, and so is a TLS cut without close_notify, unless closes already went both ways.
// - A protocol fault or a message over the limit gets one best-effort close frame (1002,
//   1009 or 1007) and a drop; read() then returns the fault's WebSocket error code.
// - send() writes one frame up to 16 MiB, 16 MiB fragments above; pending pongs go out
//   between fragments. One send() at a time; the stream's own pongs take turns with it.
//   read() never waits for a write, save the close frame of a fault, which it sends
//   itself when no write is under way (bounded by the transport's idle time-out).
// - While no message is partly read the stream holds no heap read buffer. Payload bytes
//   are read straight into the message being assembled.
// - read_into() and send_in_place() work on a message the caller keeps: read_into() refills
//   it, reusing its payload buffer, and send_in_place() sends it without a copy. A caller that
//   reads and sends with one kept message (the relay) allocates nothing per message once
//   its buffer has grown to the size of its messages, up to kKeptPayloadLimit: a larger
//   buffer is given up when the next read starts, so that a connection that once carried
//   a large message does not hold its size while it idles.
//
// Everything runs on the stream's executor, which must serialise its handlers (a strand
// when threads share it). Destroying the stream closes the transport.

#include <algorithm>
#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/error.hpp>

#include "common/sync/clock.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/race.hpp"
#include "http/websocket_protocol/frame.hpp"
#include "http/websocket_protocol/frame_parser.hpp"
#include "http/websocket_protocol/message.hpp"

namespace kestrune::http::websocket_protocol {

// A message, the end of the stream (no message), or the error.
using ReadResult = std::expected<std::optional<Message>, std::error_code>;
// True when a message was read into the caller's message, false at the end of the stream;
// or the error.
using ReadIntoResult = std::expected<bool, std::error_code>;

// How long a client waits, after closes both ways, for the server to end the transport.
inline constexpr std::chrono::seconds kServerCloseGrace{1};

// The largest payload buffer of a kept message that read_into reuses.
inline constexpr std::size_t kKeptPayloadLimit = 262144;

// The TLS session of a stream or of a layer below it; none for a stream without TLS.
template <class Layer>
SSL* tls_session_of(Layer& layer) {
    if constexpr (requires {
                      { layer.native_handle() } -> std::same_as<SSL*>;
                  }) {
        return layer.native_handle();
    } else if constexpr (requires { layer.next_layer(); }) {
        return tls_session_of(layer.next_layer());
    } else {
        return nullptr;
    }
}

// True when the stream or a layer below it is TLS.
template <class Layer>
constexpr bool has_tls_layer() {
    if constexpr (requires(Layer& layer) {
                      { layer.native_handle() } -> std::same_as<SSL*>;
                  }) {
        return true;
    } else if constexpr (requires(Layer& layer) { layer.next_layer(); }) {
        return has_tls_layer<std::remove_cvref_t<decltype(std::declval<Layer&>().next_layer())>>();
    } else {
        return false;
    }
}

template <Role kRole, class Stream>
class WebSocketStream {
public:
    // `buffered` holds bytes that arrived behind the handshake.
    WebSocketStream(Stream stream, std::size_t max_message_size, std::string buffered = {})
        : core_(std::make_shared<Core>(std::move(stream), max_message_size, std::move(buffered))) {}

    WebSocketStream(WebSocketStream&&) noexcept = default;
    WebSocketStream& operator=(WebSocketStream&&) = delete;
    WebSocketStream(const WebSocketStream&) = delete;
    WebSocketStream& operator=(const WebSocketStream&) = delete;

    ~WebSocketStream() {
        if (core_) core_->drop();
    }

    Stream& next_layer() noexcept { return core_->stream; }
    void set_max_message_size(std::size_t bytes) noexcept { core_->parser.set_max_message_size(bytes); }
    [[nodiscard]] std::size_t max_message_size() const noexcept { return core_->parser.max_message_size(); }

    boost::asio::awaitable<ReadResult> read() {
        auto self = core_;  // a named value: g++ 12 destroys a prvalue coroutine argument twice
        return core_->read(std::move(self));
    }
    // Reads the next message into `message`, which must outlive the read.
    boost::asio::awaitable<ReadIntoResult> read_into(Message& message) {
        auto self = core_;
        return core_->read_into(std::move(self), message);
    }
    boost::asio::awaitable<std::error_code> send(Message message) { return core_->send(std::move(message)); }
    // Sends `message`, which must outlive the send. A client masks the payload in place: its
    // bytes are not the message's any more once the send has begun.
    boost::asio::awaitable<std::error_code> send_in_place(Message& message) { return core_->send_in_place(message); }

    // Ends the transport once closes went both ways: a server closes TLS and TCP at once;
    // a client first gives the server `grace` to close (RFC 6455 lets the server close
    // first), then does the same.
    boost::asio::awaitable<std::error_code> close(std::chrono::steady_clock::duration grace = std::chrono::seconds(1)) {
        return core_->close(grace);
    }

private:
    struct Core;

public:
    // The two halves of one connection, for a reading loop and a writing loop; the
    // connection is dropped when both are gone.
    class Owner {
    public:
        explicit Owner(std::shared_ptr<Core> core) : core_(std::move(core)) {}
        ~Owner() { core_->drop(); }
        Owner(const Owner&) = delete;
        Owner& operator=(const Owner&) = delete;
        std::shared_ptr<Core> core_;
    };
    class ReadHalf {
    public:
        explicit ReadHalf(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
        boost::asio::awaitable<ReadResult> read() {
            auto self = owner_->core_;
            return owner_->core_->read(std::move(self));
        }
        boost::asio::awaitable<ReadIntoResult> read_into(Message& message) {
            auto self = owner_->core_;
            return owner_->core_->read_into(std::move(self), message);
        }
        void set_max_message_size(std::size_t bytes) noexcept { owner_->core_->parser.set_max_message_size(bytes); }

    private:
        std::shared_ptr<Owner> owner_;
    };
    class WriteHalf {
    public:
        explicit WriteHalf(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
        boost::asio::awaitable<std::error_code> send(Message message) {
            return owner_->core_->send(std::move(message));
        }
        boost::asio::awaitable<std::error_code> send_in_place(Message& message) {
            return owner_->core_->send_in_place(message);
        }
        boost::asio::awaitable<std::error_code> close(
            std::chrono::steady_clock::duration grace = std::chrono::seconds(1)) {
            return owner_->core_->close(grace);
        }

    private:
        std::shared_ptr<Owner> owner_;
    };

    // Hands the connection over to its two halves; this stream is left empty.
    std::pair<ReadHalf, WriteHalf> split() && {
        auto owner = std::make_shared<Owner>(std::move(core_));
        return {ReadHalf(owner), WriteHalf(owner)};
    }

private:
    // Frame headers and small frames are read into a buffer of this size inside the stream;
    // a payload takes at most kReadChunk bytes at a time into its message. The size holds a
    // whole control frame and a small data message from a client (masked) with room to
    // spare, and no more: every open connection keeps it while it idles, and with it the
    // stream's core takes 640 bytes of the heap with its shared count rather than 1 KiB (the
    // allocator's classes go 512, 640, 768, ...). TLS gives a read one record at most, so a
    // larger buffer saves no read of a peer that sends a message per record.
    static constexpr std::size_t kIdleReadSize = 224;
    static constexpr std::size_t kReadChunk = 32768;

    // Shared with the task that writes a pong when no send() is under way.
    struct Core : std::enable_shared_from_this<Core> {
        Core(Stream s, std::size_t max_message_size, std::string leftover)
            : stream(std::move(s)), parser(kRole, max_message_size), buffered(std::move(leftover)) {}

        Stream stream;
        FrameParser parser;
        // Made by their first waits: most connections never wait for the writer's turn or
        // for the end of the transport, and each Notify keeps state of its own on the heap.
        // Until then nobody waits, so a raise has nobody to wake.
        std::optional<common::sync::Notify> writer_free;
        // A client's wait for the server to end the transport after the closing handshake,
        // made apart when it starts: a server never waits, and a client only at its close,
        // so an idle connection holds no timer. The end of the stream or a drop cuts it short.
        std::unique_ptr<common::sync::Timer> end_wait;
        std::optional<common::sync::Notify> closed_notify;

        // Bytes received and not yet parsed: first those from the handshake, then a window
        // of `small`.
        std::string buffered;
        std::size_t buffered_at = 0;
        std::array<std::uint8_t, kIdleReadSize> small{};
        const std::uint8_t* pending = nullptr;
        std::size_t pending_size = 0;

        bool writing = false;
        std::optional<std::string> pong;
        bool close_sent = false;
        bool close_received = false;
        bool ended = false;
        bool ending_transport = false;  // the transport is being ended after the closing handshake
        bool closed = false;
        std::error_code failed;

        void drop() {
            boost::system::error_code ignored;
            boost::beast::get_lowest_layer(stream).close(ignored);
            cancel_end_wait();
        }

        boost::asio::awaitable<void> wait_on(std::optional<common::sync::Notify>& notify) {
            if (!notify) notify.emplace(stream.get_executor());
            return notify->wait();
        }
        static void raise(std::optional<common::sync::Notify>& notify) {
            if (notify) notify->notify();
        }

        [[nodiscard]] bool handshake_done() const noexcept { return close_received && close_sent; }

        // Called whenever a close went either way: the second one starts the end of the
        // transport, in a task of its own so that neither the read nor the send that
        // completed the handshake waits for it.
        void close_handshake_step() {
            if (!handshake_done() || ending_transport || failed) return;
            ending_transport = true;
            boost::asio::co_spawn(stream.get_executor(), finish(this->shared_from_this()), boost::asio::detached);
        }

        static boost::asio::awaitable<void> finish(std::shared_ptr<Core> core) {
            if constexpr (kRole == Role::Client) {
                if (!core->ended && !core->failed && core->lowest_layer_open()) {
                    core->end_wait = std::make_unique<common::sync::Timer>(core->stream.get_executor(),
                                                                           common::sync::Clock{});
                    core->end_wait->expires_after(kServerCloseGrace);
                    auto [ignored] = co_await core->end_wait->async_wait(
                        boost::asio::as_tuple(boost::asio::use_awaitable));
                    (void)ignored;
                }
            }
            (void)co_await core->shut_down();
        }

        // The buffers of one frame; a client masks `payload` in place (the message is ours
        // to change). `header` must outlive the buffers.
        std::array<boost::asio::const_buffer, 2> frame_buffers(std::array<std::uint8_t, kMaxFrameHeader>& header,
                                                               Opcode opcode, bool fin, char* payload,
                                                               std::size_t length) {
            std::size_t header_size = 0;
            if constexpr (kRole == Role::Client) {
                const MaskKey key = random_mask_key();
                header_size = write_frame_header(header, opcode, fin, length, &key);
                apply_mask({reinterpret_cast<std::uint8_t*>(payload), length}, key, 0);
            } else {
                header_size = write_frame_header(header, opcode, fin, length, nullptr);
            }
            return {boost::asio::buffer(header.data(), header_size), boost::asio::buffer(payload, length)};
        }

        // Drops the first `n` bytes of a frame's buffers; true when nothing is left. Frames are
        // written with the stream's own writes rather than a composed write, whose cancellation
        // state takes memory of its own on every message.
        static bool written(std::array<boost::asio::const_buffer, 2>& buffers, std::size_t n) {
            for (auto& buffer : buffers) {
                const std::size_t taken = std::min(n, buffer.size());
                buffer += taken;
                n -= taken;
            }
            return buffers[0].size() == 0 && buffers[1].size() == 0;
        }

        // Whether the stream beneath can write without waiting (TLS under its time-outs).
        static constexpr bool kWritesNow = requires(Stream& layer, std::array<boost::asio::const_buffer, 2>& some,
                                                    std::size_t& taken, bool& left) {
            { layer.write_now(some, taken, left) } -> std::same_as<boost::system::error_code>;
        };

        // Writes what of a frame's buffers the stream takes without waiting. Most frames are
        // sealed and taken by the socket at once, and then cost no completion posted to the
        // executor, a turn of the event loop for every relayed message. True when the frame
        // is done: all of it out, or a failure (in `ec`); false when a waiting write must send
        // the rest, or what the socket did not take yet (the buffers then hold what is left).
        bool write_without_waiting(std::array<boost::asio::const_buffer, 2>& buffers, boost::system::error_code& ec) {
            if constexpr (kWritesNow) {
                std::size_t taken = 0;
                bool queued = false;
                const auto code = stream.write_now(buffers, taken, queued);
                if (code == boost::asio::error::would_block) return false;
                ec = code;
                if (code) return true;
                return written(buffers, taken) && !queued;
            } else {
                (void)buffers;
                (void)ec;
                return false;
            }
        }

        boost::asio::awaitable<std::error_code> write_frame(Opcode opcode, bool fin, char* payload,
                                                            std::size_t length) {
            std::array<std::uint8_t, kMaxFrameHeader> header{};
            for (auto buffers = frame_buffers(header, opcode, fin, payload, length);;) {
                if (boost::system::error_code now; write_without_waiting(buffers, now)) co_return now;
                auto [ec, n] = co_await stream.async_write_some(buffers,
                                                                boost::asio::as_tuple(boost::asio::use_awaitable));
                if (ec || written(buffers, n)) co_return ec;
            }
        }

        // Writes the pending pong until none is left; the caller holds the writer's turn.
        boost::asio::awaitable<std::error_code> flush_pong() {
            while (pong) {
                std::string payload = std::move(*pong);
                pong.reset();
                if (auto ec = co_await write_frame(Opcode::Pong, true, payload.data(), payload.size())) co_return ec;
            }
            co_return std::error_code{};
        }

        void release_writer() {
            writing = false;
            raise(writer_free);
        }

        static boost::asio::awaitable<void> pong_task(std::shared_ptr<Core> core) {
            const auto ec = co_await core->flush_pong();
            if (ec && !core->failed) core->failed = ec;
            core->release_writer();
        }

        void answer_ping(std::shared_ptr<Core> self, const std::string& payload) {
            pong = payload;
            if (writing || close_sent || failed) return;  // the current writer sends it
            writing = true;
            boost::asio::co_spawn(stream.get_executor(), pong_task(std::move(self)), boost::asio::detached);
        }

        // A protocol fault, whose code is in `failed`: one close frame if nobody is writing,
        // then the drop.
        boost::asio::awaitable<void> fault() {
            if (!writing && !close_sent) {
                writing = true;
                close_sent = true;
                std::string payload = close_payload(CloseFrame{close_code_for(failed), {}});
                (void)co_await write_frame(Opcode::Close, true, payload.data(), payload.size());
            }
            drop();
        }

        boost::asio::awaitable<ReadResult> read(std::shared_ptr<Core> self) {
            Message message;
            const auto result = co_await read_into(std::move(self), message);
            if (!result) co_return std::unexpected(result.error());
            if (!*result) co_return std::nullopt;
            co_return std::move(message);
        }

        // What read_into does next, after the bytes at hand were parsed or a read completed.
        enum class Next : std::uint8_t { Deliver, Read, Fault, End, Fail };

        // One coroutine per message and nothing nested in the steady state, so that Asio's
        // recycled frame memory serves every read. The work between reads is done in plain
        // functions: a waiting read keeps this frame for as long as the connection idles,
        // and every local of its own would take room in it.
        boost::asio::awaitable<ReadIntoResult> read_into(std::shared_ptr<Core> self, Message& out) {
            if (failed) co_return std::unexpected(failed);
            // Swapped out, not assigned: an assigned empty string keeps its buffer.
            if (out.payload.capacity() > kKeptPayloadLimit) std::string().swap(out.payload);
            for (;;) {
                if (ended) co_return false;
                Next next = parse_received(self, out);
                if (next == Next::Deliver) co_return true;
                if (next == Next::Fault) break;
                const boost::asio::mutable_buffer target = read_target();
                const auto read = co_await stream.async_read_some(target,
                                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
                next = take_read(target, std::get<0>(read), std::get<1>(read));
                if (next == Next::End) co_return false;
                if (next == Next::Fail) co_return std::unexpected(failed);
                if (next == Next::Fault) break;
            }
            // The fault's code stays in `failed`: a result carried back from fault() would take
            // room in this frame.
            co_await fault();
            co_return std::unexpected(failed);
        }

        // Parses the bytes at hand into `out`, also with none: that finishes a frame whose
        // payload was read in place. Deliver when a message is complete (a ping is answered
        // and a close recorded here), Read when more bytes are needed, Fault with its code in
        // `failed`.
        Next parse_received(const std::shared_ptr<Core>& self, Message& out) {
            if (buffered_at < buffered.size() && pending_size == 0) {
                pending = reinterpret_cast<const std::uint8_t*>(buffered.data()) + buffered_at;
                pending_size = buffered.size() - buffered_at;
                buffered_at = buffered.size();
            }
            std::span<const std::uint8_t> input(pending, pending_size);
            const auto parsed = parser.parse_into(input, out);
            pending = input.data();
            pending_size = input.size();
            if (pending_size == 0 && buffered_at == buffered.size() && !buffered.empty()) std::string().swap(buffered);
            if (!parsed) {
                failed = parsed.error();
                return Next::Fault;
            }
            if (!*parsed) return Next::Read;
            if (out.kind == MessageKind::Ping) answer_ping(self, out.payload);
            if (out.kind == MessageKind::Close) {
                close_received = true;
                close_handshake_step();
            }
            return Next::Deliver;
        }

        // Payload bytes straight into the message; headers and small frames into `small`, so
        // that waiting for a new message needs no heap buffer.
        boost::asio::mutable_buffer read_target() {
            const std::span<std::uint8_t> room = parser.payload_room(kReadChunk);
            if (room.empty()) return boost::asio::buffer(small);
            return boost::asio::buffer(room.data(), room.size());
        }

        // What a read into `target` brought: Read for more parsing, End at a clean end of
        // the stream, Fail or Fault with the code in `failed`.
        Next take_read(boost::asio::mutable_buffer target, const boost::system::error_code& ec, std::size_t n) {
            const bool in_place = target.data() != small.data();
            if (in_place) {
                if (const auto payload_fault = parser.payload_arrived(n); payload_fault && !ec) {
                    failed = *payload_fault;
                    return Next::Fault;
                }
            }
            if (ec) {
                // A clean end: EOF (after TLS close_notify) between messages; after closes
                // both ways a peer may also cut TLS without its close_notify, and a read
                // cut by our own end of the transport has nothing more to read.
                if ((ec == boost::asio::error::eof && parser.idle()) ||
                    (handshake_done() && (ec == boost::asio::ssl::error::stream_truncated || ending_transport))) {
                    ended = true;
                    cancel_end_wait();
                    return Next::End;
                }
                failed = ec;
                cancel_end_wait();
                return Next::Fail;
            }
            if (!in_place) {
                pending = small.data();
                pending_size = n;
            }
            return Next::Read;
        }

        boost::asio::awaitable<std::error_code> send(Message message) { co_return co_await send_in_place(message); }

        // One coroutine per message, as read_into: the frames are written here, and only a
        // pong or a wait for the writer's turn takes a nested one.
        boost::asio::awaitable<std::error_code> send_in_place(Message& message) {
            namespace websocket = boost::beast::websocket;
            if (failed) co_return failed;
            while (writing) co_await wait_on(writer_free);
            writing = true;
            std::error_code ec;
            if (close_sent) {
                ec = boost::system::error_code(websocket::error::closed);
            } else {
                std::string closing;
                std::string& payload = message.kind == MessageKind::Close ? closing : message.payload;
                if (message.kind == MessageKind::Close) {
                    closing = close_payload(message.close);
                    close_sent = true;
                }
                Opcode opcode = opcode_of(message.kind);
                std::size_t done = 0;
                do {
                    const std::size_t length = std::min(payload.size() - done, kFrameLimit);
                    const bool fin = done + length == payload.size();
                    // write_frame's loop, inline: a nested coroutine would take a frame per message.
                    std::array<std::uint8_t, kMaxFrameHeader> header{};
                    for (auto buffers = frame_buffers(header, opcode, fin, payload.data() + done, length);;) {
                        if (boost::system::error_code now; write_without_waiting(buffers, now)) {
                            ec = now;
                            break;
                        }
                        auto [write_error, n] = co_await stream.async_write_some(
                            buffers, boost::asio::as_tuple(boost::asio::use_awaitable));
                        ec = write_error;
                        if (ec || written(buffers, n)) break;
                    }
                    done += length;
                    opcode = Opcode::Continuation;
                    if (!ec && pong) ec = co_await flush_pong();  // pongs may go between fragments
                } while (!ec && done < payload.size());
            }
            if (ec && !failed && ec != boost::system::error_code(websocket::error::closed)) failed = ec;
            release_writer();
            if (!ec && message.kind == MessageKind::Close) close_handshake_step();
            co_return ec;
        }

        // Reads and drops bytes until the peer ends the stream.
        boost::asio::awaitable<void> drain() {
            std::array<std::uint8_t, 256> sink{};
            for (;;) {
                auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(sink),
                                                               boost::asio::as_tuple(boost::asio::use_awaitable));
                (void)n;
                if (ec) co_return;
            }
        }

        // Ends the transport at the caller's word: a client first gives the server `grace`,
        // reading and dropping what still comes. When the stream is already ending its
        // transport, waits for that instead.
        boost::asio::awaitable<std::error_code> close(std::chrono::steady_clock::duration grace) {
            namespace asio = boost::asio;
            if (ending_transport) {
                while (!closed) co_await wait_on(closed_notify);
                co_return std::error_code{};
            }
            ending_transport = true;
            close_sent = true;  // nothing is sent after this
            if constexpr (kRole == Role::Client) {
                if (!ended && !failed) {
                    common::sync::Timer timer(stream.get_executor(), common::sync::Clock{});
                    timer.expires_after(grace);
                    (void)co_await common::sync::race(drain(), timer.async_wait(asio::deferred));
                }
            }
            co_return co_await shut_down();
        }

        // Our TLS close_notify where the stream has TLS, then the socket goes. The peer's
        // close_notify is not awaited: the closing handshake is over, and a peer that never
        // sends it would hold the connection until the idle time-out.
        boost::asio::awaitable<std::error_code> shut_down() {
            namespace asio = boost::asio;
            while (writing) co_await wait_on(writer_free);
            writing = true;  // the turn is never given back: nothing is sent after this
            boost::system::error_code ec;
            if (!failed && lowest_layer_open()) {
                if constexpr (has_tls_layer<Stream>()) {
                    if (SSL* ssl = tls_session_of(stream))
                        SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
                    std::tie(ec) = co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
                } else {
                    boost::beast::get_lowest_layer(stream).shutdown(asio::socket_base::shutdown_send, ec);
                }
            }
            drop();
            closed = true;
            raise(closed_notify);
            co_return ec;
        }

        bool lowest_layer_open() { return boost::beast::get_lowest_layer(stream).is_open(); }

        void cancel_end_wait() {
            if (end_wait) end_wait->cancel();
        }
    };

    std::shared_ptr<Core> core_;
};

}  // namespace kestrune::http::websocket_protocol
