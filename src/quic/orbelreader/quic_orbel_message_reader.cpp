/*
 * Builds the diagnostics of the frame reader: two errors that end the connection as bad input, and
 * a text dump of the bytes behind a refused header. The reader first claims the dump, then formats
 * the bytes, then hands the text to the header error. The claim is the only state, shared by all
 * readers in the process and never reset.
 */
#include "quic/orbelreader/quic_orbel_message_reader.hpp"

#include <atomic>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/logging/text_escape.hpp"

namespace kestrune::quic::orbelreader::detail {

namespace gw = common::gateway_errors;

namespace {
std::atomic_flag g_header_dumped = ATOMIC_FLAG_INIT;
}  // namespace

// test_and_set returns the previous value, so of several racing callers exactly one sees false and
// wins. Relaxed order is enough because the flag publishes no other data.
bool claim_header_dump() { return !g_header_dumped.test_and_set(std::memory_order_relaxed); }

std::string dump_text(std::span<const std::uint8_t> bytes) {
    fmt::memory_buffer lossy;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    common::logging::append_utf8_escaped(
        lossy, text, [](unsigned char) { return false; }, [](unsigned char) {});
    // The bytes print as decimal numbers: 72 and 105 give "First 2 bytes of message body are [72,
    // 105]".
    return fmt::format("First {} bytes of message body are [{}], utf8 lossy conversion is {}", bytes.size(),
                       fmt::join(bytes, ", "), std::string_view(lossy.data(), lossy.size()));
}

GatewayError header_error(const common::errors::ParseError& error, const std::optional<std::string>& dump) {
    std::string message = "Unable to parse ORBEL message header";
    if (dump) message += ": " + *dump;
    return {gw::ConnectionTerminated{gw::BadInput{gw::BadInputKind::MessageHeader}}, std::nullopt, false,
            common::errors::Error(error.text()).context(std::move(message))};
}

GatewayError invalid_message(common::errors::Error error) {
    return {gw::ConnectionTerminated{gw::BadInput{gw::BadInputKind::InvalidOrbelMessage}}, std::nullopt, false,
            std::move(error).context("Invalid ORBEL Message")};
}

}  // namespace kestrune::quic::orbelreader::detail
