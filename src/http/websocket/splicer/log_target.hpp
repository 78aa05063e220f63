#pragma once

#include <string_view>

namespace kestrune::http::splicer {

// The target of every line of a WebSocket connection's splicer: its initiation, the server
// attempts, the relay and the login notification.
inline constexpr std::string_view kLogTarget = "kestrune_lib::http::splicer";

}  // namespace kestrune::http::splicer
