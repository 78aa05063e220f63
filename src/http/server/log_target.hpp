#pragma once

#include <string_view>

namespace kestrune::http::server {

// The target of every line of the web server: its connections, its filters and the
// resources it serves itself.
inline constexpr std::string_view kLogTarget = "kestrune_lib::http::server";

}  // namespace kestrune::http::server
