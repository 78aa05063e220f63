#pragma once

// HTTP/1.1 on one connection's stream: requests read with Beast's parser, one after the
// other, each answered by the connection's filter tree. The limits: a head of 64 KiB
// (431 beyond), a body of kMaxRequestBody bytes (413, then close), later requests' head
// and body within the idle time-out of their first byte. A head that does not parse, whose
// framing the parser could misread, or whose target the routes do not take gets 400; these
// replies close the connection and end the serving with an error, and reach no route. An
// absolute-form target reaches the routes as its origin form. A 101 that hands the
// connection over ends the serving: the stream goes, as a WebSocket, to a task of its own.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/error_code.hpp>

#include "common/errors/error.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/race.hpp"
#include "common/tls/record_batch.hpp"
#include "http/server/filter_tree.hpp"
#include "http/server/header_list.hpp"
#include "http/websocket_messages/message/message_stream.hpp"
#include "http/websocket_protocol/websocket_stream.hpp"

namespace kestrune::http::server {

inline constexpr std::size_t kMaxRequestHead = 64 * 1024;

// Why the serving of a connection ended early: the error, and the stream's I/O error
// when that was the cause.
struct ServingFailure {
    common::errors::Error error;
    std::optional<boost::system::error_code> io;
};
using ServingResult = std::expected<void, ServingFailure>;

// The head of `reply` as it goes on the wire, with its framing made explicit: a reply
// with neither a length nor chunked framing gets "Content-Length: 0" when it has no body,
// else chunked framing. The second form writes it into `out`, replacing what it held.
[[nodiscard]] std::string serialise_head(Reply& reply);
void serialise_head(Reply& reply, std::string& out);

// The reply to a head the parser refused (400 or 431), or none when the error is no
// refusal (the peer went away, the stream failed).
[[nodiscard]] std::optional<Reply> refusal_for(const boost::system::error_code& code);

// Whether a request head's body framing is one the parser could misread, which the parser
// itself lets through. `chunked` is the parser's reading: the body is chunked. With any
// Transfer-Encoding, the codings of all its lines, in order, must end in "chunked",
// applied once and read so; a length beside them, or an HTTP/1.0 request, is refused. A
// request read as bodiless whose client framed a body otherwise would have that body read
// as the connection's next request.
[[nodiscard]] bool framing_refused(const boost::beast::http::request_header<>& head, bool chunked);

// The rules every request head meets where it is read, before any route: its framing
// (framing_refused) and its target (normalise_target, which may rewrite the head). The
// error that refuses it (answered 400, the connection closed), or none.
[[nodiscard]] boost::system::error_code admit_head(boost::beast::http::request_header<>& head, bool chunked);

namespace detail {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::vector_body<std::uint8_t>>;

inline ServingFailure io_failure(const boost::system::error_code& code) {
    return {common::errors::Error(std::error_code(code)), code};
}

// TLS beneath a stream that can read without waiting.
template <class Stream>
concept ReadsNow = requires(Stream& stream, std::size_t& read) {
    { stream.next_layer().read_now(boost::asio::mutable_buffer(), read) } -> std::same_as<boost::system::error_code>;
};

// One read: at once when the bytes are there (no wait, nothing to time), else through the
// stream's layers.
template <class Stream>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(Stream& stream,
                                                                                     boost::asio::mutable_buffer into) {
    if constexpr (ReadsNow<Stream>) {
        std::size_t read = 0;
        const auto code = stream.next_layer().read_now(into, read);
        if (code != boost::asio::error::would_block) co_return std::tuple(code, read);
    }
    co_return co_await stream.async_read_some(into, boost::asio::as_tuple(boost::asio::deferred));
}

// A stream that can write without waiting (TLS under its time-outs).
template <class Stream>
concept WritesNow = requires(Stream& stream, std::size_t& written, bool& queued) {
    { stream.write_now(boost::asio::const_buffer(), written, queued) } -> std::same_as<boost::system::error_code>;
};

template <class Stream>
boost::asio::awaitable<boost::system::error_code> write_text(Stream& stream, std::string_view text) {
    if constexpr (WritesNow<Stream>) {
        // Most replies are sealed and taken by the socket at once: no wait, nothing to time.
        std::size_t written = 0;
        bool queued = false;
        const auto code = stream.write_now(boost::asio::buffer(text), written, queued);
        if (code && code != boost::asio::error::would_block) co_return code;
        text.remove_prefix(written);
        if (text.empty()) {
            if (!queued) co_return boost::system::error_code{};
            // What the socket did not take goes out under the stream's write time-out.
            auto [flushed, none] = co_await stream.async_write_some(boost::asio::const_buffer(),
                                                                    boost::asio::as_tuple(boost::asio::deferred));
            (void)none;
            co_return flushed;
        }
    }
    auto [code, written] = co_await boost::asio::async_write(stream, boost::asio::buffer(text),
                                                             boost::asio::as_tuple(boost::asio::deferred));
    (void)written;
    co_return code;
}

// A file body goes in pieces this large, each read, sealed and sent in one go. Larger
// pieces save little once the records are batched and lose more to the processor's caches
// (the read, the encryption and the send each pass over the whole piece): 64 KiB served a
// 1 MiB file faster than 32 KiB or 256 KiB.
inline constexpr std::size_t kFilePiece = 64 * 1024;

// TLS on a stream that can also write to the socket beneath it: the records of a piece are
// sealed in one batch and sent with one write, not one write per record.
template <class Stream>
concept BatchesRecords = requires(Stream& stream) {
    { stream.next_layer().native_handle() } -> std::same_as<SSL*>;
    stream.async_write_some_beneath(boost::asio::const_buffer(), boost::asio::deferred);
};

template <class Stream>
boost::asio::awaitable<boost::system::error_code> write_beneath(Stream& stream, std::span<const char> bytes) {
    while (!bytes.empty()) {
        auto [code, written] = co_await stream.async_write_some_beneath(boost::asio::buffer(bytes.data(), bytes.size()),
                                                                        boost::asio::as_tuple(boost::asio::deferred));
        if (code) co_return code;
        bytes = bytes.subspan(written);
    }
    co_return boost::system::error_code{};
}

template <class Stream>
boost::asio::awaitable<ServingResult> write_file_body(Stream& stream, StaticBody& file,
                                                      const boost::asio::any_io_executor& pool) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(file.remaining, kFilePiece));
    auto buffer = std::make_unique_for_overwrite<char[]>(piece);
    [[maybe_unused]] std::optional<common::tls::RecordBatch> batch;
    if constexpr (BatchesRecords<Stream>) {
        auto created = common::tls::RecordBatch::create();
        if (!created) co_return std::unexpected(ServingFailure{std::move(created.error()), std::nullopt});
        batch.emplace(std::move(*created));
    }
    while (file.remaining > 0) {
        auto read = co_await read_static_body(pool, file, std::span<char>(buffer.get(), piece));
        if (!read) co_return std::unexpected(ServingFailure{std::move(read.error()), std::nullopt});
        if (*read == 0) break;
        const std::span<const char> plain(buffer.get(), *read);
        boost::system::error_code written;
        if constexpr (BatchesRecords<Stream>) {
            auto records = batch->seal(stream.next_layer().native_handle(), plain);
            if (!records) co_return std::unexpected(ServingFailure{std::move(records.error()), std::nullopt});
            written = co_await write_beneath(stream, *records);
        } else {
            written = co_await write_text(stream, std::string_view(plain.data(), plain.size()));
        }
        if (written) co_return std::unexpected(io_failure(written));
    }
    co_return ServingResult{};
}

