#pragma once

// A strict JSON reader for replies of outside services: the whole text must be one JSON
// value, a key written twice in one object is refused at any depth, and so is nesting
// deeper than kMaxDepth arrays and objects. It never throws; every failure is an error value.

#include <cstddef>
#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/errors/error.hpp"

namespace kestrune::common::json {

inline constexpr std::size_t kMaxDepth = 64;

[[nodiscard]] std::expected<nlohmann::json, errors::Error> parse_strict(std::string_view text);

// The JSON type's name as error messages give it: "null", "boolean", "string", ...
[[nodiscard]] std::string_view type_name(const nlohmann::json& value);

}  // namespace kestrune::common::json
