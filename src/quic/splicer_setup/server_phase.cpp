/*
 * Helpers for reaching the server of a QUIC client connection: the session lookup, the rewriting
 * of the client's request, host resolution, the attempt time limit, and the errors and log lines
 * around them. handle_incoming_client_request in the header runs them in a fixed order, since each
 * step feeds the next. The route comes first, log_route turns its tags into customer values,
 * rewrite_request uses these to choose the ALPN, and resolve_hosts yields the addresses that
 * connect_attempts tries. Nothing here keeps state between calls; failures travel as GatewayError
 * values, and writing the client's abort message is left to the caller.
 */
#include "quic/splicer_setup/server_phase.hpp"

#include <string_view>

#include <fmt/format.h>

#include "common/observability/observability_logs/observability_logs.hpp"
#include "common/text_utils/ip_text.hpp"

namespace kestrune::quic::splicer {

namespace {

namespace gateway_errors = common::gateway_errors;
namespace orbel_proto = common::orbel_proto;
using common::metrics::ProtocolType;

// The request's features as a set of the known codes, changed by `change`, written back.
template <class Change>
void change_features(orbel_proto::ConnectionRequest& request, Change change) {
    // A request without features starts from an empty set, so `change` needs no case for it.
    // Unknown codes are dropped before `change` runs, and the write-back happens even if `change`
    // adds nothing.
    auto features = request.intermediate_features().value_or(orbel_proto::IntermediateTransportFeatures{});
    features.retain_known();
    change(features);
    request.override_intermediate_features(std::move(features));
}

// A customer-values map in its debug form: {"k": "v", ...}.
std::string debug_map(const CustomerValues& values) {
    std::string out = "{";
    // The separator goes before each entry but the first, so an empty map gives {}. Keys and
    // values are not escaped: the result is text for the log, not JSON to parse.
    bool first = true;
    for (const auto& [key, value] : values) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("\"{}\": \"{}\"", key, value);
    }
    return out + "}";
}

}  // namespace

// The returned function holds its own executor, so it can be copied and called repeatedly. Holding
// an executor does not keep a thread pool running; the pool must outlast the lookups.
HostLookup blocking_pool_lookup(boost::asio::any_io_executor blocking_pool) {
    return [pool = std::move(blocking_pool)](std::string host) {
        return common::target_host::lookup_host(pool, std::move(host));
    };
}