// Writes the reply and its body; a body that fails mid-way ends the connection. `head` is
// the connection's buffer for reply heads, reused from reply to reply.
template <class Stream>
boost::asio::awaitable<ServingResult> write_reply(Stream& stream, Reply& reply,
                                                  const boost::asio::any_io_executor& pool, std::string& head) {
    serialise_head(reply, head);
    const bool chunked = is_chunked(reply.head);
    if (auto* proxied = std::get_if<common::http_client::ResponseBody>(&reply.body)) {
        // The head goes out with the body's first piece, in one record and one send (a small
        // proxied resource is then a single write); it goes alone only when the body fails or
        // turns out empty.
        std::string framed = std::move(head);
        for (;;) {
            auto chunk = co_await proxied->next_chunk();
            if (!chunk) {
                if (!framed.empty()) (void)co_await write_text(stream, framed);
                co_return std::unexpected(ServingFailure{std::move(chunk.error()), std::nullopt});
            }
            if (!*chunk) break;
            if ((*chunk)->empty()) continue;
            if (chunked) {
                fmt::format_to(std::back_inserter(framed), "{:x}\r\n{}\r\n", (*chunk)->size(), **chunk);
            } else if (framed.empty()) {
                framed = std::move(**chunk);
            } else {
                framed.append(**chunk);
            }
            const auto written = co_await write_text(stream, framed);
            if (written) co_return std::unexpected(io_failure(written));
            framed.clear();
        }
        if (chunked) framed.append("0\r\n\r\n");
        if (!framed.empty()) {
            const auto written = co_await write_text(stream, framed);
            if (written) co_return std::unexpected(io_failure(written));
        }
        co_return ServingResult{};
    }
    const auto head_written = co_await write_text(stream, head);
    if (head_written) co_return std::unexpected(io_failure(head_written));
    if (auto* file = std::get_if<StaticBody>(&reply.body)) {
        KESTRUNE_CO_TRY(co_await write_file_body(stream, *file, pool));
    }
    co_return ServingResult{};
}

