#pragma once

// The bodies exchanged with the disconnection service: its listing reply, read strictly
// (it comes from outside), and the confirmation the gateway sends.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "common/errors/error.hpp"

namespace kestrune::common::close_connection::api {

// The most of a listing reply that is read: a reply is a list of ids, and even a few
// hundred thousand of them stay far below this.
inline constexpr std::size_t kMaxListingBytes = 8 * 1024 * 1024;

struct ListSessionIdsResponse {
    std::set<std::string> session_ids;  // duplicates collapse
};

// A listing reply: {"SessionIds": [text, ...]} (other keys ignored) or [[text, ...]].
// Anything else is refused: another type, the key missing or twice, a non-text id,
// trailing text.
[[nodiscard]] errors::Result<ListSessionIdsResponse> parse_list_reply(std::string_view body);

// {"SessionIds":["<id>"]}, the id escaped as a JSON string.
[[nodiscard]] std::string confirmation_body(std::string_view session_id);

}  // namespace kestrune::common::close_connection::api
