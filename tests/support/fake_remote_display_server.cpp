#include "support/fake_remote_display_server.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/orbel/message/orbel_message.hpp"
#include "common/orbel/proto/setup.hpp"
#include "http/websocket_protocol/handshake.hpp"
#include "http/websocket_protocol/websocket_stream.hpp"
#include "support/loopback_tls.hpp"
#include "support/temp_files.hpp"

namespace kestrune::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = http::websocket_protocol;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using ServerSocket = ws::WebSocketStream<ws::Role::Server, TlsStream>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

ws::Message binary(std::string bytes) {
    return {ws::Side::ServerSide, ws::MessageKind::Binary, std::move(bytes), std::nullopt};
}

std::string frame_of(const common::proto::setup::ServerMessage& message) {
    auto frame = common::message::OrbelMessage::try_from(message);
    if (!frame) return {};
    return {frame->buffer().begin(), frame->buffer().end()};
}

std::string confirm_frame(std::uint32_t connection_id) {
    common::proto::setup::ServerMessage message;
    message.mutable_connection_confirm()->set_connection_id(connection_id);
    return frame_of(message);
}

std::string abort_frame(std::uint32_t reason) {
    common::proto::setup::ServerMessage message;
    message.mutable_connection_abort()->set_reason(
        static_cast<common::proto::setup::ConnectionAbort::AbortingReason>(static_cast<std::int32_t>(reason)));
    return frame_of(message);
}

}  // namespace

struct FakeRemoteDisplayServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    asio::ssl::context tls{asio::ssl::context::tls_server};
    FakeRemoteDisplayOptions options;
    std::uint16_t port = 0;
    TempDir dir;
    std::filesystem::path ca_path;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::string> requests;
    std::vector<ws::Message> messages;
    std::vector<FakePing> pings;
    std::size_t connections = 0;
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    void record(ws::Message message) {
        {
            std::lock_guard guard(mutex);
            messages.push_back(std::move(message));
        }
        changed.notify_all();
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(kTuple);
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            if (ec) continue;
            std::size_t number = 0;
            {
                std::lock_guard guard(mutex);
                number = connections++;
            }
            changed.notify_all();
            asio::co_spawn(io, serve(std::move(socket), number), asio::detached);
        }
    }

    // Reads until the end of the stream or an error; data and close messages are kept.
    // Echoing sends text and binary back and answers a close with the same frame.
    asio::awaitable<void> read_all(ServerSocket& socket, bool echo, std::size_t connection) {
        for (;;) {
            auto got = co_await socket.read();
            if (!got || !*got) co_return;
            ws::Message message = std::move(**got);
            if (message.kind == ws::MessageKind::Ping) {
                std::lock_guard guard(mutex);
                pings.push_back({connection, std::chrono::steady_clock::now() - started});
            }
            if (message.kind == ws::MessageKind::Ping || message.kind == ws::MessageKind::Pong) continue;
            record(message);
            if (!echo) continue;
            const bool closing = message.kind == ws::MessageKind::Close;
            message.side = ws::Side::ServerSide;
            if (co_await socket.send(std::move(message))) co_return;
            if (closing) {
                (void)co_await socket.close();
                co_return;
            }
        }
    }

    asio::awaitable<void> serve(tcp::socket tcp_socket, std::size_t connection) {
        TlsStream stream(std::move(tcp_socket), tls);
        auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
        if (handshake_ec) co_return;
        beast::flat_buffer buffer;
        beast::http::request<beast::http::empty_body> request;
        auto [read_ec, read] = co_await beast::http::async_read(stream, buffer, request, kTuple);
        (void)read;
        if (read_ec) co_return;
        {
            std::ostringstream head;
            head << request.base();
            std::lock_guard guard(mutex);
            requests.push_back(head.str());
        }
        changed.notify_all();

        if (options.upgrade == FakeUpgrade::Silent) {
            std::array<char, 512> sink{};
            for (;;) {
                auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
                (void)n;
                if (ec) co_return;
            }
        }
        if (options.upgrade == FakeUpgrade::Refuse) {
            beast::http::response<beast::http::empty_body> refusal{beast::http::status::forbidden, 11};
            refusal.content_length(0);
            co_await beast::http::async_write(stream, refusal, kTuple);
            co_return;
        }
        auto response = ws::make_upgrade_response(request.base());
        if (!response) co_return;
        if (options.upgrade == FakeUpgrade::WrongKey) {
            response->set(beast::http::field::sec_websocket_accept, ws::accept_key("some other key"));
        } else if (options.upgrade == FakeUpgrade::Extension) {
            response->set(beast::http::field::sec_websocket_extensions, "permessage-deflate");
        }
        auto [write_ec, written] = co_await beast::http::async_write(stream, *response, kTuple);
        (void)written;
        if (write_ec || options.upgrade != FakeUpgrade::Accept) co_return;

        std::string behind(static_cast<const char*>(buffer.data().data()), buffer.size());
        ServerSocket socket(std::move(stream), ws::kMessageLimit, std::move(behind));
        auto first = co_await socket.read();
        if (!first || !*first) co_return;
        record(std::move(**first));

        for (const FakeServerStep& step : options.script) {
            switch (step.kind) {
                case FakeServerStep::Kind::Confirm:
                    if (co_await socket.send(binary(confirm_frame(step.value)))) co_return;
                    break;
                case FakeServerStep::Kind::Abort:
                    if (co_await socket.send(binary(abort_frame(step.value)))) co_return;
                    break;
                case FakeServerStep::Kind::Silence: co_await read_all(socket, false, connection); co_return;
                case FakeServerStep::Kind::Close: {
                    ws::Message bye{ws::Side::ServerSide, ws::MessageKind::Close, "", step.close};
                    if (co_await socket.send(std::move(bye))) co_return;
                    co_await read_all(socket, false, connection);
                    co_return;
                }
                case FakeServerStep::Kind::Drop: co_return;
                case FakeServerStep::Kind::Echo: co_await read_all(socket, true, connection); co_return;
            }
        }
        co_await read_all(socket, false, connection);
    }
};

