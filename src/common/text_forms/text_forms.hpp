#pragma once

// Small text forms shared by the JSON log events and the metrics lines.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::common::text_forms {

// Written where a value is not available.
inline constexpr std::string_view kNotAvailable = "na";

// The shortest decimal text that reads back as the same double, never in exponent
// notation and without a fraction part when whole: 0, 100, 1.5, 33.33333333333333.
std::string shortest_decimal(double value);

// "200 OK", "418 I'm a teapot", "599 <unknown status code>".
std::string status_with_reason(std::uint16_t code);
// The standard reason phrase of a status code, empty when it has none.
std::string_view reason_phrase(std::uint16_t code);

}  // namespace kestrune::common::text_forms
