#pragma once

#include <string_view>

namespace kestrune::lib {

// The target of the gateway's own lines: its start-up, the root span and the services'
// ends. The socket builder below writes under a target of its own.
inline constexpr std::string_view kLogTarget = "kestrune_lib";

}  // namespace kestrune::lib
