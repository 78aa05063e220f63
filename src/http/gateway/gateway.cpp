#include "http/gateway/gateway.hpp"

#include <chrono>
#include <span>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/accept_errors/accept_errors.hpp"
#include "common/accept_errors/accept_queue.hpp"
#include "common/lifeguard/lifeguard.hpp"
#include "common/signals/next_event.hpp"
#include "common/sync/race.hpp"
#include "common/sync/sleep.hpp"
#include "common/throttler/throttler.hpp"
#include "http/gateway/listener.hpp"
#include "http/server/server.hpp"

namespace kestrune::http::gateway {

namespace {
constexpr std::string_view kLogTarget = "kestrune_lib::http::gateway";
}  // namespace

namespace asio = boost::asio;
using asio::ip::tcp;
using common::config::Config;
using common::connection_tracker::ConnectionTracker;
using common::errors::Error;
using common::errors::Result;
using common::metrics::ProtocolType;
using common::signals::CtrlMessage;
using common::signals::CtrlMessageStream;

Result<Trackers> build_trackers(const Config& config) {
    const auto& gateway = config.gateway;
    const auto& experimentals = config.experimentals;
    const auto tracker = [&](const common::config::ThrottlerConfig& settings, std::optional<ProtocolType> label,
                             const char* context) -> Result<std::shared_ptr<ConnectionTracker>> {
        auto throttler = common::throttler::ThrottlerBuilder::build(settings);
        if (!throttler) {
            if (context != nullptr) return std::unexpected(std::move(throttler.error()).context(context));
            return std::unexpected(std::move(throttler.error()));
        }
        return std::make_shared<ConnectionTracker>(std::move(*throttler), experimentals.enable_ip_heavy_hitters,
                                                   experimentals.throttle_after_connect, label);
    };
    auto fallback = tracker(common::throttler::tcp_throttler_config(gateway), std::nullopt, nullptr);
    KESTRUNE_TRY(fallback);
    Trackers trackers{*fallback, *fallback};
    if (gateway.http_throttler) {
        KESTRUNE_TRY_ASSIGN(
            trackers.http, tracker(*gateway.http_throttler, ProtocolType::Http, "error while building http_throttler"));
    }
    if (gateway.websocket_throttler) {
        KESTRUNE_TRY_ASSIGN(trackers.websocket, tracker(*gateway.websocket_throttler, ProtocolType::WebSocket,
                                                        "error while building websocket_throttler"));
    }
    return trackers;
}

namespace {

// True once the drain timer's deadline has passed: the loop then waits on it (which
// ends at once) instead of taking more connections.
bool drain_expired(const asio::steady_timer& drain) { return drain.expiry() <= std::chrono::steady_clock::now(); }

// The front door's share of one connection, handed to every connection task.
struct ConnectionShares {
    std::shared_ptr<const server::Server> server;
    Trackers trackers;
    common::lifeguard::LifeSpanWatch lifeguard;
    common::bus::NamedBus<std::string> close_bus;
};

// Runs the server's connection task for one accepted socket, its client connected directly.
void spawn_connection(const asio::any_io_executor& executor, const ConnectionShares& shares,
                      common::accept_errors::Accepted accepted) {
    boost::system::error_code failure;
    tcp::socket socket(executor);
    socket.assign(accepted.remote.protocol(), accepted.fd.release(), failure);
    if (failure) return;  // the descriptor is closed with the socket
    common::connection_peer::ConnectionPeer peer(common::connection_peer::ConnectionPeer::Direct{
        common::connection_peer::SocketAddress::from_endpoint(accepted.remote)});
    asio::co_spawn(executor,
                   shares.server->connection_task(std::move(socket), shares.lifeguard, shares.trackers.websocket,
                                                  shares.trackers.http, std::move(peer), shares.close_bus),
                   asio::detached);
}

// The accept loop. Each wake-up takes what the listeners have queued, a bounded number
// per listener and turn. Each connection gets the server's connection task; a reload keeps the new
// configuration for the connections to come; the first `Shutdown` arms the drain timer
// and later ones are ignored.
asio::awaitable<Result<void>> accept_and_splice(std::vector<tcp::acceptor> listeners,
                                                std::shared_ptr<const Config> config, CtrlMessageStream ctrl_stream,
                                                ConnectionShares shares, const common::logging::Span& span) {
    if (listeners.empty()) {
        KLOG_INFO(span, "TCP listening is disabled");
        co_return Result<void>{};
    }
    const auto executor = co_await asio::this_coro::executor;
    common::signals::ControlWatch ctrl(std::move(ctrl_stream), span);
    asio::steady_timer drain(executor, std::chrono::steady_clock::time_point::max());
    bool draining = false;
    const auto on_control = [&](CtrlMessage message) {
        if (auto* reload = std::get_if<common::signals::ConfigReload>(&message)) {
            config = std::move(reload->config);
        } else if (!draining) {
            const auto timeout = config->gateway.graceful_shutdown_timeout;
            KLOG_INFO(span, "Received shutdown signal, scheduling shutdown timer ({} seconds)", timeout.count());
            const auto now = std::chrono::steady_clock::now();
            drain.expires_at(common::config::deadline_after(now, common::config::to_steady(timeout)));
            draining = true;
        }
    };
    // Connections may be queued that no readiness wait would report (see
    // until_readable): after a turn that stopped at its bound or on a failure, and after
    // an event whose race may have withdrawn a readiness that had fired.
    bool maybe_queued = false;
    for (;;) {
        std::optional<CtrlMessage> message;
        boost::system::error_code failure;
        if (maybe_queued && !drain_expired(drain)) {
            message = co_await common::signals::poll_after_yield(ctrl);
        } else {
            auto event = co_await common::signals::next_event(
                ctrl,
                common::sync::race(common::accept_errors::until_readable(listeners), drain.async_wait(asio::deferred)));
            if (auto* received = std::get_if<0>(&event)) {
                message = std::move(*received);
            } else if (const auto& work = std::get<1>(event); work.index() == 0) {
                failure = std::get<0>(work);
            } else {
                if (std::get<1>(work)) continue;  // the drain wait was withdrawn
                KLOG_INFO(span, "Connection drain timer expired, initiating shutdown");
                co_return Result<void>{};
            }
        }
        maybe_queued = true;
        if (message) {
            on_control(std::move(*message));
            continue;
        }
        if (!failure) {
            const auto turn = common::accept_errors::accept_queued(
                std::span(listeners), common::accept_errors::kTurnLimit, [&](common::accept_errors::Accepted accepted) {
                    spawn_connection(executor, shares, std::move(accepted));
                });
            maybe_queued = !turn.drained;
            failure = turn.error;
        }
        if (failure) {
            if (!common::accept_errors::is_transient_accept_error(failure)) {
                co_return std::unexpected(
                    Error(std::error_code(failure)).context("Cannot accept a new incoming connection"));
            }
            KLOG_ERROR(span, "Cannot accept a new incoming connection: {}", failure.message());
            co_await common::sync::steady_sleep(common::accept_errors::kAcceptFailurePause);
        }
    }
}

}  // namespace

asio::awaitable<Result<void>> serve(std::vector<tcp::acceptor> listeners, std::shared_ptr<const Config> config,
                                    CtrlMessageStream ctrl, common::bus::NamedBus<std::string> close_bus,
                                    common::logging::Span span) {
    const common::lifeguard::LifeSpanGuard lifeguard;
    auto server_config = config;
    // Static files are read on the connections' own executor until the runtime's blocking
    // pool reaches this service.
    asio::any_io_executor file_pool = co_await asio::this_coro::executor;
    auto server = co_await server::Server::create(std::move(server_config), std::move(file_pool));
    KESTRUNE_CO_TRY(server);
    log_listen_endpoints(config->gateway.web_listen_endpoints, span);
    auto trackers = build_trackers(*config);
    KESTRUNE_CO_TRY(trackers);
    ConnectionShares shares{std::move(*server), std::move(*trackers), lifeguard.watch(), std::move(close_bus)};
    // The connections learn that the service ended when the lifeguard goes.
    auto result = co_await accept_and_splice(std::move(listeners), std::move(config), std::move(ctrl),
                                             std::move(shares), span);
    co_return result;
}

}  // namespace kestrune::http::gateway
