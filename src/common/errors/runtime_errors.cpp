/*
 * Turns the runtime's error values into text and into error chains. A visitor picks the wording by
 * the case held in the variant, while the two single-cause types simply prefix their cause's text.
 * Where a type passes its cause on, to_error() goes through chain_over, so the display text sits
 * on top and the cause's own entries stay readable below it. The other types give a chain made of
 * the display text alone.
 */
#include "common/errors/runtime_errors.hpp"

#include <fmt/format.h>

#include "common/errors/overloaded.hpp"

namespace kestrune::common::errors {

// With nothing below, the text becomes a chain of its own. Otherwise it is added as context to
// what below holds, and the entries already there keep their order under it.
Error chain_over(std::string text, const std::optional<Error>& below) {
    return below ? below->context(std::move(text)) : Error(std::move(text));
}

// RoutingError

std::string RoutingError::display() const {
    // The visitor has no catch-all lambda, so a case added to the variant fails to compile here
    // until it gets a text.
    return std::visit(
        Overloaded{
            [](const ResolverUnreachable& c) { return fmt::format("Resolver connection error: {}", c.text); },
            [](const ORBELExtensionDataNotPresentInRequest&) {
                // std::visit needs the same return type from all lambdas, so literals are wrapped
                // in std::string to match the formatted cases.
                return std::string("ORBEL extension data required but not present");
            },
            [](const ClientForbidden&) { return std::string("Resolver denied client connection"); },
            [](const General& c) { return fmt::format("General Error: {}", c.cause.display()); },
        },
        value);
}

// Carried text goes through debug_quote, so quotes and control characters in it come out escaped.
// Cases without data print their bare name, with no parentheses.
std::string RoutingError::debug() const {
    return std::visit(
        Overloaded{
            [](const ResolverUnreachable& c) { return "ResolverUnreachable(" + debug_quote(c.text) + ")"; },
            [](const ORBELExtensionDataNotPresentInRequest&) {
                return std::string("ORBELExtensionDataNotPresentInRequest");
            },
            [](const ClientForbidden&) { return std::string("ClientForbidden"); },
            [](const General& c) { return "General(" + c.cause.debug() + ")"; },
        },
        value);
}

// Only General carries an Error. The other cases return nullopt, which makes to_error() produce
// the display text with nothing below it.
std::optional<Error> RoutingError::source() const {
    if (const auto* general = std::get_if<General>(&value)) return general->cause;
    return std::nullopt;
}

Error RoutingError::to_error() const { return chain_over(display(), source()); }

// ThrottlingError, MetricsError

std::string ThrottlingError::display() const { return "Throttling Error: " + cause.display(); }
std::string ThrottlingError::debug() const { return "ThrottlingError(" + cause.debug() + ")"; }
// The cause's text shows up twice in the chain: once inside the display text, as in "Throttling
// Error: queue full", and again as the entry below it.
Error ThrottlingError::to_error() const { return chain_over(display(), cause); }

std::string MetricsError::display() const { return "Metrics Error: " + cause.display(); }
std::string MetricsError::debug() const { return "MetricsError(" + cause.debug() + ")"; }
Error MetricsError::to_error() const { return chain_over(display(), cause); }

// FeaturesError

std::string FeaturesError::display() const {
    return std::visit(Overloaded{
                          [](const ValueNotAvailable&) { return std::string("Feature value not available"); },
                          [](const ValueNotSupported& c) { return "Feature value not supported: " + c.text; },
                      },
                      value);
}

// Neither case holds an Error, so there is no cause to put under the text.
Error FeaturesError::to_error() const { return Error(display()); }

// BusError

std::string BusError::display() const {
    return std::visit(Overloaded{
                          [](const BusNameDoesNotExist& c) { return "BusNameDoesNotExist Error: " + c.name; },
                          [](const General& c) { return "General Error: " + c.cause.display(); },
                      },
                      value);
}

std::string BusError::debug() const {
    return std::visit(
        Overloaded{
            [](const BusNameDoesNotExist& c) { return "BusNameDoesNotExist(" + debug_quote(c.name) + ")"; },
            [](const General& c) { return "General(" + c.cause.debug() + ")"; },
        },
        value);
}

// A bus error has no source: its chain is the display text alone.
Error BusError::to_error() const { return Error(display()); }

// SessionDisconnectionBusError

std::string SessionDisconnectionBusError::display() const {
    // A nested bus error brings its own prefix along: an unknown bus "a" reads "General Error:
    // BusNameDoesNotExist Error: a".
    return std::visit(Overloaded{
                          [](const SessionDoesNotExist&) { return std::string("SessionDoesNotExist"); },
                          [](const General& c) { return "General Error: " + c.error.display(); },
                      },
                      value);
}

// The nested BusError survives only as part of the display text; its cause does not become an
// entry of the chain.
Error SessionDisconnectionBusError::to_error() const { return Error(display()); }

// HttpClientError

std::string HttpClientError::display() const {
    return std::visit(Overloaded{
                          [](const Timeout& c) { return "Timeout Error: " + c.text; },
                          [](const Connection& c) { return "Connection Error: " + c.text; },
                          [](const General& c) { return "General Error: " + c.cause.display(); },
                      },
                      value);
}

std::string HttpClientError::debug() const {
    return std::visit(Overloaded{
                          [](const Timeout& c) { return "Timeout(" + debug_quote(c.text) + ")"; },
                          [](const Connection& c) { return "Connection(" + debug_quote(c.text) + ")"; },
                          [](const General& c) { return "General(" + c.cause.debug() + ")"; },
                      },
                      value);
}

std::optional<Error> HttpClientError::source() const {
    if (const auto* general = std::get_if<General>(&value)) return general->cause;
    return std::nullopt;
}

// Timeout and Connection have no source and yield the display text alone; General puts its cause's
// chain underneath.
Error HttpClientError::to_error() const { return chain_over(display(), source()); }

}  // namespace kestrune::common::errors
