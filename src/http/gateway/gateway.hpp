#pragma once

// The TCP front door: the accept loop over every web listener with its drain and
// reload handling. For now an accepted connection is closed at once; the HTTP pipeline
// comes with the HTTP front end.

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "common/bus/bus.hpp"
#include "common/config/config.hpp"
#include "common/connection_tracker/connection_tracker.hpp"
#include "common/errors/error.hpp"
#include "common/logging/log.hpp"
#include "common/signals/ctrl_message.hpp"

namespace kestrune::http::gateway {

// The trackers that admit plain HTTP requests and WebSocket sessions: one of their own
// when the gateway section has an `http_throttler` / `websocket_throttler` table,
// otherwise both share the default tracker built from the section's TCP keys.
struct Trackers {
    std::shared_ptr<common::connection_tracker::ConnectionTracker> http;
    std::shared_ptr<common::connection_tracker::ConnectionTracker> websocket;
};
common::errors::Result<Trackers> build_trackers(const common::config::Config& config);

// The HTTP/WebSocket gateway service's body: builds the server state and the trackers,
// logs the listening endpoints and runs the accept loop until its drain after
// `Shutdown` is over.
boost::asio::awaitable<common::errors::Result<void>> serve(std::vector<boost::asio::ip::tcp::acceptor> listeners,
                                                           std::shared_ptr<const common::config::Config> config,
                                                           common::signals::CtrlMessageStream ctrl,
                                                           common::bus::NamedBus<std::string> close_bus,
                                                           common::logging::Span span);

}  // namespace kestrune::http::gateway
