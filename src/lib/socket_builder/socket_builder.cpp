/*
 * Turns the configured addresses into bound sockets of three kinds: TCP acceptors for the web
 * endpoints, UDP sockets for QUIC and an optional TCP acceptor for the health check. build() runs
 * the three steps in turn and gathers their results in one Sockets value. Each step puts the
 * address it was working on in front of the error. The sockets made so far sit in local variables,
 * so a return on failure closes them.
 */
#include "lib/socket_builder/socket_builder.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/logging/log.hpp"
#include "common/os/bound_socket.hpp"
#include "http/listener/listener.hpp"

namespace kestrune::lib::socket_builder {

namespace {
// Operators filter the log on this text: it stays the same wherever the builder's code lives.
constexpr std::string_view kLogTarget = "kestrune_lib::common::socket_builder";
// Connections the kernel may queue on the health listener before they are accepted; Linux lowers
// the number to net.core.somaxconn when that is smaller.
constexpr int kHealthBacklog = 1024;

std::string bind_context(const config::SocketAddress& address) {
    return fmt::format("Cannot bind address '{}'", config::to_string(address));
}
}  // namespace

namespace asio = boost::asio;
namespace os = common::os;
using common::errors::Result;
using common::errors::with_context;
using quic::hallet_binding::HalletAcceptor;
using quic::hallet_binding::UdpSocketFd;

Result<std::vector<asio::ip::tcp::acceptor>> SocketBuilder::build_http_listeners() const {
    const auto& endpoints = config_->gateway.web_listen_endpoints;
    // The addresses are logged before the first bind, so when one fails the log already shows the
    // whole list.
    for (const auto& address : endpoints)
        KLOG_INFO("Creating TCP listener for HTTP gateway on {}", config::to_string(address));
    std::vector<asio::ip::tcp::acceptor> listeners;
    for (const auto& address : endpoints) {
        // An acceptor has no default constructor, so an empty optional gives the macro something
        // to assign to.
        std::optional<asio::ip::tcp::acceptor> listener;
        KESTRUNE_TRY_ASSIGN(listener, with_context(http::listener::build_tcp_listner(*config_, address, executor_),
                                                   bind_context(address)));
        listeners.push_back(std::move(*listener));
    }
    return listeners;
}

Result<std::vector<UdpSocketFd>> SocketBuilder::build_quic_sockets() const {
    const auto& endpoints = config_->gateway.quic_listen_endpoints;
    for (const auto& address : endpoints)
        KLOG_INFO("Creating UDP socket for QUIC gateway on {}", config::to_string(address));
    std::vector<UdpSocketFd> sockets;
    for (const auto& address : endpoints) {
        auto socket = HalletAcceptor::build_udp_socket(address);
        // The acceptor's own error type becomes the common Error first, so that all three kinds of
        // socket fail with the same type.
        if (!socket) return std::unexpected(socket.error().to_error().context(bind_context(address)));
        sockets.push_back(std::move(*socket));
    }
    return sockets;
}

Result<std::optional<asio::ip::tcp::acceptor>> SocketBuilder::build_health_socket() const {
    // Having no health address is a valid setting: the result is a success that holds an empty
    // optional.
    if (!config_->health_check) return std::optional<asio::ip::tcp::acceptor>();
    const auto& address = *config_->health_check;
    KLOG_INFO("Creating TCP listener for health check on {}", config::to_string(address));
    // The system's default for IPv6 wildcards (dual stack), Nagle on; a failure names the
    // address over the system's error, without the failing step.
    auto fd = os::bind_socket(address.ip, address.port,
                              {.transport = os::Transport::Tcp,
                               .ipv6_only = false,
                               .reuse_address = true,
                               .non_blocking = true,
                               .no_delay = false,
                               .backlog = kHealthBacklog});
    // Takes the underlying error when there is one and the bind error itself otherwise, so the
    // cause is not lost.
    if (!fd) return std::unexpected(fd.error().source().value_or(fd.error()).context(bind_context(address)));
    std::optional<asio::ip::tcp::acceptor> acceptor;
    KESTRUNE_TRY_ASSIGN(acceptor, with_context(http::listener::adopt_listener(std::move(*fd), address.ip, executor_),
                                               bind_context(address)));
    return acceptor;
}

Result<Sockets> SocketBuilder::build() const {
    Sockets sockets;
    KESTRUNE_TRY_ASSIGN(sockets.http, build_http_listeners());
    KESTRUNE_TRY_ASSIGN(sockets.quic, build_quic_sockets());
    KESTRUNE_TRY_ASSIGN(sockets.health, build_health_socket());
    return sockets;
}

}  // namespace kestrune::lib::socket_builder
