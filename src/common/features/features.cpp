/*
 * Reads the per-session switches from JSON and answers whether each one is on. Both records take
 * the same path: the text is parsed strictly, read_field pulls out the single optional text, and
 * the record stores it unjudged. The stored text is checked against the accepted words only when a
 * caller asks for the switch, so a record with an unsupported word still loads and fails later
 * with a FeaturesError.
 */
#include "common/features/features.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json/strict_json.hpp"

namespace kestrune::common::features {
namespace {

// The switch rule shared by every feature: exact texts only.
std::expected<bool, errors::FeaturesError> switch_value(const std::optional<std::string>& value) {
    // Absence and a bad word are separate errors, so a caller can tell "not sent" from "sent but
    // wrong". The comparison is case-sensitive: "Enabled" gives ValueNotSupported carrying
    // "Enabled".
    if (!value) return std::unexpected(errors::FeaturesError::ValueNotAvailable{});
    if (*value == "enabled") return true;
    if (*value == "disabled") return false;
    return std::unexpected(errors::FeaturesError::ValueNotSupported{*value});
}

// Reads the one text field `key` of the record named `record` ("struct GatewayFeatures").
std::expected<std::optional<std::string>, errors::Error> read_field(const nlohmann::json& value,
                                                                    std::string_view record, std::string_view key) {
    const nlohmann::json* field = nullptr;
    if (value.is_object()) {
        // Keys other than the wanted one are ignored. A missing key leaves field null, which is
        // handled below as no text.
        const auto it = value.find(key);
        if (it != value.end()) field = &*it;
    } else if (value.is_array()) {
        // The array form is positional, so ["enabled"] reads the same as an object with the key.
        // An empty array or one with two elements is an error.
        if (value.size() != 1) {
            return std::unexpected(
                errors::Error(fmt::format("invalid length {}, expected {} with 1 element", value.size(), record)));
        }
        field = &value.front();
    } else {
        return std::unexpected(errors::Error(fmt::format("invalid type: {}, expected {}", value.type_name(), record)));
    }
    // A missing key, a null value and the array [null] all count as no text rather than as an
    // error.
    if (field == nullptr || field->is_null()) return std::nullopt;
    if (!field->is_string()) {
        return std::unexpected(errors::Error(
            fmt::format("invalid type: {}, expected a string for field `{}` of {}", field->type_name(), key, record)));
    }
    return field->get<std::string>();
}

// Present text is quoted and absent is not, so a value that is literally "absent" can still be
// told from a missing one.
std::string debug_field(const std::optional<std::string>& value) {
    return value ? errors::debug_quote(*value) : std::string("absent");
}

template <class Record>
std::expected<Record, errors::Error> from_text(std::string_view text) {
    auto parsed = json::parse_strict(text);
    // A parse failure has to leave here, because the next line dereferences parsed, which is valid
    // only when it holds a value.
    KESTRUNE_TRY(parsed);
    return Record::from_json(*parsed);
}

}  // namespace

std::expected<GatewayFeatures, errors::Error> GatewayFeatures::from_json(const nlohmann::json& value) {
    auto field = read_field(value, "struct GatewayFeatures", "QuicCongestionControl");
    KESTRUNE_TRY(field);
    return GatewayFeatures{std::move(*field)};
}

std::expected<GatewayFeatures, errors::Error> GatewayFeatures::from_json_text(std::string_view text) {
    return from_text<GatewayFeatures>(text);
}

std::expected<bool, errors::FeaturesError> GatewayFeatures::is_quic_congestion_control_enabled() const {
    return switch_value(quic_congestion_control);
}

std::string GatewayFeatures::debug() const {
    // Doubled braces are fmt's escape for single ones: the result looks like GatewayFeatures {
    // quic_congestion_control: "enabled" }.
    return fmt::format("GatewayFeatures {{ quic_congestion_control: {} }}", debug_field(quic_congestion_control));
}

std::expected<ProtocolFeatures, errors::Error> ProtocolFeatures::from_json(const nlohmann::json& value) {
    auto field = read_field(value, "struct ProtocolFeatures", "QuicStreams");
    KESTRUNE_TRY(field);
    return ProtocolFeatures{std::move(*field)};
}

std::expected<ProtocolFeatures, errors::Error> ProtocolFeatures::from_json_text(std::string_view text) {
    return from_text<ProtocolFeatures>(text);
}

std::expected<bool, errors::FeaturesError> ProtocolFeatures::is_quic_streams_enabled() const {
    return switch_value(quic_streams);
}

std::string ProtocolFeatures::debug() const {
    return fmt::format("ProtocolFeatures {{ quic_streams: {} }}", debug_field(quic_streams));
}

}  // namespace kestrune::common::features
