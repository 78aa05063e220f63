/*
 * Turns a connection error of the QUIC layer into the gateway's ConnectionClosed error, whose
 * message is the formatted original. On the way it counts and logs TLS failures of the server leg,
 * so mapping the same error twice would count it twice.
 */
#include "quic/transport/hallet/error_mapping.hpp"

#include <string_view>

#include <fmt/format.h>

#include "common/errors/error.hpp"
#include "common/logging/log.hpp"
#include "common/metrics/emit.hpp"
#include "common/metrics/protocol_type.hpp"

namespace kestrune::quic::transport::hallet {

constexpr std::string_view kLogTarget = "kestrune_lib::quic::transport::hallet";

namespace gw = common::gateway_errors;
namespace events = hallet_proto::connection::events;

namespace {

// QUIC keeps 0x100 to 0x1ff for TLS alerts, with the alert in the low byte: 0x128 is alert 40,
// handshake_failure.
constexpr std::uint64_t kFirstCryptoCode = 0x100;
constexpr std::uint64_t kLastCryptoCode = 0x1ff;

void count_tls_negotiation_failure(const events::error::TransportError& error) {
    const common::metrics::Label labels[] = {common::metrics::protocol_label(common::metrics::ProtocolType::Quic)};
    common::metrics::increment_counter(common::metrics::Metric::TargetTlsNegotiationErrorCount, labels);
    KLOG_INFO("Error in TLS negotiation: {:?}", error.error);
}

}  // namespace

gw::GatewayError map_hallet_connection_error(const ::hallet::connection::ConnectionError& error, Leg leg) {
    gw::CloseReason reason = gw::CloseReason::Closed;
    // A time-out is the one case that changes the reason; a transport error stays Closed, TLS
    // alert or not.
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

}  // namespace kestrune::quic::transport::hallet
