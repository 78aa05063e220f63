#pragma once

// The HTTP server state shared by every TCP connection. For now it holds the server TLS
// context; routing, web resources and the WebSocket gateway come with their subsystems.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "common/config/config.hpp"
#include "common/errors/error.hpp"

namespace kestrune::http::server {

class Server {
public:
    // Fails with "TLS acceptor configuration failed" over the TLS builder's error.
    static boost::asio::awaitable<common::errors::Result<std::shared_ptr<Server>>> create(
        std::shared_ptr<const common::config::Config> config);

    explicit Server(std::shared_ptr<boost::asio::ssl::context> tls) : tls_(std::move(tls)) {}
    [[nodiscard]] boost::asio::ssl::context& tls() const { return *tls_; }

private:
    std::shared_ptr<boost::asio::ssl::context> tls_;
};

}  // namespace kestrune::http::server