template <class Stream>
boost::asio::awaitable<ServingResult> write_reply(Stream& stream, Reply& reply,
                                                  const boost::asio::any_io_executor& pool) {
    std::string head;
    co_return co_await write_reply(stream, reply, pool, head);
}

// The connection's buffer as the head parser sees it: the bytes the parser takes are first
// looked at for a folded line (a line break followed by a space or a tab), which the parser
// would otherwise join into the previous field's value. Such a head is refused, as nothing
// downstream can tell that its values were folded.
class FoldSpottingBuffer {
public:
    using const_buffers_type = boost::beast::flat_buffer::const_buffers_type;
    using mutable_buffers_type = boost::beast::flat_buffer::mutable_buffers_type;

    explicit FoldSpottingBuffer(boost::beast::flat_buffer& buffer) : buffer_(&buffer) {}

    [[nodiscard]] std::size_t size() const { return buffer_->size(); }
    [[nodiscard]] std::size_t max_size() const { return buffer_->max_size(); }
    [[nodiscard]] std::size_t capacity() const { return buffer_->capacity(); }
    [[nodiscard]] const_buffers_type data() const { return buffer_->data(); }
    mutable_buffers_type prepare(std::size_t n) { return buffer_->prepare(n); }
    void commit(std::size_t n) { buffer_->commit(n); }
    void consume(std::size_t n) {
        const std::string_view bytes(static_cast<const char*>(buffer_->data().data()), std::min(n, buffer_->size()));
        if (!bytes.empty()) {
            const auto blank = [](char c) { return c == ' ' || c == '\t'; };
            if (after_line_break_ && blank(bytes.front())) folded_ = true;
            // A head has a few lines: from line break to line break, not byte by byte.
            for (auto at = bytes.find('\n'); at != std::string_view::npos && at + 1 < bytes.size();
                 at = bytes.find('\n', at + 1)) {
                if (blank(bytes[at + 1])) folded_ = true;
            }
            after_line_break_ = bytes.back() == '\n';
        }
        buffer_->consume(n);
    }

    [[nodiscard]] bool folded() const { return folded_; }

private:
    boost::beast::flat_buffer* buffer_;
    bool after_line_break_ = false;
    bool folded_ = false;
};

