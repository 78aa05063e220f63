#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>

#include "common/text_utils/ip_text.hpp"
#include "common/text_utils/tenant.hpp"
#include "common/text_utils/url_text.hpp"

namespace kestrune::common::text_utils {
namespace {

namespace ip = boost::asio::ip;

TEST(IpText, WritesRfc5952Forms) {
    struct Case {
        const char* input;
        const char* text;
    };
    const Case cases[] = {
        {"10.0.0.1", "10.0.0.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"::", "::"},
        {"::10.0.0.1", "::a00:1"},                         // IPv4-compatible: hexadecimal
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},            // IPv4-mapped: dotted tail
        {"2001:0DB8:0:0:0:0:0:7", "2001:db8::7"},          // lower case, no leading zeros
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of two equal runs
        {"1:0:0:0:0:0:0:0", "1::"},
        {"fe80::1:2:3:4", "fe80::1:2:3:4"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const auto& c : cases) {
        const ip::address address = ip::make_address(c.input);
        EXPECT_EQ(format_ip(address), c.text) << c.input;
        const auto port = format_socket_address(address, 80);
        EXPECT_EQ(port, address.is_v6() ? fmt::format("[{}]:80", c.text) : fmt::format("{}:80", c.text)) << c.input;
    }
    EXPECT_EQ(format_socket_address(ip::tcp::endpoint(ip::make_address("::1"), 443)), "[::1]:443");
}

TEST(IpText, ParsesOnlyStrictSocketAddresses) {
    struct Case {
        std::string_view input;
        std::optional<std::string_view> parsed;  // the written form back; none: refused
    };
    const Case cases[] = {
        {"10.0.0.5:22", "10.0.0.5:22"},
        {"10.0.0.5:8080", "10.0.0.5:8080"},
        {"10.0.0.5:0", "10.0.0.5:0"},
        {"10.0.0.5:65535", "10.0.0.5:65535"},
        {"10.0.0.5:00080", "10.0.0.5:80"},
        {"[fd00::5]:8080", "[fd00::5]:8080"},
        {"[::ffff:10.0.0.1]:1", "[::ffff:10.0.0.1]:1"},
        {"[0:0:0:0:0:0:0:1]:443", "[::1]:443"},
        {"", std::nullopt},
        {"10.0.0.5", std::nullopt},  // no port
        {"10.0.0.5:", std::nullopt},
        {"10.0.0.5:65536", std::nullopt},
        {"10.0.0.5:000080", std::nullopt},  // six digits
        {"10.0.0.5:+80", std::nullopt},
        {"10.0.0.5: 80", std::nullopt},
        {" 10.0.0.5:80", std::nullopt},
        {"10.0.0.05:80", std::nullopt},  // inet_pton refuses leading zeros
        {"10.0.5:80", std::nullopt},
        {"[10.0.0.5]:80", std::nullopt},  // brackets are for IPv6
        {"fd00::5:8080", std::nullopt},   // IPv6 without brackets
        {"[fd00::5]", std::nullopt},
        {"[fd00::5]8080", std::nullopt},
        {"[fe80::1%eth0]:80", std::nullopt},  // no zone
        {"[fe80::1%1]:80", std::nullopt},
        {"localhost:80", std::nullopt},  // no names
        {"host.example:443", std::nullopt},
        {std::string_view("10.0.0.5\0:80", 12), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_socket_address(c.input);
        if (c.parsed) {
            ASSERT_TRUE(parsed.has_value()) << c.input;
            EXPECT_EQ(format_socket_address(*parsed), *c.parsed) << c.input;
        } else {
            ASSERT_FALSE(parsed.has_value()) << c.input;
            EXPECT_EQ(parsed.error(), "invalid socket address syntax") << c.input;
        }
    }
}

TEST(UrlText, EscapesOnlyIpv6LiteralsForUrls) {
    struct Case {
        const char* host;
        const char* escaped;
    };
    const Case cases[] = {
        {"::1", "[::1]"},
        {"0:0:0:0:0:0:0:1", "[::1]"},
        {"::ffff:10.0.0.1", "[::ffff:10.0.0.1]"},
        {"::10.0.0.1", "[::a00:1]"},
        {"2001:DB8::7", "[2001:db8::7]"},
        {"10.0.0.1", "10.0.0.1"},
        {"resolver.example", "resolver.example"},
        {"[::1]", "[::1]"},
        {"fe80::1%eth0", "fe80::1%eth0"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_host_for_url(c.host), c.escaped) << c.host;
        EXPECT_EQ(escape_host_for_url(std::string(c.host)), c.escaped) << c.host;
        EXPECT_EQ(escape_host_for_url(std::string_view(c.host)), c.escaped) << c.host;
    }
}

TEST(UrlText, PercentEncodesAllButUnreserved) {
    struct Case {
        std::string_view text;
        std::string_view encoded;
    };
    const Case cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"c/1", "c%2F1"},
        {"t +=", "t%20%2B%3D"},
        {"?&#%", "%3F%26%23%25"},
        {"\xc3\xa9", "%C3%A9"},
        {std::string_view("\0\x7f\xff", 3), "%00%7F%FF"},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_encode_unreserved(c.text), c.encoded) << c.text;
}

TEST(Tenant, TakesThePrefixBeforeTheFirstMarker) {
    struct Case {
        std::optional<std::string_view> session_id;
        std::string_view tenant;
    };
    const Case cases[] = {
        {std::nullopt, "unknown"}, {"abc-0-def-0-ghi", "abc"},
        {"acme-0-42", "acme"},     {"-0-x", ""},
        {"abc-1-def", "default"},  {"", "default"},
        {"abc-0", "default"},
    };
    for (const auto& c : cases) EXPECT_EQ(tenant(c.session_id), c.tenant) << c.session_id.value_or("<none>");
}

}  // namespace
}  // namespace kestrune::common::text_utils
