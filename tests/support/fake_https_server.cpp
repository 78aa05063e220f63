/*
 * Answers scripted HTTP replies on a loopback port from one background thread. The constructor
 * opens the listener, queues the accept coroutine and then starts the thread; each accepted
 * connection gets its own coroutine, which reads a request, stores it, asks the current script for
 * a reply and writes that out, until an error or the reply ends the connection. Callers on other
 * threads share the script, the stored requests and the counters with it under one mutex, and a
 * condition variable wakes those waiting for a count. The destructor stops the loop and joins the
 * thread.
 */
#include "support/fake_https_server.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/loopback_tls.hpp"
#include "support/temp_files.hpp"

namespace kestrune::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Awaited operations hand back their error code as a value instead of throwing, so a client that
// drops the connection ends a coroutine by a plain co_return.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxRequestHead = 1024 * 1024;

std::string lower(std::string_view text) {
    std::string out(text);
    // Taking each character as unsigned char matters, since std::tolower is undefined for negative
    // values other than EOF.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Only the reply's own names are lowered, so `name` must be given in lower case.
bool has_header(const FakeReply& reply, std::string_view name) {
    return std::ranges::any_of(reply.headers, [&](const auto& header) { return lower(header.first) == name; });
}

// The value of the content-length field of a request head, 0 without one.
std::size_t request_body_length(std::string_view head) {
    const std::string text = lower(head);
    // The leading CRLF ties the match to the start of a header line, so a name that merely ends in
    // "content-length" does not count. The pattern is 17 characters long, hence the step below.
    const std::size_t at = text.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    std::size_t pos = at + 17;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    std::size_t length = 0;
    // The bound on `length` keeps the multiplication from overflowing: once the value reaches
    // 1048576 no further digit is taken, so it cannot pass 10485759.
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) != 0 && length < kMaxRequestHead) {
        length = length * 10 + static_cast<std::size_t>(text[pos++] - '0');
    }
    return length;
}

std::string head_of(const FakeReply& reply, std::size_t body_length) {
    std::string head = reply.status_line + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    // A framing header set by the script suppresses the automatic one. A reply with a 5-byte body
    // and its own "content-length: 10" therefore goes out as written, promising more than it
    // sends.
    const bool framed = has_header(reply, "content-length") || has_header(reply, "transfer-encoding");
    if (reply.body_mode == FakeReply::Body::Chunked && !framed) {
        head += "transfer-encoding: chunked\r\n";
    } else if (!framed) {
        head += fmt::format("content-length: {}\r\n", body_length);
    }
    head += "\r\n";
    return head;
}

}  // namespace

struct FakeHttpsServer::Impl : std::enable_shared_from_this<Impl> {
    // Declared first and so destroyed last, after the acceptor that refers to it.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    asio::ssl::context tls{asio::ssl::context::tls_server};
    bool use_tls = true;
    std::uint16_t port = 0;
    TempDir dir;
    std::filesystem::path ca_path;
    std::thread thread;

    // Guards the script, the requests, both counters and the socket list. The port, the TLS flag
    // and the CA path are set before the thread starts and not changed later, so they are read
    // without it.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Script script = [](std::size_t, const std::string&) { return FakeReply{}; };
    std::vector<std::string> requests;
    std::size_t connections = 0;
    std::size_t closed = 0;
    // Weak, so that the list does not keep a finished connection's socket alive; the serving
    // coroutine holds the owning pointer.
    std::vector<std::weak_ptr<tcp::socket>> open_sockets;

    void count_closed() {
        {
            std::lock_guard guard(mutex);
            ++closed;
        }
        changed.notify_all();
    }