// Reads one request: head, then, unless its declared length is over the limit, its body
// (after "100 Continue" when the client waits for it). Sets `too_large` when the body
// went over kMaxRequestBody.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> read_request(Stream& stream, boost::beast::flat_buffer& buffer,
                                                               RequestParser& parser, bool& too_large) {
    namespace beast_http = boost::beast::http;
    FoldSpottingBuffer head_buffer(buffer);
    boost::system::error_code code;
    // A head already whole in the buffer (a request mostly comes in one record, read with
    // the bytes before it) is parsed at once, without an asynchronous read.
    if (buffer.size() > 0) {
        head_buffer.consume(parser.put(head_buffer.data(), code));
        if (code == beast_http::error::need_more) code = {};
    }
    if (!code && !parser.is_header_done()) {
        auto [read_code, read] = co_await beast_http::async_read_header(stream, head_buffer, parser,
                                                                        boost::asio::as_tuple(boost::asio::deferred));
        (void)read;
        code = read_code;
    }
    if (code) co_return code;
    if (head_buffer.folded()) co_return beast_http::make_error_code(beast_http::error::bad_value);
    auto& head = parser.get();
    if (const auto refused = admit_head(head, parser.chunked())) co_return refused;
    if (const auto length = parser.content_length(); length && *length > kMaxRequestBody) {
        too_large = true;
        co_return boost::system::error_code{};
    }
    parser.body_limit(kMaxRequestBody);
    if (parser.is_done()) co_return boost::system::error_code{};
    const auto expect = find_field(head, beast_http::field::expect);
    if (expect != head.end() && boost::beast::iequals(expect->value(), "100-continue")) {
        const auto sent = co_await write_text(stream, "HTTP/1.1 100 Continue\r\n\r\n");
        if (sent) co_return sent;
    }
    auto [body_code, body_read] = co_await beast_http::async_read(stream, buffer, parser,
                                                                  boost::asio::as_tuple(boost::asio::deferred));
    (void)body_read;
    if (body_code == beast_http::error::body_limit) {
        too_large = true;
        co_return boost::system::error_code{};
    }
    co_return body_code;
}

// The upgraded connection's task: the handover (and whatever its work refers to) lives as
// long as the task, whatever becomes of the server that made it.
inline boost::asio::awaitable<void> run_upgraded(UpgradeHandover handover,
                                                 std::unique_ptr<message::MessageStream> client) {
    co_await handover.run(std::move(client));
}

// The upgraded connection: the stream, with the bytes read past the request, as the
// server side of a WebSocket, run by the handover in a task of its own on this executor.
template <class Stream>
boost::asio::awaitable<void> hand_over(Stream& stream, boost::beast::flat_buffer& buffer, UpgradeHandover handover) {
    namespace ws = websocket_protocol;
    std::string behind(static_cast<const char*>(buffer.data().data()), buffer.size());
    auto client = message::make_message_stream(
        ws::WebSocketStream<ws::Role::Server, Stream>(std::move(stream), handover.max_message_size, std::move(behind)));
    auto work = run_upgraded(std::move(handover), std::move(client));
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, std::move(work), boost::asio::detached);
}

inline bool peer_left(const boost::system::error_code& code) {
    return code == boost::beast::http::error::end_of_stream || code == boost::asio::ssl::error::stream_truncated ||
           code == boost::asio::error::eof || code == boost::asio::error::connection_reset;
}

}  // namespace detail

namespace detail {

// The deadline of the request being read, for the requests after a connection's first:
// one waiting task per connection, re-armed by each request instead of a wait raced (and
// abandoned) per request. Unarmed between reads.
class HeadDeadline {
public:
    void arm(common::sync::Instant expiry) { expiry_.store(expiry.time_since_epoch().count()); }
    void disarm() { expiry_.store(kUnarmed); }

