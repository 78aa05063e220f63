#pragma once

// The TCP health check: a connection that is accepted proves the process is alive.
// Nothing is read or written; each accepted connection is closed at once.

#include <chrono>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/errors/error.hpp"
#include "common/logging/log.hpp"
#include "common/signals/ctrl_message.hpp"

namespace kestrune::common::health_check {

// Waits for the given time; the pause after an accept failure (tests replace it).
using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)>;

class HealthService {
public:
    // Without a listener: "TCP health check disabled" and success at once. Otherwise
    // accepts and closes probes until `Shutdown`; a reload is ignored (the address is
    // never re-bound). An accept failure is logged and followed by a pause of one
    // second, so a persistent failure costs one line a second, never a spin. An ended
    // control stream is reported once and no longer watched. Never fails.
    static boost::asio::awaitable<errors::Result<void>> serve(std::optional<boost::asio::ip::tcp::acceptor> listener,
                                                              signals::CtrlMessageStream ctrl, logging::Span span,
                                                              Sleep sleep);
    // The same with the real one-second pause.
    static boost::asio::awaitable<errors::Result<void>> serve(std::optional<boost::asio::ip::tcp::acceptor> listener,
                                                              signals::CtrlMessageStream ctrl, logging::Span span);
};

}  // namespace kestrune::common::health_check
