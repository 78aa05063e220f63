/*
 * Turns a Beast request into the outbound client's request, and that client's response into a
 * Beast response whose body is handed on as a stream. Both request overloads reduce their body to
 * one string and then share a single template that copies the head. Each direction checks the HTTP
 * version and reports a failed check as an error value.
 */
#include "common/http_client/http_conversions.hpp"

#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>

#include "common/errors/error.hpp"

namespace kestrune::common::http_client {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kRequestCast = "request cast is always valid";
constexpr std::string_view kNoVersion = "no matching HTTP version for conversion";

template <class Body>
errors::Result<http_client::ClientRequest> convert(http::request<Body>& request, std::string body) {
    http_client::ClientRequest out;
    if (!http_client::version_text(request.version())) return errors::fail(std::string(kNoVersion));
    const auto method = request.method_string();
    if (method.empty()) return errors::fail(std::string(kRequestCast));
    out.method.assign(method.data(), method.size());
    const auto target = request.target();
    // Only an absolute URI (scheme and authority) names where the request goes.
    auto url = boost::urls::parse_absolute_uri(std::string_view(target.data(), target.size()));
    // The parse refuses a bare path such as "/v1/x" but accepts "mailto:a", which has a scheme and
    // no authority, so the second test is needed too.
    if (!url || !url->has_authority()) return errors::fail(std::string(kRequestCast));
    out.url = *url;
    out.version = request.version();
    for (const auto& field : request) {
        const auto name = field.name_string();
        const auto value = field.value();
        out.fields.push_back({std::string(name.data(), name.size()), std::string(value.data(), value.size())});
    }
    out.body = std::move(body);
    return out;
}

}  // namespace

errors::Result<http_client::ClientRequest> request_to_client_request(http_client::StringRequest request) {
    std::string body = std::move(request.body());
    return convert(request, std::move(body));
}

errors::Result<http_client::ClientRequest> request_to_client_request(http_client::SharedBytesRequest request) {
    std::string body;
    // A null body pointer leaves the string empty. The bytes are copied, so the buffer itself
    // stays as it was.
    if (const auto& bytes = request.body()) body.assign(bytes->begin(), bytes->end());
    return convert(request, std::move(body));
}

errors::Result<StreamingResponse> response_from_client_response(http_client::ClientResponse response) {
    const unsigned status = response.status();
    // Beast's result() throws on a number above 999, so the range is checked before the setter
    // runs.
    if (status < 100 || status > 999) return errors::fail("valid status code");
    if (!http_client::version_text(response.version())) return errors::fail(std::string(kNoVersion));
    StreamingResponse out;
    out.result(status);
    out.version(response.version());
    // insert keeps a repeated name as separate fields, such as two Set-Cookie lines, where set
    // would keep only the last.
    for (const auto& field : response.headers()) out.insert(field.name_string(), field.value());
    out.body() = response.take_body();
    return out;
}

}  // namespace kestrune::common::http_client
