#pragma once

// The transport the program splices with: the QUIC layer's adapters on both legs, the
// steady clock for every wait.

#include "common/sync/clock.hpp"
#include "quic/hallet_binding/adapters.hpp"
#include "quic/hallet_binding/connector.hpp"
#include "quic/splicer_setup/splicer.hpp"

namespace kestrune::quic::splicer {

struct HalletTransport {
    using Connection = hallet_binding::HalletConnection;
    using Connecting = hallet_binding::HalletConnecting;
    using Connector = hallet_binding::HalletConnector;
    static common::sync::Clock clock() { return {}; }
};

static_assert(SplicerTransport<HalletTransport>);

// Built once, in splice.cpp.
extern template class Splicer<SplicerConnectedFully, HalletTransport>;

}  // namespace kestrune::quic::splicer
