/*
 * Turns the end of a hallet connection, or a failed local set-up, into the gateway's own error
 * type. The connection mapper picks a close reason from the error's variant and, as a side effect
 * on the server leg, counts and logs TLS alerts; the two set-up helpers chain, the I/O one
 * building its cause and passing it to the general one. No state is kept between calls.
 */
#include "quic/hallet_binding/error_mapping.hpp"

#include <string_view>

#include <fmt/format.h>

#include "common/errors/error.hpp"
#include "common/logging/log.hpp"
#include "common/metric_catalogue/protocol_type.hpp"
#include "common/observability/metrics/emit.hpp"
#include "quic/hallet_binding/log_target.hpp"

namespace kestrune::quic::hallet_binding {

namespace gw = common::gateway_errors;
namespace events = hallet_proto::connection::events;

namespace {

// QUIC carries TLS alert n as 0x100 + n, and an alert is one byte, so both bounds are inclusive:
// alert 40 arrives as 0x128.
constexpr std::uint64_t kFirstCryptoCode = 0x100;
constexpr std::uint64_t kLastCryptoCode = 0x1ff;

void count_tls_negotiation_failure(const events::error::TransportError& error) {
    const common::metrics::Label labels[] = {common::metrics::protocol_label(common::metrics::ProtocolType::Quic)};
    common::metrics::increment_counter(common::metrics::Metric::TargetTlsNegotiationErrorCount, labels);
    KLOG_INFO("Error in TLS negotiation: {:?}", error.error);
}

}  // namespace

gw::GatewayError map_hallet_connection_error(const ::hallet::connection::ConnectionError& error, Leg leg) {
    // Closed is the fallback: a variant other than TimedOut, transport errors included, keeps it,
    // and its details survive only in the cause's text.
    gw::CloseReason reason = gw::CloseReason::Closed;
    if (error.get<events::error::TimedOut>() != nullptr) reason = gw::CloseReason::Timeout;
    if (const auto* transport = error.get<events::error::TransportError>(); transport != nullptr) {
        const auto code = transport->error.code.value;
        if (leg == Leg::Server && code >= kFirstCryptoCode && code <= kLastCryptoCode) {
            count_tls_negotiation_failure(*transport);
        }
    }
    return gw::GatewayError(gw::ConnectionClosed{reason}, std::nullopt, false,
                            common::errors::Error(fmt::format("{}", error)));
}

gw::GatewayError internal_failure(common::errors::Error cause) {
    return gw::GatewayError(gw::Internal{}, std::nullopt, false, std::move(cause));
}

gw::GatewayError internal_io_failure(const ::hallet::endpoint::IoError& error) {
    return internal_failure(common::errors::Error(error.code, error.message()));
}

}  // namespace kestrune::quic::hallet_binding
