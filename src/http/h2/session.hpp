#pragma once

// HTTP/2 on one connection whose client opened with the connection preface: the server
// side of the protocol (frames, HPACK, flow control) is nghttp2's; this glue turns each
// request stream into one call of a stream handler, run as a task of its own, and
// sends what it answers. A streamed answer is pulled one piece at a time, and the next
// piece only once the client's flow-control windows have taken the last one, so a slow
// reader holds at most one piece per stream.
//
// Limits: 100 concurrent streams, a header list of 64 KiB (431 beyond), an initial
// window of 1 MiB, request bodies cut at the handler's limit (the handler is called at
// once with the body marked too large). A connection error, or over 1000 stream resets
// from the client within 10 s, sends GOAWAY and ends the serving with an error whose
// outer text is "nghttp2 error".
//
// Everything here (nghttp2's callbacks, the stream tasks) runs on the executor given,
// which must serialise its handlers: the connection's strand.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/system/error_code.hpp>

#include "common/errors/error.hpp"
#include "common/sync/clock.hpp"

namespace kestrune::http::h2 {

// What a client sends first on an HTTP/2 connection with prior knowledge.
inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct SessionLimits {
    std::uint32_t max_concurrent_streams = 100;
    std::uint32_t max_header_list = 64 * 1024;  // names, values and 32 bytes per field
    std::int32_t initial_window = 1024 * 1024;
    std::uint64_t max_request_body = 10240;
    std::size_t max_resets = 1000;  // client stream resets tolerated within reset_window
    std::chrono::steady_clock::duration reset_window = std::chrono::seconds(10);
    // Each stream's request must be whole within this time of its first frame, and a
    // connection without streams is kept this long; zero: no such bound. Beyond:
    // GOAWAY and the error "request timed out".
    std::chrono::steady_clock::duration request_deadline{};
    // The clock of the deadlines and of the resets' window.
    common::sync::Clock clock{};
};

// A request as the handler gets it: method, path, the header fields (":authority" as
// "host", cookie crumbs joined), version 20, and the body received.
using Request = boost::beast::http::request<boost::beast::http::vector_body<std::uint8_t>>;

// The body of an answer, pulled piece by piece; none at its end. An error resets the
// stream.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual boost::asio::awaitable<common::errors::Result<std::optional<std::string>>> next() = 0;
};

struct Response {
    boost::beast::http::response_header<> head;
    std::unique_ptr<BodySource> body;  // none: the head ends the stream
};

// Answers one stream. `body_too_large` marks a request whose body went over the limit
// (its body is not given). Cancelled when the client resets the stream or the
// connection ends.
using StreamHandler = std::function<boost::asio::awaitable<Response>(Request& request, bool body_too_large)>;

// Why a serving ended early: the error, and the stream's I/O error when that was the
// cause.
struct Failure {
    common::errors::Error error;
    std::optional<boost::system::error_code> io;
};
using ServeResult = std::expected<void, Failure>;

// The connection's bytes, as the serving reads and writes them.
using ReadSome = std::function<boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>>(
    boost::asio::mutable_buffer)>;
using WriteAll = std::function<boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>>(
    boost::asio::const_buffer)>;

// One server session without I/O: bytes in, bytes out, stream tasks on `executor`. The
// tasks use the session: its owner stops them (stop_streams) before destroying it.
class ServerSession {
public:
    ServerSession(boost::asio::any_io_executor executor, StreamHandler handler, SessionLimits limits);
    ~ServerSession();
    ServerSession(const ServerSession&) = delete;
    ServerSession& operator=(const ServerSession&) = delete;

    // Takes bytes that follow the preface; starts a task for each request made complete.
    // An error is a connection error: GOAWAY is queued and nothing more is read.
    common::errors::Result<void> receive(std::string_view bytes);
    // The next bytes to send (up to `max`), empty when there is nothing now.
    common::errors::Result<std::string> take_output(std::size_t max);
    // Whether the session still reads, or still has something to send; neither: it ended.
    [[nodiscard]] bool wants_read() const;
    [[nodiscard]] bool wants_write() const;
    // The connection error that ended the session, once there is one.
    [[nodiscard]] const std::optional<common::errors::Error>& failure() const;

    // Wakes when output may be waiting (after a stream task submitted something).
    boost::asio::awaitable<void> output_wanted();
    // Cancels every stream task and waits until all have ended.
    boost::asio::awaitable<void> stop_streams();
    // Stream tasks still running.
    [[nodiscard]] std::size_t running_streams() const;
    // Ends the session when a request is not whole, or the connection has had no stream,
    // for longer than the request deadline (on `limits.clock`). True when it did.
    bool enforce_deadline();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Serves the connection until the client leaves (success), the session ends after a
// GOAWAY (its error), or the stream fails. `already_read` holds the bytes read after
// the preface. The request deadline is checked every quarter of it on the limits' clock.
// The stream tasks have ended when it returns, also when it is cancelled.
boost::asio::awaitable<ServeResult> serve(ReadSome read_some, WriteAll write_all, std::string already_read,
                                          StreamHandler handler, SessionLimits limits);

}  // namespace kestrune::http::h2