    // The index is the number of requests stored before this one, over all connections. Waiters
    // are notified before the script runs, so wait_for_requests can return before the reply
    // exists.
    FakeReply record(std::string request) {
        Script current;
        std::size_t index = 0;
        {
            std::lock_guard guard(mutex);
            index = requests.size();
            requests.push_back(request);
            current = script;
        }
        changed.notify_all();
        // Called on a copy with the mutex released, so a script may itself use requests() or
        // answer(), which lock the same non-recursive mutex.
        return current(index, request);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(kTuple);
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            // Other accept errors concern a single attempt, and the loop goes on listening.
            if (ec) continue;
            auto shared = std::make_shared<tcp::socket>(std::move(socket));
            {
                std::lock_guard guard(mutex);
                ++connections;
                open_sockets.push_back(shared);
            }
            changed.notify_all();
            // Spawned rather than awaited, so that a slow or silent connection does not hold up
            // the next accept.
            asio::co_spawn(io, serve(shared), asio::detached);
        }
    }

    asio::awaitable<void> serve(std::shared_ptr<tcp::socket> socket) {
        if (use_tls) {
            // The TLS stream only borrows the socket, which leaves it reachable for raw writes
            // beneath TLS and for close_connections().
            asio::ssl::stream<tcp::socket&> stream(*socket, tls);
            auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
            if (!ec) co_await exchange(stream, *socket);
        } else {
            co_await exchange(*socket, *socket);
        }
        boost::system::error_code ignored;
        socket->close(ignored);
        // Reached after a failed handshake too, so such a connection counts as closed although it
        // stored no request.
        count_closed();
    }

    template <class Stream>
    asio::awaitable<void> exchange(Stream& stream, tcp::socket& socket) {
        // Lives across requests: bytes read beyond one request stay here and begin the next.
        std::string buffer;
        for (;;) {
            std::size_t head_end = std::string::npos;
            while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
                if (buffer.size() > kMaxRequestHead) co_return;
                char chunk[4096];
                auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), kTuple);
                if (ec) co_return;
                buffer.append(chunk, n);
                // A TLS handshake record sent to the plain server gets what an HTTP server says to it.
                if (!use_tls && buffer.front() == '\x16') {
                    static constexpr std::string_view kBadRequest =
                        "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n";
                    co_await asio::async_write(stream, asio::buffer(kBadRequest), kTuple);
                    co_return;
                }
            }
            // Head, blank line and body. For "POST / HTTP/1.1" with just "content-length: 5",
            // head_end is 34 and the total is 34 + 4 + 5 = 43 bytes.
            const std::size_t total = head_end + 4 + request_body_length(std::string_view(buffer).substr(0, head_end));
            while (buffer.size() < total) {
                char chunk[4096];
                auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), kTuple);
                if (ec) co_return;
                buffer.append(chunk, n);
            }
            FakeReply reply = record(buffer.substr(0, total));
            buffer.erase(0, total);

            // Checked after record(), so the unanswered request still shows up in requests() and
            // uses up an index.
            if (reply.then == FakeReply::Then::CloseBeforeHead) co_return;
            asio::steady_timer timer(io);
            if (reply.then == FakeReply::Then::Silence) {
                // Reads on without answering, so that the client's close ends the connection.
                for (;;) {
                    char chunk[4096];
                    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), kTuple);
                    if (ec) co_return;
                }
            }
            if (reply.delay.count() > 0) {
                timer.expires_after(reply.delay);
                co_await timer.async_wait(kTuple);
            }
            std::string head;
            std::string body;
            switch (reply.body_mode) {
                case FakeReply::Body::Raw: head = reply.status_line; break;
                case FakeReply::Body::Chunked:
                    head = head_of(reply, 0);
                    // Chunk sizes are hexadecimal: "hello" becomes "5\r\nhello\r\n0\r\n\r\n", and
                    // a 26-byte body starts with "1a". An empty body needs its own case, because a
                    // zero-size chunk already ends the message and anything after it would be
                    // taken for the next reply.
                    body = reply.body.empty() ? "0\r\n\r\n"
                                              : fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", reply.body.size(), reply.body);
                    break;
                case FakeReply::Body::Whole:
                case FakeReply::Body::Dripped:
                    head = head_of(reply, reply.body.size());
                    body = reply.body;
                    break;
            }
            const bool drip = reply.body_mode == FakeReply::Body::Dripped;
            if (drip && reply.drip_head) {
                body = head + body;
                head.clear();
            }
            // Without dripping, everything moves into `head` and leaves in one write; the emptied
            // body makes the byte loop below do nothing.
            if (!drip) {
                head += body;
                body.clear();
            }
            if (!head.empty()) {
                auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), kTuple);
                if (ec) co_return;
            }
            for (const char byte : body) {
                // The wait comes before each byte, the first included: 5 bytes at 20 ms take at
                // least 100 ms.
                timer.expires_after(reply.drip_interval);
                co_await timer.async_wait(kTuple);
                auto [ec, n] = co_await asio::async_write(stream, asio::buffer(&byte, 1), kTuple);
                if (ec) co_return;
            }
            if (!reply.raw_tcp_after.empty()) {
                // Goes to the socket and not to `stream`, so under TLS these bytes arrive
                // unencrypted between records.
                co_await asio::async_write(socket, asio::buffer(reply.raw_tcp_after), kTuple);
                co_return;
            }
            if (reply.then == FakeReply::Then::Close) {
                boost::system::error_code ignored;
                socket.shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
        }
    }
};

