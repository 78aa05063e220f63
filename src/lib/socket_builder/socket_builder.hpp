#pragma once

// Binds every socket the gateway takes traffic on, once, at start-up: an address that
// cannot be bound stops the process with the address in the error instead of failing
// one service later. A reload never binds again.

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/config/config.hpp"
#include "common/errors/error.hpp"
#include "quic/hallet_binding/acceptor.hpp"

namespace kestrune::lib::socket_builder {

namespace config = common::config;
namespace errors = common::errors;

// Destroying it closes every socket in it.
struct Sockets {
    std::vector<boost::asio::ip::tcp::acceptor> http;     // one per web listen endpoint, in order
    std::vector<quic::hallet_binding::UdpSocketFd> quic;  // one per QUIC listen endpoint, in order
    std::optional<boost::asio::ip::tcp::acceptor> health;
};

class SocketBuilder {
public:
    // Listeners are registered with `executor`.
    SocketBuilder(std::shared_ptr<const config::Config> config, boost::asio::any_io_executor executor)
        : config_(std::move(config)), executor_(std::move(executor)) {}

    // The HTTP listeners, then the QUIC sockets, then the health-check listener. The
    // first failure closes what was made and gives "Cannot bind address '{}'" over the
    // failing step.
    [[nodiscard]] errors::Result<Sockets> build() const;
    [[nodiscard]] errors::Result<std::vector<quic::hallet_binding::UdpSocketFd>> build_quic_sockets() const;
    [[nodiscard]] errors::Result<std::optional<boost::asio::ip::tcp::acceptor>> build_health_socket() const;

private:
    [[nodiscard]] errors::Result<std::vector<boost::asio::ip::tcp::acceptor>> build_http_listeners() const;

    std::shared_ptr<const config::Config> config_;
    boost::asio::any_io_executor executor_;
};

}  // namespace kestrune::lib::socket_builder
