/*
 * Tells the resolver about a login attempt from a coroutine that handles the failure itself, so
 * the caller gets no result to check. The spawning function only hands that coroutine to the
 * registry, and the returned handle is the caller's hold on it.
 */
#include "quic/relay/login_notification.hpp"

#include <string>
#include <utility>

#include "common/gateway_errors/gateway_error.hpp"
#include "common/observability/metrics/emit.hpp"
#include "quic/relay/outcomes.hpp"

namespace kestrune::quic::relay {

boost::asio::awaitable<void> send_task_resolver_notification(
    common::logging::Span span, std::shared_ptr<const common::resolver::Resolver> resolver,
    common::resolver::notification_events::LoginAttempt login_attempt) {
    // Copied out first because the attempt is moved into the call below, while the failure line
    // still needs its event type.
    const std::string event_type(login_attempt.event_type_text());
    const auto sent = co_await resolver->send_notification_event(span, std::move(login_attempt));
    if (sent) co_return;
    // Wrapped as an Internal error without a side, so that the line carries the usual log form.
    const GatewayError error(common::gateway_errors::Internal{}, std::nullopt, false, sent.error().to_error());
    const common::metrics::Label labels[] = {common::metrics::protocol_label(common::metrics::ProtocolType::Quic)};
    common::metrics::increment_counter(common::metrics::Metric::LoginNotificationErrorCount, labels);
    KLOG_ERROR(span, "Cannot send notification for event '{}': {}", event_type, error.log_form());
}

common::task_registry::AbortHandle spawn_task_resolver_notification(
    common::task_registry::TaskRegistry<void>& registry, common::logging::Span span,
    std::shared_ptr<const common::resolver::Resolver> resolver,
    common::resolver::notification_events::LoginAttempt login_attempt) {
    // Everything is passed by value into the coroutine's frame, so the task doesn't depend on the
    // caller's variables staying alive.
    return registry.spawn_task(
        send_task_resolver_notification(std::move(span), std::move(resolver), std::move(login_attempt)));
}

}  // namespace kestrune::quic::relay
