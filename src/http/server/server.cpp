#include "http/server/server.hpp"

#include <memory>
#include <tuple>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/lifecycle/timeout_stream/timeout_stream.hpp"
#include "common/logging/log.hpp"
#include "common/observability/metrics/emit.hpp"
#include "common/resolver/resolver.hpp"
#include "common/sync/call_after.hpp"
#include "common/tls/tls_builders.hpp"
#include "common/tls/tls_stream.hpp"
#include "http/server/http_serving.hpp"
#include "http/server/log_target.hpp"
#include "http/server/websocket_route.hpp"
#include "http/url_processor/url_processor.hpp"
#include "http/websocket/connector/connector.hpp"
#include "http/websocket/websocket_forwarder.hpp"

namespace kestrune::http::server {

namespace {
namespace asio = boost::asio;
namespace metrics = common::metrics;
using asio::ip::tcp;
using common::errors::Error;
using common::metrics::Metric;
using common::metrics::ProtocolType;

// The failure of one connection, with the TLS library's error when that was its cause.
struct ConnectionFailure {
    Error error;
    std::optional<boost::system::error_code> tls;
};
using ConnectionResult = std::expected<void, ConnectionFailure>;

bool is_tls_error(const boost::system::error_code& code) { return code.category() == asio::error::get_ssl_category(); }

ConnectionFailure io_failure(const boost::system::error_code& code, const char* context) {
    ConnectionFailure failure{Error(std::error_code(code)).context(context), std::nullopt};
    if (is_tls_error(code)) failure.tls = code;
    return failure;
}

ConnectionFailure timed_out(const char* context) { return {Error("deadline has elapsed").context(context), {}}; }

// The alerts by which a client refuses the gateway's certificate (a revoked one is not
// counted: that is the client's own list, not our certificate's fault).
bool is_certificate_alert(const boost::system::error_code& code) {
    switch (ERR_GET_REASON(static_cast<unsigned long>(code.value()))) {
        case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN: return true;
        default: return false;
    }
}

std::string tls_debug(const boost::system::error_code& code) {
    const auto packed = static_cast<unsigned long>(code.value());
    return fmt::format("Ssl {{ code: {}, library: {}, reason: {}, message: \"{}\" }}", code.value(),
                       ERR_GET_LIB(packed), ERR_GET_REASON(packed), code.message());
}

void log_failure(const ConnectionFailure& failure) {
    KLOG_WARN("Error in connection task: {}", failure.error.alternate());
    if (!failure.tls) return;
    if (is_certificate_alert(*failure.tls)) {
        KLOG_WARN("Certificate error: {}", tls_debug(*failure.tls));
        const metrics::Label protocol[] = {metrics::protocol_label(ProtocolType::Http)};
        metrics::increment_counter(Metric::CertificateErrorCount, protocol);
    } else {
        KLOG_TRACE("OpenSSL error: {}", tls_debug(*failure.tls));
    }
}

// The deadlines of one connection, kept by callbacks on the connection's strand rather
// than by waits raced against its work: the reception deadline (until a request reaches a
// route), the deadline of the TLS phase under way (the first byte, then the handshake)
// and, once a request has reached a route, the gateway's end. Each expiry cancels what it
// bounds through a signal here; the connection's task and every pending wait share it.
struct Watch {
    asio::cancellation_signal serving;  // the serving task: reception deadline, gateway's end
    asio::cancellation_signal phase;    // the first read or the handshake under way
    asio::cancellation_signal first_byte_deadline;
    asio::cancellation_signal handshake_deadline;
    asio::cancellation_signal reception_deadline;
    asio::cancellation_signal shutdown_wait;
    bool phase_expired = false;
    bool reception_expired = false;
    bool request_ready = false;
    bool shutting_down = false;
    bool finished = false;  // the serving task has ended: no expiry acts any more
};

// One TLS phase's operation under its deadline (tls_acceptor): the operation is bound to
// the phase signal, which the deadline's expiry (or the reception deadline's) emits.
template <class Result, class Op>
asio::awaitable<Result> within_phase(Op op, std::shared_ptr<Watch> watch, asio::cancellation_signal& deadline,
                                     std::chrono::steady_clock::duration limit, common::sync::Clock clock) {
    const auto executor = co_await asio::this_coro::executor;
    common::sync::call_after(executor, clock, limit, deadline.slot(), [watch] {
        if (watch->finished) return;
        watch->phase_expired = true;
        watch->phase.emit(asio::cancellation_type::terminal);
    });
    Result done = co_await std::move(op)(
        asio::bind_cancellation_slot(watch->phase.slot(), asio::as_tuple(asio::use_awaitable)));
    watch->phase.slot().clear();
    deadline.emit(asio::cancellation_type::terminal);
    co_return done;
}

// First byte, TLS and HTTP on one socket. A client that closes before sending is a probe.
asio::awaitable<ConnectionResult> serve_tls_connection(tcp::socket& socket, asio::ssl::context& tls,
                                                       ConnectionTimeouts timeouts, FilterTree& tree,
                                                       common::sync::Clock clock, std::shared_ptr<Watch> watch) {
    auto created = common::tls::TlsStream::server(std::move(socket), tls);
    if (!created) co_return std::unexpected(ConnectionFailure{std::move(created.error()), std::nullopt});
    auto& tls_stream = *created;
    // The first bytes are kept by the stream, where the handshake reads them. A busy gateway
    // accepts connections whose first flight has arrived already: those go on at once,
    // without a wait to bound.
    std::size_t size = 0;
    auto code = tls_stream.receive_now(size);
    if (code == asio::error::would_block) {
        auto read = tls_stream.async_receive_first(asio::deferred);
        using Received = std::tuple<boost::system::error_code, std::size_t>;
        std::tie(code, size) = co_await within_phase<Received>(std::move(read), watch, watch->first_byte_deadline,
                                                               timeouts.tls_acceptor, clock);
        if (watch->phase_expired) co_return std::unexpected(timed_out("TCP timeout before tls handshake"));
    }
    // A stream socket reports the peer's end as eof rather than as a read of 0 bytes.
    if (code == asio::error::eof || (!code && size == 0)) {
        KLOG_INFO("Read 0 size buf: client probe detected. Returning success.");
        co_return ConnectionResult{};
    }
    if (code) co_return std::unexpected(io_failure(code, "TLS handshake error"));

    auto handshake = tls_stream.async_handshake(asio::deferred);
    const auto [failed] = co_await within_phase<std::tuple<boost::system::error_code>>(
        std::move(handshake), watch, watch->handshake_deadline, timeouts.tls_acceptor, clock);
    if (watch->phase_expired) co_return std::unexpected(timed_out("Timeout reached in TLS handshake"));
    if (failed) co_return std::unexpected(io_failure(failed, "TLS handshake error"));

    common::timeout_stream::TimeoutStream stream(std::move(tls_stream), timeouts.tcp_idle, true);
    auto served = co_await serve_http(stream, tree, timeouts.tcp_idle, clock, tree.blocking_pool());
    if (!served) {
        ConnectionFailure failure{std::move(served.error().error), {}};
        if (served.error().io && is_tls_error(*served.error().io)) failure.tls = served.error().io;
        co_return std::unexpected(std::move(failure));
    }
    co_return ConnectionResult{};
}

struct Connection {
    tcp::socket socket;
    std::shared_ptr<asio::ssl::context> tls;
    ConnectionTimeouts timeouts;
    FilterTreeParts tree;
    common::sync::Clock clock{};
    common::sync::Instant start;
};

// The wait for the first request to reach a route: then the time it took is recorded, the
// reception deadline no longer applies, and the connection ends with the gateway (so that
// one idle between requests ends with the drain rather than at its idle time-out).
void await_request_ready(RequestReadyChannel& ready, FilterTree& tree, std::shared_ptr<Watch> watch,
                         common::sync::Clock clock, common::sync::Instant start) {
    ready.async_receive([&tree, watch = std::move(watch), clock, start](boost::system::error_code code) {
        if (code || watch->finished) return;
        watch->request_ready = true;
        watch->reception_deadline.emit(asio::cancellation_type::terminal);
        const std::chrono::duration<double, std::milli> waited = clock.now() - start;
        const metrics::Label protocol[] = {metrics::protocol_label(ProtocolType::Http)};
        metrics::record_histogram(Metric::ClientRequestReceptionTime, protocol, waited.count());
        tree.shutdown().async_wait(
            asio::bind_cancellation_slot(watch->shutdown_wait.slot(), [watch](boost::system::error_code ended) {
                watch->shutdown_wait.slot().clear();
                if (ended || watch->finished) return;
                watch->shutting_down = true;
                watch->serving.emit(asio::cancellation_type::terminal);
            }));
    });
}

asio::awaitable<void> run_connection(Connection connection) {
    const auto executor = co_await asio::this_coro::executor;
    RequestReadyChannel ready(executor, 1);
    FilterTree tree(std::move(connection.tree), ready);
    auto watch = std::make_shared<Watch>();
    const auto elapsed = connection.clock.now() - connection.start;
    const auto remaining = connection.timeouts.request_reception -
                           std::min(elapsed, connection.timeouts.request_reception);
    common::sync::call_after(executor, connection.clock, remaining, watch->reception_deadline.slot(), [watch] {
        if (watch->finished || watch->request_ready) return;
        watch->reception_expired = true;
        watch->phase.emit(asio::cancellation_type::terminal);
        watch->serving.emit(asio::cancellation_type::terminal);
    });
    await_request_ready(ready, tree, watch, connection.clock, connection.start);

    // The serving task runs under the watch's own signal: the reception deadline and the
    // gateway's end stop it, and it throws operation_aborted only when they do.
    std::optional<ConnectionResult> served;
    try {
        auto serving = serve_tls_connection(connection.socket, *connection.tls, connection.timeouts, tree,
                                            connection.clock, watch);
        served = co_await asio::co_spawn(executor, std::move(serving),
                                         asio::bind_cancellation_slot(watch->serving.slot(), asio::use_awaitable));
    } catch (const boost::system::system_error& error) {
        if (error.code() != asio::error::operation_aborted) throw;
    }
    watch->finished = true;
    watch->serving.slot().clear();
    watch->reception_deadline.emit(asio::cancellation_type::terminal);
    watch->shutdown_wait.emit(asio::cancellation_type::terminal);
    ready.cancel();

    if (watch->reception_expired) {
        KLOG_WARN("HTTP request was not received on time, aborting");
        const metrics::Label protocol[] = {metrics::protocol_label(ProtocolType::Http)};
        metrics::increment_counter(Metric::ClientRequestReceptionTimeoutCount, protocol);
        co_return;
    }
    if (watch->shutting_down) {
        KLOG_DEBUG("Idle connection closed: the gateway is shutting down");
        co_return;
    }
    if (served && !*served) log_failure(served->error());
}

std::optional<std::chrono::steady_clock::duration> steady(const std::optional<common::config::Seconds>& seconds) {
    if (!seconds) return std::nullopt;
    return common::config::to_steady(*seconds);
}

// The relay and statistics settings of every WebSocket connection: the gateway section's
// for the client side, the orbel section's for the server side.
websocket::ForwarderSettings forwarder_settings(const common::config::Config& config) {
    return websocket::ForwarderSettings{
        .relay =
            splicer::RelaySettings{
                .client_ping_interval = common::config::to_steady(config.gateway.websocket_ping_interval),
                .server_ping_interval = common::config::to_steady(config.orbel.websocket_ping_interval),
                .client_reception_timeout = steady(config.gateway.websocket_message_reception_timeout),
                .server_reception_timeout = steady(config.orbel.websocket_message_reception_timeout),
            },
        .client_stats_period = steady(config.gateway.tcp_connections_stats_period),
        .server_stats_period = steady(config.orbel.tcp_connections_stats_period),
    };
}

}  // namespace

asio::awaitable<common::errors::Result<std::shared_ptr<Server>>> Server::create(
    std::shared_ptr<const common::config::Config> config, asio::any_io_executor blocking_pool) {
    Parts parts;
    auto tls = common::tls::ServerTlsConfigBuilder(common::config::tls_server_config(config->gateway)).build();
    KESTRUNE_CO_TRY_CONTEXT(tls, "TLS acceptor configuration failed");
    parts.tls = std::move(*tls);
    auto handler = http_resources::HttpResourcesHandler::create(*config);
    KESTRUNE_CO_TRY_CONTEXT(handler, "HTTP handler initialization failed");
    parts.http_handler = std::move(*handler);

    auto urls = url_processor::UrlProcessor::create(*config);
    KESTRUNE_CO_TRY_CONTEXT(urls, "URL processor initialization failed");
    auto connector = connector::Connector::create(*config, blocking_pool);
    KESTRUNE_CO_TRY_CONTEXT(connector, "WebSocket connector initialization failed");
    auto resolver = common::resolver::Resolver::create(config->resolver);
    if (!resolver) co_return std::unexpected(resolver.error().to_error().context("Resolver initialization failed"));
    const websocket::WebSocketHandler forwarder = std::make_shared<const websocket::WebSocketForwarder>(
        websocket::WebSocketForwarder::Parts{
            .url_processor = std::move(*urls),
            .resolver = std::move(*resolver),
            .connector = std::make_shared<const connector::Connector>(std::move(*connector)),
            .settings = forwarder_settings(*config)});
    parts.websocket = make_upgrade_route(forwarder, config->log.enable_json_log);

    const auto& gateway = config->gateway;
    parts.timeouts = ConnectionTimeouts{
        .tls_acceptor = common::config::to_steady(gateway.http_tls_acceptor_timeout),
        .tcp_idle = common::config::to_steady(gateway.tcp_idle_timeout),
        .request_reception = common::config::to_steady(gateway.request_reception_timeout),
    };
    parts.enable_json_log = config->log.enable_json_log;
    log_cors_settings(config->web_resources);
    parts.cors = std::make_shared<const CorsSettings>(CorsSettings::from_config(config->web_resources));
    parts.statics = std::make_shared<const StaticSettings>(StaticSettings::from_config(config->web_resources));
    parts.blocking_pool = std::move(blocking_pool);
    co_return std::make_shared<Server>(std::move(parts));
}

asio::awaitable<void> Server::connection_task(
    tcp::socket socket, common::lifeguard::LifeSpanWatch lifeguard,
    std::shared_ptr<common::connection_tracker::ConnectionTracker> websocket_tracker,
    std::shared_ptr<common::connection_tracker::ConnectionTracker> http_tracker,
    common::connection_peer::ConnectionPeer peer, common::bus::NamedBus<std::string> close_bus,
    common::logging::Span span) const {
    const int descriptor = socket.native_handle();
    Connection connection{
        .socket = std::move(socket),
        .tls = parts_.tls,
        .timeouts = parts_.timeouts,
        .tree =
            FilterTreeParts{
                .websocket = parts_.websocket,
                .websocket_tracker = std::move(websocket_tracker),
                .close_bus = std::move(close_bus),
                .descriptor = descriptor,
                .span = std::move(span),
                .http_handler = parts_.http_handler,
                .http_tracker = std::move(http_tracker),
                .lifeguard = std::move(lifeguard),
                .peer = std::move(peer),
                .cors = parts_.cors,
                .statics = parts_.statics,
                .blocking_pool = parts_.blocking_pool,
            },
        .clock = parts_.clock,
        .start = parts_.clock.now(),
    };
    return run_connection(std::move(connection));
}

void Server::reject_websocket_connections() {
    if (parts_.websocket) parts_.websocket = make_upgrade_route(std::nullopt, parts_.enable_json_log);
}

}  // namespace kestrune::http::server
