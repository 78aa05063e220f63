/*
 * Classifies failures from the WebSocket layers, DNS and routing into a GatewayError: a kind, an
 * optional side, a handshake flag and the underlying error chain. The WebSocket mappers walk the
 * chain from the outermost entry and let the first entry with a recognised code decide the kind,
 * falling back to a default that differs between client and server. The remaining factories set a
 * fixed kind and leave the side empty. log_form() and to_error() then turn the result into one log
 * text or back into a plain error chain.
 */
#include "common/gateway_errors/gateway_error.hpp"

#include <array>

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "common/errors/overloaded.hpp"

#include "common/logging/log.hpp"

namespace kestrune::common::gateway_errors {
namespace {

constexpr std::string_view kLogTarget = "kestrune_lib::common::gateway_errors";

namespace websocket = boost::beast::websocket;

// name(BadInputKind) uses the enumerator's numeric value as an index into this table, so the
// entries must stay in the enum's order. A name inserted in the wrong place shifts the names after
// it without a compile error.
constexpr std::array<std::string_view, 19> kBadInputNames = {
    "Alpn",
    "BadUrl",
    "ClientMessage",
    "ConnectionRequestParse",
    "ConnectionResponseParse",
    "ExpectedMainChannel",
    "InvalidOrbelMessage",
    "InvalidDnsName",
    "MessageHeader",
    "QuicConnectionError",
    "RequestBuild",
    "ResolverWebUrlPath",
    "ServerProtocol",
    "UnexpectedMainChannelRequest",
    "ResolverExtentionDataAbsent",
    "ExpectedPPv2",
    "InvalidPPv2Header",
    "ExpectedDirectConnection",
    "UnexpectedPPv2LocalConnection",
};

// An I/O failure of the stream under a WebSocket: any operating-system code (a reset
// without a closing handshake among them), the end of the stream, or a TLS stream cut
// without close_notify.
bool is_io_failure(const std::error_code& code) {
    // The Boost codes are converted to std::error_code once, on first use, so that they can be
    // compared with the codes stored in the chain.
    static const std::error_code kEof = boost::system::error_code(boost::asio::error::eof);
    static const std::error_code kTruncated = boost::system::error_code(boost::asio::ssl::error::stream_truncated);
    // Operating-system codes are recognised by category alone, whatever their value. End of stream
    // and TLS truncation belong to Asio's own categories, so they have to be matched as exact
    // codes.
    const auto& category = code.category();
    return category == std::system_category() || category == std::generic_category() || code == kEof ||
           code == kTruncated;
}

bool is_websocket_closed(const std::error_code& code) {
    static const std::error_code kClosed = boost::system::error_code(websocket::error::closed);
    return code == kClosed;
}

bool is_websocket_protocol_violation(const std::error_code& code) {
    // This is a condition, not a single code: Beast maps a whole group of its WebSocket errors to
    // it, so the comparison matches any code in that group.
    static const std::error_condition kViolation = boost::system::error_condition(
        websocket::condition::protocol_violation);
    return code == kViolation;
}

}  // namespace

std::string_view name(Side side) { return side == Side::ClientSide ? "ClientSide" : "ServerSide"; }

std::string_view name(CloseReason reason) {
    switch (reason) {
        case CloseReason::Closed: return "Closed";
        case CloseReason::Timeout: return "Timeout";
        case CloseReason::ErrorIO: return "ErrorIO";
        case CloseReason::Throttling: return "Throttling";
    }
    // Reached only when reason holds a value outside the listed enumerators.
    return "Unknown";
}

std::string_view name(BadInputKind kind) {
    const auto index = static_cast<std::size_t>(kind);
    // The bounds check keeps a value past the end of the table from reading outside it.
    return index < kBadInputNames.size() ? kBadInputNames[index] : std::string_view("Unknown");
}

std::string debug_text(const TerminationReason& reason) {
    return std::visit(errors::Overloaded{
                          [](const BadInput& c) { return fmt::format("BadInput({})", name(c.kind)); },
                          [](const DisconnectionRequested&) { return std::string("DisconnectionRequested"); },
                          [](const RouteNotFound&) { return std::string("RouteNotFound"); },
                          [](const ResolverUnreachable&) { return std::string("ResolverUnreachable"); },
                          [](const Shutdown&) { return std::string("Shutdown"); },
                          [](const ClientForbidden&) { return std::string("ClientForbidden"); },
                      },
                      reason);
}

// The texts nest, for example "ConnectionTerminated(BadInput(ClientMessage))".
std::string debug_text(const ErrorKind& kind) {
    return std::visit(
        errors::Overloaded{
            [](const ConnectionClosed& c) { return fmt::format("ConnectionClosed({})", name(c.reason)); },
            [](const ConnectionTerminated& c) { return fmt::format("ConnectionTerminated({})", debug_text(c.reason)); },
            [](const Internal&) { return std::string("Internal"); },
        },
        kind);
}

// Callable only on an rvalue, because it moves the error out and hands the whole object on. Kind,
// side and handshake flag stay as they were; only the chain gains an outer message.
GatewayError GatewayError::context(std::string message) && {
    error_ = std::move(error_).context(std::move(message));
    return std::move(*this);
}

// For a timeout on the server side during the handshake the text starts
// "[ConnectionClosed(Timeout) - ServerSide >During Handshake< ] ". Without a side or the flag,
// those parts are left out.
std::string GatewayError::log_form() const {
    std::string out = "[";
    out += debug_text(kind_);
    if (side_) {
        out += " - ";
        out += name(*side_);
    }
    if (during_handshake_) out += " >During Handshake< ";
    out += "] ";
    out += error_.alternate();
    // The outermost entry is skipped and the rest are appended in order. subspan(1) requires the
    // chain to have at least one entry.
    for (const auto& entry : error_.entries().subspan(1)) {
        out += " >> ";
        out += entry.text;
    }
    return out;
}

errors::Error GatewayError::to_error() const {
    std::vector<errors::ErrorEntry> entries(error_.entries().begin(), error_.entries().end());
    // Only the outermost text is replaced; that entry's other data and the entries below are kept.
    // The log form already contains the lower texts, so they appear both in it and as entries of
    // their own.
    entries.front().text = log_form();
    return errors::Error::from_entries(std::move(entries));
}

GatewayError GatewayError::from_web_filter_error(errors::Error error) {
    KLOG_DEBUG("mapping websocket client error, websocket client error is: {}", error.display());
    // An I/O code at any depth decides the result, so context messages wrapped around a reset do
    // not hide it. Entries without a code are only logged.
    for (const auto& entry : error.entries()) {
        KLOG_DEBUG("source error in loop is {}, type is {}", entry.text,
                   entry.code ? entry.code->category().name() : "message");
        if (entry.code && is_io_failure(*entry.code)) {
            KLOG_DEBUG("source error is io error, mapping to ErrorIO");
            // Moving error invalidates the entries being looped over, which is fine only because
            // the function returns at once.
            return {ConnectionClosed{CloseReason::ErrorIO}, Side::ClientSide, false, std::move(error)};
        }
        // A reset without a closing handshake carries a system code and was taken above;
        // what is left is only logged by its text.
        KLOG_DEBUG("source error string is {}", entry.text);
    }
    KLOG_DEBUG("mapping websocket error to bad input.");
    // With no I/O code in the chain, the failure is blamed on what the client sent.
    return {ConnectionTerminated{BadInput{BadInputKind::ClientMessage}}, Side::ClientSide, false, std::move(error)};
}

GatewayError GatewayError::from_web_filter_error(std::error_code code) {
    return from_web_filter_error(errors::Error(code));
}

GatewayError GatewayError::from_websocket_error(errors::Error error) {
    for (const auto& entry : error.entries()) {
        // Plain messages are passed over, and so are codes that match none of the three tests
        // below. The search then goes on to the next entry, so the outermost recognised code wins:
        // a "closed" above an end of stream gives Closed, not ErrorIO.
        if (!entry.code) continue;
        const std::error_code& code = *entry.code;
        if (is_websocket_closed(code)) {
            // A regular close gets a new error built from this code and a fixed text, and the
            // received chain is dropped. The other outcomes keep the chain.
            return {ConnectionClosed{CloseReason::Closed}, Side::ServerSide, false,
                    errors::Error(code, "Connection closed")};
        }
        if (is_io_failure(code)) {
            return {ConnectionClosed{CloseReason::ErrorIO}, Side::ServerSide, false, std::move(error)};
        }
        if (is_websocket_protocol_violation(code)) {
            return {ConnectionTerminated{BadInput{BadInputKind::ServerProtocol}}, Side::ServerSide, false,
                    std::move(error)};
        }
    }
    // Unlike the client-side mapping, an unrecognised failure here counts as Internal rather than
    // as bad input.
    return {Internal{}, Side::ServerSide, false, std::move(error)};
}

GatewayError GatewayError::from_websocket_error(std::error_code code) {
    return from_websocket_error(errors::Error(code));
}

GatewayError GatewayError::from_invalid_dns_name_error(std::string_view reason) {
    // No side is given, so log_form() prints the kind without one.
    return {ConnectionTerminated{BadInput{BadInputKind::InvalidDnsName}}, std::nullopt, false,
            errors::Error(fmt::format("Failure DNS resolution, {}", reason))};
}

GatewayError GatewayError::from_invalid_dns_name_error(std::error_code code) {
    // Same text pattern as the overload above, but the code is passed on too, so it is not reduced
    // to its message.
    return {ConnectionTerminated{BadInput{BadInputKind::InvalidDnsName}}, std::nullopt, false,
            errors::Error(code, fmt::format("Failure DNS resolution, {}", code.message()))};
}

GatewayError GatewayError::from_routing_error(const errors::RoutingError& error) {
    using errors::RoutingError;
    // ClientForbidden gets a fixed text, while the next two cases reuse the routing error's
    // display text, which is why their lambdas capture error.
    return std::visit(errors::Overloaded{
                          [](const RoutingError::ClientForbidden&) -> GatewayError {
                              return {ConnectionTerminated{ClientForbidden{}}, std::nullopt, false,
                                      errors::Error("Client is not allowed by resolver")};
                          },
                          [&](const RoutingError::ResolverUnreachable&) -> GatewayError {
                              return {ConnectionTerminated{ResolverUnreachable{}}, std::nullopt, false,
                                      errors::Error(error.display())};
                          },
                          [&](const RoutingError::ORBELExtensionDataNotPresentInRequest&) -> GatewayError {
                              return {ConnectionTerminated{BadInput{BadInputKind::ResolverExtentionDataAbsent}},
                                      std::nullopt, false, errors::Error(error.display())};
                          },
                          [](const RoutingError::General& general) -> GatewayError {
                              // The cause is copied with its whole chain, and the "General Error:
                              // " prefix from display() is not added.
                              return {Internal{}, std::nullopt, false, general.cause};
                          },
                      },
                      error.value);
}

GatewayError GatewayError::route_not_found(std::string_view session_id) {
    // The id is put between quotes, so an empty one still shows, as "Session '' not found".
    return {ConnectionTerminated{RouteNotFound{}}, std::nullopt, false,
            errors::Error(fmt::format("Session '{}' not found", session_id))};
}

}  // namespace kestrune::common::gateway_errors
