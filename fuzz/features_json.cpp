// Feeds arbitrary bytes to the strict JSON reader and the feature records read from the
// session resolver's reply: every input must give a value or an error, never a crash,
// an escaping exception or unbounded memory.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/errors/error.hpp"
#include "common/features/features.hpp"
#include "common/json/strict_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrune::common;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto value = json::parse_strict(text)) {
        if (const auto gateway = features::GatewayFeatures::from_json(*value)) {
            (void)gateway->is_quic_congestion_control_enabled();
            (void)errors::debug_quote(gateway->debug());
        }
        if (const auto protocol = features::ProtocolFeatures::from_json(*value)) {
            (void)protocol->is_quic_streams_enabled();
            (void)protocol->debug();
        }
    } else {
        (void)errors::debug_quote(value.error().display());
    }
    (void)features::GatewayFeatures::from_json_text(text);
    return 0;
}
