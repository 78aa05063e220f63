#pragma once

// The gateway's own connection to a remote-display server, one attempt at a time: name
// lookup, TCP, TLS, the idle time-out stream and the WebSocket client handshake, all
// under one establish time-out. The connector is immutable after creation and serves
// every WebSocket connection of the HTTP server at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/config/config.hpp"
#include "common/errors/error.hpp"
#include "common/gateway_errors/gateway_error.hpp"
#include "common/lifecycle/timeout_stream/timeout_stream.hpp"
#include "common/sync/clock.hpp"
#include "common/text_utils/user_agent.hpp"
#include "common/tls/tls_builders.hpp"
#include "common/tls/tls_stream.hpp"
#include "http/websocket_protocol/handshake.hpp"
#include "http/websocket_protocol/websocket_stream.hpp"

namespace kestrune::http::connector {

using common::gateway_errors::GatewayError;

using ServerTransport = common::timeout_stream::TimeoutStream<common::tls::TlsStream>;
using ServerStream = websocket_protocol::WebSocketStream<websocket_protocol::Role::Client, ServerTransport>;

// An open connection to a remote-display server and the descriptor of its TCP socket
// (for the TCP statistics of the server side). Default-constructible, as every result a
// coroutine hands to Asio must be; a connection that the connector returns always holds
// a stream.
struct ServerConnection {
    std::unique_ptr<ServerStream> stream;
    int descriptor = -1;
};

using ConnectResult = std::expected<ServerConnection, GatewayError>;

// The product token and version every upgrade request carries.
inline constexpr std::string_view kUserAgent = common::text_utils::kGatewayUserAgent;

// A DNS name as the TLS server name takes it: at most 253 bytes once one trailing dot is
// dropped, labels of 1 to 63 letters, digits, "-" or "_", none starting or ending with
// "-", the last one not all digits (so a dotted IPv4 address is no DNS name).
[[nodiscard]] bool is_valid_dns_name(std::string_view host);

// The client's upgrade request and the key it was made with (for checking the answer).
struct HandshakeRequest {
    websocket_protocol::UpgradeRequest request;
    std::string key;
};

// The upgrade request for "wss://" + host (IPv6 literals in brackets) + ":" + port +
// path: the target is the path (and query), Host and Origin ("https://" and the host)
// leave out port 443, then User-Agent and Origin follow the layer's own headers. A URL
// that does not parse (a host with a space, a path without its leading "/") is
// BadInput(BadUrl), no side.
[[nodiscard]] std::expected<HandshakeRequest, GatewayError> create_handshake_request(std::string_view host,
                                                                                     std::uint16_t port,
                                                                                     std::string_view path);

class Connector {
public:
    struct Settings {
        std::shared_ptr<const common::tls::ClientTlsContext> tls;
        std::chrono::steady_clock::duration establish_timeout;
        std::chrono::steady_clock::duration idle_timeout;
        // Name lookups run here, never on the I/O threads: a slow lookup must not stall
        // other connections.
        boost::asio::any_io_executor blocking_pool;
        // The clock of the establish and idle time-outs.
        common::sync::Clock clock{};
    };

    explicit Connector(Settings settings) : settings_(std::move(settings)) {}

    // From the [orbel] section: its TLS client settings (no client certificate, no ALPN),
    // `websocket-establish-timeout` and `tcp-idle-timeout`. Fails with "TLS connector
    // configuration failed" over the builder's error.
    [[nodiscard]] static common::errors::Result<Connector> create(const common::config::Config& config,
                                                                  boost::asio::any_io_executor blocking_pool);

    // One attempt to reach `host`:`port` and upgrade on `path`. The establish time-out
    // ends it at whatever step it is in: ConnectionClosed(Timeout), ServerSide, "Timeout
    // reached when connecting to target '{host}:{port}'". Lookup, TCP and TLS failures are
    // ConnectionClosed(ErrorIO), ServerSide; a host that is neither a DNS name nor an IP
    // literal is BadInput(InvalidDnsName) once TCP is up; a refused upgrade is classified
    // by the WebSocket layer. A TLS-layer refusal (a certificate, a protocol alert) also
    // counts TargetTlsNegotiationErrorCount and is logged at INFO.
    boost::asio::awaitable<ConnectResult> connect(std::string host, std::uint16_t port, std::string path) const;

private:
    boost::asio::awaitable<ConnectResult> establish(std::string host, std::uint16_t port, std::string path) const;

    Settings settings_;
};

}  // namespace kestrune::http::connector
