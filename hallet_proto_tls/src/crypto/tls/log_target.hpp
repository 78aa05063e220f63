#pragma once

#include <string_view>

namespace hallet_proto_tls::crypto::tls {

// The target of every line of the TLS binding: sessions, keys, the key schedule, the
// anti-replay store and the client and server configurations.
inline constexpr std::string_view kLogTarget = "hallet_proto_tls::crypto::tls";

}  // namespace hallet_proto_tls::crypto::tls