namespace server_phase_detail {

GatewayError channel_instead_of_main(const orbel_proto::ConnectionRequest& request) {
    return {gateway_errors::ConnectionTerminated{
                gateway_errors::BadInput{gateway_errors::BadInputKind::ExpectedMainChannel}},
            gateway_errors::Side::ClientSide, false,
            common::errors::Error(
                fmt::format("'{}' channel instead of main", request.build_channel_name_with_namespace()))};
}

// Two levels must match: the error's kind has to be ConnectionTerminated, and then its reason
// picks the code. With nullopt the caller sends no abort message and just returns the error.
std::optional<std::int32_t> abort_reason_for(const GatewayError& lookup_error) {
    const auto* ended = std::get_if<gateway_errors::ConnectionTerminated>(&lookup_error.kind());
    if (ended == nullptr) return std::nullopt;
    if (std::holds_alternative<gateway_errors::RouteNotFound>(ended->reason)) return kInvalidSessionId;
    if (std::holds_alternative<gateway_errors::ClientForbidden>(ended->reason)) return kServerUnreachable;
    return std::nullopt;
}

CustomerValues log_route(const common::logging::Span& span, const common::resolver::Route& route,
                         const orbel_proto::ConnectionRequest& request) {
    KLOG_INFO(span, "Route found. Server Names: '{}' | Port: '{}' | Target session_id: '{}'",
              common::resolver::debug_hosts(route.hosts), route.port, route.session_id);
    // main() gives a pointer that may be null, so it is tested before the metadata is read;
    // missing and empty metadata both log as "na".
    const auto* main = request.main();
    const std::string metadata = main != nullptr && !main->connection_metadata().empty() ? main->connection_metadata()
                                                                                         : "na";
    KLOG_INFO(span, "Connection metadata {}", metadata);
    // The field only views `metadata`, so that string must stay alive until the event is written.
    const common::logging::Field metadata_field[] = {{"connection_metadata", std::string_view(metadata)}};
    KLOG_EVENT(common::logging::Level::Info, span, std::span<const common::logging::Field>(metadata_field));
    CustomerValues values;
    if (route.log_tags) {
        span.record("tags", common::resolver::debug_log_tags(*route.log_tags));
        // A route without tags leaves `values` empty, and rewrite_request then decides on the
        // basic ALPN without customer values.
        values = customer_values(route.log_tags);
        KLOG_INFO(span, "Tagged Customer Values: '{}'", debug_map(values));
    }
    if (route.gateway_features) {
        KLOG_INFO(span, "Got Gateway features for the target: {}", route.gateway_features->debug());
    } else {
        KLOG_INFO(span, "No Gateway features defined for the target");
    }
    if (route.protocol_features) {
        KLOG_INFO(span, "Got ORBEL features for the target: {}", route.protocol_features->debug());
    } else {
        KLOG_INFO(span, "No ORBEL features defined for the target");
    }
    return values;
}

void log_lookup_failure(const common::logging::Span& span, const std::string& host,
                        const boost::system::error_code& error) {
    KLOG_WARN(span, "Failed to lookup host {}: {}", host, error.message());
}

// Carries no side, as neither peer has been contacted yet. The caller treats it like failed
// connection attempts: it probes the target and sends ServerUnreachable.
GatewayError dns_failed(const std::vector<std::string>& hosts) {
    return GatewayError(gateway_errors::Internal{}, std::nullopt, false,
                        common::errors::Error(
                            fmt::format("DNS lookup failed for all hosts: {}", common::resolver::debug_hosts(hosts))))
        .context("Failure DNS resolution");
}

// The formatter is given a TCP endpoint, so the UDP one is rebuilt with the same address and port;
// no TCP connection is involved.
std::string address_text(const boost::asio::ip::udp::endpoint& address) {
    return common::text_utils::format_socket_address(boost::asio::ip::tcp::endpoint(address.address(), address.port()));
}

void log_attempt(const common::logging::Span& span, std::size_t number, const ServerAddress& target) {
    const std::string address = address_text(target.address);
    KLOG_INFO(span, "Attempt {}: Connecting to the server ([address: '{}', server name: '{}'])", number, address,
              target.server_name);
    KLOG_INFO(span, {{"address", std::string_view(address)}, {"server_name", std::string_view(target.server_name)}},
              "Connecting to the server");
}

void log_attempt_failure(const common::logging::Span& span, std::size_t number, const ServerAddress& target,
                         const GatewayError& error) {
    KLOG_WARN(span, "Attempt {}: Connection to server [address: '{}', server name: '{}'] failed with error: {}.",
              number, address_text(target.address), target.server_name, error.log_form());
}

// connect_attempts builds this before each attempt as the initial outcome, and it survives only
// when the deadline's sleep wins the race.
GatewayError attempt_timed_out(std::size_t number, const boost::asio::ip::udp::endpoint& address) {
    return GatewayError(gateway_errors::ConnectionClosed{gateway_errors::CloseReason::Timeout},
                        gateway_errors::Side::ServerSide, true, common::errors::Error("deadline has elapsed"))
        .context(fmt::format("Attempt {}: Connection to {} timed out", number, address_text(address)));
}

}  // namespace server_phase_detail

