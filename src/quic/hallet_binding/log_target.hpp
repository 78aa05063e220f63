#pragma once

#include <string_view>

namespace kestrune::quic::hallet_binding {

// The target of every line the adapters over hallet write: the acceptor's, the connector's,
// the congestion-controller factory's and the error mapping's.
inline constexpr std::string_view kLogTarget = "kestrune_lib::quic::transport::hallet";

}  // namespace kestrune::quic::hallet_binding
