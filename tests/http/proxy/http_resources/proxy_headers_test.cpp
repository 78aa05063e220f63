/*
 * Checks how a proxy rewrites request headers in place and what it logs while doing so. A header
 * set is filled, handed to handle_request or add_header, and then flattened by fields_of, so that
 * order, spelling and duplicates are compared exactly. A LogCapture is created first in every
 * scenario, which ties the expected warnings and message counts to that scenario alone.
 */
#include "http/proxy/http_resources/proxy_headers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/log_capture.hpp"

namespace kestrune::http::http_resources {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using common::logging::Level;

Fields fields_of(const boost::beast::http::fields& headers) {
    Fields out;
    // name_string() returns the name as it was spelled, so "host" and "Host" differ in the
    // comparison although header lookups ignore case.
    for (const auto& field : headers) out.emplace_back(field.name_string(), field.value());
    return out;
}

TEST(ProxyHeadersTest, RequestRewritingTable) {
    struct Case {
        std::string name;
        Fields in;
        // Without a source address X-Forwarded-For is removed, not passed on with the chain
        // unextended, and a warning is logged.
        std::optional<std::string> source;
        // False drops Host and replaces User-Agent with the gateway's value; true leaves both as
        // the client sent them. X-Forwarded-For gets the source address either way.
        bool keep_client_identity;
        Fields out;
        std::string warning;  // empty: none
    };
    // In the first row X-Foo survives although Connection lists it, so names inside Connection do
    // not decide what is removed.
    const std::vector<Case> cases = {
        {"hop-by-hop and identity",
         {{"Connection", "keep-alive, X-Foo"},
          {"Keep-Alive", "300"},
          {"TE", "trailers"},
          {"Upgrade", "h2c"},
          {"X-Foo", "1"},
          {"Trailer", "X-T"},
          {"Host", "client.example"},
          {"User-Agent", "curl/8"},
          {"Proxy-Authorization", "x"},
          {"Transfer-Encoding", "chunked"}},
         "192.0.2.7",
         false,
         {{"X-Foo", "1"}, {"Trailer", "X-T"}, {"User-Agent", "ORBEL-gw/0.1.0"}, {"X-Forwarded-For", "192.0.2.7"}},
         ""},
        {"control conduit keeps the client's",
         {{"host", "client.example"}, {"user-agent", "curl/8"}},
         "192.0.2.7",
         true,
         {{"host", "client.example"}, {"user-agent", "curl/8"}, {"X-Forwarded-For", "192.0.2.7"}},
         ""},
        {"chain appended",
         {{"X-Forwarded-For", "203.0.113.1"}},
         "192.0.2.7",
         true,
         {{"X-Forwarded-For", "203.0.113.1, 192.0.2.7"}},
         ""},
        {"first line only",
         {{"x-forwarded-for", "203.0.113.1"}, {"X-Forwarded-For", "198.51.100.2"}},
         "192.0.2.7",
         true,
         {{"X-Forwarded-For", "203.0.113.1, 192.0.2.7"}},
         ""},
        {"unreadable value replaced",
         {{"X-Forwarded-For", "203.0.113.1\x80"}},
         "192.0.2.7",
         true,
         {{"X-Forwarded-For", "192.0.2.7"}},
         "Unable to read X-Forwarded-For value: failed to convert header to a str"},
        {"no source address",
         {{"X-Forwarded-For", "203.0.113.1"}, {"A", "b"}},
         std::nullopt,
         true,
         {{"A", "b"}},
         "Source address is not available."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture logs;
        boost::beast::http::fields headers;
        // insert() keeps an existing field of the same name where set() would replace it; the
        // "first line only" row needs both X-Forwarded-For lines present.
        for (const auto& [name, value] : c.in) headers.insert(name, value);
        HttpProxy::handle_request({}, headers, c.source, c.keep_client_identity);
        EXPECT_EQ(fields_of(headers), c.out);
        const auto warnings = logs.messages(Level::Warn);
        // The whole list is compared, so an extra warning fails a row just as a missing one does.
        EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
        EXPECT_EQ(logs.count("Request does not have 'Origin' header"), 1u);
    }
}

TEST(ProxyHeadersTest, OriginIsLoggedAndForwarded) {
    testing::LogCapture logs;
    boost::beast::http::fields headers;
    headers.insert("Origin", "https://app.example");
    HttpProxy::handle_request({}, headers, "192.0.2.7", false);
    EXPECT_EQ(headers["Origin"], "https://app.example");
    EXPECT_EQ(logs.count("Request has 'Origin' header: \"https://app.example\""), 1u);
}

TEST(ProxyHeadersTest, InvalidValueLeavesTheHeaderAlone) {
    testing::LogCapture logs;
    boost::beast::http::fields headers;
    headers.insert("ORBEL-Extension-Data", "old");
    // These are real CR and LF bytes, which would end the header line early. The value is refused
    // and the old one stays.
    HttpProxy::add_header({}, headers, "ORBEL-Extension-Data", "a\r\nInjected: 1");
    EXPECT_EQ(fields_of(headers), (Fields{{"ORBEL-Extension-Data", "old"}}));
    // The raw string holds backslash escapes, not control characters: the log message must show
    // the refused value escaped, on a single line.
    EXPECT_EQ(
        logs.messages(Level::Warn),
        std::vector<std::string>{
            R"(Unable to create header ORBEL-Extension-Data with value "a\r\nInjected: 1": failed to parse header value)"});
    // A tab and the byte 0x80 are accepted here, though the table above treats 0x80 as unreadable
    // in X-Forwarded-For. The new value replaces "old" and is not added beside it.
    HttpProxy::add_header({}, headers, "ORBEL-Extension-Data", "new\tvalue\x80");
    EXPECT_EQ(fields_of(headers), (Fields{{"ORBEL-Extension-Data", "new\tvalue\x80"}}));
}

}  // namespace
}  // namespace kestrune::http::http_resources
