#pragma once

// The server half of a QUIC connection's client phase: once the client's main-channel
// request is read, the session is looked up, a missing or forbidden session is answered
// with a ConnectionAbort, the request is rewritten for the server (target session id,
// extension data, intermediate features), the route's hosts are resolved in order (the
// first address of each), each address is tried once within `quic-establish-timeout`,
// and the server's main channel is opened. When no server can be reached the target
// machine is probed and the client gets a ConnectionAbort ServerUnreachable.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/config/config.hpp"
#include "common/gateway_errors/gateway_error.hpp"
#include "common/logging/log.hpp"
#include "common/orbel/orbel_proto/connection_request.hpp"
#include "common/peer/connection_peer/connection_peer.hpp"
#include "common/resolver/resolver.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/race.hpp"
#include "common/target_host/host_health.hpp"
#include "common/target_host/host_lookup.hpp"
#include "quic/splicer_setup/abort_message.hpp"
#include "quic/splicer_setup/decisions.hpp"
#include "quic/transport/interfaces.hpp"

namespace kestrune::quic::splicer {

using common::gateway_errors::GatewayError;
using transport::Outcome;

// The addresses of one host name: common::target_host::lookup_host on the blocking pool, or a
// test's script.
using HostLookup = std::function<boost::asio::awaitable<common::target_host::HostAddresses>(std::string host)>;
[[nodiscard]] HostLookup blocking_pool_lookup(boost::asio::any_io_executor blocking_pool);

// One server address to try, with the host name it came from (the TLS server name).
struct ServerAddress {
    boost::asio::ip::udp::endpoint address;
    std::string server_name;
    friend bool operator==(const ServerAddress&, const ServerAddress&) = default;
};

namespace server_phase_detail {

// BadInput(ExpectedMainChannel), ClientSide: "'<channel>' channel instead of main".
[[nodiscard]] GatewayError channel_instead_of_main(const common::orbel_proto::ConnectionRequest& request);
// The abort a failed lookup gets: InvalidSessionId for an unknown session,
// ServerUnreachable for a forbidden client, none for the rest.
[[nodiscard]] std::optional<std::int32_t> abort_reason_for(const GatewayError& lookup_error);
// The route's lines (names, port, target session, connection metadata, tags, features);
// records `tags` on the span. Gives the tags as customer values.
CustomerValues log_route(const common::logging::Span& span, const common::resolver::Route& route,
                         const common::orbel_proto::ConnectionRequest& request);
// WARN "Failed to lookup host <host>: <error>".
void log_lookup_failure(const common::logging::Span& span, const std::string& host,
                        const boost::system::error_code& error);
// Internal "Failure DNS resolution" over "DNS lookup failed for all hosts: [...]".
[[nodiscard]] GatewayError dns_failed(const std::vector<std::string>& hosts);
// The attempt's INFO line and "Connecting to the server" event.
void log_attempt(const common::logging::Span& span, std::size_t number, const ServerAddress& target);
// The attempt's WARN line.
void log_attempt_failure(const common::logging::Span& span, std::size_t number, const ServerAddress& target,
                         const GatewayError& error);
// ConnectionClosed(Timeout), ServerSide, during handshake: "Attempt <n>: Connection to
// <address> timed out" over the deadline's own text. A server that stays silent is the
// server's fault like any other failed attempt, so it counts as one.
[[nodiscard]] GatewayError attempt_timed_out(std::size_t number, const boost::asio::ip::udp::endpoint& address);
[[nodiscard]] std::string address_text(const boost::asio::ip::udp::endpoint& address);

// An operation's result in an optional, as a race needs it (a result there must be
// default-constructible). Takes the operation as a named value (moved in).
template <class T>
boost::asio::awaitable<std::optional<T>> held(boost::asio::awaitable<T> operation) {
    co_return co_await std::move(operation);
}

// Connect and handshake to one address; every failure is ServerSide, the handshake's also
// during the handshake.
template <transport::QuicConnector Connector>
boost::asio::awaitable<Outcome<typename Connector::Connecting::Connection>> one_attempt(
    common::logging::Span span, Connector& connector, ServerAddress target,
    std::optional<common::config::QuicZukAlpn> alpn) {
    auto connecting = co_await connector.connect(target.address, target.server_name, alpn);
    if (!connecting) {
        connecting.error().set_side(common::gateway_errors::Side::ServerSide);
        co_return std::unexpected(std::move(connecting.error()));
    }
    KLOG_DEBUG(span, "Performing QUIC handshake on connecting server");
    auto connected = co_await std::move(*connecting).handshake();
    if (!connected) {
        connected.error().set_side(common::gateway_errors::Side::ServerSide);
        connected.error().set_during_handshake(true);
    }
    co_return connected;
}

// A connection's datagram congestion bypass, where the connection type has one.
template <class Connection>
void bypass_datagram_congestion(Connection& connection) {
    if constexpr (requires { connection.connection().set_ignore_cc_on_dgram_egress(true); }) {
        connection.connection().set_ignore_cc_on_dgram_egress(true);
    }
}

}  // namespace server_phase_detail

// The session lookup: the route, or the lookup's failure as an error without side (see
// GatewayError::from_routing_error; an unknown session is RouteNotFound). Writes the
// SessionResolution event, and for a route INFO "Route lookup found: <route>".
boost::asio::awaitable<Outcome<common::resolver::Route>> route_lookup(
    common::logging::Span span, std::shared_ptr<const common::resolver::Resolver> resolver,
    common::connection_peer::ConnectionPeer peer, std::string session_id, std::optional<std::string> extension_data);

// Rewrites the client's main-channel request for the server, in place: the route's
// session id, ForceBasicAlpn when the basic protocol is forced, the route's extension data
// when it has some, TransportNetworkStats. The features are written back as a set of the
// known codes (duplicates and unknown codes go). Gives the ALPN the server leg must offer
// instead of the client's: Orbel20Basic when forced, else none.
std::optional<common::config::QuicZukAlpn> rewrite_request(const common::logging::Span& span,
                                                           common::orbel_proto::ConnectionRequest& request,
                                                           const common::resolver::Route& route,
                                                           const common::config::GatewayConfig& gateway,
                                                           const CustomerValues& customer_values);

// The route's hosts in order, each as its first address with `port`; hosts that give
// none are skipped. None at all: dns_failed.
boost::asio::awaitable<Outcome<std::vector<ServerAddress>>> resolve_hosts(common::logging::Span span,
                                                                          std::vector<std::string> hosts,
                                                                          std::uint16_t port, HostLookup lookup);

// The per-attempt limit of `quic-establish-timeout`; none when it is too large for the
// clock (no deadline).
[[nodiscard]] std::optional<std::chrono::steady_clock::duration> establish_deadline(
    const common::config::Config& config);

// One attempt per address, in order, each (connect and handshake) within `deadline` on
// `clock`; the first established connection, or the last attempt's error. Every failure
// is the server's (ServerSide); a handshake failure and a time-out are also marked as
// during the handshake.
template <transport::QuicConnector Connector>
boost::asio::awaitable<Outcome<typename Connector::Connecting::Connection>> connect_attempts(
    common::logging::Span span, Connector& connector, std::vector<ServerAddress> addresses,
    std::optional<common::config::QuicZukAlpn> alpn_override,
    std::optional<std::chrono::steady_clock::duration> deadline, common::sync::Clock clock) {
    using Connection = typename Connector::Connecting::Connection;
    namespace detail = server_phase_detail;
    std::optional<GatewayError> last;
    std::size_t number = 0;
    for (const ServerAddress& target : addresses) {
        ++number;
        detail::log_attempt(span, number, target);
        Outcome<Connection> outcome = std::unexpected(detail::attempt_timed_out(number, target.address));
        if (deadline) {
            auto connecting = detail::one_attempt(span, connector, target, alpn_override);
            auto raced = co_await common::sync::race(detail::held(std::move(connecting)),
                                                     common::sync::sleep_unless_cancelled(clock, *deadline));
            if (raced.index() == 0) outcome = std::move(*std::get<0>(raced));
        } else {
            outcome = co_await detail::one_attempt(span, connector, target, alpn_override);
        }
        if (outcome) co_return outcome;
        detail::log_attempt_failure(span, number, target, outcome.error());
        last.emplace(std::move(outcome.error()));
    }
    // Unreachable with an address; kept for an empty list.
    if (!last) co_return std::unexpected(detail::dns_failed({}));
    co_return std::unexpected(std::move(*last));
}

// What the server half hands back to the client phase.
template <transport::QuicConnection Connection>
struct ServerReached {
    Connection server_connection;
    typename Connection::StreamReader server_main_reader;
    typename Connection::StreamWriter server_main_writer;
    bool new_connection = false;
    std::optional<boost::asio::ip::tcp::endpoint> health_check_address;
};

// What the server half uses besides the connection's own values.
struct ServerPhaseServices {
    std::shared_ptr<const common::config::Config> config;
    std::shared_ptr<const common::resolver::Resolver> resolver;
    HostLookup lookup;
    common::sync::Clock clock;  // the clock of the establish time-out
};

// The server half (see the top of this file). `request` is rewritten in place; an abort
// message, where one is due, is written to `client_writer` before the error returns.
template <transport::QuicConnector Connector, transport::QuicConnection Connection>
    requires std::same_as<typename Connector::Connecting::Connection, Connection>
boost::asio::awaitable<Outcome<ServerReached<Connection>>> handle_incoming_client_request(
    common::logging::Span span, Connector& connector, Connection& client_connection,
    typename Connection::StreamWriter& client_writer, common::orbel_proto::ConnectionRequest& request,
    const ServerPhaseServices& services, const common::connection_peer::ConnectionPeer& peer) {
    namespace detail = server_phase_detail;
    using common::orbel_proto::IntermediateFeature;
    if (request.kind() != common::orbel_proto::ConnectionRequestKind::Main) {
        co_return std::unexpected(detail::channel_instead_of_main(request));
    }
    std::optional<std::string> extension_data;
    if (!request.extension_data().empty()) extension_data = request.extension_data();
    auto lookup_peer = peer.clone();
    auto route = co_await route_lookup(span, services.resolver, std::move(lookup_peer), request.session_id(),
                                       std::move(extension_data));
    if (!route) {
        if (const auto reason = detail::abort_reason_for(route.error())) {
            co_await send_abort_message(span, client_writer, *reason, false);
        }
        co_return std::unexpected(std::move(route.error()));
    }
    const CustomerValues values = detail::log_route(span, *route, request);
    const auto alpn_override = rewrite_request(span, request, *route, services.config->gateway, values);

    auto addresses = co_await resolve_hosts(span, route->hosts, route->port, services.lookup);
    std::optional<Connection> server;
    std::optional<GatewayError> unreachable;
    if (!addresses) {
        unreachable.emplace(std::move(addresses.error()));
    } else {
        const auto deadline = establish_deadline(*services.config);
        auto connected = co_await connect_attempts(span, connector, std::move(*addresses), alpn_override, deadline,
                                                   services.clock);
        if (connected) {
            server.emplace(std::move(*connected));
        } else {
            unreachable.emplace(std::move(connected.error()));
        }
    }
    if (unreachable) {
        const auto reachable = co_await common::target_host::is_target_machine_reachable(route->health_check_address);
        common::target_host::log_host_health_status(span, false, reachable.value_or(false),
                                                    common::target_host::HostConnectionState::PreConnect);
        co_await send_abort_message(span, client_writer, kServerUnreachable, route->first_time_session_resolved);
        co_return std::unexpected(std::move(*unreachable));
    }
    if (route->health_check_address) {
        co_await common::target_host::gauge_and_log_host_health_status_short_timeout(
            span, *route->health_check_address, true, common::target_host::HostConnectionState::Connected);
    }
    const auto features = request.intermediate_features();
    const bool client_disable = features && features->contains(IntermediateFeature::DisableQuicCC);
    if (should_bypass_datagram_congestion(span, client_disable, services.config->gateway.enable_quic_cc,
                                          route->gateway_features)) {
        detail::bypass_datagram_congestion(client_connection);
        detail::bypass_datagram_congestion(*server);
    }
    KLOG_DEBUG(span, "Connecting a new stream ('mainchannel') towards the server");
    auto stream = co_await server->connect_stream();
    if (!stream) {
        stream.error().set_side(common::gateway_errors::Side::ServerSide);
        co_return std::unexpected(std::move(stream.error()));
    }
    co_return ServerReached<Connection>{std::move(*server), std::move(stream->first), std::move(stream->second),
                                        route->first_time_session_resolved, route->health_check_address};
}

}  // namespace kestrune::quic::splicer
