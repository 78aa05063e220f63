/*
 * Both public calls prepare a method, a relative path and a body and pass them through
 * send_expecting_ok to send_request, which resolves the URL, sends once over the shared HTTP
 * client and measures the time. Failures are caught at the layer that can recognise them:
 * transport errors in send_request, a wrong status in send_expecting_ok, an unreadable or
 * malformed listing in list_session_ids. The layer that finds such a failure also counts it, so
 * callers pass the error up without counting it again. A success counter is raised last, once
 * nothing can fail any more.
 */
#include "common/services/close_connection/close_connection_api.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/observability/metrics/emit.hpp"
#include "common/text_forms/text_forms.hpp"

// g++ 12 at -O2 inlines the coroutine-frame allocation of Asio (aligned_alloc, behind the
// frame's operator new) into some coroutines of this file but not the frame's operator
// delete, which frees the frame through the same allocator, and warns of a mismatched
// delete: a false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune::common::close_connection::api {

namespace {

constexpr std::string_view kLogTarget = "kestrune_lib::common::close_connection::api";
constexpr std::string_view kJson = "application/json";

using errors::Error;
using errors::Result;
using metrics::Metric;

// The order is error, response time, invalid. All three fields have the same type, so swapped
// entries would still compile and feed the wrong metrics.
constexpr CloseConnectionApi::CallMetrics kListMetrics{Metric::ListPendingCloseConnectionsErrorCount,
                                                       Metric::ListPendingCloseConnectionsResponseTime,
                                                       Metric::ListPendingCloseConnectionsInvalidResponseCount};
constexpr CloseConnectionApi::CallMetrics kConfirmMetrics{Metric::ConfirmConnectionClosureErrorCount,
                                                          Metric::ConfirmConnectionClosureResponseTime,
                                                          Metric::ConfirmConnectionClosureInvalidResponseCount};

// A three-digit HTTP status fits in 16 bits, so the narrowing cast keeps its value.
std::unexpected<Error> unexpected_status(unsigned status) {
    return errors::fail(
        fmt::format("Unexpected status code: {}", text_forms::status_with_reason(static_cast<std::uint16_t>(status))));
}

}  // namespace

Result<CloseConnectionApi> CloseConnectionApi::create(const config::CloseConnectionConfig& section) {
    http_client::HttpClientBuilder builder;
    builder.connect_timeout(section.http_establish_timeout)
        .request_timeout(std::chrono::steady_clock::duration(section.max_request_duration))
        .hide_url_in_errors(false);
    std::shared_ptr<http_client::HttpClient> client;
    // The client is built before the url is looked at, so when both are bad the caller sees the
    // client's error.
    KESTRUNE_TRY_ASSIGN_CONTEXT(client, builder.build(config::tls_client_config(section)),
                                "Unable to build http request");
    // CloseConnectionService::create comes here with a url already present; the check covers
    // direct callers and guards the dereference below.
    if (!section.url) return errors::fail("Url not present in config");
    return CloseConnectionApi(*section.url, std::move(client));
}

boost::asio::awaitable<Result<http_client::ClientResponse>> CloseConnectionApi::send_request(
    std::string method, std::string path, std::string body, Metric error_metric, Metric response_time_metric,
    const logging::Span& span) const {
    const auto reference = boost::urls::parse_relative_ref(path);
    if (!reference) co_return std::unexpected(Error(reference.error()).context("Unable to create query"));
    boost::urls::url url;
    if (const auto resolved = boost::urls::resolve(base_url_, *reference, url); !resolved) {
        co_return std::unexpected(Error(resolved.error()).context("Unable to create query"));
    }

    http_client::ClientRequest request;
    request.method = std::move(method);
    // Copied into its own string while url still holds its value; url is moved into the request
    // further down.
    request.fields.push_back({"host", std::string(url.encoded_host_and_port())});
    // Reads request.method because the parameter was moved from two lines up.
    const bool post = request.method == "POST";
    if (post) request.fields.push_back({"content-type", std::string(kJson)});
    request.fields.push_back({"accept", std::string(kJson)});
    // The size has to be taken before body is moved into the request.
    if (post) request.fields.push_back({"content-length", std::to_string(body.size())});
    request.url = std::move(url);
    request.body = std::move(body);

    const auto start = std::chrono::steady_clock::now();
    auto response = co_await client_->send(std::move(request));
    if (!response) {
        // A transport failure leaves no sample in the response-time histogram, so that metric
        // describes answered requests alone.
        metrics::increment_counter(error_metric);
        co_return std::unexpected(response.error().to_error());
    }
    // Fractional milliseconds: 1500 microseconds are recorded as 1.5. The clock stops when send
    // returns, so the later read_all of a listing is not part of the figure.
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    metrics::record_histogram(response_time_metric, {}, elapsed.count());
    KLOG_TRACE(span, "HTTP Response: {}", response->debug());
    co_return std::move(*response);
}

