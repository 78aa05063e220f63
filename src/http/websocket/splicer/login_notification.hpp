#pragma once

// The login notification of a main-channel connection: once the connection request has
// been answered (or initiation has failed), the session resolver is told whether the
// login succeeded. It runs as a task of its own so that a slow or failing resolver never
// holds up or breaks the connection; its failures are counted and logged here and go no
// further.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/errors/error.hpp"
#include "common/logging/log.hpp"
#include "common/peer/connection_peer/connection_peer.hpp"
#include "common/resolver/notification_events.hpp"
#include "common/resolver/resolver.hpp"
#include "common/sync/clock.hpp"

namespace kestrune::http::splicer {

// However long the resolver's own client would wait, a notification gives up after this:
// it is abandoned where it is, unanswered request included.
inline constexpr std::chrono::seconds kLoginNotificationTimeout{5};

// The login as the resolver hears of it: the session id as the client sent it, and the
// client's address: a PROXY header's source for a proxied peer, the socket's remote
// address otherwise.
[[nodiscard]] common::resolver::notification_events::LoginAttempt login_attempt(
    std::string session_id, const common::connection_peer::ConnectionPeer& client_peer, bool success);

// Sends the notification and completes when the call has. A failure counts
// LoginNotificationErrorCount (ProtocolType "WebSocket") and logs ERROR
// "Cannot send notification for event '<event type>': <error>".
boost::asio::awaitable<void> send_task_resolver_notification(common::logging::Span parent,
                                                             std::shared_ptr<const common::resolver::Resolver> resolver,
                                                             std::string session_id,
                                                             common::connection_peer::ConnectionPeer client_peer,
                                                             bool success);

// The task as it is spawned: the notification bounded by kLoginNotificationTimeout on
// `clock`. The time-out error (sync::is_timeout) when the bound expired first; the task
// itself then writes and counts nothing, the one who joins it may.
boost::asio::awaitable<common::errors::Result<void>> bounded_resolver_notification(
    common::logging::Span parent, std::shared_ptr<const common::resolver::Resolver> resolver, std::string session_id,
    common::connection_peer::ConnectionPeer client_peer, bool success, common::sync::Clock clock);

}  // namespace kestrune::http::splicer
