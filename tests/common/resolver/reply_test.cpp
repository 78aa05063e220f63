/*
 * Follows a resolver reply from JSON text to the route built from it. from_json_text either binds
 * the text to a response or returns an error whose display text is compared here; from_reply then
 * turns a bound response into hosts, port and options. The session reply and the control conduit
 * reply go through the same two steps with different members. Log capture is used where a
 * conversion or a display is expected to warn instead of failing.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/resolver/reply.hpp"
#include "support/log_capture.hpp"

namespace kestrune::common::resolver {
namespace {

using logging::Level;

// The four required members around one member under test.
std::string reply_with(const std::string& member) {
    std::string text = R"({"SessionId":"s","TransportProtocol":"HTTP","OrbelServerEndpoint":"a","Port":8443)";
    // The member is pasted in as raw text without its leading comma, and nothing checks it. That
    // lets a caller repeat a member on purpose: passing "Port":8443 yields an object with Port
    // twice. It also lets one call add several members at once.
    if (!member.empty()) text += "," + member;
    return text + "}";
}

// ---- what binds and what is refused ---------------------------------------------------

struct BindCase {
    const char* name;
    std::string json;
    std::string error;  // empty: binds; otherwise the error's display text starts with this

    // Google Test finds this overload through the argument's type and prints the case name for the
    // parameter, where it would otherwise dump the bytes of the struct.
    friend void PrintTo(const BindCase& c, std::ostream* os) { *os << c.name; }
};

// Holds no state; it exists so that the one test body below runs once for each BindCase.
class ReplyBinding : public ::testing::TestWithParam<BindCase> {};

TEST_P(ReplyBinding, BindsOrRefusesWithAClearText) {
    const auto& c = GetParam();
    const auto reply = ResolverServiceResponse::from_json_text(c.json);
    if (c.error.empty()) {
        // The streamed message is evaluated only when the check fails, so error() is not called on
        // a reply that has a value. The same holds for debug() in the other branch.
        EXPECT_TRUE(reply.has_value()) << reply.error().display();
    } else {
        ASSERT_FALSE(reply.has_value()) << reply->debug();
        // Only the start is compared, so a case can stop at "Invalid JSON" and leave the parser's
        // own wording, which follows it, free to change.
        EXPECT_TRUE(reply.error().display().starts_with(c.error)) << reply.error().display();
    }
}

// One value for each of the twelve fields, in the order in which debug() prints them. The nested
// records mix both forms: the tag and the gateway features are arrays, the protocol features an
// object. The field-by-field test below reads this text too, so a change here must be matched in
// its expected string.
const std::string kTwelve =
    R"(["s","QUIC","a",["b"],1,"p","x",[["k","v"]],[null],{"QuicStreams":"enabled"},true,"10.0.0.5:22"])";

// Cases with an empty error must bind; the rest name the refusal. Port is tried on both sides of
// its range: 0 and 65535 bind, -1 and 65536 do not, and 1e3 is refused as floating point although
// its value is whole. When several members are missing, the first in field order is reported, so
// the reply without SessionId and Port names SessionId. Unknown members are skipped, yet a key
// repeated inside one still refuses the reply. The array form needs exactly 12 elements, with null
// for an optional that is not set.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyBinding,
    ::testing::Values(
        BindCase{"Minimal", reply_with(""), ""},
        BindCase{"ExtraMemberSkipped", reply_with(R"("Other":{"deep":[1,{"x":null}]})"), ""},
        BindCase{"PortZero", R"({"SessionId":"s","TransportProtocol":"HTTP","OrbelServerEndpoint":"a","Port":0})", ""},
        BindCase{"PortMax", R"({"SessionId":"s","TransportProtocol":"HTTP","OrbelServerEndpoint":"a","Port":65535})",
                 ""},
        BindCase{"ArrayForm", kTwelve, ""},
        BindCase{"ArrayFormNullOptionals", R"(["s","HTTP","a",null,1,null,null,null,null,null,null,null])", ""},
        BindCase{"TagWithExtraMember", reply_with(R"("LogTags":[{"Key":"k","Value":"v","Other":1}])"), ""},
        BindCase{"TagAsArray", reply_with(R"("LogTags":[["k","v"]])"), ""},
        BindCase{"NoTransport", R"({"SessionId":"s","OrbelServerEndpoint":"a","Port":1})",
                 "missing field `TransportProtocol`"},
        BindCase{"NoSessionIdNorPort", R"({"TransportProtocol":"HTTP","OrbelServerEndpoint":"a"})",
                 "missing field `SessionId`"},
        BindCase{"LowerCaseKeyIsAnotherMember",
                 R"({"sessionid":"s","TransportProtocol":"HTTP","OrbelServerEndpoint":"a","Port":1})",
                 "missing field `SessionId`"},
        BindCase{"NoPort", R"({"SessionId":"s","TransportProtocol":"HTTP","OrbelServerEndpoint":"a"})",
                 "missing field `Port`"},
        BindCase{"PortTwice", reply_with(R"("Port":8443)"), "Invalid JSON: duplicate key \"Port\""},
        BindCase{"RepeatInsideTag", reply_with(R"("LogTags":[{"Key":"k","Key":"k","Value":"v"}])"),
                 "Invalid JSON: duplicate key"},
        BindCase{"RepeatInsideSkippedMember", reply_with(R"("Other":{"x":1,"x":2})"), "Invalid JSON: duplicate key"},
        BindCase{"PortQuoted",
                 R"({"SessionId":"s","TransportProtocol":"HTTP","OrbelServerEndpoint":"a","Port":"8443"})",
                 "invalid type: string \"8443\", expected u16"},
        BindCase{"PortFractional",
                 R"({"SessionId":"s","TransportProtocol":"HTTP","OrbelServerEndpoint":"a","Port":8443.0})",
                 "invalid type: floating point `8443.0`, expected u16"},
        BindCase{"PortExponent", R"({"SessionId":"s","TransportProtocol":"HTTP","OrbelServerEndpoint":"a","Port":1e3})",
                 "invalid type: floating point `1000.0`, expected u16"},
        BindCase{"PortNegative", R"({"SessionId":"s","TransportProtocol":"HTTP","OrbelServerEndpoint":"a","Port":-1})",
                 "invalid value: integer `-1`, expected u16"},
        BindCase{"PortTooLarge",
                 R"({"SessionId":"s","TransportProtocol":"HTTP","OrbelServerEndpoint":"a","Port":65536})",
                 "invalid value: integer `65536`, expected u16"},
        BindCase{"SessionIdNull", R"({"SessionId":null,"TransportProtocol":"HTTP","OrbelServerEndpoint":"a","Port":1})",
                 "invalid type: null, expected a string"},
        BindCase{"TransportLowerCase",
                 R"({"SessionId":"s","TransportProtocol":"quic","OrbelServerEndpoint":"a","Port":1})",
                 "unknown variant `quic`, expected `HTTP` or `QUIC`"},
        BindCase{"TransportObjectWithValue",
                 R"({"SessionId":"s","TransportProtocol":{"QUIC":1},"OrbelServerEndpoint":"a","Port":1})",
                 "invalid type: integer `1`"},
        BindCase{
            "TransportObjectTwoKeys",
            R"({"SessionId":"s","TransportProtocol":{"QUIC":null,"HTTP":null},"OrbelServerEndpoint":"a","Port":1})",
            "invalid value: map"},
        BindCase{"TransportNumber", R"({"SessionId":"s","TransportProtocol":1,"OrbelServerEndpoint":"a","Port":1})",
                 "invalid type: integer `1`, expected enum TransportProtocol"},
        BindCase{"LogTagsObject", reply_with(R"("LogTags":{"Key":"k","Value":"v"})"),
                 "invalid type: map, expected a sequence"},
        BindCase{"TagWithoutValue", reply_with(R"("LogTags":[{"Key":"k"}])"), "missing field `Value`"},
        BindCase{"TagNumericValue", reply_with(R"("LogTags":[{"Key":"k","Value":1}])"),
                 "invalid type: integer `1`, expected a string"},
        BindCase{"TagShortArray", reply_with(R"("LogTags":[["k"]])"),
                 "invalid length 1, expected struct LogTag with 2 elements"},
        BindCase{"SecondaryNotStrings", reply_with(R"("SecondaryOrbelEndpoints":["b",2])"),
                 "invalid type: integer `2`, expected a string"},
        BindCase{"FirstTimeAsText", reply_with(R"("FirstTimeSessionResolved":"true")"),
                 "invalid type: string \"true\", expected a boolean"},
        BindCase{"FeaturesOfWrongType", reply_with(R"("GatewayFeatures":"enabled")"), "invalid type"},
        BindCase{"ShortArray", R"(["s","HTTP","a"])",
                 "invalid length 3, expected struct ResolverServiceResponse with 12 elements"},
        BindCase{"LongArray", R"(["s","HTTP","a",null,1,null,null,null,null,null,null,null,null])",
                 "invalid length 13, expected struct ResolverServiceResponse with 12 elements"},
        BindCase{"NotAnObject", R"("reply")",
                 "invalid type: string \"reply\", expected struct ResolverServiceResponse"},
        BindCase{"NotJson", "<html>", "Invalid JSON"}, BindCase{"Empty", "", "Invalid JSON"},
        BindCase{"Truncated", R"({"SessionId":"s","Transp)", "Invalid JSON"},
        BindCase{"InvalidUtf8", "{\"SessionId\":\"\xff\",\"TransportProtocol\":\"HTTP\"}", "Invalid JSON"},
        BindCase{"ByteOrderMark", "\xEF\xBB\xBF" + reply_with(""), "Invalid JSON"},
        BindCase{"DeepNesting", std::string(100000, '[') + std::string(100000, ']'), "Invalid JSON"},
        BindCase{"HugeNumber", R"({"SessionId":"s","TransportProtocol":"HTTP","OrbelServerEndpoint":"a","Port":1e400})",
                 "Invalid JSON"},
        BindCase{"TrailingText", reply_with("") + " x", "Invalid JSON"}));

// ---- what a bound reply holds ---------------------------------------------------------

TEST(ReplyValues, TransportReadsFromTheStringAndTheObjectForm) {
    // The protocol may be a plain string or an object with the variant as its single key and null
    // as its value. The refusal cases above cover the same object with a value of 1 and with two
    // keys.
    for (const std::string transport : {R"("QUIC")", R"({"QUIC":null})"}) {
        const auto reply = ResolverServiceResponse::from_json_text(
            R"({"SessionId":"s","TransportProtocol":)" + transport + R"(,"OrbelServerEndpoint":"a","Port":1})");
        ASSERT_TRUE(reply.has_value()) << transport << ": " << reply.error().display();
        EXPECT_EQ(reply->transport_protocol, TransportProtocol::Quic);
    }
    // The two texts differ on purpose: to_text gives the spelling used in the JSON, debug_text the
    // name shown inside debug() output.
    EXPECT_EQ(to_text(TransportProtocol::Http), "HTTP");
    EXPECT_EQ(debug_text(TransportProtocol::Quic), "Quic");
}

TEST(ReplyValues, ArrayFormFillsEveryFieldInDeclarationOrder) {
    const auto reply = ResolverServiceResponse::from_json_text(kTwelve);
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    // The null in the gateway features array leaves the record present but its one field unset,
    // hence Some(GatewayFeatures) around "absent". Comparing the whole text also catches two
    // fields of the same type being swapped, which separate checks could miss.
    EXPECT_EQ(reply->debug(),
              "ResolverServiceResponse { session_id: \"s\", transport_protocol: Quic, orbel_server_endpoint: \"a\", "
              "secondary_orbel_endpoints: Some([\"b\"]), port: 1, web_url_path: Some(\"p\"), extension_data: "
              "Some(\"x\"), log_tags: Some(LogTags([LogTag { key: \"k\", value: \"v\" }])), gateway_features: "
              "Some(GatewayFeatures { quic_congestion_control: absent }), protocol_features: Some(ProtocolFeatures { "
              "quic_streams: \"enabled\" }), first_time_session_resolved: Some(true), health_check_address: "
              "Some(\"10.0.0.5:22\") }");
}

// ---- reply to route -------------------------------------------------------------------

Route route_of(const std::string& json) {
    // A reply that does not bind is recorded as a failure, and the function then goes on with a
    // default response, since a fatal ASSERT cannot be used in a function that returns a value.
    // Without the fallback, the dereference would read a reply that is not there.
    auto reply = ResolverServiceResponse::from_json_text(json);
    EXPECT_TRUE(reply.has_value()) << reply.error().display();
    return Route::from_reply(reply ? std::move(*reply) : ResolverServiceResponse{});
}

TEST(RouteFromReply, SmallestReplyGivesTheBareRoute) {
    // Members absent from the reply stay None in the route, except the first-time flag, which
    // becomes plain false. The endpoint turns into a list of one host, and the transport protocol
    // does not appear in the route's text.
    EXPECT_EQ(route_of(reply_with("")).debug(),
              "Route { hosts: [\"a\"], port: 8443, web_url_path: None, session_id: \"s\", extension_data: None, "
              "log_tags: None, gateway_features: None, protocol_features: None, first_time_session_resolved: false, "
              "health_check_address: None }");
}

TEST(RouteFromReply, HostsWebPathAndFirstTimeFollowTheReply) {
    struct Case {
        std::string member;
        std::vector<std::string> hosts;
        std::optional<std::string> web_url_path;
        bool first_time;
    };
    // Secondary endpoints follow the main one in reply order and repeats are kept, so a main "a"
    // with ["a","a"] gives three equal hosts. A web path gains a closing slash unless it has one:
    // "app" becomes "app/", and the empty string becomes "/", which is not the same as no path at
    // all. A null member acts like a missing one, as the null endpoints and the null first-time
    // flag show.
    const std::vector<Case> cases{
        {R"("SecondaryOrbelEndpoints":null)", {"a"}, std::nullopt, false},
        {R"("SecondaryOrbelEndpoints":[])", {"a"}, std::nullopt, false},
        {R"("SecondaryOrbelEndpoints":["b","c"])", {"a", "b", "c"}, std::nullopt, false},
        {R"("SecondaryOrbelEndpoints":["a","a"])", {"a", "a", "a"}, std::nullopt, false},
        {R"("WebUrlPath":"")", {"a"}, "/", false},
        {R"("WebUrlPath":"app")", {"a"}, "app/", false},
        {R"("WebUrlPath":"app/")", {"a"}, "app/", false},
        {R"("FirstTimeSessionResolved":true)", {"a"}, std::nullopt, true},
        {R"("FirstTimeSessionResolved":false)", {"a"}, std::nullopt, false},
        {R"("FirstTimeSessionResolved":null)", {"a"}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const Route route = route_of(reply_with(c.member));
        EXPECT_EQ(route.hosts, c.hosts) << c.member;
        EXPECT_EQ(route.web_url_path, c.web_url_path) << c.member;
        EXPECT_EQ(route.first_time_session_resolved, c.first_time) << c.member;
    }
}

TEST(RouteFromReply, FeatureRecordsAndExtensionDataMoveOverUnchanged) {
    // The unknown Other member is dropped, and the protocol features come in their array form. The
    // extension data has outer spaces and the characters & = # so that trimming or URL encoding at
    // this stage would change the result.
    const Route route = route_of(
        reply_with(R"("GatewayFeatures":{"QuicCongestionControl":"enabled","Other":1},"ProtocolFeatures":["disabled"],)"
                   R"("ExtensionData":" raw &=# ")"));
    ASSERT_TRUE(route.gateway_features.has_value());
    EXPECT_EQ(route.gateway_features->quic_congestion_control, "enabled");
    ASSERT_TRUE(route.protocol_features.has_value());
    EXPECT_EQ(route.protocol_features->quic_streams, "disabled");
    EXPECT_EQ(route.extension_data, " raw &=# ");
}

TEST(RouteFromReply, HealthCheckAddressParsesOrWarnsOnce) {
    struct Case {
        const char* text;
        std::optional<std::string> address;  // its debug text; none: refused
    };
    // The text must be a literal IP address with a port, and an IPv6 address needs brackets.
    // Leading zeros are judged differently by place: port 022 reads as 22 but 000022 is refused,
    // and 010 is refused as the first part of an IPv4 address. Host names, a sign before the port,
    // a zone such as %eth0, brackets around IPv4 and a leading space are refused too.
    const std::vector<Case> cases{
        {"10.0.0.5:22", "10.0.0.5:22"},      {"[fd00::5]:8080", "[fd00::5]:8080"}, {"[::1]:1", "[::1]:1"},
        {"10.0.0.5:022", "10.0.0.5:22"},     {"10.0.0.5:65535", "10.0.0.5:65535"}, {"host.example:22", std::nullopt},
        {"10.0.0.5", std::nullopt},          {"fd00::5:8080", std::nullopt},       {"", std::nullopt},
        {"10.0.0.5:", std::nullopt},         {"10.0.0.5:65536", std::nullopt},     {"10.0.0.5:000022", std::nullopt},
        {"10.0.0.5:+22", std::nullopt},      {"010.0.0.5:22", std::nullopt},       {"[10.0.0.5]:22", std::nullopt},
        {"[fe80::1%eth0]:22", std::nullopt}, {" 10.0.0.5:22", std::nullopt},
    };
    for (const auto& c : cases) {
        // The capture has to exist before the route is built, because the warning is logged during
        // that step. A new one for each case keeps the warnings of earlier cases out of the
        // comparison.
        testing::LogCapture logs;
        const Route route = route_of(reply_with(R"("HealthCheckAddress":")" + std::string(c.text) + "\""));
        if (c.address) {
            ASSERT_TRUE(route.health_check_address.has_value()) << c.text;
            // The field is the last one printed, so the text is cut from its name to the end and
            // compared together with the closing brace.
            EXPECT_EQ(route.debug().substr(route.debug().find("health_check_address: ")),
                      "health_check_address: Some(" + *c.address + ") }");
            EXPECT_TRUE(logs.messages(Level::Warn).empty()) << c.text;
        } else {
            EXPECT_FALSE(route.health_check_address.has_value()) << c.text;
            // A refused address costs the route that one field and the conversion still succeeds.
            // Comparing the full list requires exactly one warning, and its text is the same for
            // each refused input, the empty string included.
            EXPECT_EQ(logs.messages(Level::Warn),
                      std::vector<std::string>{
                          "An error occurred while parsing target health check address: invalid socket address syntax"})
                << c.text;
        }
    }
}

TEST(RouteFromReply, AllTagsStayAndTheDisplayShowsTenOfThem) {
    // Ten and eleven tags sit on either side of the display limit: ten are shown without a
    // warning, eleven with one.
    for (const std::size_t count : {std::size_t{10}, std::size_t{11}}) {
        std::string tags;
        for (std::size_t i = 0; i < count; ++i) {
            // Doubled braces are how fmt writes a literal brace, so the first pass gives
            // {"Key":"k0","Value":"v0"}. The comma goes before each tag but the first, which keeps
            // the array valid JSON.
            tags += (i == 0 ? "" : ",") + fmt::format(R"({{"Key":"k{}","Value":"v{}"}})", i, i);
        }
        const Route route = route_of(reply_with(R"("LogTags":[)" + tags + "]"));
        ASSERT_TRUE(route.log_tags.has_value());
        EXPECT_EQ(route.log_tags->tags().size(), count);

        // The capture starts after the route is built, so the warnings counted below come from
        // display() and not from binding the reply.
        testing::LogCapture logs;
        const std::string shown = route.log_tags->display();
        EXPECT_TRUE(shown.starts_with("k0:v0, k1:v1")) << shown;
        // Numbering starts at 0, so k9 is the tenth tag. With eleven tags the shown text must
        // still end there, leaving out k10, although tags() above holds all eleven.
        EXPECT_TRUE(shown.ends_with("k9:v9")) << shown;
        const auto warnings = logs.messages(Level::Warn);
        if (count == 10) {
            EXPECT_TRUE(warnings.empty());
        } else {
            EXPECT_EQ(warnings, std::vector<std::string>{"Too many log tags (11): will display the first 10 tags"});
        }
    }
}

// ---- control conduit ------------------------------------------------------------------

TEST(ConduitReply, BindsOrRefuses) {
    struct Case {
        std::string json;
        std::string error;  // empty: binds
        std::vector<std::string> hosts;
    };
    // The array form takes five elements in the order endpoint, secondary endpoints, port, log
    // tags, path, so ["A",["B"],8443,null,"p"] gives hosts A and B. An array of four is refused
    // even though only the path is missing. Hosts are gathered as for a session reply: the main
    // endpoint first, then the secondary ones, with null and an empty list both adding none.
    const std::vector<Case> cases{
        {R"({"Endpoint":"A","Port":8443})", "", {"A"}},
        {R"({"Endpoint":"A","Port":8443,"SecondaryEndpoints":null})", "", {"A"}},
        {R"({"Endpoint":"A","Port":8443,"SecondaryEndpoints":[]})", "", {"A"}},
        {R"({"Endpoint":"A","Port":8443,"SecondaryEndpoints":["B","C"]})", "", {"A", "B", "C"}},
        {R"({"Endpoint":"A","Port":8443,"Other":[1]})", "", {"A"}},
        {R"(["A",["B"],8443,null,"p"])", "", {"A", "B"}},
        {R"({"Port":8443})", "missing field `Endpoint`", {}},
        {R"({"Endpoint":"A"})", "missing field `Port`", {}},
        {R"({"Endpoint":"A","Port":70000})", "invalid value: integer `70000`, expected u16", {}},
        {R"({"Endpoint":"A","Port":"8443"})", "invalid type: string \"8443\", expected u16", {}},
        {R"({"Endpoint":"A","Endpoint":"B","Port":8443})", "Invalid JSON: duplicate key \"Endpoint\"", {}},
        {R"(["A",null,8443,null])",
         "invalid length 4, expected struct ControlConduitResolverServiceResponse with 5 elements",
         {}},
    };
    for (const auto& c : cases) {
        const auto reply = ControlConduitResolverServiceResponse::from_json_text(c.json);
        if (!c.error.empty()) {
            ASSERT_FALSE(reply.has_value()) << c.json;
            // The whole error text is compared here, unlike in ReplyBinding, where a matching
            // start is enough.
            EXPECT_EQ(reply.error().display(), c.error) << c.json;
            // A refused reply has no value to build a route from, so the checks below are left out
            // for it.
            continue;
        }
        ASSERT_TRUE(reply.has_value()) << c.json << ": " << reply.error().display();
        const auto route = ControlConduitRoute::from_reply(*reply);
        EXPECT_EQ(route.hosts, c.hosts) << c.json;
        // A constant is enough because each case that binds uses port 8443; a new case with
        // another port would need its own expected value.
        EXPECT_EQ(route.port, 8443) << c.json;
    }
}

TEST(ConduitReply, DebugFormsNameEveryField) {
    const auto reply = ControlConduitResolverServiceResponse::from_json_text(
        R"({"Endpoint":"A","Port":8443,"LogTags":[{"Key":"k","Value":"v"}],"Path":"m/"})");
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    EXPECT_EQ(reply->debug(),
              "ControlConduitResolverServiceResponse { endpoint: \"A\", secondary_endpoints: None, port: 8443, "
              "log_tags: Some(LogTags([LogTag { key: \"k\", value: \"v\" }])), path: Some(\"m/\") }");
    // The route prints path before log_tags while the response prints them the other way round, so
    // the two expected strings cannot be derived from each other by renaming fields.
    EXPECT_EQ(ControlConduitRoute::from_reply(*reply).debug(),
              "ControlConduitRoute { hosts: [\"A\"], port: 8443, path: Some(\"m/\"), log_tags: Some(LogTags([LogTag "
              "{ key: \"k\", value: \"v\" }])) }");
}

}  // namespace
}  // namespace kestrune::common::resolver
