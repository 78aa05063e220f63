/*
 * Cuts the tenant out of a session id at the first "-0-", without copying, so the id's text must
 * outlive the result.
 */
#include "common/text_utils/tenant.hpp"

namespace kestrune::common::text_utils {

std::string_view tenant(std::optional<std::string_view> session_id) {
    if (!session_id) return "unknown";
    const std::size_t separator = session_id->find("-0-");
    if (separator == std::string_view::npos) return "default";
    return session_id->substr(0, separator);
}

}  // namespace kestrune::common::text_utils
