#pragma once

// The service that polls the disconnection API and closes the sessions it names. For
// now it only reports whether it is enabled and waits for the shutdown message; the
// polling comes with the close-connection subsystem.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/bus/bus.hpp"
#include "common/config/config.hpp"
#include "common/errors/error.hpp"
#include "common/logging/log.hpp"
#include "common/signals/ctrl_message.hpp"

namespace kestrune::common::close_connection {

class CloseConnectionService {
public:
    static errors::Result<CloseConnectionService> create(std::shared_ptr<const config::Config> config,
                                                         signals::CtrlMessageStream ctrl,
                                                         bus::CloseConnectionSender sender);

    // "Started"; without a url "Close connection service disabled" and success at once;
    // otherwise serves until `Shutdown` ("Shutdown received").
    static boost::asio::awaitable<errors::Result<void>> serve(CloseConnectionService service, logging::Span span);

private:
    CloseConnectionService(std::shared_ptr<const config::Config> config, signals::CtrlMessageStream ctrl,
                           bus::CloseConnectionSender sender)
        : config_(std::move(config)), ctrl_(std::move(ctrl)), sender_(std::move(sender)) {}

    std::shared_ptr<const config::Config> config_;
    signals::CtrlMessageStream ctrl_;
    bus::CloseConnectionSender sender_;
};

}  // namespace kestrune::common::close_connection
