#pragma once

// The splicer of one QUIC client connection. Its state is part of its type and each state
// is consumed by the operation that yields the next:
// - `Splicer<SplicerConnecting, T>`: an attempt to handshake;
// - `Splicer<SplicerConnectedClient, T>`: the client is connected; the server is not yet;
// - `Splicer<SplicerConnectedFully, T>`: both legs and both main channels are open and the
//   client's request is rewritten; `splice` relays it to its end.
//
// The transport `T` is a bundle of types: the connection of both legs (its stream and
// datagram halves come with it) and the clock its periodic waits and time limits run on.
// The program uses the QUIC layer's adapters on the steady clock; tests use in-memory
// connections on a manual clock.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/admission/connection_tracker/connection_tracker.hpp"
#include "common/config/config.hpp"
#include "common/lifecycle/bus/bus.hpp"
#include "common/lifecycle/lifeguard/lifeguard.hpp"
#include "common/logging/log.hpp"
#include "common/orbel/orbel_proto/connection_request.hpp"
#include "common/resolver/resolver.hpp"
#include "common/sync/clock.hpp"
#include "quic/relay/outcomes.hpp"
#include "quic/splicer_setup/server_phase.hpp"
#include "quic/transport/interfaces.hpp"

namespace kestrune::quic::splicer {

using common::gateway_errors::GatewayError;
using relay::RelayResult;

// A transport bundle: `Connection` for both legs and `clock()`, the clock of the relay's
// time limits (the response wait, the join of the connection's tasks), its statistics
// reporters and its control datagrams.
template <class T>
concept SplicerTransport = transport::QuicConnection<typename T::Connection> && requires {
    { T::clock() } -> std::same_as<common::sync::Clock>;
};

// The states.
struct SplicerConnecting {};
struct SplicerConnectedClient {};
struct SplicerConnectedFully {};

template <class State, SplicerTransport Transport>
class Splicer;

// client phase: SplicerConnecting

// What the connected state adds to the connecting one: the connector towards the server
// (for the client's ALPN), the shared services and the lookup of host names.
template <SplicerTransport Transport>
struct ClientPhaseParts {
    typename Transport::Connector connector;
    std::shared_ptr<const common::resolver::Resolver> resolver;
    common::bus::NamedBus<std::string> close_connection_bus;
    std::shared_ptr<common::connection_tracker::ConnectionTracker> connection_tracker;
    HostLookup lookup;
};

// The client's connection attempt, not handshaken yet. The transport names the attempt
// (`Transport::Connecting`) besides the connection.
template <SplicerTransport Transport>
class Splicer<SplicerConnecting, Transport> {
public:
    using Connecting = typename Transport::Connecting;

    Connecting connecting;
    // The configuration in force when the attempt was accepted; the connection keeps it.
    std::shared_ptr<const common::config::Config> config;
    common::lifeguard::LifeSpanWatch lifespan_watch;
    // `quic-enable-ppv2` when the splicer was built: a reload does not change it for a
    // running connection.
    bool quic_enable_ppv2 = false;

    // Completes the client's handshake and yields the connected state with `parts`, or the
    // handshake's error (client side, during the handshake). In client_phase.hpp.
    static boost::asio::awaitable<transport::Outcome<Splicer<SplicerConnectedClient, Transport>>> handshake(
        Splicer self, common::logging::Span span, ClientPhaseParts<Transport> parts);
};

// client phase: SplicerConnectedClient

// The client is handshaken; the server is not reached yet. The transport names the
// connector towards the server (`Transport::Connector`).
template <SplicerTransport Transport>
class Splicer<SplicerConnectedClient, Transport> {
public:
    using Connection = typename Transport::Connection;
    using Connector = typename Transport::Connector;

    Connection client_connection;
    // Offers the client's ALPN (or the basic protocol when it is forced) to the server.
    Connector connector;
    std::shared_ptr<const common::resolver::Resolver> resolver;
    common::bus::NamedBus<std::string> close_connection_bus;
    std::shared_ptr<common::connection_tracker::ConnectionTracker> connection_tracker;
    std::shared_ptr<const common::config::Config> config;
    common::lifeguard::LifeSpanWatch lifespan_watch;
    bool quic_enable_ppv2 = false;
    // The addresses of the route's host names (the blocking pool's resolver).
    HostLookup lookup;

    // Admits the client, reads its request, resolves the session, reaches the server and
    // yields the fully connected state, or the client phase's error. In client_phase.hpp.
    static boost::asio::awaitable<transport::Outcome<Splicer<SplicerConnectedFully, Transport>>> connect_server(
        Splicer self, common::logging::Span span);
};

// Both legs are connected and both main channels open; the client's connection request
// has been read and rewritten for the server. A record: the client phase (or a test)
// fills every field, `splice` consumes it.
template <SplicerTransport Transport>
class Splicer<SplicerConnectedFully, Transport> {
public:
    using Connection = typename Transport::Connection;
    using StreamReader = typename Connection::StreamReader;
    using StreamWriter = typename Connection::StreamWriter;

    // The main channels: the client's stream and the one opened towards the server.
    StreamReader client_main_reader;
    StreamWriter client_main_writer;
    StreamReader server_main_reader;
    StreamWriter server_main_writer;
    // The client's main-channel request as rewritten for the server (target session id,
    // extension data, intermediate features); its requested session id is the client's.
    common::orbel_proto::ConnectionRequest request;
    // Why the throttler would have refused the connection, when throttle-after-connect
    // let it through; the exchange then ends it once the server's answer is delivered.
    common::connection_tracker::ConnectionThrottleResult throttle_reason;
    // The period of the control datagrams towards the server; set by the exchange.
    std::optional<std::chrono::steady_clock::duration> ctrl_datagram_interval;
    // The legs: handles on the connections, shared with whatever else holds one.
    Connection client_connection;
    Connection server_connection;
    std::shared_ptr<const common::resolver::Resolver> resolver;
    common::bus::NamedBus<std::string> close_connection_bus;
    // The route was resolved for the first time: login outcomes count under NewConn too.
    bool new_connection = false;
    std::shared_ptr<const common::config::Config> config;
    // The QUIC service's liveness: its end ends the relay at once.
    common::lifeguard::LifeSpanWatch lifespan_watch;
    // The target's health-check endpoint; for the splicer task, not the relay.
    std::optional<boost::asio::ip::tcp::endpoint> health_check_address;
    bool quic_enable_ppv2 = false;
    // The client as the gateway knows it: the PROXY v2 header's source when one was kept,
    // else the UDP peer. Login notifications carry its IP, never a load balancer's.
    boost::asio::ip::udp::endpoint client_address;

    // Exchanges the request and the server's response on the main channels, relays the
    // connection until it ends, tears both legs down and returns the outcome for the
    // verdicts. `span` is the connection's "Splicer Connection" span. The record comes shared,
    // as the relay's activities share it: no frame an idle session holds carries a copy of it
    // (half a KiB), emptied or not.
    static boost::asio::awaitable<RelayResult> splice(std::shared_ptr<Splicer> self, common::logging::Span span);
};

}  // namespace kestrune::quic::splicer