FakeHttpsServer::FakeHttpsServer(FakeHttpsServerOptions options) : impl_(std::make_shared<Impl>()) {
    Impl& impl = *impl_;
    impl.use_tls = options.tls;
    impl.ca_path = impl.dir / "ca.pem";
    // Runs for plain HTTP as well, so the port and the CA path are set in both modes.
    impl.port = listen_with_test_ca(
        impl.acceptor, impl.tls, impl.ca_path,
        {.common_name = "fake-server", .dns_names = options.dns_names, .ip_addresses = options.ip_addresses});
    // Queued before the thread starts, as run() returns at once when it has no work.
    asio::co_spawn(impl.io, impl.accept_loop(), asio::detached);
    impl.thread = std::thread([&impl] { impl.io.run(); });
}

FakeHttpsServer::~FakeHttpsServer() {
    impl_->io.stop();
    // The thread uses Impl by reference, so it must have ended before impl_ is released.
    impl_->thread.join();
}

std::uint16_t FakeHttpsServer::port() const { return impl_->port; }

std::string FakeHttpsServer::url(const std::string& path_and_query) const {
    return fmt::format("{}://127.0.0.1:{}{}", impl_->use_tls ? "https" : "http", impl_->port, path_and_query);
}

const std::filesystem::path& FakeHttpsServer::ca_file() const { return impl_->ca_path; }

void FakeHttpsServer::answer(FakeReply reply) {
    answer([reply = std::move(reply)](std::size_t, const std::string&) { return reply; });
}

void FakeHttpsServer::answer(std::vector<FakeReply> replies) {
    // An empty list becomes one default reply, which keeps size() - 1 below from wrapping around.
    if (replies.empty()) replies.emplace_back();
    // The index keeps counting from the server's start, not from this call: with two replies set
    // after three requests, the next has index 3 and gets replies[1].
    answer([replies = std::move(replies)](std::size_t index, const std::string&) {
        return replies[std::min(index, replies.size() - 1)];
    });
}

void FakeHttpsServer::answer(Script script) {
    std::lock_guard guard(impl_->mutex);
    impl_->script = std::move(script);
}

std::vector<std::string> FakeHttpsServer::requests() const {
    std::lock_guard guard(impl_->mutex);
    return impl_->requests;
}

std::size_t FakeHttpsServer::connections() const {
    std::lock_guard guard(impl_->mutex);
    return impl_->connections;
}

std::size_t FakeHttpsServer::closed_connections() const {
    std::lock_guard guard(impl_->mutex);
    return impl_->closed;
}

bool FakeHttpsServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // The condition is tested before any waiting, so a count reached earlier returns true at once.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

bool FakeHttpsServer::wait_for_closed(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->closed >= count; });
}

// Must not be called from a script: that runs on the server's thread, which would then block here
// waiting for work only it can do.
void FakeHttpsServer::close_connections() {
    std::vector<std::shared_ptr<tcp::socket>> sockets;
    {
        std::lock_guard guard(impl_->mutex);
        for (auto& weak : impl_->open_sockets) {
            if (auto socket = weak.lock()) sockets.push_back(std::move(socket));
        }
        impl_->open_sockets.clear();
    }
    const std::size_t before = closed_connections();
    // Posted because the server's thread is the one using these sockets. Cancelling fails a
    // pending read, which ends exchange() and lets serve() count the connection.
    asio::post(impl_->io, [sockets] {
        for (const auto& socket : sockets) {
            boost::system::error_code ignored;
            socket->shutdown(tcp::socket::shutdown_both, ignored);
            socket->cancel(ignored);
        }
    });
    wait_for_closed(before + sockets.size());
}

}  // namespace kestrune::testing
