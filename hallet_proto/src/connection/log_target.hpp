#pragma once

#include <string_view>

namespace hallet_proto::connection {

// The target of the connection's own lines: its set-up and state, the receive path, the
// crypto stream, the handshake and key updates. Loss detection, frame writing and
// processing and transmission write under targets of their own, named at each line.
inline constexpr std::string_view kLogTarget = "hallet_proto::connection";

}  // namespace hallet_proto::connection