boost::asio::awaitable<Outcome<common::resolver::Route>> route_lookup(
    common::logging::Span span, std::shared_ptr<const common::resolver::Resolver> resolver,
    common::connection_peer::ConnectionPeer peer, std::string session_id, std::optional<std::string> extension_data) {
    // `session_id` is passed without a move because the RouteNotFound error below still needs it.
    auto looked_up = co_await resolver->lookup(span, std::move(peer), session_id, ProtocolType::Quic, true,
                                               std::move(extension_data));
    // The lookup has three results: an error, success without a route, and a route. The error must
    // be tested first, since looking inside a failed result is undefined. Both failures then share
    // one event, written before the error is moved out.
    std::optional<GatewayError> failure;
    if (!looked_up) {
        failure.emplace(GatewayError::from_routing_error(looked_up.error()));
    } else if (!*looked_up) {
        failure.emplace(GatewayError::route_not_found(session_id));
    }
    if (failure) {
        common::observability_logs::session_resolution_event(span, ProtocolType::Quic, *failure);
        co_return std::unexpected(std::move(*failure));
    }
    common::resolver::Route route = std::move(**looked_up);
    common::observability_logs::session_resolution_event(
        span, ProtocolType::Quic,
        common::observability_logs::SessionRoute{route.hosts, route.port, route.log_tags,
                                                 route.first_time_session_resolved});
    KLOG_INFO(span, "Route lookup found: {}", route.debug());
    co_return route;
}

std::optional<common::config::QuicZukAlpn> rewrite_request(const common::logging::Span& span,
                                                           orbel_proto::ConnectionRequest& request,
                                                           const common::resolver::Route& route,
                                                           const common::config::GatewayConfig& gateway,
                                                           const CustomerValues& customer_values) {
    using orbel_proto::IntermediateFeature;
    request.set_session_id(route.session_id);
    // The decision must see the features as the client sent them, so it comes before
    // change_features drops unknown codes and adds new ones.
    const bool forced = should_force_basic_alpn(span, request.intermediate_features(), gateway.force_basic_alpn,
                                                gateway.force_basic_alpn_workspaceids, customer_values,
                                                route.protocol_features);
    std::optional<common::config::QuicZukAlpn> alpn_override;
    // The feature in the request and the returned ALPN are set together, so that what the server
    // reads agrees with what the handshake offers.
    if (forced) {
        change_features(request, [](auto& features) { features.insert(IntermediateFeature::ForceBasicAlpn); });
        alpn_override = common::config::QuicZukAlpn::Orbel20Basic;
    }
    // When the route has no extension data, the client's own stays in the request.
    if (route.extension_data) request.set_extension_data(*route.extension_data);
    change_features(request, [](auto& features) { features.insert(IntermediateFeature::TransportNetworkStats); });
    return alpn_override;
}

boost::asio::awaitable<Outcome<std::vector<ServerAddress>>> resolve_hosts(common::logging::Span span,
                                                                          std::vector<std::string> hosts,
                                                                          std::uint16_t port, HostLookup lookup) {
    std::vector<ServerAddress> addresses;
    // Hosts are looked up one after another, which keeps the route's order of preference. For
    // example, with hosts a, b, c and port 443, if a fails, b gives two addresses and c one, the
    // result is b's first address and c's, both on 443. Attempt 1 then goes to b, so attempt
    // numbers count addresses, not hosts.
    for (const std::string& host : hosts) {
        auto found = co_await lookup(host);
        if (!found) {
            server_phase_detail::log_lookup_failure(span, host, found.error());
            continue;
        }
        // A lookup can succeed with no addresses; front() on that list would be undefined.
        if (found->empty()) continue;
        addresses.push_back(ServerAddress{boost::asio::ip::udp::endpoint(found->front(), port), host});
    }
    if (addresses.empty()) co_return std::unexpected(server_phase_detail::dns_failed(hosts));
    co_return addresses;
}

std::optional<std::chrono::steady_clock::duration> establish_deadline(const common::config::Config& config) {
    const auto deadline = common::config::to_steady(config.orbel.quic_establish_timeout);
    // The clock's largest duration stands for no limit. Added to the current time it would
    // overflow, so connect_attempts gets nullopt and awaits the attempt without a race. Any other
    // value applies to each address anew: 10 seconds and three silent servers take about 30
    // seconds.
    if (deadline == std::chrono::steady_clock::duration::max()) return std::nullopt;
    return deadline;
}

}  // namespace kestrune::quic::splicer
