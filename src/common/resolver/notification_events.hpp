#pragma once

// Events the gateway reports to the session resolver's notifyEvent endpoint.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json_fwd.hpp>

namespace kestrune::common::resolver::notification_events {

enum class LoginEventType : std::uint8_t { SuccessfulLogin, FailedLogin };

// "successfulLogin" or "failedLogin": the wire text, also used in spans and error lines.
[[nodiscard]] std::string_view to_text(LoginEventType type) noexcept;

// One login on a remote-display session, as the caller saw it.
struct LoginAttempt {
    std::string session_id;
    LoginEventType event_type = LoginEventType::FailedLogin;
    std::optional<boost::asio::ip::address> client_ip_address;

    // The body: {"SessionId":…,"EventType":…,"ClientIpAddress":…}, compact, members always
    // present and in this order; no address is "".
    [[nodiscard]] std::string to_json_text() const;
    // The same three members as a JSON object.
    [[nodiscard]] nlohmann::json to_json_value() const;
    [[nodiscard]] std::string_view event_type_text() const noexcept { return to_text(event_type); }
};

}  // namespace kestrune::common::resolver::notification_events
