#pragma once

#include <string_view>

namespace hallet_proto::endpoint {

// The target of every line of the endpoint: routing, incoming connections and the
// stateless answers it sends.
inline constexpr std::string_view kLogTarget = "hallet_proto::endpoint";

}  // namespace hallet_proto::endpoint
