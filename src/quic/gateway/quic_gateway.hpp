#pragma once

// The QUIC listener service. For now it holds its sockets and says that QUIC is not
// served; the listener comes with the QUIC subsystems.

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/bus/bus.hpp"
#include "common/config/config.hpp"
#include "common/errors/error.hpp"
#include "common/logging/log.hpp"
#include "common/signals/ctrl_message.hpp"
#include "quic/transport/hallet/acceptor.hpp"

namespace kestrune::quic::gateway {

// Without sockets: "QUIC listening is disabled" and success at once. Otherwise the
// sockets stay bound until `Shutdown`.
boost::asio::awaitable<common::errors::Result<void>> serve(std::vector<transport::hallet::UdpSocketFd> sockets,
                                                           std::shared_ptr<const common::config::Config> config,
                                                           common::signals::CtrlMessageStream ctrl,
                                                           common::bus::NamedBus<std::string> close_bus,
                                                           common::logging::Span span);

}  // namespace kestrune::quic::gateway
