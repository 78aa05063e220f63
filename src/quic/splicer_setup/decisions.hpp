#pragma once

// The two per-connection choices the client phase makes once the session's route is
// known, from what the client asked for, the gateway's configuration and the session's
// own features:
// - whether the server leg must speak the basic protocol ("orbel/20.0") instead of the
//   ALPN the client negotiated;
// - whether datagrams may bypass congestion control on both legs (stream data never does).
// Both are taken once and never revisited; an unusable feature value falls back (WARN and
// ProtocolFeatureValueErrorCount for a value that is neither "enabled" nor "disabled").

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/features/features.hpp"
#include "common/logging/log.hpp"
#include "common/observability/log_tags/log_tags.hpp"
#include "common/orbel/orbel_proto/intermediate_features.hpp"

namespace kestrune::quic::splicer {

// The target of every line of a QUIC connection's splicer, from the handshake to the teardown.
inline constexpr std::string_view kLogTarget = "kestrune_lib::quic::splicer";

// The route's log tags by key; a later tag with an equal key replaces an earlier one.
using CustomerValues = std::map<std::string, std::string>;
[[nodiscard]] CustomerValues customer_values(const std::optional<common::log_tags::LogTags>& tags);

// True when the server leg must use the basic protocol: the client asked for it
// (ForceBasicAlpn), the account ("customerFrellAccount") or workspace ("workspaceId") tag is
// in its configured set (or the set holds "*"), or the session's QuicStreams feature is
// "enabled". Logs which rule decided.
[[nodiscard]] bool should_force_basic_alpn(
    const common::logging::Span& span,
    const std::optional<common::orbel_proto::IntermediateTransportFeatures>& client_features,
    const std::set<std::string>& force_basic_alpn, const std::set<std::string>& force_basic_alpn_workspaceids,
    const CustomerValues& customer_values, const std::optional<common::features::ProtocolFeatures>& protocol_features);

// True when datagrams must bypass congestion control: the client disabled it
// (DisableQuicCC), `enable-quic-cc` is off, or the session's QuicCongestionControl is
// "disabled" (an unusable value falls back to the configuration). Logs the decision.
[[nodiscard]] bool should_bypass_datagram_congestion(
    const common::logging::Span& span, bool client_disable, bool gw_config_enable,
    const std::optional<common::features::GatewayFeatures>& gateway_features);

}  // namespace kestrune::quic::splicer
