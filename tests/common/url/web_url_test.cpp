/*
 * Checks how WebUrl parses, normalises and refuses text, how a change of scheme affects the
 * origin, and how join_url_text builds text that WebUrl can parse. Parsing yields either a URL or
 * an error, so the tests assert success before reading a URL's parts.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/url/web_url.hpp"

namespace kestrune::common::url {
namespace {

TEST(WebUrl, HoldsTheFormBrowsersSend) {
    struct Case {
        std::string_view text;
        std::string_view serialised;
        std::string_view host_and_port;
        std::uint16_t port;
        std::string_view target;
        std::string_view origin;
    };
    const Case cases[] = {
        {"wss://Host.Example:443/w", "wss://host.example/w", "host.example", 443, "/w", "wss://host.example"},
        {"WSS://h:8443/web/ws?a=1", "wss://h:8443/web/ws?a=1", "h:8443", 8443, "/web/ws?a=1", "wss://h:8443"},
        {"wss://[2001:DB8:0:0::1]:8443/x", "wss://[2001:db8::1]:8443/x", "[2001:db8::1]:8443", 8443, "/x",
         "wss://[2001:db8::1]:8443"},
        {"https://192.0.2.1", "https://192.0.2.1/", "192.0.2.1", 443, "/", "https://192.0.2.1"},
        {"http://h:80/", "http://h/", "h", 80, "/", "http://h"},
        {"ws://h:00080/", "ws://h/", "h", 80, "/", "ws://h"},
        {"https://user:pw@h:444/p", "https://user:pw@h:444/p", "h:444", 444, "/p", "https://h:444"},
        {"wss://h:/p", "wss://h/p", "h", 443, "/p", "wss://h"},
        {"wss://h:0/p", "wss://h:0/p", "h:0", 0, "/p", "wss://h:0"},
    };
    for (const Case& c : cases) {
        const auto url = WebUrl::parse(c.text);
        ASSERT_TRUE(url.has_value()) << c.text << ": " << url.error().display();
        EXPECT_EQ(url->text(), c.serialised) << c.text;
        EXPECT_EQ(url->host_and_port(), c.host_and_port) << c.text;
        EXPECT_EQ(url->port(), c.port) << c.text;
        EXPECT_EQ(url->target(), c.target) << c.text;
        EXPECT_EQ(url->origin(), c.origin) << c.text;
    }
}

TEST(WebUrl, RefusesWhatNoPeerCouldBeReachedAt) {
    // 65536 is one more than a 16-bit port can hold, and the twenty-digit port overflows even 64
    // bits, so a parser that wrapped round would wrongly accept them.
    for (std::string_view text :
         {"wss://h:8443web", "wss://a b:443/", "wss://h\x01:443/", "ftp://h/", "wss:///p", "wss:p", "wss://h:65536/",
          "wss://h:99999999999999999999/", "wss://%41/", "wss://[v1.x]/", "/relative", "", "https://h:8443\\x"}) {
        EXPECT_FALSE(WebUrl::parse(text).has_value()) << text;
    }
}

TEST(WebUrl, AnHttpsOriginForAWebSocketUrl) {
    struct Case {
        std::string_view text;
        std::string_view origin;
    };
    const Case cases[] = {
        {"wss://h/w", "https://h"},
        {"wss://h:8443/w", "https://h:8443"},
        {"ws://h:443/w", "https://h"},  // the port that is https's default goes
        {"ws://h/w", "https://h"},      // a default port was never written
    };
    for (const Case& c : cases) {
        // Not const, because set_scheme changes the URL in place.
        auto url = WebUrl::parse(c.text);
        ASSERT_TRUE(url.has_value()) << c.text;
        ASSERT_TRUE(url->set_scheme("https").has_value());
        EXPECT_EQ(url->origin(), c.origin) << c.text;
    }
    auto url = WebUrl::parse("wss://h/w");
    ASSERT_TRUE(url.has_value());
    // A refused scheme must leave the URL as it was, which the text check below confirms.
    EXPECT_FALSE(url->set_scheme("ftp").has_value());
    EXPECT_EQ(url->text(), "wss://h/w");
}

TEST(WebUrl, JoinsTheTextOfAnAttempt) {
    // A bare IPv6 address gains brackets, so its colons can't be confused with the one before the
    // port.
    EXPECT_EQ(join_url_text("wss", "2001:db8::1", 8443, "/w"), "wss://[2001:db8::1]:8443/w");
    // Joining keeps a default port; only parsing drops it.
    EXPECT_EQ(join_url_text("wss", "h", 443, "/w"), "wss://h:443/w");
    // No slash is added before the target, so "web" runs into the port, a form that WebUrl::parse
    // refuses.
    EXPECT_EQ(join_url_text("wss", "h", 443, "web"), "wss://h:443web");
    // The text joined and parsed is what the attempt sends.
    EXPECT_EQ(WebUrl::parse(join_url_text("wss", "2001:db8::1", 443, "/w"))->text(), "wss://[2001:db8::1]/w");
}

}  // namespace
}  // namespace kestrune::common::url
