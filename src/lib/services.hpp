#pragma once

// The five services the gateway runs side by side. Each runs its component inside a
// span of its own and reports how it ended: "Ended", or "Ended with error: {}" with the
// error's outermost message. A service that is cancelled logs nothing.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/config/config.hpp"
#include "common/errors/error.hpp"
#include "common/lifecycle/bus/bus.hpp"
#include "common/lifecycle/signals/ctrl_message.hpp"
#include "common/logging/log.hpp"
#include "quic/hallet_binding/acceptor.hpp"

namespace kestrune::lib {

using ServiceResult = common::errors::Result<void>;

// An info span with no fields, a child of the root span.
[[nodiscard]] common::logging::Span service_span(std::string_view name);

// Awaits `body` and logs its end in `span`; gives the body's result unchanged.
boost::asio::awaitable<ServiceResult> report_service_end(common::logging::Span span,
                                                         boost::asio::awaitable<ServiceResult> body);

// The web front end; its blocking work (static files, name lookups) runs on `blocking_pool`.
boost::asio::awaitable<ServiceResult> gateway_http(std::vector<boost::asio::ip::tcp::acceptor> listeners,
                                                   std::shared_ptr<const common::config::Config> config,
                                                   common::signals::CtrlMessageStream ctrl,
                                                   common::bus::NamedBus<std::string> close_bus,
                                                   boost::asio::any_io_executor blocking_pool);
// The QUIC front end; its connections' host-name lookups run on `blocking_pool`.
boost::asio::awaitable<ServiceResult> gateway_quic(std::vector<quic::hallet_binding::UdpSocketFd> sockets,
                                                   std::shared_ptr<const common::config::Config> config,
                                                   common::signals::CtrlMessageStream ctrl,
                                                   common::bus::NamedBus<std::string> close_bus,
                                                   boost::asio::any_io_executor blocking_pool);
boost::asio::awaitable<ServiceResult> health_service(std::optional<boost::asio::ip::tcp::acceptor> listener,
                                                     common::signals::CtrlMessageStream ctrl);
boost::asio::awaitable<ServiceResult> process_load_service(std::shared_ptr<const common::config::Config> config,
                                                           common::signals::CtrlMessageStream ctrl);
boost::asio::awaitable<ServiceResult> close_connection_service(common::bus::CloseConnectionSender sender,
                                                               std::shared_ptr<const common::config::Config> config,
                                                               common::signals::CtrlMessageStream ctrl);

}  // namespace kestrune::lib
