#pragma once

// The client of the external disconnection service: which sessions must be closed
// (GET listPendingCloseConnections) and that a session's connection has closed (POST
// confirmConnectionClosure). One attempt per call, never a retry: the next poll is the
// retry. Every call that reaches the service is timed and every outcome counted.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "common/config/config.hpp"
#include "common/disconnection_reply/disconnection_reply.hpp"
#include "common/errors/error.hpp"
#include "common/http_client/http_client.hpp"
#include "common/logging/log.hpp"
#include "common/metric_catalogue/metric.hpp"

namespace kestrune::common::close_connection::api {

class CloseConnectionApi {
public:
    // A client over the section's TLS settings and time-outs. Errors: "Unable to build
    // http request" over the client's, "Url not present in config".
    static errors::Result<CloseConnectionApi> create(const config::CloseConnectionConfig& section);

    // One request to `path` (relative to the base URL) with the JSON headers; a transport
    // failure counts `error_metric` and is returned as the client's error; any response
    // records `response_time_metric` in milliseconds, is logged at TRACE under `span` and
    // is returned, whatever its status.
    boost::asio::awaitable<errors::Result<http_client::ClientResponse>> send_request(
        std::string method, std::string path, std::string body, metrics::Metric error_metric,
        metrics::Metric response_time_metric, const logging::Span& span) const;

    // The pending sessions; any status but 200 is "Unexpected status code: {}".
    boost::asio::awaitable<errors::Result<ListSessionIdsResponse>> list_session_ids(const logging::Span& parent) const;

    // Confirms that `session_id`'s connection closed; only a 200 is a success.
    boost::asio::awaitable<errors::Result<void>> confirm_connection_closure(const std::string& session_id,
                                                                            const logging::Span& parent) const;

    // What one of the two calls counts.
    struct CallMetrics {
        metrics::Metric error;
        metrics::Metric response_time;
        metrics::Metric invalid;  // any status but 200
    };

private:
    // `send_request`, then any status but 200 counted as invalid and refused as
    // "Unexpected status code: {}".
    boost::asio::awaitable<errors::Result<http_client::ClientResponse>> send_expecting_ok(
        std::string method, std::string path, std::string body, CallMetrics counted, const logging::Span& span) const;

    CloseConnectionApi(boost::urls::url base_url, std::shared_ptr<http_client::HttpClient> client)
        : base_url_(std::move(base_url)), client_(std::move(client)) {}

    boost::urls::url base_url_;
    std::shared_ptr<http_client::HttpClient> client_;
};

}  // namespace kestrune::common::close_connection::api
