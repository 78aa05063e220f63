#pragma once

// Helper events with which the connection paths describe a connection in the JSON
// log (target "json"): the client, how it reached the gateway, the target address, the
// end of a relay, TCP statistics samples, and the region recorded on the span.

#include <cstdint>
#include <string_view>

#include "common/logging/log.hpp"
#include "common/orbel/proto/setup.hpp"
#include "common/peer/connection_peer/connection_peer.hpp"
#include "common/peer/tcp_info/tcp_info.hpp"

namespace kestrune::common::json_log_utils {

inline constexpr std::string_view kRegionEnvironmentVariable = "FRELL_REGION";

// Records `region` on the span when `enabled`: FRELL_REGION as it is (also empty), or
// "na" when it is unset or not valid UTF-8.
void set_region(const logging::Span& span, bool enabled);
// The same with `unset_text` in place of "na" (the QUIC road says "unavailable").
void set_region(const logging::Span& span, bool enabled, std::string_view unset_text);

// INFO "Resolved client info" with client_name, client_version (empty without a
// version), client_os and client_arch.
void log_client_info(const logging::Span& span, const proto::setup::SoftwareInfo& client_info);

// How the client reached the gateway: INFO "Direct client connection" (session_id,
// client_address), WARN "PPv2 Local Connection - should not happen" (session_id,
// proxy_address) or INFO "PPv2 Proxy Connection" (session_id, proxy_address,
// remote_client_address and the private-link ids the header carried).
void log_connection_info(const logging::Span& span, const connection_peer::ConnectionPeer& peer,
                         std::string_view session_id);

// INFO "Route found. Target destination address: '{address}:{port}' | web_url_path:
// '{path}' | target session_id: '{session}'" with `address` and `port` again as fields.
void log_destination_address(const logging::Span& span, std::string_view address, std::uint16_t port,
                             std::string_view web_url_path, std::string_view session_id);

// INFO "Splicer Result Connection Closed: " with the reason in `connection_closed`.
void log_connection_error(const logging::Span& span, std::string_view connection_closed);

// INFO "tcp info": the 25 values of the sample as texts ("na" when absent), then
// observability_event "NetworkStats" and network_protocol "tcp".
void log_tcp_info(const logging::Span& span, const tcp_info::TcpInfo& sample);

}  // namespace kestrune::common::json_log_utils
