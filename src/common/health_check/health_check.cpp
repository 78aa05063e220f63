#include "common/health_check/health_check.hpp"

#include <cstdint>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/accept_errors/accept_errors.hpp"
#include "common/config/config.hpp"
#include "common/sync/cancellation.hpp"

namespace kestrune::common::health_check {

namespace {
constexpr std::string_view kLogTarget = "kestrune_lib::common::health_check";
}  // namespace

namespace asio = boost::asio;
using asio::ip::tcp;

// Not a coroutine: g++ 12 destroys a prvalue argument of a coroutine twice, so the
// default pause is a named value moved in.
asio::awaitable<errors::Result<void>> HealthService::serve(std::optional<tcp::acceptor> listener,
                                                           signals::CtrlMessageStream ctrl, logging::Span span) {
    Sleep sleep = accept_errors::pause_after_accept_failure;
    return serve(std::move(listener), std::move(ctrl), std::move(span), std::move(sleep));
}

asio::awaitable<errors::Result<void>> HealthService::serve(std::optional<tcp::acceptor> listener,
                                                           signals::CtrlMessageStream ctrl, logging::Span span,
                                                           Sleep sleep) {
    if (!listener) {
        KLOG_INFO(span, "TCP health check disabled");
        co_return errors::Result<void>{};
    }
    KLOG_INFO(span, "Starting TCP health check");
    const auto executor = co_await asio::this_coro::executor;
    std::uint32_t total_health_checks = 0;
    bool ctrl_ended = false;
    // What to do with a control-stream item; true: the service ends.
    const auto on_control = [&](const std::optional<signals::CtrlMessage>& message) {
        if (!message) {
            KLOG_WARN(span, "Signal stream ended - this should never happen");
            ctrl_ended = true;
            return false;
        }
        if (std::holds_alternative<signals::Shutdown>(*message)) {
            KLOG_INFO(span, "Shutdown received");
            return true;
        }
        return false;  // a reload changes nothing here
    };
    for (;;) {
        if (!ctrl_ended) {
            if (auto ready = ctrl.try_next()) {
                if (on_control(*ready)) co_return errors::Result<void>{};
                continue;
            }
        }
        auto [order, accept_error, probe, failure, message] =
            co_await asio::experimental::make_parallel_group(
                listener->async_accept(asio::deferred),
                asio::co_spawn(executor, signals::next_unless_ended(ctrl, ctrl_ended), asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        // The group completes, rather than throws, when the service itself is cancelled:
        // the service then ends here, silently.
        sync::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
        if (order[0] == 1) {
            if (failure) std::rethrow_exception(failure);
            if (on_control(message)) co_return errors::Result<void>{};
            continue;
        }
        if (accept_error) {
            KLOG_ERROR(span, "Failure on health check: {}", errors::Error(std::error_code(accept_error)).debug());
            // The control stream is not watched meanwhile; its messages wait in it.
            co_await sleep(accept_errors::kAcceptFailurePause);
            continue;
        }
        ++total_health_checks;  // wraps silently past its maximum
        if (total_health_checks < 20 || total_health_checks % 100 == 0) {
            boost::system::error_code ignored;
            const auto remote = probe.remote_endpoint(ignored);
            KLOG_DEBUG(span, {{"total_health_checks", total_health_checks}}, "Received health check from remote: {}",
                       config::to_string({remote.address(), remote.port()}));
        }
        boost::system::error_code ignored;
        probe.close(ignored);
    }
}

}  // namespace kestrune::common::health_check