    // Ends once an armed expiry has passed on `clock`. It sleeps at most `period` at a time
    // while unarmed: an expiry armed meanwhile is at least `period` after its wake-up.
    boost::asio::awaitable<void> expire(std::chrono::steady_clock::duration period, common::sync::Clock clock) {
        auto wait = period;
        for (;;) {
            // Nearly every connection ends this wait by cancelling it: without an exception.
            const bool passed = co_await common::sync::sleep_unless_cancelled(clock, wait);
            if (!passed) co_return;
            const auto expiry = expiry_.load();
            const auto now = clock.now();
            if (expiry == kUnarmed) {
                wait = period;
                continue;
            }
            const common::sync::Instant at{common::sync::Instant::duration(expiry)};
            if (at <= now) co_return;
            wait = at - now;
        }
    }

private:
    static constexpr common::sync::Instant::rep kUnarmed = std::numeric_limits<common::sync::Instant::rep>::max();
    // Read by the waiting task, which may run on another thread.
    std::atomic<common::sync::Instant::rep> expiry_{kUnarmed};
};

// The read buffer and the reply head of one connection, kept across its requests.
struct Http1Connection {
    boost::beast::flat_buffer buffer;
    std::string head;  // each reply's head, in one buffer for the connection
};

// Serves the connection's requests until it closes or is handed over (false), or fails.
// Without `deadline`, only the first request, under the connection task's reception
// deadline: true when the connection stays open for more. With it, each request, armed for
// `request_deadline` from the start of its read.
template <class Stream>
boost::asio::awaitable<std::expected<bool, ServingFailure>> serve_requests(
    Stream& stream, FilterTree& tree, Http1Connection& connection, HeadDeadline* deadline,
    std::chrono::steady_clock::duration request_deadline, common::sync::Clock clock,
    const boost::asio::any_io_executor& pool) {
    auto& buffer = connection.buffer;
    // One parser per request (a parser reads one message), built in place each time.
    std::optional<RequestParser> parser;
    for (;;) {
        parser.emplace();
        parser->header_limit(kMaxRequestHead);
        parser->body_limit(boost::none);
        bool too_large = false;
        if (deadline) deadline->arm(clock.now() + request_deadline);
        const auto code = co_await read_request(stream, buffer, *parser, too_large);
        if (deadline) deadline->disarm();
        if (code) {
            const bool nothing_read = !parser->got_some() && buffer.size() == 0;
            if (peer_left(code) && nothing_read) co_return false;
            auto refusal = refusal_for(code);
            if (!refusal) co_return std::unexpected(io_failure(code));
            refusal->head.version(11);
            set_keep_alive(refusal->head, false);
            (void)co_await write_reply(stream, *refusal, pool, connection.head);
            co_return std::unexpected(ServingFailure{common::errors::Error(code.message()), {}});
        }
        auto& request = parser->get();
        auto reply = co_await tree.dispatch(request, too_large);
        if (reply.upgrade && reply.head.result_int() == 101) {
            KESTRUNE_CO_TRY(co_await write_reply(stream, reply, pool, connection.head));
            co_await hand_over(stream, buffer, std::move(*reply.upgrade));
            co_return false;
        }
        const bool keep_alive = request.keep_alive() && !too_large && reply.head.result_int() != 101;
        set_keep_alive(reply.head, keep_alive);
        KESTRUNE_CO_TRY(co_await write_reply(stream, reply, pool, connection.head));
        if (!keep_alive) co_return false;
        if (!deadline) co_return true;
    }
}

}  // namespace detail

// Serves requests until the client leaves (success) or the connection fails. `clock` keeps
// the time of the later requests' deadline. `already_read` holds the
// connection's first bytes when something read them before.
template <class Stream>
boost::asio::awaitable<ServingResult> serve_http1(Stream& stream, FilterTree& tree,
                                                  std::chrono::steady_clock::duration request_deadline,
                                                  common::sync::Clock clock, boost::asio::any_io_executor pool,
                                                  boost::beast::flat_buffer already_read) {
    detail::Http1Connection connection{std::move(already_read), {}};
    // Most connections carry one request: the later requests' deadline, a task of its own
    // raced against theirs, starts only once the first has been answered and the
    // connection stays open.
    auto first = co_await detail::serve_requests(stream, tree, connection, nullptr, request_deadline, clock, pool);
    if (!first) co_return std::unexpected(std::move(first.error()));
    if (!*first) co_return ServingResult{};
    detail::HeadDeadline deadline;
    auto serving = detail::serve_requests(stream, tree, connection, &deadline, request_deadline, clock, pool);
    auto expiring = deadline.expire(request_deadline, clock);
    auto raced = co_await common::sync::race(std::move(serving), std::move(expiring));
    if (raced.index() == 1) co_return std::unexpected(ServingFailure{common::errors::Error("request timed out"), {}});
    auto& served = std::get<0>(raced);
    if (!served) co_return std::unexpected(std::move(served.error()));
    co_return ServingResult{};
}

template <class Stream>
boost::asio::awaitable<ServingResult> serve_http1(Stream& stream, FilterTree& tree,
                                                  std::chrono::steady_clock::duration request_deadline,
                                                  common::sync::Clock clock, boost::asio::any_io_executor pool) {
    boost::beast::flat_buffer nothing_read;
    return serve_http1(stream, tree, request_deadline, clock, std::move(pool), std::move(nothing_read));
}

}  // namespace kestrune::http::server
