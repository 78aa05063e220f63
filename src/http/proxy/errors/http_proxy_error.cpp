/*
 * Writes the texts of a failed web request and builds its General form. The short and the
 * whole-chain text come from one shared visitor, while the debug text has its own, which also
 * shows what the display text holds back, such as a redirect's location. HttpProxyError then puts
 * the optional target type next to the kind's text.
 */
#include "http/proxy/errors/http_proxy_error.hpp"

#include <fmt/format.h>

#include "common/errors/overloaded.hpp"

namespace kestrune::http::errors {

using common::errors::debug_quote;
using common::errors::Overloaded;

namespace {

// `whole_chain` matters to a General cause alone; the other kinds give the same text for both
// values. There is no catch-all case, so a new kind does not compile until it has a text here.
std::string kind_text(const HttpProxyErrorKind::Value& value, bool whole_chain) {
    return std::visit(
        Overloaded{
            [](const HttpProxyErrorKind::BadRequest& c) { return fmt::format("Bad request error: {}", c.text); },
            [](const HttpProxyErrorKind::Connection& c) { return fmt::format("Connection error: {}", c.text); },
            [whole_chain](const HttpProxyErrorKind::General& c) {
                return whole_chain ? c.cause.alternate() : c.cause.display();
            },
            [](const HttpProxyErrorKind::Redirect&) { return std::string("Redirect error"); },
            [](const HttpProxyErrorKind::RouteNotFound& c) {
                return fmt::format("Route not found for session id: '{}'", c.id);
            },
            [](const HttpProxyErrorKind::Timeout& c) { return fmt::format("Timeout error: {}", c.text); },
            [](const HttpProxyErrorKind::Forbidden& c) { return fmt::format("Forbidden error: {}", c.text); },
            [](const HttpProxyErrorKind::Rejection& c) { return fmt::format("Rejection error: {}", c.text); },
        },
        value);
}

}  // namespace

std::string HttpProxyErrorKind::display() const { return kind_text(value, false); }

std::string HttpProxyErrorKind::alternate() const { return kind_text(value, true); }

std::string HttpProxyErrorKind::debug() const {
    return std::visit(Overloaded{
                          [](const BadRequest& c) { return "BadRequest(" + debug_quote(c.text) + ")"; },
                          [](const Connection& c) { return "Connection(" + debug_quote(c.text) + ")"; },
                          [](const General& c) { return "General(" + c.cause.debug() + ")"; },
                          [](const Redirect& c) { return "Redirect(" + debug_quote(c.location) + ")"; },
                          [](const RouteNotFound& c) { return "RouteNotFound(" + debug_quote(c.id) + ")"; },
                          [](const Timeout& c) { return "Timeout(" + debug_quote(c.text) + ")"; },
                          [](const Forbidden& c) { return "Forbidden(" + debug_quote(c.text) + ")"; },
                          [](const Rejection& c) { return "Rejection(" + debug_quote(c.text) + ")"; },
                      },
                      value);
}

HttpProxyError HttpProxyError::general(common::errors::Error cause,
                                       std::optional<common::metrics::HttpTargetType> target_type) {
    return {HttpProxyErrorKind::General{std::move(cause)}, target_type};
}

// The context is put outside the routing error and so becomes the outermost message: display() of
// the kind shows the context alone, alternate() adds the cause after it.
HttpProxyError HttpProxyError::general(const common::errors::RoutingError& cause, std::string context,
                                       std::optional<common::metrics::HttpTargetType> target_type) {
    return general(cause.to_error().context(std::move(context)), target_type);
}

// Works on an rvalue only, since the error is moved out of the object. A label set earlier is
// overwritten.
HttpProxyError HttpProxyError::with_target_type(common::metrics::HttpTargetType target_type) && {
    http_target_type = target_type;
    return std::move(*this);
}

std::string HttpProxyError::display() const {
    // The view refers to this string without owning it, so the text needs a name that lives until
    // the display is written.
    const std::string kind = error_kind.display();
    return common::observability_logs::display(view(*this, kind));
}

std::string HttpProxyError::debug() const {
    const std::string target = http_target_type
                                   ? fmt::format("Some({})", common::metrics::debug_text(*http_target_type))
                                   : "None";
    return fmt::format("HttpProxyError {{ error_kind: {}, http_target_type: {} }}", error_kind.debug(), target);
}

common::observability_logs::HttpProxyErrorView view(const HttpProxyError& error, const std::string& kind_text) {
    return {kind_text, error.http_target_type};
}

}  // namespace kestrune::http::errors
