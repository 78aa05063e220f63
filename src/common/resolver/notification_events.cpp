/*
 * Renders a login attempt as JSON in two ways, as compact text written member by member and as a
 * JSON value, both using the same texts for event type and address.
 */
#include "common/resolver/notification_events.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/logging/json_writer.hpp"
#include "common/text_utils/ip_text.hpp"

namespace kestrune::common::resolver::notification_events {
namespace {

std::string address_text(const std::optional<boost::asio::ip::address>& address) {
    return address ? text_utils::format_ip(*address) : std::string();
}

}  // namespace

std::string_view to_text(LoginEventType type) noexcept {
    return type == LoginEventType::SuccessfulLogin ? "successfulLogin" : "failedLogin";
}

// The order of the writer calls is the order of the members in the output.
std::string LoginAttempt::to_json_text() const {
    fmt::memory_buffer out;
    logging::JsonWriter writer(out);
    writer.begin_object();
    writer.key("SessionId");
    writer.string(session_id);
    writer.key("EventType");
    writer.string(to_text(event_type));
    writer.key("ClientIpAddress");
    writer.string(address_text(client_ip_address));
    writer.end_object();
    return fmt::to_string(out);
}

// nlohmann::json sorts object keys by default, so dumping this value would put ClientIpAddress
// first; use to_json_text() where the order matters.
nlohmann::json LoginAttempt::to_json_value() const {
    return nlohmann::json{{"SessionId", session_id},
                          {"EventType", std::string(to_text(event_type))},
                          {"ClientIpAddress", address_text(client_ip_address)}};
}

}  // namespace kestrune::common::resolver::notification_events
