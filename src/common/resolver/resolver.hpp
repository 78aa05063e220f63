#pragma once

// The gateway's client of the session resolver service: where a session or a control
// conduit lives, and login notifications. One Resolver is built from the resolver section
// and shared by reference count; a configuration reload builds a new one, and a call that
// is running keeps the old one until it ends. It has no mutable state of its own.
//
// Every call is made once, never retried, and follows no redirect. Each operation takes the
// caller's span first and logs inside a span of its own below it.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "common/config/config.hpp"
#include "common/errors/runtime_errors.hpp"
#include "common/logging/log.hpp"
#include "common/metric_catalogue/protocol_type.hpp"
#include "common/peer/connection_peer/connection_peer.hpp"
#include "common/resolver/notification_events.hpp"
#include "common/resolver/reply.hpp"

namespace kestrune::common::http_client {
class HttpClient;
}

namespace kestrune::common::resolver {

template <class T>
using RoutingResult = std::expected<T, errors::RoutingError>;

class Resolver {
public:
    // Fails only when the HTTP client cannot be built: General, "Unable to build http request".
    [[nodiscard]] static RoutingResult<std::shared_ptr<Resolver>> create(const config::ResolverConfig& config);

    // Where the session lives; none when the resolver does not know it (404).
    boost::asio::awaitable<RoutingResult<std::optional<Route>>> lookup(
        logging::Span parent, std::optional<connection_peer::ConnectionPeer> connection_peer, std::string session_id,
        metrics::ProtocolType protocol_type, std::optional<bool> is_mainchannel,
        std::optional<std::string> extension_data) const;

    // Where the control conduit lives; none when the resolver does not know it (404). The
    // token never reaches a log line or an error text.
    boost::asio::awaitable<RoutingResult<std::optional<ControlConduitRoute>>> control_conduit_lookup(
        logging::Span parent, std::string conduit_id, std::string conduit_auth_token) const;

    // Reports a login; succeeds at once when notifications are off.
    boost::asio::awaitable<RoutingResult<void>> send_notification_event(logging::Span parent,
                                                                        notification_events::LoginAttempt event) const;

    [[nodiscard]] const boost::urls::url& url() const { return parts_.url; }

    struct Parts {
        boost::urls::url url;
        std::shared_ptr<const http_client::HttpClient> client;         // URLs shown in errors
        std::shared_ptr<const http_client::HttpClient> hiding_client;  // URLs' queries hidden in errors
        bool send_is_mainchannel = false;
        bool send_login_notifications = false;
        bool extension_data_required = false;
    };
    explicit Resolver(Parts parts) : parts_(std::move(parts)) {}

private:
    Parts parts_;
};

}  // namespace kestrune::common::resolver
