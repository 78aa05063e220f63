/*
 * Holds the texts of the two header refusals and the debug line that OrbelHeader::from_buffer
 * calls out to.
 */
#include "common/orbel/message/orbel_header.hpp"

#include <fmt/format.h>

#include "common/logging/log.hpp"

namespace kestrune::common::message::detail {

namespace {
constexpr std::string_view kLogTarget = "kestrune_lib::common::message";
}  // namespace

errors::ParseError buffer_too_small(std::size_t length) {
    return errors::ParseError::buffer_length_too_small(
        fmt::format("Cannot extract length: buffer only {} bytes long", length));
}

// Padding counts towards the limit but is not in the text: body 40999 and payload 1 need 1 padding
// byte, making 41001.
errors::ParseError lengths_too_big(std::uint32_t body, std::uint32_t payload) {
    return errors::ParseError::message_length_too_big(
        fmt::format("Stated length are too big: body {}, payload {}", body, payload));
}

void log_frame_size(std::uint64_t size) { KLOG_DEBUG("ORBEL message frame header has size {}", size); }

}  // namespace kestrune::common::message::detail
