#pragma once

// Strict standard base64 (RFC 4648 section 4): the alphabet A-Z a-z 0-9 + /, "=" padding
// to a multiple of four characters, and no set bits past the last whole byte. Session ids
// in resource paths are compared and re-encoded, so only one spelling of each id passes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.hpp"

namespace kestrune::http::httprouter {

// Errors: "Invalid byte {n}, offset {i}.", "Invalid padding", "Invalid last symbol {n}, offset {i}.",
// "Invalid input length".
[[nodiscard]] common::errors::Result<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text);

}  // namespace kestrune::http::httprouter
