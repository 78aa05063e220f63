#pragma once

// The service that polls the disconnection service and closes the sessions it names.
// Once per polling period it lists the pending sessions and notifies each one's
// connections on the close-connection bus; each connection that closed because of a
// notice reports back on "connection_closed", and the service confirms that closure.
// It remembers the sessions of the last listing, so the next poll can count and log
// those that are still open. Without a url in the close-connection section it does
// nothing at all.
//
// The loop runs on a sync::Clock (the steady clock in the program, a manual one in tests);
// the passes themselves are plain coroutines.

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/config/config.hpp"
#include "common/errors/error.hpp"
#include "common/lifecycle/bus/bus.hpp"
#include "common/lifecycle/signals/ctrl_message.hpp"
#include "common/lifecycle/signals/next_event.hpp"
#include "common/logging/log.hpp"
#include "common/services/close_connection/close_connection_api.hpp"
#include "common/sync/race.hpp"

namespace kestrune::common::close_connection {

inline constexpr std::string_view kLogTarget = "kestrune_lib::common::close_connection";

namespace detail {

// What a running service holds.
struct ServiceState {
    bus::CloseConnectionSender sender;
    api::CloseConnectionApi api;
    std::set<std::string> pending;  // named by the last listing and not reported closed since
};

// The service's 13 metrics and its client's, without a protocol.
void register_service_metrics();

// One poll: what is still pending is counted and logged, then the listing's sessions are
// notified and become the pending set (a failed listing leaves it empty).
boost::asio::awaitable<void> poll_tick(ServiceState& state, const logging::Span& span);

// A report from "connection_closed": the closure is counted and confirmed (no retry).
// False when the service must end: the report channel has closed. A lag only lost
// reports, so it is counted and logged and the service goes on.
boost::asio::awaitable<bool> on_report(ServiceState& state,
                                       std::expected<std::string, errors::SessionDisconnectionBusError> report,
                                       const logging::Span& span);

// True for `Shutdown` ("Shutdown received"); a reload changes nothing.
bool is_shutdown(const signals::CtrlMessage& message, const logging::Span& span);

}  // namespace detail

class CloseConnectionService {
public:
    // With a url: the metrics registered and the client built (its error returned as it
    // is); without one, a service that will do nothing. The polling schedule starts now on
    // `clock`.
    static errors::Result<CloseConnectionService> create(std::shared_ptr<const config::Config> config,
                                                         signals::CtrlMessageStream ctrl,
                                                         bus::CloseConnectionSender sender, sync::Clock clock = {}) {
        const auto& section = config->close_connection;
        std::optional<api::CloseConnectionApi> client;
        if (section.url) {
            detail::register_service_metrics();
            auto built = api::CloseConnectionApi::create(section);
            KESTRUNE_TRY(built);
            client.emplace(std::move(*built));
        }
        return CloseConnectionService(std::move(ctrl), std::move(sender), std::move(client), section.polling_period,
                                      clock);
    }

    // "Started"; without a url "Close connection service disabled" and success at once;
    // otherwise polls, notifies and confirms until `Shutdown` ("Shutdown received") or
    // until the report channel closes. Always ends with success.
    static boost::asio::awaitable<errors::Result<void>> serve(CloseConnectionService service, logging::Span span) {
        KLOG_INFO(span, "Started");
        if (!service.api_) {
            KLOG_INFO(span, "Close connection service disabled");
            co_return errors::Result<void>{};
        }
        detail::ServiceState state{std::move(service.sender_), std::move(*service.api_), {}};
        signals::ControlWatch ctrl(std::move(service.ctrl_), span);
        sync::Timer timer(co_await boost::asio::this_coro::executor, service.clock_);
        const sync::Duration period = service.period_;
        // The schedule's first tick falls due at creation and only starts it: the first
        // listing comes one period after `create`. Ticks missed while a pass ran fall due
        // back to back.
        timer.expires_at(service.created_ + period);
        for (;;) {
            // When several events are ready: control first, then reports (each follows a
            // notice, so there are only so many), then the tick.
            if (auto message = ctrl.poll()) {
                if (detail::is_shutdown(*message, span)) co_return errors::Result<void>{};
                continue;
            }
            if (auto report = state.sender.try_disconnection_notified()) {
                const bool go_on = co_await detail::on_report(state, std::move(*report), span);
                if (!go_on) co_return errors::Result<void>{};
                continue;
            }
            if (timer.expiry() <= service.clock_.now()) {
                timer.expires_at(timer.expiry() + period);
                co_await detail::poll_tick(state, span);
                continue;
            }
            auto event = co_await signals::next_event(
                ctrl, sync::race(state.sender.disconnection_notified(), timer.async_wait(boost::asio::deferred)));
            if (auto* message = std::get_if<0>(&event)) {
                if (detail::is_shutdown(*message, span)) co_return errors::Result<void>{};
                continue;
            }
            // A report or a tick won, but a control message that came with it still goes
            // first; a tick stays due and is handled at the top of the loop.
            if (auto message = ctrl.poll(); message && detail::is_shutdown(*message, span)) {
                co_return errors::Result<void>{};
            }
            auto& work = std::get<1>(event);
            if (auto* report = std::get_if<0>(&work)) {
                const bool go_on = co_await detail::on_report(state, std::move(*report), span);
                if (!go_on) co_return errors::Result<void>{};
            }
        }
    }

private:
    CloseConnectionService(signals::CtrlMessageStream ctrl, bus::CloseConnectionSender sender,
                           std::optional<api::CloseConnectionApi> api, config::Seconds period, sync::Clock clock)
        : ctrl_(std::move(ctrl)),
          sender_(std::move(sender)),
          api_(std::move(api)),
          period_(period),
          clock_(clock),
          created_(clock.now()) {}

    signals::CtrlMessageStream ctrl_;
    bus::CloseConnectionSender sender_;
    std::optional<api::CloseConnectionApi> api_;
    config::Seconds period_;
    sync::Clock clock_;
    sync::Instant created_;
};

}  // namespace kestrune::common::close_connection
