/*
 * Starts outgoing QUIC connections, each from a client endpoint of its own. An attempt builds its
 * client configuration from the transport settings and TLS, binds a local endpoint, installs the
 * configuration there and then asks for the connection. A step that fails ends the attempt with
 * its error. What comes back on success is a HalletConnecting for the server leg, which carries
 * the connection still being set up along with the local address.
 */
#include "quic/hallet_binding/connector.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "common/errors/error.hpp"
#include "common/logging/log.hpp"
#include "common/tls/tls_builders.hpp"
#include "hallet_proto_tls/crypto/tls/quic_client_config.hpp"
#include "quic/hallet_binding/error_mapping.hpp"
#include "quic/hallet_binding/log_target.hpp"
#include "quic/hallet_binding/transport_settings.hpp"

namespace kestrune::quic::hallet_binding {

namespace asio = boost::asio;
namespace gw = common::gateway_errors;
using common::config::QuicZukAlpn;
using ::hallet::endpoint::Endpoint;
using ::hallet::endpoint::SocketAddress;

// An empty make_endpoint is replaced by Endpoint::client, so connect can call make_endpoint_
// without checking it. Passing another function changes how each attempt gets its endpoint.
HalletConnector::HalletConnector(std::shared_ptr<const common::config::Config> config, QuicZukAlpn alpn,
                                 MakeEndpoint make_endpoint)
    : config_(std::move(config)), alpn_(alpn), make_endpoint_(std::move(make_endpoint)) {
    if (!make_endpoint_) make_endpoint_ = [](const SocketAddress& local) { return Endpoint::client(local); };
}

// Runs again for each connect call, since the ALPN may differ from one attempt to the next. The
// transport settings come first, and if they fail no TLS configuration is built.
transport::Outcome<hallet_proto::config::ClientConfig> HalletConnector::build_config(
    const common::config::Config& config, QuicZukAlpn alpn) {
    const auto& orbel = config.orbel;
    std::shared_ptr<hallet_proto::config::TransportConfig> transport;
    KESTRUNE_TRY_ASSIGN(transport, transport_settings(orbel));
    KLOG_DEBUG("Connector transport configuration: {}", *transport);
    KLOG_DEBUG("QUIC connector ZUK ALPN: {}", common::config::debug_name(alpn));

    // Exactly one protocol is offered, so the handshake has no second ALPN to fall back to.
    const std::vector<std::string> offered{std::string(common::config::alpn_id(alpn))};
    std::shared_ptr<const hallet_proto_tls::crypto::tls::QuicClientConfig> crypto;
    KESTRUNE_TRY_ASSIGN(
        crypto, quic_crypto<hallet_proto_tls::crypto::tls::QuicClientConfig>(
                    common::tls::ClientTlsConfigBuilder(common::config::tls_client_config(orbel), offered).build_quic(),
                    "Cannot create TLS configuration for connector", "cannot build QUIC connector"));
    hallet_proto::config::ClientConfig client(std::move(crypto));
    client.transport_config(std::move(transport));
    return client;
}

// The arguments are taken by value because the coroutine may start after the caller's own
// variables are gone. The connector itself is reached through this and must outlive the awaitable.
asio::awaitable<transport::Outcome<HalletConnecting>> HalletConnector::connect(asio::ip::udp::endpoint address,
                                                                               std::string server_name,
                                                                               std::optional<QuicZukAlpn> alpn) {
    // Built before an endpoint is made, so a bad configuration fails without binding a socket. An
    // ALPN given for this call wins over the connector's own.
    std::optional<hallet_proto::config::ClientConfig> client;
    KESTRUNE_CO_TRY_ASSIGN(client, build_config(*config_, alpn.value_or(alpn_)));

    // One endpoint per attempt. The dual-stack wildcard reaches either family; a host
    // without IPv6 still reaches IPv4 servers from an IPv4 wildcard.
    auto endpoint = make_endpoint_(SocketAddress::v6({}, 0));
    // An IPv6 target gets no second try, as an IPv4 socket could not reach it. If the second bind
    // fails too, its error is the one returned, and the first is seen only in the log.
    if (!endpoint && address.address().is_v4()) {
        KLOG_DEBUG("Cannot bind [::]:0 ({}), binding 0.0.0.0:0", endpoint.error().message());
        endpoint = make_endpoint_(SocketAddress::v4({}, 0));
    }
    if (!endpoint) {
        co_return std::unexpected(
            internal_io_failure(endpoint.error()).context("Failure on connector-endpoint creation"));
    }
    // Must come before connect, which is given no configuration and relies on the endpoint's
    // default.
    endpoint->set_default_client_config(std::move(*client));
    // Both binds ask for port 0, so the real port is known only by asking the bound endpoint.
    const auto local = endpoint->local_addr();
    if (!local) {
        co_return std::unexpected(internal_failure(common::errors::Error(local.error()))
                                      .context("Cannot retrieve bind address for connector"));
    }
    auto connecting = endpoint->connect(from_udp_endpoint(address), server_name);
    // Whatever the cause, a refusal to start is reported as ConnectionClosed with ErrorIO; the
    // actual reason survives only as text in the wrapped error.
    if (!connecting) {
        co_return std::unexpected(gw::GatewayError(gw::ConnectionClosed{gw::CloseReason::ErrorIO}, std::nullopt, false,
                                                   common::errors::Error(fmt::format("{}", connecting.error())))
                                      .context("Connection failed"));
    }
    // The endpoint's handle goes here; the endpoint serves the connection until it ends.
    co_return HalletConnecting(co_await asio::this_coro::executor, to_udp_endpoint(*local), std::move(*connecting),
                               Leg::Server);
}

}  // namespace kestrune::quic::hallet_binding
