#pragma once

// The login notification of a QUIC connection: the session resolver hears whether the
// client's login succeeded. It runs as a task of the connection's registry, so that a slow
// or failing resolver never holds the connection up; the connection joins it with its
// other tasks (5 s, then abandoned). A failure is counted and logged here, and goes no
// further.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/lifecycle/task_registry/task_registry.hpp"
#include "common/logging/log.hpp"
#include "common/resolver/notification_events.hpp"
#include "common/resolver/resolver.hpp"

namespace kestrune::quic::relay {

// Sends the attempt; a failure counts LoginNotificationErrorCount (ProtocolType "QUIC") and
// logs ERROR "Cannot send notification for event '<event type>': <error's log form>".
boost::asio::awaitable<void> send_task_resolver_notification(
    common::logging::Span span, std::shared_ptr<const common::resolver::Resolver> resolver,
    common::resolver::notification_events::LoginAttempt login_attempt);

// Starts the notification as a task of `registry` and returns at once.
common::task_registry::AbortHandle spawn_task_resolver_notification(
    common::task_registry::TaskRegistry<void>& registry, common::logging::Span span,
    std::shared_ptr<const common::resolver::Resolver> resolver,
    common::resolver::notification_events::LoginAttempt login_attempt);

}  // namespace kestrune::quic::relay
