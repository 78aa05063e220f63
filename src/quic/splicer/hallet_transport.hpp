#pragma once

// The transport the program splices with: the QUIC layer's adapters on both legs, the
// steady clock for every wait.

#include "common/sync/clock.hpp"
#include "quic/splicer/splicer.hpp"
#include "quic/transport/hallet/adapters.hpp"
#include "quic/transport/hallet/connector.hpp"

namespace kestrune::quic::splicer {

struct HalletTransport {
    using Connection = transport::hallet::HalletConnection;
    using Connecting = transport::hallet::HalletConnecting;
    using Connector = transport::hallet::HalletConnector;
    static common::sync::Clock clock() { return {}; }
};

static_assert(SplicerTransport<HalletTransport>);

// Built once, in splice.cpp.
extern template class Splicer<SplicerConnectedFully, HalletTransport>;

}  // namespace kestrune::quic::splicer