boost::asio::awaitable<Result<http_client::ClientResponse>> CloseConnectionApi::send_expecting_ok(
    std::string method, std::string path, std::string body, CallMetrics counted, const logging::Span& span) const {
    auto response = co_await send_request(std::move(method), std::move(path), std::move(body), counted.error,
                                          counted.response_time, span);
    // Already counted by send_request, so the error goes up without touching the invalid counter.
    KESTRUNE_CO_TRY(response);
    // Other 2xx statuses are refused too: a 204 counts as invalid, although its response time has
    // been recorded by then.
    if (response->status() != 200) {
        metrics::increment_counter(counted.invalid);
        co_return unexpected_status(response->status());
    }
    co_return std::move(*response);
}

boost::asio::awaitable<Result<ListSessionIdsResponse>> CloseConnectionApi::list_session_ids(
    const logging::Span& parent) const {
    const auto span = logging::Span::create(logging::Level::Info, kLogTarget, "List Disconnect Sessions", {}, parent);
    std::string method = "GET";
    // No leading slash: with one, resolution would discard the whole path of the base URL.
    std::string path = "listPendingCloseConnections";
    std::string body;
    auto response = co_await send_expecting_ok(std::move(method), std::move(path), std::move(body), kListMetrics, span);
    KESTRUNE_CO_TRY(response);
    auto text = co_await response->read_all(kMaxListingBytes);
    // Result needs a starting value, and both branches below overwrite it, so "no body" never
    // reaches a caller.
    Result<ListSessionIdsResponse> reply = std::unexpected(Error("no body"));
    if (text) {
        reply = parse_list_reply(*text);
    } else {
        reply = std::unexpected(std::move(text.error()));
    }
    // Read and parse failures meet here and share one counter with a wrong status. One call cannot
    // count twice, since a status other than 200 has already returned above.
    if (!reply) {
        metrics::increment_counter(Metric::ListPendingCloseConnectionsInvalidResponseCount);
        co_return std::unexpected(std::move(reply.error()).context("Unable to parse response"));
    }
    metrics::increment_counter(Metric::ListPendingCloseConnectionsSuccessCount);
    co_return std::move(*reply);
}

boost::asio::awaitable<Result<void>> CloseConnectionApi::confirm_connection_closure(const std::string& session_id,
                                                                                    const logging::Span& parent) const {
    const auto span = logging::Span::create(logging::Level::Info, kLogTarget, "Confirm Connection Closure",
                                            {{"session_id", session_id}}, parent);
    std::string method = "POST";
    std::string path = "confirmConnectionClosure";
    std::string body = confirmation_body(session_id);
    auto response = co_await send_expecting_ok(std::move(method), std::move(path), std::move(body), kConfirmMetrics,
                                               span);
    // The status alone decides; the body of the answer is not read.
    KESTRUNE_CO_TRY(response);
    metrics::increment_counter(Metric::ConfirmConnectionClosureSuccessCount);
    co_return Result<void>{};
}

}  // namespace kestrune::common::close_connection::api

#pragma GCC diagnostic pop
