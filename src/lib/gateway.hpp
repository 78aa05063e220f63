#pragma once

// The gateway object: the shared configuration, the sockets bound at start-up and the
// running signal manager. Its run is the whole life of the gateway: the five services
// run side by side until all have ended or one fails.

#include <array>
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/config/config.hpp"
#include "common/errors/error.hpp"
#include "common/lifecycle/signals/signals.hpp"
#include "common/sync/clock.hpp"
#include "lib/services.hpp"
#include "lib/socket_builder/socket_builder.hpp"

namespace kestrune::lib {

class ORBELGateway {
public:
    // Binds every socket. On failure the signal manager is destroyed, which stops the
    // signal task, and the socket builder's error is returned unchanged. The services' blocking
    // work (the web front end's static files and name lookups, the QUIC connections' name lookups)
    // runs on `blocking_pool`.
    static common::errors::Result<ORBELGateway> create(std::shared_ptr<const common::config::Config> config,
                                                       common::signals::SignalsManager signals_manager,
                                                       boost::asio::any_io_executor executor,
                                                       boost::asio::any_io_executor blocking_pool);

    // Runs the five services until all have ended or one fails, records the run time,
    // shuts the signal manager down and logs the completion line. Gives the failing
    // service's error, already logged.
    static boost::asio::awaitable<ServiceResult> run(ORBELGateway gateway);

private:
    ORBELGateway(std::shared_ptr<const common::config::Config> config, lib::socket_builder::Sockets sockets,
                 common::signals::SignalsManager signals_manager, boost::asio::any_io_executor blocking_pool)
        : config_(std::move(config)),
          sockets_(std::move(sockets)),
          signals_manager_(std::move(signals_manager)),
          blocking_pool_(std::move(blocking_pool)) {}

    std::shared_ptr<const common::config::Config> config_;
    lib::socket_builder::Sockets sockets_;
    common::signals::SignalsManager signals_manager_;
    boost::asio::any_io_executor blocking_pool_;
};

// The five services, created and subscribed but not started, in table order: HTTP,
// QUIC, health check, process load, close connection.
using Services = std::array<boost::asio::awaitable<ServiceResult>, 5>;

// The join of the five services, each a coroutine on one strand: the first failure
// cancels the others (a cancelled service logs nothing) and ends the join with its
// error. Then "Gateway ended with critical error: {}" when one failed, the `GatewayTime`
// sample from `start` on `clock`, the signal manager's shutdown and the completion line.
boost::asio::awaitable<ServiceResult> run_services(Services services, common::signals::SignalsManager signals_manager,
                                                   common::sync::Clock clock, common::sync::Instant start);

}  // namespace kestrune::lib
