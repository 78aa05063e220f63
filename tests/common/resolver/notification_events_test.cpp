/*
 * Pins the JSON of a login notification, both as text and as a JSON value. Each case builds a
 * LoginAttempt, parses the address if there is one, and compares the two outputs with the same
 * expected body. The text comparison fixes member order and spacing, which the comparison of
 * parsed values cannot see.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "common/resolver/notification_events.hpp"

namespace kestrune::common::resolver::notification_events {
namespace {

TEST(LoginAttempt, WireFormIsCompactWithMembersInOrder) {
    struct Case {
        std::string session_id;
        LoginEventType type;
        std::optional<std::string> address;
        std::string body;
    };
    const std::vector<Case> cases{
        {"s-1", LoginEventType::FailedLogin, "127.0.0.1",
         R"({"SessionId":"s-1","EventType":"failedLogin","ClientIpAddress":"127.0.0.1"})"},
        {"s", LoginEventType::SuccessfulLogin, std::nullopt,
         R"({"SessionId":"s","EventType":"successfulLogin","ClientIpAddress":""})"},
        {"s", LoginEventType::FailedLogin, "2001:db8:0:0:0:0:0:7",
         R"({"SessionId":"s","EventType":"failedLogin","ClientIpAddress":"2001:db8::7"})"},
        {"s", LoginEventType::FailedLogin, "::ffff:10.0.0.1",
         R"({"SessionId":"s","EventType":"failedLogin","ClientIpAddress":"::ffff:10.0.0.1"})"},
        {"s", LoginEventType::FailedLogin, "::10.0.0.1",
         R"({"SessionId":"s","EventType":"failedLogin","ClientIpAddress":"::a00:1"})"},
        {R"(a"b\c/é)", LoginEventType::FailedLogin, std::nullopt,
         R"({"SessionId":"a\"b\\c/é","EventType":"failedLogin","ClientIpAddress":""})"},
    };
    for (const auto& c : cases) {
        LoginAttempt event{c.session_id, c.type, std::nullopt};
        if (c.address) event.client_ip_address = boost::asio::ip::make_address(*c.address);
        EXPECT_EQ(event.to_json_text(), c.body);
        // The value form holds the same members.
        EXPECT_EQ(event.to_json_value(), nlohmann::json::parse(c.body)) << c.body;
    }
    const LoginAttempt failed{"s-1", LoginEventType::FailedLogin, boost::asio::ip::make_address("127.0.0.1")};
    EXPECT_EQ(failed.to_json_text().size(), 75U);
    EXPECT_EQ(to_text(LoginEventType::SuccessfulLogin), "successfulLogin");
}

}  // namespace
}  // namespace kestrune::common::resolver::notification_events
