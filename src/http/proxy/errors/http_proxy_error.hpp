#pragma once

// The error of a proxied web request. The router and the web resources handler return
// it when a request cannot be routed or proxied; the handler turns its kind into the
// client's reply, and its display text is what the JSON log's HTTP events show.

#include <optional>
#include <string>
#include <variant>

#include "common/errors/display_format.hpp"
#include "common/errors/error.hpp"
#include "common/errors/runtime_errors.hpp"
#include "common/metric_catalogue/metric.hpp"
#include "common/observability/observability_logs/observability_logs.hpp"

namespace kestrune::http::errors {

class HttpProxyErrorKind {
public:
    struct BadRequest {
        std::string text;
    };
    struct Connection {
        std::string text;
    };
    struct General {
        common::errors::Error cause;
    };
    // A header value checked by its maker: the location to send the client to.
    struct Redirect {
        std::string location;
    };
    // The session (or conduit) id without a route.
    struct RouteNotFound {
        std::string id;
    };
    struct Timeout {
        std::string text;
    };
    struct Forbidden {
        std::string text;
    };
    struct Rejection {
        std::string text;
    };
    using Value = std::variant<BadRequest, Connection, General, Redirect, RouteNotFound, Timeout, Forbidden, Rejection>;

    template <common::errors::detail::CaseOf<Value> Case>
    HttpProxyErrorKind(Case&& c) : value(std::forward<Case>(c)) {}  // NOLINT: a case is a kind

    // "Bad request error: X", "Route not found for session id: 'S'", "Redirect error" (no
    // location), a General chain's outermost message...
    [[nodiscard]] std::string display() const;
    // The same, with a General chain written whole ("M: C").
    [[nodiscard]] std::string alternate() const;
    // BadRequest("X"): the kind's name and its value's debug form.
    [[nodiscard]] std::string debug() const;

    Value value;
};

class HttpProxyError {
public:
    HttpProxyError(HttpProxyErrorKind kind, std::optional<common::metrics::HttpTargetType> target_type = std::nullopt)
        : error_kind(std::move(kind)), http_target_type(target_type) {}

    // A General error of the chain `cause`.
    [[nodiscard]] static HttpProxyError general(common::errors::Error cause,
                                                std::optional<common::metrics::HttpTargetType> target_type = {});
    // A routing failure under `context`, as a General error.
    [[nodiscard]] static HttpProxyError general(const common::errors::RoutingError& cause, std::string context,
                                                std::optional<common::metrics::HttpTargetType> target_type = {});

    // The same error, labelled with the target it was meant for.
    [[nodiscard]] HttpProxyError with_target_type(common::metrics::HttpTargetType target_type) &&;

    // "HttpProxyError[error_kind=(<kind>), http_target_type=(Orbel)]", the target part only
    // when known.
    [[nodiscard]] std::string display() const;
    // HttpProxyError { error_kind: <kind debug>, http_target_type: Some(Orbel) }
    [[nodiscard]] std::string debug() const;

    HttpProxyErrorKind error_kind;
    std::optional<common::metrics::HttpTargetType> http_target_type;
};

// The error as the JSON log's HTTP events take it; `kind_text` holds the kind's display
// text and must outlive the view.
[[nodiscard]] common::observability_logs::HttpProxyErrorView view(const HttpProxyError& error,
                                                                  const std::string& kind_text);

}  // namespace kestrune::http::errors
