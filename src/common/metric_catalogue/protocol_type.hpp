#pragma once

// The protocol a metric is registered or emitted for. As a label it is written under
// "ProtocolType"; its debug form is the value name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::common::metrics {

enum class ProtocolType : std::uint8_t { Http, Quic, WebSocket };

inline constexpr std::string_view kProtocolTypeLabel = "ProtocolType";

// "HTTP", "QUIC", "WebSocket".
[[nodiscard]] constexpr std::string_view label_value(ProtocolType protocol) noexcept {
    switch (protocol) {
        case ProtocolType::Http: return "HTTP";
        case ProtocolType::Quic: return "QUIC";
        case ProtocolType::WebSocket: return "WebSocket";
    }
    return "HTTP";
}

// "Http", "Quic", "WebSocket".
[[nodiscard]] constexpr std::string_view debug_text(ProtocolType protocol) noexcept {
    switch (protocol) {
        case ProtocolType::Http: return "Http";
        case ProtocolType::Quic: return "Quic";
        case ProtocolType::WebSocket: return "WebSocket";
    }
    return "Http";
}

// "Some(Quic)" or "None".
[[nodiscard]] std::string debug_text(std::optional<ProtocolType> protocol);

}  // namespace kestrune::common::metrics
