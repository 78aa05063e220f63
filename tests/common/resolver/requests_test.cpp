/*
 * Checks what is sent to the resolver service: the JSON body and the relative query reference of a
 * session request, and the query of a control conduit request. ResolveSessionRequest::make reduces
 * a connection peer, a session id, a protocol and the optional values to one request, and both
 * encodings are then read from it. They treat unset values differently: the body writes null, the
 * query leaves the parameter out. The last test covers the text reported when the service cannot
 * be reached.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/errors/error.hpp"
#include "common/resolver/requests.hpp"

namespace kestrune::common::resolver {
namespace {

using connection_peer::ConnectionPeer;
using metrics::ProtocolType;

// make_address throws on text that is not an IP address, so a mistyped literal fails the test at
// once.
ppv2_parser::SocketAddress at(const char* ip, std::uint16_t port) {
    return ppv2_parser::SocketAddress{boost::asio::ip::make_address(ip), port};
}

TEST(ResolveSessionRequest, BodyAndQueryOfADirectWebSocketClient) {
    // The flag is true but the switch after it is false, so the body carries null and the query
    // has no isMainchannel. A WebSocket client is sent as HTTP. The session id stays as it is in
    // the body and is percent-encoded in the query.
    const auto request = ResolveSessionRequest::make(ConnectionPeer(ConnectionPeer::Direct{at("10.1.2.3", 50000)}),
                                                     "a b&c", ProtocolType::WebSocket, true, false, std::nullopt);
    const std::string body = request.to_json_text();
    EXPECT_EQ(body, R"({"sessionId":"a b&c","transport":"HTTP","clientIpAddress":"10.1.2.3","forwardedFor":null,)"
                    R"("isMainchannel":null,"extensionData":null})");
    EXPECT_EQ(body.size(), 131U);
    EXPECT_EQ(request.query_reference(), "resolveSession?sessionId=a%20b%26c&transport=HTTP&clientIpAddress=10.1.2.3");
}

TEST(ResolveSessionRequest, PeersGiveClientAndForwardedAddresses) {
    ppv2_parser::Ppv2ProxiedConnection proxied;
    proxied.source = at("203.0.113.7", 555);
    proxied.dest = at("10.0.0.1", 443);
    struct Case {
        const char* name;
        std::optional<ConnectionPeer> peer;
        std::optional<std::string> client;
        std::optional<std::string> forwarded;
    };
    const std::vector<Case> cases{
        {"none", std::nullopt, std::nullopt, std::nullopt},
        {"direct", ConnectionPeer(ConnectionPeer::Direct{at("10.1.2.3", 1)}), "10.1.2.3", std::nullopt},
        {"local", ConnectionPeer(ConnectionPeer::PPv2Local{at("10.0.0.9", 1)}), "10.0.0.9", std::nullopt},
        {"proxied", ConnectionPeer(ConnectionPeer::PPv2Remote{at("10.0.0.9", 1), proxied}), "10.0.0.9", "203.0.113.7"},
        {"ipv6", ConnectionPeer(ConnectionPeer::Direct{at("::1", 1)}), "::1", std::nullopt},
        {"ipv4 compatible", ConnectionPeer(ConnectionPeer::Direct{at("::10.0.0.1", 1)}), "::a00:1", std::nullopt},
    };
    for (const auto& c : cases) {
        // The empty extension data gives the query a known ending, so the client address can be
        // checked right before it. The flag is switched on but unset, so it adds nothing between
        // them.
        const auto request = ResolveSessionRequest::make(c.peer, "s", ProtocolType::Quic, std::nullopt, true, "");
        EXPECT_EQ(request.client_ip_address, c.client) << c.name;
        EXPECT_EQ(request.forwarded_for, c.forwarded) << c.name;
        const std::string query = request.query_reference();
        EXPECT_EQ(query.find("&clientIpAddress=") != std::string::npos, c.client.has_value()) << query;
        if (c.client) {
            // The address is written without percent-encoding, so the colons of ::1 stay as they
            // are.
            EXPECT_TRUE(query.ends_with("&clientIpAddress=" + *c.client + "&extensionData=")) << query;
        }
        EXPECT_EQ(query.find("forwarded"), std::string::npos) << query;
    }
}

TEST(ResolveSessionRequest, FlagAndExtensionDataFollowTheSwitchAndTheCaller) {
    struct Case {
        std::optional<bool> flag;
        bool send_flag;
        std::optional<std::string> extension_data;
        std::string query_tail;  // after "&transport=QUIC"
        std::string body_tail;   // after "forwardedFor":null,
    };
    // The flag is sent only when it has a value and the switch is on; false is a value and is
    // sent. Extension data that is set but empty still gives "&extensionData=" and "" in the body,
    // unlike data that is not set.
    const std::vector<Case> cases{
        {true, true, std::nullopt, "&isMainchannel=true", R"("isMainchannel":true,"extensionData":null})"},
        {false, true, std::nullopt, "&isMainchannel=false", R"("isMainchannel":false,"extensionData":null})"},
        {true, false, std::nullopt, "", R"("isMainchannel":null,"extensionData":null})"},
        {std::nullopt, true, std::nullopt, "", R"("isMainchannel":null,"extensionData":null})"},
        {std::nullopt, false, "", "&extensionData=", R"("isMainchannel":null,"extensionData":""})"},
        {true, true, "k=v#x", "&isMainchannel=true&extensionData=k%3Dv%23x",
         R"("isMainchannel":true,"extensionData":"k=v#x"})"},
    };
    for (const auto& c : cases) {
        const auto request = ResolveSessionRequest::make(std::nullopt, "s", ProtocolType::Quic, c.flag, c.send_flag,
                                                         c.extension_data);
        EXPECT_EQ(request.query_reference(), "resolveSession?sessionId=s&transport=QUIC" + c.query_tail);
        const std::string body = request.to_json_text();
        EXPECT_TRUE(body.ends_with(c.body_tail)) << body;
    }
}

TEST(RequestEncoding, ClientValuesBecomeOneQueryValue) {
    struct Case {
        std::string raw;
        std::string encoded;
    };
    // Letters, digits and - . _ ~ pass through; the other characters tried here are encoded byte
    // by byte in upper-case hex, so é becomes %C3%A9 from its two UTF-8 bytes. Encoding & and =
    // keeps the second case a single value instead of a further clientIpAddress parameter.
    const std::vector<Case> cases{
        {"a b", "a%20b"},
        {"x&clientIpAddress=6.6.6.6", "x%26clientIpAddress%3D6.6.6.6"},
        {"a#b", "a%23b"},
        {"a+b", "a%2Bb"},
        {"50%", "50%25"},
        {"c/1", "c%2F1"},
        {"?", "%3F"},
        {"é", "%C3%A9"},
        {"~-._Az09", "~-._Az09"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ResolveSessionRequest::make(std::nullopt, c.raw, ProtocolType::Http, std::nullopt, false, c.raw)
                      .query_reference(),
                  "resolveSession?sessionId=" + c.encoded + "&transport=HTTP&extensionData=" + c.encoded);
        EXPECT_EQ(conduit_query_reference(c.raw, c.raw),
                  "resolveControlConduit?conduitId=" + c.encoded + "&conduitAuthToken=" + c.encoded);
    }
    EXPECT_EQ(conduit_query_reference("c/1", "t +="),
              "resolveControlConduit?conduitId=c%2F1&conduitAuthToken=t%20%2B%3D");
}

TEST(UnreachableText, IsTheFourLineStructureOverTheClientFailure) {
    // The failure is printed as the source, with its variant name and quoted text, beneath a fixed
    // context line.
    EXPECT_EQ(unreachable_text(errors::HttpClientError::Connection{"cannot connect to https://r/: refused"}),
              "Error {\n"
              "    context: \"Unable to reach service\",\n"
              "    source: Connection(\"cannot connect to https://r/: refused\"),\n"
              "}");
}

}  // namespace
}  // namespace kestrune::common::resolver
