#pragma once

// The transport the program splices with: the QUIC layer's adapters on both legs, the
// steady clock for every wait.

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quic/splicer/splicer.hpp"
#include "quic/transport/hallet/adapters.hpp"
#include "quic/transport/hallet/connector.hpp"

namespace kestrune::quic::splicer {

struct HalletTransport {
    using Connection = transport::hallet::HalletConnection;
    using Connecting = transport::hallet::HalletConnecting;
    using Connector = transport::hallet::HalletConnector;
    using Timer = boost::asio::steady_timer;
    static boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration);
};

static_assert(SplicerTransport<HalletTransport>);

// Built once, in splice.cpp.
extern template class Splicer<SplicerConnectedFully, HalletTransport>;

}  // namespace kestrune::quic::splicer
