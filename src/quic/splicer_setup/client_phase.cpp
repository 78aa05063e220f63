/*
 * Screens the peer behind a QUIC connection, admits it, and turns each failure on the way to a
 * connection request into a GatewayError with a chosen side and message. The coroutines in the
 * header drive these steps: the address approved by the PROXY policy goes to the tracker, and the
 * decoded request goes on to logging. Failures are returned as values, so the caller stops at the
 * first one. Nothing is kept here between calls except a static log call site; what lasts goes to
 * the span, the metrics and the log.
 */
#include "quic/splicer_setup/client_phase.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/observability/json_log_utils/json_log_utils.hpp"
#include "common/observability/metrics/emit.hpp"
#include "common/observability/observability_logs/observability_logs.hpp"
#include "common/orbel/orbel_proto/display.hpp"

namespace kestrune::quic::splicer::client_phase_detail {

namespace {

namespace gateway_errors = common::gateway_errors;
namespace metrics = common::metrics;
using common::connection_peer::ConnectionPeer;
using common::logging::Field;

// All counters raised in this file pass through here, so they carry the same QUIC protocol label.
void count(metrics::Metric metric) {
    const metrics::Label labels[] = {metrics::protocol_label(metrics::ProtocolType::Quic)};
    metrics::increment_counter(metric, labels);
}

// Leaves the side empty, unlike client_timeout, which blames the client.
GatewayError bad_peer(gateway_errors::BadInputKind kind, std::string message) {
    return {gateway_errors::ConnectionTerminated{gateway_errors::BadInput{kind}}, std::nullopt, false,
            common::errors::Error(std::move(message))};
}

// Shared by both time-outs, which differ only in their text; raising the counter is left to the
// callers.
GatewayError client_timeout(std::string message) {
    return {gateway_errors::ConnectionClosed{gateway_errors::CloseReason::Timeout}, gateway_errors::Side::ClientSide,
            false, common::errors::Error(std::move(message))};
}

// The fields hold views, so the strings they point to are kept in named locals that outlive the
// emit call at the end.
void log_proxied(const common::logging::Span& span, const ConnectionPeer& peer) {
    const std::string proxy = peer.tcp_peer_address().to_string();
    const std::string client = peer.client_address().to_string();
    // Recorded ahead of the level check below, so the span gets the address even when Info lines
    // are switched off.
    span.record("forwarded_address", client);
    const auto vpc = peer.private_link_vpc_id();
    const auto vpce = peer.private_link_vpce_id();
    const auto account = peer.private_link_frell_account_id();
    std::vector<Field> fields{Field{"proxy_address", std::string_view(proxy)},
                              Field{"remote_client_address", std::string_view(client)}};
    // Private-link fields are added only when present, so the line carries between two and five
    // fields.
    if (vpc) fields.push_back(Field{"private_link_vpc_id", std::string_view(*vpc)});
    if (vpce) fields.push_back(Field{"private_link_vpce_id", std::string_view(*vpce)});
    if (account) fields.push_back(Field{"private_link_frell_account_id", std::string_view(*account)});
    static common::logging::CallSite site{common::logging::Level::Info, kLogTarget};
    if (site.enabled())
        common::logging::emit_fields(site, &span, std::span<const Field>(fields), "PPv2 Proxy Connection");
}

}  // namespace

// Picks one of five outcomes from the setting and the kind of peer. A refusal returns before the
// caller reaches the tracker, so a peer of the wrong kind is never offered for admission.
Outcome<boost::asio::ip::udp::endpoint> apply_ppv2_policy(const common::logging::Span& span, bool quic_enable_ppv2,
                                                          const ConnectionPeer& peer) {
    using gateway_errors::BadInputKind;
    const auto& client = peer.client_address();
    const boost::asio::ip::udp::endpoint client_address(client.address, client.port);
    if (quic_enable_ppv2) {
        if (peer.is_ppv2_remote()) {
            log_proxied(span, peer);
            return client_address;
        }
        // A peer that is not a remote proxied one is split in two here, so that a missing header
        // and a header of the wrong kind give different errors.
        if (peer.is_direct()) {
            return std::unexpected(
                bad_peer(BadInputKind::ExpectedPPv2,
                         "PPv2 Header Missing: Connection terminated - Expected Proxy Protocol v2 header"));
        }
        return std::unexpected(
            bad_peer(BadInputKind::UnexpectedPPv2LocalConnection,
                     "Unexpected PPv2 Local Connection from proxy - Expected Remote PPv2 connection"));
    }
    // With the setting off, both remote and local proxied peers end here, since the test is only
    // for not being direct.
    if (!peer.is_direct()) {
        return std::unexpected(bad_peer(BadInputKind::ExpectedDirectConnection,
                                        "PPv2 Header Found While Expecting Direct Connection: Connection terminated"));
    }
    const std::string text = client.to_string();
    KLOG_INFO(span, {{"client_address", std::string_view(text)}}, "Direct Connection");
    return client_address;
}

// Takes the address approved by apply_ppv2_policy, so for a proxied peer the tracker judges the
// header's source and not the proxy. The verdict is returned by value and so outlives the guard.
Outcome<common::connection_tracker::ConnectionThrottleResult> admit(
    const common::logging::Span& span, common::connection_tracker::ConnectionTracker& tracker,
    const boost::asio::ip::udp::endpoint& client) {
    auto guard = tracker.allocate_connection(client);
    if (!guard) {
        // Logged before the return below moves the tracker's error into the GatewayError; after
        // that move its text could no longer be relied on.
        KLOG_WARN(span, "Incoming connection (from: {}) discarded by throttler: {}",
                  common::connection_peer::SocketAddress::from_endpoint(client).to_string(), guard.error().display());
        count(metrics::Metric::ConnectionThrottledCount);
        return std::unexpected(GatewayError(gateway_errors::ConnectionClosed{gateway_errors::CloseReason::Throttling},
                                            std::nullopt, false, std::move(guard.error())));
    }
    // The guard goes here: the tracker gates admission only.
    return (*guard)->verdict();
}

// The limit is printed as passed in: 30 seconds gives "Timeout (30s) elapsed...". The counter is
// the same one request_timed_out raises, so only the message tells the two waits apart.
GatewayError main_stream_timed_out(std::chrono::seconds limit) {
    count(metrics::Metric::ClientConnectionRequestTimeoutCount);
    return client_timeout(fmt::format("Timeout ({}s) elapsed waiting for mainchannel stream", limit.count()));
}

// Side and session id are overwritten after the context is added, so whatever the transport's
// error carried in them does not survive.
GatewayError main_stream_failed(GatewayError error) {
    GatewayError failure = std::move(error).context("Expecting a mainchannel-stream");
    failure.set_side(gateway_errors::Side::ClientSide);
    failure.set_session_id(std::nullopt);
    return failure;
}

GatewayError request_timed_out() {
    count(metrics::Metric::ClientConnectionRequestTimeoutCount);
    return client_timeout(fmt::format("Timeout ({}s) elapsed waiting for Connection Request transmission",
                                      kConnectionRequestTimeout.count()));
}

// The steady clock keeps wall-clock changes out of the figure, and the double-based duration keeps
// fractions: 1500 microseconds is recorded as 1.5. The caller records before parsing, so a message
// that fails to decode is measured too, while a time-out is not.
void record_request_time(std::chrono::steady_clock::time_point admitted_at) {
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - admitted_at;
    const metrics::Label labels[] = {metrics::protocol_label(metrics::ProtocolType::Quic)};
    metrics::record_histogram(metrics::Metric::ClientConnectionRequestTime, labels, took.count());
}

// Consumes the frame. The decoding error is kept as the cause under the added context.
Outcome<common::orbel_proto::ConnectionRequest> parse_request(const common::logging::Span& span,
                                                              common::message::OrbelMessage frame) {
    auto request = common::orbel_proto::ConnectionRequest::try_from(std::move(frame));
    if (!request) {
        return std::unexpected(GatewayError(gateway_errors::ConnectionTerminated{gateway_errors::BadInput{
                                                gateway_errors::BadInputKind::ConnectionRequestParse}},
                                            gateway_errors::Side::ClientSide, false,
                                            std::move(request.error()).context("Failed to parse connection request")));
    }
    // Reached only once decoding has succeeded, so a malformed request neither raises this counter
    // nor puts a session id on the span.
    count(metrics::Metric::ClientConnectionRequestCount);
    span.record("session_id", request->session_id());
    return std::move(*request);
}

// Copes with a request that has no main part or no client information: the log line says so, and
// the connection info and attempt event are still written.
void log_client_info(const common::logging::Span& span, const common::orbel_proto::ConnectionRequest& request,
                     const ConnectionPeer& peer) {
    const auto* main = request.main();
    // True only when main is non-null, which is why the later uses of main->client_info() need no
    // null check of their own.
    const bool has_info = main != nullptr && main->has_client_info();
    if (has_info) {
        KLOG_INFO(span, "Client info {}", common::orbel_proto::OrbelClientInfo(main->client_info()).to_string());
        common::json_log_utils::log_client_info(span, main->client_info());
    } else {
        KLOG_INFO(span, "Client info is not available in the request");
    }
    common::json_log_utils::log_connection_info(span, peer, request.session_id());
    std::optional<std::string_view> metadata;
    // Empty metadata is reported as absent, so the event never receives an empty string.
    if (main != nullptr && !main->connection_metadata().empty()) metadata = main->connection_metadata();
    common::observability_logs::connection_attempt_event(span, metrics::ProtocolType::Quic, metadata,
                                                         has_info ? &main->client_info() : nullptr);
    KLOG_INFO(span, "Client requested SessionID: '{}'", request.session_id());
}

// The handshake flag is only ever raised: passing false leaves the error's existing value alone
// and does not clear it.
GatewayError early_failure(GatewayError error, bool during_handshake) {
    error.set_side(gateway_errors::Side::ClientSide);
    error.set_session_id(std::nullopt);
    if (during_handshake) error.set_during_handshake(true);
    return error;
}

}  // namespace kestrune::quic::splicer::client_phase_detail
