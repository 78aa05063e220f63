#include "http/server/server.hpp"

#include "common/tls/tls_builders.hpp"

namespace kestrune::http::server {

boost::asio::awaitable<common::errors::Result<std::shared_ptr<Server>>> Server::create(
    std::shared_ptr<const common::config::Config> config) {
    auto tls = common::tls::ServerTlsConfigBuilder(common::config::tls_server_config(config->gateway)).build();
    KESTRUNE_CO_TRY_CONTEXT(tls, "TLS acceptor configuration failed");
    co_return std::make_shared<Server>(std::move(*tls));
}

}  // namespace kestrune::http::server
