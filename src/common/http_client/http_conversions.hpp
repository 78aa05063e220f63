#pragma once

// The two conversions between the server side's Beast messages and the outbound client's
// own request and response: every outbound request and every proxied response passes
// through them. They return errors instead of stopping the process: the URIs and status
// lines they see can come from outside.

#include <boost/beast/http/message.hpp>

#include "common/errors/error.hpp"
#include "common/http_client/http_client.hpp"

namespace kestrune::common::http_client {

// The method by its text, the URL parsed from the absolute URI text, the version, every
// field with its value bytes in order, the body moved in. Errors: "request cast is always
// valid" (a relative URI, an unparsable method or URL), "no matching HTTP version for
// conversion".
[[nodiscard]] errors::Result<http_client::ClientRequest> request_to_client_request(http_client::StringRequest request);
[[nodiscard]] errors::Result<http_client::ClientRequest> request_to_client_request(
    http_client::SharedBytesRequest request);

// A response body that streams the client response's body chunk by chunk; whoever writes
// the response pulls the chunks (ResponseBody::next_chunk).
struct StreamingBody {
    using value_type = http_client::ResponseBody;
};
using StreamingResponse = boost::beast::http::response<StreamingBody>;

// Status, version and every field in order; the body streams. Errors: "valid status code"
// (outside 100 to 999), "no matching HTTP version for conversion".
[[nodiscard]] errors::Result<StreamingResponse> response_from_client_response(http_client::ClientResponse response);

}  // namespace kestrune::common::http_client
