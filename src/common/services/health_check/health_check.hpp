#pragma once

// The TCP health check: a connection that is accepted proves the process is alive.
// Nothing is read or written; each accepted connection is closed at once.

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/errors/error.hpp"
#include "common/lifecycle/signals/ctrl_message.hpp"
#include "common/logging/log.hpp"
#include "common/sync/clock.hpp"

namespace kestrune::common::health_check {

class HealthService {
public:
    // Without a listener: "TCP health check disabled" and success at once. Otherwise
    // accepts and closes probes until `Shutdown`; a reload is ignored (the address is
    // never re-bound). Each wake-up takes every probe queued, up to a bound per turn,
    // so a burst of probes costs one wait, not one per probe. An accept failure is
    // logged and followed by a pause of one second on `clock`, so a persistent failure
    // costs one line a second, never a spin. An ended control stream is reported once
    // and no longer watched. Never fails.
    static boost::asio::awaitable<errors::Result<void>> serve(std::optional<boost::asio::ip::tcp::acceptor> listener,
                                                              signals::CtrlMessageStream ctrl, logging::Span span,
                                                              sync::Clock clock);
    // The same on the steady clock.
    static boost::asio::awaitable<errors::Result<void>> serve(std::optional<boost::asio::ip::tcp::acceptor> listener,
                                                              signals::CtrlMessageStream ctrl, logging::Span span);
};

}  // namespace kestrune::common::health_check
