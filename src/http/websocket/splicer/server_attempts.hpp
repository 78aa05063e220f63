#pragma once

// Reaching the remote-display server a session's route names. A pass tries the route's
// hosts in order, one attempt at a time; a series repeats passes one second apart until
// more than 30 seconds have gone by; when a series fails the gateway asks whether the
// target machine is up before it spends a second series, and tells the client with a
// ConnectionAbort when that one fails too.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/logging/log.hpp"
#include "common/resolver/reply.hpp"
#include "common/sync/clock.hpp"
#include "http/websocket/connector/connector.hpp"
#include "http/websocket/splicer/abort_messages.hpp"

namespace kestrune::http::splicer {

// Where the attempts go, from the session's route.
struct ServerTarget {
    std::vector<std::string> hosts;  // primary first, then the secondary endpoints
    std::uint16_t port = 0;
    std::string path;        // the route's web path followed by the client's relative path
    std::string session_id;  // the session id the resolver assigned
    std::optional<boost::asio::ip::tcp::endpoint> health_check_address;
    bool first_time = false;  // the session was resolved for the first time
};

// The target of a session's route; `path` is the route's web path followed by the
// client's relative path.
[[nodiscard]] ServerTarget server_target(const common::resolver::Route& route, std::string path);

// One connection attempt to one host: the connector's, or a test's script.
using ConnectAttempt = std::function<boost::asio::awaitable<connector::ConnectResult>(
    std::string host, std::uint16_t port, std::string path)>;

// An attempt through `connector`, which must outlive the attempts.
[[nodiscard]] ConnectAttempt attempt_with(const connector::Connector& connector);

inline constexpr std::chrono::seconds kRetryWindow{30};
inline constexpr std::chrono::seconds kRetryPause{1};

// One pass over the hosts: the first success, or the last host's error; an empty host
// list is an Internal error "All connection attempts to hosts [] failed".
boost::asio::awaitable<connector::ConnectResult> connect_pass(common::logging::Span span, ConnectAttempt attempt,
                                                              ServerTarget target);

// Passes one `kRetryPause` apart until one succeeds or a pass fails with more than
// `kRetryWindow` gone since the series began, both on `clock`; then the last pass's error.
boost::asio::awaitable<connector::ConnectResult> connect_with_retries(common::logging::Span span,
                                                                      ConnectAttempt attempt, ServerTarget target,
                                                                      common::sync::Clock clock);

// The server connection of a splice: a series; when it fails, the target machine's
// health (a 1-second TCP probe of the route's health-check address, unknown without
// one). A machine that is down ends it at once with the first series' error and no abort
// message; otherwise a second series, and when that fails too the client gets a
// ConnectionAbort ServerUnreachable through `send_to_client` before the error returns.
boost::asio::awaitable<connector::ConnectResult> connect_to_server(common::logging::Span span, ConnectAttempt attempt,
                                                                   ServerTarget target, common::sync::Clock clock,
                                                                   SendToClient send_to_client);

}  // namespace kestrune::http::splicer