FakeRemoteDisplayServer::FakeRemoteDisplayServer(FakeRemoteDisplayOptions options) : impl_(std::make_shared<Impl>()) {
    Impl& impl = *impl_;
    impl.options = std::move(options);
    impl.ca_path = impl.dir / "ca.pem";
    impl.port = listen_with_test_ca(
        impl.acceptor, impl.tls, impl.ca_path,
        {.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
    asio::co_spawn(impl.io, impl.accept_loop(), asio::detached);
    impl.thread = std::thread([&impl] { impl.io.run(); });
}

FakeRemoteDisplayServer::~FakeRemoteDisplayServer() {
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t FakeRemoteDisplayServer::port() const { return impl_->port; }
const std::filesystem::path& FakeRemoteDisplayServer::ca_file() const { return impl_->ca_path; }

std::vector<std::string> FakeRemoteDisplayServer::upgrade_requests() const {
    std::lock_guard guard(impl_->mutex);
    return impl_->requests;
}

std::vector<http::websocket_protocol::Message> FakeRemoteDisplayServer::messages(std::size_t first) const {
    std::lock_guard guard(impl_->mutex);
    if (first >= impl_->messages.size()) return {};
    return {impl_->messages.begin() + static_cast<std::ptrdiff_t>(first), impl_->messages.end()};
}

std::vector<FakePing> FakeRemoteDisplayServer::pings(std::size_t first) const {
    std::lock_guard guard(impl_->mutex);
    if (first >= impl_->pings.size()) return {};
    return {impl_->pings.begin() + static_cast<std::ptrdiff_t>(first), impl_->pings.end()};
}

std::size_t FakeRemoteDisplayServer::connections() const {
    std::lock_guard guard(impl_->mutex);
    return impl_->connections;
}

bool FakeRemoteDisplayServer::wait_for_messages(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->messages.size() >= count; });
}

bool FakeRemoteDisplayServer::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->connections >= count; });
}

}  // namespace kestrune::testing
