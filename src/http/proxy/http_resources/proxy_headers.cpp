/*
 * Rewrites header fields in place as a message crosses the gateway. A request goes through
 * handle_request, which strips fields first and then adds the gateway's own by way of add_header,
 * where a value is checked before it is set. A response needs only remove_hop_by_hop. No state is
 * kept between calls; every change lands in the caller's fields.
 */
#include "http/proxy/http_resources/proxy_headers.hpp"

#include <string>

#include "common/config/validate/helpers.hpp"
#include "common/errors/error.hpp"
#include "common/text_utils/user_agent.hpp"
#include "http/proxy/httprouter/header_text.hpp"

namespace kestrune::http::http_resources {

void HttpProxy::handle_request(const common::logging::Span& span, boost::beast::http::fields& headers,
                               std::optional<std::string_view> source_address, bool keep_client_identity) {
    if (const auto origin = headers.find("Origin"); origin != headers.end()) {
        KLOG_INFO(span, "Request has 'Origin' header: {}",
                  common::errors::debug_quote(std::string_view(origin->value())));
    } else {
        KLOG_INFO(span, "Request does not have 'Origin' header");
    }
    for (const auto name : kHopByHopHeaders) headers.erase(name);
    if (!keep_client_identity) {
        // Erased before add_header runs, so the client's User-Agent is gone even if the new value
        // is refused. Host is not set again here.
        for (const auto name : kOverriddenHeaders) headers.erase(name);
        add_header(span, headers, "User-Agent", common::text_utils::kGatewayUserAgent);
    }
    add_x_forwarded_for(span, headers, source_address);
}

void HttpProxy::add_x_forwarded_for(const common::logging::Span& span, boost::beast::http::fields& headers,
                                    std::optional<std::string_view> source_address) {
    // An owned copy, because the erase below destroys the field that `value` points into.
    std::optional<std::string> previous;
    if (const auto first = headers.find("X-Forwarded-For"); first != headers.end()) {
        const std::string_view value(first->value());
        if (httprouter::is_visible_text(value)) {
            previous.emplace(value);
        } else {
            KLOG_WARN(span, "Unable to read X-Forwarded-For value: failed to convert header to a str");
        }
        // Runs for unreadable values and before the source address check, so a chain sent by the
        // client never goes on without the peer's address appended.
        headers.erase("X-Forwarded-For");
    }
    if (!source_address) {
        KLOG_WARN(span, "Source address is not available.");
        return;
    }
    // A previous value "a, b" and source "c" give "a, b, c"; with no previous value the chain is
    // just "c".
    const std::string chain = previous ? *previous + ", " + std::string(*source_address) : std::string(*source_address);
    add_header(span, headers, "X-Forwarded-For", chain);
}

void HttpProxy::add_header(const common::logging::Span& span, boost::beast::http::fields& headers,
                           std::string_view name, std::string_view value) {
    if (!common::config::validate::is_valid_http_header_value(value)) {
        KLOG_WARN(span, "Unable to create header {} with value {}: failed to parse header value", name,
                  common::errors::debug_quote(value));
        return;
    }
    headers.set(name, value);
}

void HttpProxy::remove_hop_by_hop(boost::beast::http::fields& headers) {
    for (const auto name : kHopByHopHeaders) headers.erase(name);
}

}  // namespace kestrune::http::http_resources
