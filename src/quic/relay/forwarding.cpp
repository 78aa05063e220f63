/*
 * Records the relay's traffic metrics under the QUIC label and turns stream errors into gateway
 * errors that carry a side; the stream and datagram relays share the counters.
 */
#include "quic/relay/forwarding.hpp"

#include "common/observability/metrics/emit.hpp"

namespace kestrune::quic::relay::forwarding_detail {

namespace {
using common::metrics::Metric;
const common::metrics::Label kQuic[] = {common::metrics::protocol_label(common::metrics::ProtocolType::Quic)};
}  // namespace

void count_client_in(std::size_t bytes) { common::metrics::increment_counter(Metric::ClientNetworkIn, kQuic, bytes); }

void count_forwarded(Side destination, std::size_t bytes, std::chrono::steady_clock::duration held) {
    // Fractions are kept: 1500 microseconds record as 1.5. For stream chunks the time includes
    // waiting for the destination to take them.
    const double milliseconds = std::chrono::duration<double, std::milli>(held).count();
    common::metrics::record_histogram(Metric::LatencyOverhead, kQuic, milliseconds);
    if (destination == Side::ClientSide) common::metrics::increment_counter(Metric::ClientNetworkOut, kQuic, bytes);
}

// Callers pass the source after a failed read and the destination after a failed write.
GatewayError with_side(StreamError error, Side side) {
    GatewayError gateway = std::move(error);
    gateway.set_side(side);
    return gateway;
}

}  // namespace kestrune::quic::relay::forwarding_detail
