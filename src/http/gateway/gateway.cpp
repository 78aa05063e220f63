#include "http/gateway/gateway.hpp"

#include <chrono>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/accept_errors/accept_errors.hpp"
#include "common/lifeguard/lifeguard.hpp"
#include "common/sync/cancellation.hpp"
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
using common::connection_tracker::ProtocolLabel;
using common::errors::Error;
using common::errors::Result;
using common::signals::CtrlMessage;
using common::signals::CtrlMessageStream;

Result<Trackers> build_trackers(const Config& config) {
    const auto& gateway = config.gateway;
    const auto& experimentals = config.experimentals;
    const auto tracker = [&](const common::config::ThrottlerConfig& settings, std::optional<ProtocolLabel> label,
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
        KESTRUNE_TRY_ASSIGN(trackers.http, tracker(*gateway.http_throttler, ProtocolLabel::Http,
                                                   "error while building http_throttler"));
    }
    if (gateway.websocket_throttler) {
        KESTRUNE_TRY_ASSIGN(trackers.websocket, tracker(*gateway.websocket_throttler, ProtocolLabel::WebSocket,
                                                        "error while building websocket_throttler"));
    }
    return trackers;
}


namespace {

struct Accepted {
    boost::system::error_code error;
    tcp::socket socket;
};

// The next connection of whichever listener has one (always a value; optional only so
// that the result can wait in a parallel group).
asio::awaitable<std::optional<Accepted>> accept_any(std::vector<tcp::acceptor>& listeners) {
    using Op = decltype(listeners.front().async_accept(asio::deferred));
    std::vector<Op> accepts;
    accepts.reserve(listeners.size());
    for (auto& listener : listeners) accepts.push_back(listener.async_accept(asio::deferred));
    auto [order, errors, sockets] = co_await asio::experimental::make_parallel_group(std::move(accepts))
                                        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return Accepted{errors[order[0]], std::move(sockets[order[0]])};
}

// The accept loop. Connections are closed at once for now; a reload keeps the new
// configuration for the connections to come; the first `Shutdown` arms the drain timer
// and later ones are ignored.
asio::awaitable<Result<void>> accept_and_splice(std::vector<tcp::acceptor> listeners, std::shared_ptr<const Config> config,
                                                CtrlMessageStream ctrl, const common::logging::Span& span) {
    if (listeners.empty()) {
        KLOG_INFO(span, "TCP listening is disabled");
        co_return Result<void>{};
    }
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer drain(executor, std::chrono::steady_clock::time_point::max());
    bool draining = false;
    bool ctrl_ended = false;
    const auto on_control = [&](std::optional<CtrlMessage> message) {
        if (!message) {
            KLOG_WARN(span, "Signal stream ended - this should never happen");
            ctrl_ended = true;
        } else if (auto* reload = std::get_if<common::signals::ConfigReload>(&*message)) {
            config = std::move(reload->config);
        } else if (!draining) {
            const auto timeout = config->gateway.graceful_shutdown_timeout;
            KLOG_INFO(span, "Received shutdown signal, scheduling shutdown timer ({} seconds)", timeout.count());
            const auto now = std::chrono::steady_clock::now();
            drain.expires_at(common::config::deadline_after(now, common::config::to_steady(timeout)));
            draining = true;
        }
    };
    for (;;) {
        if (!ctrl_ended) {
            if (auto ready = ctrl.try_next()) {
                on_control(std::move(*ready));
                continue;
            }
        }
        auto [order, accept_failure, accepted, ctrl_failure, message, drain_error] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(executor, accept_any(listeners), asio::deferred),
                asio::co_spawn(executor, common::signals::next_unless_ended(ctrl, ctrl_ended), asio::deferred), drain.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        // The service itself is cancelled: it ends here, silently.
        common::sync::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
        if (order[0] == 2) {
            if (drain_error) continue;
            KLOG_INFO(span, "Connection drain timer expired, initiating shutdown");
            co_return Result<void>{};
        }
        if (order[0] == 1) {
            if (ctrl_failure) std::rethrow_exception(ctrl_failure);
            on_control(std::move(message));
            continue;
        }
        if (accept_failure) std::rethrow_exception(accept_failure);
        if (accepted->error) {
            if (!common::accept_errors::is_transient_accept_error(accepted->error)) {
                co_return std::unexpected(
                    Error(std::error_code(accepted->error)).context("Cannot accept a new incoming connection"));
            }
            KLOG_ERROR(span, "Cannot accept a new incoming connection: {}", accepted->error.message());
            co_await common::accept_errors::pause_after_accept_failure();
            continue;
        }
        boost::system::error_code ignored;
        accepted->socket.close(ignored);
    }
}

}  // namespace

asio::awaitable<Result<void>> serve(std::vector<tcp::acceptor> listeners, std::shared_ptr<const Config> config,
                                    CtrlMessageStream ctrl, std::shared_ptr<common::bus::NamedBus> close_bus,
                                    common::logging::Span span) {
    const common::lifeguard::LifeSpanGuard lifeguard;
    auto server_config = config;
    auto server = co_await server::Server::create(std::move(server_config));
    KESTRUNE_CO_TRY(server);
    log_listen_endpoints(config->gateway.web_listen_endpoints, span);
    auto trackers = build_trackers(*config);
    KESTRUNE_CO_TRY(trackers);
    auto result = co_await accept_and_splice(std::move(listeners), std::move(config), std::move(ctrl), span);
    // The connections learn that the service ended when the lifeguard goes, before the
    // trackers are released.
    (void)close_bus;
    co_return result;
}

}  // namespace kestrune::http::gateway
