#pragma once

// The "Tenant" metric dimension of a session.

#include <optional>
#include <string_view>

namespace kestrune::common::text_utils {

// Session ids are "<tenant>-0-<rest>"; ids of another shape belong to the default
// tenant, and a connection with no id yet to none known. The result borrows from the id
// or from a constant.
//   none -> "unknown"; "abc-0-def-0-ghi" -> "abc"; "-0-x" -> ""; "abc-1-def", "" -> "default".
[[nodiscard]] std::string_view tenant(std::optional<std::string_view> session_id);

}  // namespace kestrune::common::text_utils
