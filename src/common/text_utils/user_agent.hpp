#pragma once

// The product token and version the gateway names itself with in every request it makes
// to a remote-display server or a web server (WebSocket upgrades, proxied web requests).

#include <string_view>

namespace kestrune::common::text_utils {

inline constexpr std::string_view kGatewayUserAgent = "ORBEL-gw/0.1.0";

}  // namespace kestrune::common::text_utils
