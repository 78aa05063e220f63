#include "lib/socket_builder/socket_builder.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/logging/log.hpp"
#include "common/os/file_reading.hpp"
#include "http/gateway/listener.hpp"

namespace kestrune::lib::socket_builder {

namespace {
constexpr std::string_view kLogTarget = "kestrune_lib::lib::socket_builder";
constexpr int kHealthBacklog = 1024;

std::string bind_context(const config::SocketAddress& address) {
    return fmt::format("Cannot bind address '{}'", config::to_string(address));
}
}  // namespace

namespace asio = boost::asio;
namespace os = common::os;
using common::errors::Error;
using common::errors::Result;
using quic::transport::hallet::HalletAcceptor;
using quic::transport::hallet::UdpSocketFd;

Result<std::vector<asio::ip::tcp::acceptor>> SocketBuilder::build_http_listeners() const {
    const auto& endpoints = config_->gateway.web_listen_endpoints;
    for (const auto& address : endpoints) KLOG_INFO("Creating TCP listener for HTTP gateway on {}", config::to_string(address));
    std::vector<asio::ip::tcp::acceptor> listeners;
    for (const auto& address : endpoints) {
        auto listener = http::gateway::build_tcp_listner(*config_, address, executor_);
        KESTRUNE_TRY_CONTEXT(listener, bind_context(address));
        listeners.push_back(std::move(*listener));
    }
    return listeners;
}

Result<std::vector<UdpSocketFd>> SocketBuilder::build_quic_sockets() const {
    const auto& endpoints = config_->gateway.quic_listen_endpoints;
    for (const auto& address : endpoints) KLOG_INFO("Creating UDP socket for QUIC gateway on {}", config::to_string(address));
    std::vector<UdpSocketFd> sockets;
    for (const auto& address : endpoints) {
        auto socket = HalletAcceptor::build_udp_socket(address);
        if (!socket) return std::unexpected(socket.error().to_error().context(bind_context(address)));
        sockets.push_back(std::move(*socket));
    }
    return sockets;
}

Result<std::optional<asio::ip::tcp::acceptor>> SocketBuilder::build_health_socket() const {
    if (!config_->health_check) return std::optional<asio::ip::tcp::acceptor>();
    const auto& address = *config_->health_check;
    KLOG_INFO("Creating TCP listener for health check on {}", config::to_string(address));
    const auto failure = [&] {
        return std::unexpected(Error(std::error_code(errno, std::system_category())).context(bind_context(address)));
    };
    const asio::ip::tcp::endpoint native(address.ip, address.port);
    os::UniqueFd fd(::socket(native.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
    if (!fd) return failure();
    const int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return failure();
    if (::bind(fd.get(), native.data(), static_cast<socklen_t>(native.size())) != 0) return failure();
    if (::listen(fd.get(), kHealthBacklog) != 0) return failure();
    asio::ip::tcp::acceptor acceptor(executor_);
    boost::system::error_code ec;
    acceptor.assign(native.protocol(), fd.get(), ec);
    if (ec) return std::unexpected(Error(std::error_code(ec)).context(bind_context(address)));
    (void)fd.release();
    return std::optional<asio::ip::tcp::acceptor>(std::move(acceptor));
}

Result<Sockets> SocketBuilder::build() const {
    Sockets sockets;
    KESTRUNE_TRY_ASSIGN(sockets.http, build_http_listeners());
    KESTRUNE_TRY_ASSIGN(sockets.quic, build_quic_sockets());
    KESTRUNE_TRY_ASSIGN(sockets.health, build_health_socket());
    return sockets;
}

}  // namespace kestrune::lib::socket_builder
