#pragma once

// Per-session switches that the session resolver may send with a route, overriding the
// gateway's configuration. The resolver's reply carries them under "GatewayFeatures" and
// "ProtocolFeatures"; each is a JSON object (or an array of exactly one element) whose one
// known key holds a text or null.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/errors/error.hpp"
#include "common/errors/runtime_errors.hpp"

namespace kestrune::common::features {

struct GatewayFeatures {
    std::optional<std::string> quic_congestion_control;  // key "QuicCongestionControl"

    // Reads the record from a value of an already parsed reply.
    [[nodiscard]] static std::expected<GatewayFeatures, errors::Error> from_json(const nlohmann::json& value);
    // Reads the record from JSON text with the strict reader.
    [[nodiscard]] static std::expected<GatewayFeatures, errors::Error> from_json_text(std::string_view text);

    // Exactly "enabled" is true and exactly "disabled" false; any other text is
    // ValueNotSupported, no text ValueNotAvailable.
    [[nodiscard]] std::expected<bool, errors::FeaturesError> is_quic_congestion_control_enabled() const;

    [[nodiscard]] std::string debug() const;

    friend bool operator==(const GatewayFeatures&, const GatewayFeatures&) = default;
};

struct ProtocolFeatures {
    std::optional<std::string> quic_streams;  // key "QuicStreams"

    [[nodiscard]] static std::expected<ProtocolFeatures, errors::Error> from_json(const nlohmann::json& value);
    [[nodiscard]] static std::expected<ProtocolFeatures, errors::Error> from_json_text(std::string_view text);

    // The same rule as GatewayFeatures::is_quic_congestion_control_enabled.
    [[nodiscard]] std::expected<bool, errors::FeaturesError> is_quic_streams_enabled() const;

    [[nodiscard]] std::string debug() const;

    friend bool operator==(const ProtocolFeatures&, const ProtocolFeatures&) = default;
};

}  // namespace kestrune::common::features
