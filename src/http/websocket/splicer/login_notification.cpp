/*
 * Reports a login's outcome to the session resolver and absorbs the failure if the resolver can't
 * be told. The bounded form wraps the sending coroutine in a time-out, and that coroutine builds
 * the event, awaits the resolver and counts and logs an error. Arguments are taken by value, so
 * the task owns what it needs after its spawner has moved on.
 */
#include "http/websocket/splicer/login_notification.hpp"

#include <utility>

#include "common/observability/metrics/emit.hpp"
#include "common/sync/race.hpp"
#include "http/websocket/splicer/log_target.hpp"

namespace kestrune::http::splicer {

using common::resolver::notification_events::LoginAttempt;
using common::resolver::notification_events::LoginEventType;

LoginAttempt login_attempt(std::string session_id, const common::connection_peer::ConnectionPeer& client_peer,
                           bool success) {
    return LoginAttempt{std::move(session_id), success ? LoginEventType::SuccessfulLogin : LoginEventType::FailedLogin,
                        client_peer.client_address().address};
}

boost::asio::awaitable<void> send_task_resolver_notification(common::logging::Span parent,
                                                             std::shared_ptr<const common::resolver::Resolver> resolver,
                                                             std::string session_id,
                                                             common::connection_peer::ConnectionPeer client_peer,
                                                             bool success) {
    LoginAttempt attempt = login_attempt(std::move(session_id), client_peer, success);
    // Taken before the attempt is moved into the call, because the error line still needs the
    // event's name afterwards.
    const std::string_view event_type = common::resolver::notification_events::to_text(attempt.event_type);
    const auto sent = co_await resolver->send_notification_event(parent, std::move(attempt));
    if (sent) co_return;
    const common::metrics::Label labels[] = {common::metrics::protocol_label(common::metrics::ProtocolType::WebSocket)};
    common::metrics::increment_counter(common::metrics::Metric::LoginNotificationErrorCount, labels);
    KLOG_ERROR(parent, "Cannot send notification for event '{}': {}", event_type, sent.error().display());
}

boost::asio::awaitable<common::errors::Result<void>> bounded_resolver_notification(
    common::logging::Span parent, std::shared_ptr<const common::resolver::Resolver> resolver, std::string session_id,
    common::connection_peer::ConnectionPeer client_peer, bool success, common::sync::Clock clock) {
    // This only creates the coroutine; it starts once awaited under the time-out, so the bound
    // covers the whole call. An error the resolver returns ends inside it, already logged, and
    // therefore doesn't show in this function's result.
    auto notification = send_task_resolver_notification(std::move(parent), std::move(resolver), std::move(session_id),
                                                        std::move(client_peer), success);
    co_return co_await common::sync::with_timeout(std::move(notification), kLoginNotificationTimeout, clock);
}

}  // namespace kestrune::http::splicer
