#include "common/services/health_check/health_check.hpp"

#include <cstdint>
#include <span>
#include <variant>

#include "common/config/config.hpp"
#include "common/lifecycle/accept_errors/accept_errors.hpp"
#include "common/lifecycle/accept_errors/accept_queue.hpp"
#include "common/lifecycle/signals/next_event.hpp"

namespace kestrune::common::health_check {

namespace {
constexpr std::string_view kLogTarget = "kestrune_lib::common::health_check";
}  // namespace

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<errors::Result<void>> HealthService::serve(std::optional<tcp::acceptor> listener,
                                                           signals::CtrlMessageStream ctrl, logging::Span span) {
    return serve(std::move(listener), std::move(ctrl), std::move(span), sync::Clock{});
}

asio::awaitable<errors::Result<void>> HealthService::serve(std::optional<tcp::acceptor> listener,
                                                           signals::CtrlMessageStream ctrl_stream, logging::Span span,
                                                           sync::Clock clock) {
    if (!listener) {
        KLOG_INFO(span, "TCP health check disabled");
        co_return errors::Result<void>{};
    }
    KLOG_INFO(span, "Starting TCP health check");
    signals::ControlWatch ctrl(std::move(ctrl_stream), span);
    // The one listener, in the form the accept helpers take for any number of them.
    const std::span<tcp::acceptor> listeners(&*listener, 1);
    std::uint32_t total_health_checks = 0;
    const auto on_probe = [&](accept_errors::Accepted probe) {
        ++total_health_checks;  // wraps silently past its maximum
        if (total_health_checks < 20 || total_health_checks % 100 == 0) {
            KLOG_DEBUG(span, {{"total_health_checks", total_health_checks}}, "Received health check from remote: {}",
                       config::to_string({probe.remote.address(), probe.remote.port()}));
        }
        // Nothing is read or written: the probe closes here.
    };
    // Probes may be queued that no readiness wait would report (see until_readable):
    // after a turn that stopped at its bound or on a failure, and after a message whose
    // race may have withdrawn a readiness that had fired.
    bool maybe_queued = false;
    for (;;) {
        std::optional<signals::CtrlMessage> message;
        boost::system::error_code failure;
        if (maybe_queued) {
            message = co_await signals::poll_after_yield(ctrl);
        } else {
            auto event = co_await signals::next_event(ctrl, accept_errors::until_readable(listeners));
            if (event.index() == 0) {
                message = std::move(std::get<0>(event));
            } else {
                failure = std::get<1>(event);
            }
        }
        maybe_queued = true;
        if (message) {
            if (!std::holds_alternative<signals::Shutdown>(*message)) continue;  // a reload changes nothing here
            KLOG_INFO(span, "Shutdown received");
            co_return errors::Result<void>{};
        }
        if (!failure) {
            const auto turn = accept_errors::accept_queued(listeners, accept_errors::kTurnLimit, on_probe);
            maybe_queued = !turn.drained;
            failure = turn.error;
        }
        if (failure && accept_errors::is_retry_at_once_accept_error(failure)) {
            KLOG_DEBUG(span, "Accept failed, retrying: {}", failure.message());
        } else if (failure) {
            KLOG_ERROR(span, "Failure on health check: {}", errors::Error(std::error_code(failure)).debug());
            // The control stream is not watched meanwhile; its messages wait in it.
            co_await sync::sleep(clock, accept_errors::kAcceptFailurePause);
        }
    }
}

}  // namespace kestrune::common::health_check
