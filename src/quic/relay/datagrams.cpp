/*
 * Shapes what the datagram relay reports: rate-limited lines for datagrams it drops and carries on
 * from, and errors for the failures that end it. The limiter's state belongs to the caller, one
 * per relay.
 */
#include "quic/relay/datagrams.hpp"

#include <fmt/format.h>

namespace kestrune::quic::relay::datagrams_detail {

namespace gw = common::gateway_errors;

void log_dropped(const common::logging::Span& span, DropLog& log, std::size_t bytes, Side destination,
                 const GatewayError& error) {
    const auto now = std::chrono::steady_clock::now();
    if (log.last && now - *log.last < std::chrono::seconds(1)) return;
    // Only a logged drop moves the window, so steady losses still show: of drops at 0, 0.4 and 1.0
    // seconds, the first and third are logged.
    log.last = now;
    KLOG_DEBUG(span, "Dropping datagram of {} bytes towards the {}: {}", bytes,
               destination == Side::ClientSide ? "client" : "server", error.log_form());
}

GatewayError missing_datagrams(std::string_view leg) {
    return {gw::Internal{}, std::nullopt, false,
            common::errors::Error(fmt::format("Datagram streams not found on {} connection", leg))};
}

GatewayError network_stats_failed(GatewayError error) {
    GatewayError failed = std::move(error).context("Cannot send network stats");
    // Control datagrams go only to the server, so the failure is put on its side.
    failed.set_side(Side::ServerSide);
    return failed;
}

}  // namespace kestrune::quic::relay::datagrams_detail
