#pragma once

// The small error types of the shared runtime. Each is a closed set of cases with a fixed
// display text; some have a debug text and a cause. Callers match on the case through
// `value` (a std::variant), log the display text, or turn the value into an error chain
// with `to_error()`: the display text becomes the outermost entry and the cause's chain,
// when there is one, follows below it.

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/errors/display_format.hpp"
#include "common/errors/error.hpp"

namespace kestrune::common::errors {

namespace detail {
// True when T is one of the alternatives of the variant V.
template <class T, class V>
struct is_case : std::false_type {};
template <class T, class... Cases>
struct is_case<T, std::variant<Cases...>> : std::disjunction<std::is_same<T, Cases>...> {};
template <class T, class V>
concept CaseOf = is_case<std::remove_cvref_t<T>, V>::value;
}  // namespace detail

// The failure of a routing request to the session resolver.
class RoutingError {
public:
    struct ResolverUnreachable {
        std::string text;
    };
    struct ORBELExtensionDataNotPresentInRequest {};
    struct ClientForbidden {};
    struct General {
        Error cause;
    };
    using Value = std::variant<ResolverUnreachable, ORBELExtensionDataNotPresentInRequest, ClientForbidden, General>;

    template <detail::CaseOf<Value> Case>
    RoutingError(Case&& c) : value(std::forward<Case>(c)) {}  // NOLINT: a case is a RoutingError

    [[nodiscard]] std::string display() const;
    [[nodiscard]] std::string debug() const;
    [[nodiscard]] std::optional<Error> source() const;
    [[nodiscard]] Error to_error() const;

    Value value;
};

// A throttler's refusal.
class ThrottlingError {
public:
    explicit ThrottlingError(Error error) : cause(std::move(error)) {}

    [[nodiscard]] std::string display() const;
    [[nodiscard]] std::string debug() const;
    [[nodiscard]] std::optional<Error> source() const { return cause; }
    [[nodiscard]] Error to_error() const;

    Error cause;
};

// A failure of the metrics set-up.
class MetricsError {
public:
    explicit MetricsError(Error error) : cause(std::move(error)) {}

    [[nodiscard]] std::string display() const;
    [[nodiscard]] std::string debug() const;
    [[nodiscard]] std::optional<Error> source() const { return cause; }
    [[nodiscard]] Error to_error() const;

    Error cause;
};

// A per-session feature that cannot be used.
class FeaturesError {
public:
    struct ValueNotAvailable {};
    struct ValueNotSupported {
        std::string text;  // the value received
    };
    using Value = std::variant<ValueNotAvailable, ValueNotSupported>;

    template <detail::CaseOf<Value> Case>
    FeaturesError(Case&& c) : value(std::forward<Case>(c)) {}  // NOLINT

    [[nodiscard]] std::string display() const;
    [[nodiscard]] Error to_error() const;

    Value value;
};

// A failure of the named broadcast bus.
class BusError {
public:
    struct BusNameDoesNotExist {
        std::string name;
    };
    struct General {
        Error cause;
    };
    using Value = std::variant<BusNameDoesNotExist, General>;

    template <detail::CaseOf<Value> Case>
    BusError(Case&& c) : value(std::forward<Case>(c)) {}  // NOLINT

    [[nodiscard]] std::string display() const;
    [[nodiscard]] std::string debug() const;
    [[nodiscard]] Error to_error() const;

    Value value;
};

// A failure of the close-connection bus.
class SessionDisconnectionBusError {
public:
    struct SessionDoesNotExist {};
    struct General {
        BusError error;
    };
    using Value = std::variant<SessionDoesNotExist, General>;

    template <detail::CaseOf<Value> Case>
    SessionDisconnectionBusError(Case&& c) : value(std::forward<Case>(c)) {}  // NOLINT

    [[nodiscard]] std::string display() const;
    [[nodiscard]] Error to_error() const;

    Value value;
};

// A failure of an outbound HTTP request.
class HttpClientError {
public:
    struct Timeout {
        std::string text;
    };
    struct Connection {
        std::string text;
    };
    struct General {
        Error cause;
    };
    using Value = std::variant<Timeout, Connection, General>;

    template <detail::CaseOf<Value> Case>
    HttpClientError(Case&& c) : value(std::forward<Case>(c)) {}  // NOLINT

    [[nodiscard]] std::string display() const;
    [[nodiscard]] std::string debug() const;
    [[nodiscard]] std::optional<Error> source() const;
    [[nodiscard]] Error to_error() const;

    Value value;
};

// An error chain whose outermost entry is `text`, with `below` (when given) under it.
[[nodiscard]] Error chain_over(std::string text, const std::optional<Error>& below);

}  // namespace kestrune::common::errors
