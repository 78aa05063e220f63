/*
 * Tests the conversions between Beast messages and the HTTP client's own types, in both
 * directions. A Beast request goes through request_to_client_request, and the result is compared
 * part by part or, on failure, by the error's text. A ClientResponse goes through
 * response_from_client_response, and the converted body is then read as a stream on an io_context.
 * Helpers build requests from strings and turn header fields into ordered pairs, so that order and
 * repeats are compared along with the values.
 */
#include "common/http_client/http_conversions.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>

#include "support/run_async.hpp"

namespace kestrune::common::http_client {
namespace {

namespace http = boost::beast::http;
using http_client::ClientResponse;
using http_client::HeaderField;

// Beast writes the version as major times ten plus minor: 11 is HTTP/1.1, and the 12 used below
// would be HTTP/1.2.
http_client::StringRequest beast_request(std::string method, std::string target, unsigned version = 11) {
    http_client::StringRequest request;
    request.method_string(method);
    request.target(target);
    request.version(version);
    return request;
}

std::vector<std::pair<std::string, std::string>> fields_of(const http::fields& fields) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& field : fields) out.emplace_back(field.name_string(), field.value());
    return out;
}

TEST(RequestToClientRequest, KeepsMethodFieldsAndBodyAsTheyAre) {
    // The last two bytes are not valid UTF-8. The value has to come through byte for byte, without
    // a check or replacement of its encoding.
    const std::string non_utf8 = "caf\xe9\xff";
    auto request = beast_request("PROPFIND", "https://h.test:8443/dav/x?depth=1");
    request.insert("Cookie", "a=1");
    request.insert("X-Raw", non_utf8);
    request.insert("Cookie", "b=2");
    request.body() = "<propfind/>";
    auto converted = request_to_client_request(std::move(request));
    ASSERT_TRUE(converted) << converted.error().display();
    EXPECT_EQ(converted->method, "PROPFIND");
    EXPECT_EQ(converted->url.buffer(), "https://h.test:8443/dav/x?depth=1");
    EXPECT_EQ(converted->version, 11U);
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& field : converted->fields) fields.emplace_back(field.name, field.value);
    // The second Cookie was inserted after X-Raw but is expected before it: Beast's insert places
    // a repeated name right after the last field of that name.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Cookie", "a=1"}, {"Cookie", "b=2"}, {"X-Raw", non_utf8}};
    EXPECT_EQ(fields, expected);
    EXPECT_EQ(converted->body, "<propfind/>");
}

TEST(RequestToClientRequest, RefusesWhatCannotBeSent) {
    struct Case {
        http_client::StringRequest request;
        std::string error;
    };
    // The first two targets share one error text: one has no scheme or host, the other has a
    // scheme but no authority. The third has a good URL and fails by its version alone.
    const std::vector<Case> cases = {
        {beast_request("GET", "/relative/path"), "request cast is always valid"},
        {beast_request("GET", "mailto:someone@h.test"), "request cast is always valid"},
        {beast_request("GET", "https://h.test/", 12), "no matching HTTP version for conversion"},
    };
    // The case is const, so the conversion cannot move the request out of it, and the target is
    // still there to print on failure.
    for (const auto& c : cases) {
        auto converted = request_to_client_request(c.request);
        ASSERT_FALSE(converted) << c.request.target();
        EXPECT_EQ(converted.error().display(), c.error);
    }
    // The body is a shared pointer to bytes here, and the result has to hold the bytes themselves.
    // The method is set as a verb, not as text, and must come out as its upper-case name.
    auto shared = http_client::SharedBytesRequest();
    shared.method(http::verb::patch);
    shared.target("https://h.test/p");
    shared.body() = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'h', 'i'});
    auto converted = request_to_client_request(std::move(shared));
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->method, "PATCH");
    EXPECT_EQ(converted->body, "hi");
}

TEST(ResponseFromClientResponse, PassesStatusesThroughAndRefusesImpossibleOnes) {
    const auto url = boost::urls::url(*boost::urls::parse_uri("https://h.test/"));
    // 599 has no named constant in Beast, so the number is compared through result_int, which
    // keeps a code that result() would report as unknown.
    for (const unsigned status : {101U, 304U, 599U}) {
        http::fields headers;
        headers.insert("Set-Cookie", "a=1");
        headers.insert("x-b", "2");
        headers.insert("Set-Cookie", "c=3");
        auto converted = response_from_client_response(ClientResponse(status, 11, headers, url, {}));
        ASSERT_TRUE(converted) << status;
        EXPECT_EQ(converted->result_int(), status);
        EXPECT_EQ(converted->version(), 11U);
        EXPECT_EQ(fields_of(*converted), fields_of(headers));
        boost::asio::io_context io;
        // The answer has two layers: the outer one says that reading did not fail, the inner one
        // is empty when the stream has ended.
        auto chunk = testing::run_async(io, converted->body().next_chunk());
        ASSERT_TRUE(chunk);
        EXPECT_FALSE(*chunk);  // a bodiless response streams nothing
    }
    // Status and version are broken one at a time, with the other valid, so each error text
    // belongs to one cause.
    auto no_status = response_from_client_response(ClientResponse(0, 11, {}, url, {}));
    ASSERT_FALSE(no_status);
    EXPECT_EQ(no_status.error().display(), "valid status code");
    auto no_version = response_from_client_response(ClientResponse(200, 12, {}, url, {}));
    ASSERT_FALSE(no_version);
    EXPECT_EQ(no_version.error().display(), "no matching HTTP version for conversion");
}

}  // namespace
}  // namespace kestrune::common::http_client
