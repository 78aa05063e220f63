/*
 * Checks how failures are sorted into a GatewayError's kind and side and how the result is
 * printed. Chains of ErrorEntry, each a text with an optional code, go into the mapping functions,
 * which walk from the outermost entry down and decide by code, not by text. The log form then
 * shows kind, side and handshake flag in brackets, the joined chain, and the causes once more
 * after ">>". Further tests cover added context, the setters, conversion back to an Error, and the
 * DNS name and routing conversions.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <optional>
#include <string>
#include <vector>

#include "common/gateway_errors/gateway_error.hpp"
#include "support/log_capture.hpp"

namespace kestrune::common::gateway_errors {
namespace {

using errors::Error;
using errors::ErrorEntry;
namespace websocket = boost::beast::websocket;

// Builds a chain from texts alone, outermost first and root cause last. No entry has a code, so
// such a chain suits tests of printing, not of mapping by code.
Error chain_of(const std::vector<std::string>& texts) {
    std::vector<ErrorEntry> entries;
    for (const auto& text : texts) entries.push_back({text, std::nullopt});
    return Error::from_entries(std::move(entries));
}

// Inputs of one GatewayError and the single line that it must print.
struct LogFormCase {
    ErrorKind kind;
    std::optional<Side> side;
    bool during_handshake;
    std::vector<std::string> chain;
    const char* expected;

    // The rows have no name, so the expected line identifies a row in the output.
    friend void PrintTo(const LogFormCase& c, std::ostream* os) { *os << c.expected; }
};

class GatewayErrorLogForm : public ::testing::TestWithParam<LogFormCase> {};

TEST_P(GatewayErrorLogForm, KindSideFlagThenChainThenEachCause) {
    const auto& c = GetParam();
    const GatewayError error(c.kind, c.side, c.during_handshake, chain_of(c.chain));
    EXPECT_EQ(error.log_form(), c.expected);
    // The display, debug and fmt texts are the log form too, so a change to the log form shows in
    // all four.
    EXPECT_EQ(error.display(), c.expected);
    EXPECT_EQ(error.debug(), c.expected);
    EXPECT_EQ(fmt::format("{}", error), c.expected);
}

// The chain a, b, c prints as "a: b: c >> b >> c": first joined, then the entries below the top
// again, and a chain of one entry gets no ">>". Without a side the " - " goes as well. The
// handshake flag brings its own blank before the closing bracket, with or without a side.
INSTANTIATE_TEST_SUITE_P(
    Table, GatewayErrorLogForm,
    ::testing::Values(LogFormCase{Internal{}, std::nullopt, false, {"m"}, "[Internal] m"},
                      LogFormCase{ConnectionClosed{CloseReason::Timeout},
                                  Side::ServerSide,
                                  true,
                                  {"outer", "root"},
                                  "[ConnectionClosed(Timeout) - ServerSide >During Handshake< ] outer: root >> root"},
                      LogFormCase{ConnectionClosed{CloseReason::ErrorIO},
                                  Side::ClientSide,
                                  false,
                                  {"a", "b", "c"},
                                  "[ConnectionClosed(ErrorIO) - ClientSide] a: b: c >> b >> c"},
                      LogFormCase{ConnectionClosed{CloseReason::Closed},
                                  std::nullopt,
                                  true,
                                  {"x"},
                                  "[ConnectionClosed(Closed) >During Handshake< ] x"},
                      LogFormCase{ConnectionClosed{CloseReason::Throttling},
                                  Side::ClientSide,
                                  true,
                                  {"a", "b", "c"},
                                  "[ConnectionClosed(Throttling) - ClientSide >During Handshake< ] a: b: c >> b >> c"},
                      LogFormCase{ConnectionTerminated{BadInput{BadInputKind::ClientMessage}},
                                  std::nullopt,
                                  false,
                                  {"a", "b"},
                                  "[ConnectionTerminated(BadInput(ClientMessage))] a: b >> b"},
                      LogFormCase{ConnectionTerminated{BadInput{BadInputKind::UnexpectedPPv2LocalConnection}},
                                  Side::ServerSide,
                                  false,
                                  {"p"},
                                  "[ConnectionTerminated(BadInput(UnexpectedPPv2LocalConnection)) - ServerSide] p"},
                      LogFormCase{ConnectionTerminated{DisconnectionRequested{}},
                                  Side::ClientSide,
                                  false,
                                  {"d"},
                                  "[ConnectionTerminated(DisconnectionRequested) - ClientSide] d"},
                      LogFormCase{ConnectionTerminated{RouteNotFound{}},
                                  std::nullopt,
                                  false,
                                  {"r"},
                                  "[ConnectionTerminated(RouteNotFound)] r"},
                      LogFormCase{ConnectionTerminated{ResolverUnreachable{}},
                                  std::nullopt,
                                  true,
                                  {"r", "s"},
                                  "[ConnectionTerminated(ResolverUnreachable) >During Handshake< ] r: s >> s"},
                      LogFormCase{ConnectionTerminated{Shutdown{}},
                                  Side::ServerSide,
                                  false,
                                  {"s"},
                                  "[ConnectionTerminated(Shutdown) - ServerSide] s"},
                      LogFormCase{ConnectionTerminated{ClientForbidden{}},
                                  Side::ClientSide,
                                  false,
                                  {"f"},
                                  "[ConnectionTerminated(ClientForbidden) - ClientSide] f"}));

TEST(GatewayErrorNames, EveryBadInputKindHasItsName) {
    // The position in this list is the enumerator's numeric value, so the order must follow the
    // enum from zero. A kind inserted in the middle needs its name at the same place, or the names
    // after it no longer match.
    const std::vector<std::string> names = {"Alpn",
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
                                            "UnexpectedPPv2LocalConnection"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(name(static_cast<BadInputKind>(i)), names[i]);
    }
}

TEST(GatewayErrorContext, KeepsKindSideFlagAndSessionId) {
    GatewayError error(ConnectionTerminated{RouteNotFound{}}, Side::ClientSide, true, Error("root"));
    error.set_session_id("s-1");
    // context() is called on an rvalue and takes the error over, so the checks below read outer
    // and leave error alone.
    const GatewayError outer = std::move(error).context("outer");
    // The expected case is wrapped in ErrorKind to compare two values of the same type, including
    // the reason held inside.
    EXPECT_EQ(outer.kind(), ErrorKind(ConnectionTerminated{RouteNotFound{}}));
    EXPECT_EQ(outer.side(), Side::ClientSide);
    EXPECT_TRUE(outer.during_handshake());
    EXPECT_EQ(outer.session_id(), "s-1");
    // The new text becomes the top entry, so the former top "root" is now what source() returns.
    EXPECT_EQ(outer.error().alternate(), "outer: root");
    EXPECT_EQ(outer.source()->alternate(), "root");
    // The session id is never printed.
    EXPECT_EQ(outer.log_form(),
              "[ConnectionTerminated(RouteNotFound) - ClientSide >During Handshake< ] outer: root >> root");
}

TEST(GatewayErrorContext, SettersChangeOnlyTheirField) {
    GatewayError error(Internal{}, std::nullopt, false, Error("m"));
    // A chain of one entry has nothing below its top, hence no source.
    EXPECT_FALSE(error.source().has_value());
    EXPECT_FALSE(error.session_id().has_value());
    error.set_side(Side::ServerSide);
    error.set_during_handshake(true);
    // Internal has no detail of its own, but side and flag are printed for it as for the other
    // kinds.
    EXPECT_EQ(error.log_form(), "[Internal - ServerSide >During Handshake< ] m");
    // Passing nullopt takes the side away again. The log form then returns to its short shape,
    // which shows that no trace of the earlier values stays behind.
    error.set_side(std::nullopt);
    error.set_during_handshake(false);
    EXPECT_EQ(error.log_form(), "[Internal] m");
}

// As an entry of another chain: the log form over the source chain, codes kept.
TEST(GatewayErrorInChain, ShowsItsLogFormOverItsSource) {
    const auto reset = std::make_error_code(std::errc::connection_reset);
    // The code sits in the lower entry under the text "reset", and "relay" on top of it has none.
    GatewayError error(ConnectionClosed{CloseReason::ErrorIO}, Side::ServerSide, false,
                       Error(reset, "reset").context("relay"));
    // to_error() makes the whole log form one entry and puts the source chain below it. That is
    // why reset comes three times: twice inside the log form "relay: reset >> reset" and once as
    // an entry of its own.
    const Error chain = error.to_error().context("Session ended");
    EXPECT_EQ(chain.alternate(),
              "Session ended: [ConnectionClosed(ErrorIO) - ServerSide] relay: reset >> reset: reset");
    // The code is found in the third entry, below "Session ended" and the log form.
    EXPECT_EQ(chain.find_code(), reset);
}

// Gives library enumerators the std::error_code form that find_code() results are compared with.
// Going from an enumerator to boost::system::error_code and on to std::error_code takes two
// user-defined conversions, which C++ does not chain implicitly; the parameter does the first and
// the return the second.
std::error_code code(boost::system::error_code c) { return c; }

// An entry as a failed library call would leave it: the code together with its own message as
// text.
ErrorEntry entry(boost::system::error_code c) { return {c.message(), code(c)}; }
// An entry with text and no code, which the mapping has to pass over.
ErrorEntry text(const char* t) { return {t, std::nullopt}; }

// One chain with the kinds expected from the two mapping functions, since the same codes mean
// different things on the server and the client side.
struct MappingCase {
    const char* name;
    std::vector<ErrorEntry> chain;
    ErrorKind websocket_kind;   // from_websocket_error
    ErrorKind web_filter_kind;  // from_web_filter_error

    friend void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }
};

// The instantiated tests are registered under the prefix Table/, so plain TESTs can use the same
// suite name further down without a clash of fixtures.
class WebSocketErrorMapping : public ::testing::TestWithParam<MappingCase> {};

// Typed as ErrorKind rather than as the single cases, so they can be compared directly with kind()
// and fill the table columns.
const ErrorKind kErrorIO = ConnectionClosed{CloseReason::ErrorIO};
const ErrorKind kClosed = ConnectionClosed{CloseReason::Closed};
const ErrorKind kServerProtocol = ConnectionTerminated{BadInput{BadInputKind::ServerProtocol}};
const ErrorKind kClientMessage = ConnectionTerminated{BadInput{BadInputKind::ClientMessage}};
const ErrorKind kInternal = Internal{};

TEST_P(WebSocketErrorMapping, FirstMatchingCodeDownTheChainDecides) {
    const auto& c = GetParam();
    const Error input = Error::from_entries(c.chain);

    // An error from the WebSocket connection is put on the server side, and one from the web
    // filter, below, on the client side. Neither sets the handshake flag.
    const GatewayError server = GatewayError::from_websocket_error(input);
    EXPECT_EQ(server.kind(), c.websocket_kind) << debug_text(server.kind());
    EXPECT_EQ(server.side(), Side::ServerSide);
    EXPECT_FALSE(server.during_handshake());
    // A regular close gets the fixed text "Connection closed" in place of the chain's text, yet a
    // code must still be found in it. For the other kinds the chain's text passes through
    // unchanged.
    if (c.websocket_kind == kClosed) {
        EXPECT_EQ(server.error().alternate(), "Connection closed");
        EXPECT_TRUE(server.error().find_code().has_value());
    } else {
        EXPECT_EQ(server.error().alternate(), input.alternate());
    }

    const GatewayError client = GatewayError::from_web_filter_error(input);
    EXPECT_EQ(client.kind(), c.web_filter_kind) << debug_text(client.kind());
    EXPECT_EQ(client.side(), Side::ClientSide);
    EXPECT_FALSE(client.during_handshake());
    // The client side has no special text for a close, so the text must stay the same for every
    // row.
    EXPECT_EQ(client.error().alternate(), input.alternate());
}

namespace asio_error = boost::asio::error;

// On the server side closed gives Closed, other WebSocket codes give ServerProtocol, system, Asio
// and TLS truncation codes give ErrorIO, and a chain with none of these is Internal. The client
// side looks for I/O codes alone and calls anything else ClientMessage. So in ProtocolAboveIo the
// server side stops at bad_close_code, while the client side goes on to connection_reset and gives
// ErrorIO. In UnknownAboveClosed the HTTP code matches nothing, so closed below it decides.
INSTANTIATE_TEST_SUITE_P(
    Table, WebSocketErrorMapping,
    ::testing::Values(
        MappingCase{"Eof", {entry(asio_error::eof)}, kErrorIO, kErrorIO},
        MappingCase{
            "TlsTruncated", {text("read"), entry(boost::asio::ssl::error::stream_truncated)}, kErrorIO, kErrorIO},
        MappingCase{"ResetWithoutClosingHandshake", {entry(asio_error::connection_reset)}, kErrorIO, kErrorIO},
        MappingCase{"BrokenPipe", {text("write"), entry(asio_error::broken_pipe)}, kErrorIO, kErrorIO},
        MappingCase{"OtherSystemCode", {entry(asio_error::host_unreachable)}, kErrorIO, kErrorIO},
        MappingCase{"Closed", {text("read"), entry(websocket::error::closed)}, kClosed, kClientMessage},
        MappingCase{"ProtocolViolation", {entry(websocket::error::bad_opcode)}, kServerProtocol, kClientMessage},
        MappingCase{"MessageOnly", {text("something odd")}, kInternal, kClientMessage},
        MappingCase{"OtherLibraryCode", {entry(boost::beast::http::error::bad_version)}, kInternal, kClientMessage},
        // The first match down the chain wins.
        MappingCase{"ProtocolAboveIo",
                    {text("ctx"), entry(websocket::error::bad_close_code), entry(asio_error::connection_reset)},
                    kServerProtocol,
                    kErrorIO},
        MappingCase{"IoAboveProtocol",
                    {text("ctx"), entry(asio_error::eof), entry(websocket::error::bad_opcode)},
                    kErrorIO,
                    kErrorIO},
        MappingCase{"ClosedAboveIo", {entry(websocket::error::closed), entry(asio_error::eof)}, kClosed, kErrorIO},
        MappingCase{"UnknownAboveClosed",
                    {entry(boost::beast::http::error::bad_version), entry(websocket::error::closed)},
                    kClosed,
                    kClientMessage}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A library's own code converts on the way in and keeps comparing equal.
TEST(WebSocketErrorMapping, AcceptsABareLibraryCode) {
    // A single code is enough as input; the caller need not build an Error first.
    const GatewayError closed = GatewayError::from_websocket_error(boost::system::error_code(websocket::error::closed));
    EXPECT_EQ(closed.error().alternate(), "Connection closed");
    // The fixed text replaces the message, not the code, so callers can still compare with the
    // library's enumerator.
    EXPECT_EQ(closed.error().find_code(), code(websocket::error::closed));
    EXPECT_EQ(GatewayError::from_web_filter_error(boost::system::error_code(asio_error::eof)).kind(), kErrorIO);
}

// The debug trail of the client-side mapping: each cause is logged; a cause that is not
// an I/O failure also by its text, and the walk stops at the first I/O failure.
TEST(WebSocketErrorMapping, ClientSideLogsEachCauseUntilTheFirstMatch) {
    using logging::Level;
    // Each row lists the complete debug output in order. In the first, ctx has no code, so its
    // type is "message" and its text is logged again; eof logs its category name and ends the
    // walk, so root does not appear. In the second, the chain runs out without a match and the
    // closing line reports bad input.
    const struct {
        std::vector<ErrorEntry> chain;
        std::vector<std::string> expected;
    } cases[] = {
        {{text("ctx"), entry(asio_error::eof), text("root")},
         {"mapping websocket client error, websocket client error is: ctx",
          "source error in loop is ctx, type is message", "source error string is ctx",
          fmt::format("source error in loop is {}, type is {}", entry(asio_error::eof).text,
                      code(asio_error::eof).category().name()),
          "source error is io error, mapping to ErrorIO"}},
        {{text("odd")},
         {"mapping websocket client error, websocket client error is: odd",
          "source error in loop is odd, type is message", "source error string is odd",
          "mapping websocket error to bad input."}},
    };
    for (const auto& c : cases) {
        // A new capture for each row, in place before the call, so that the list holds the lines
        // of this row alone.
        const kestrune::testing::LogCapture logs;
        (void)GatewayError::from_web_filter_error(Error::from_entries(c.chain));
        // Compares whole lists, so an additional, missing or reordered debug line fails as well.
        EXPECT_EQ(logs.messages(Level::Debug), c.expected);
    }
}

// The function takes either a text or a std::error_code, and both end up behind the same prefix.
TEST(InvalidDnsName, IsBadInputWithoutSide) {
    const GatewayError error = GatewayError::from_invalid_dns_name_error("invalid DNS name");
    EXPECT_EQ(error.kind(), ErrorKind(ConnectionTerminated{BadInput{BadInputKind::InvalidDnsName}}));
    EXPECT_FALSE(error.side().has_value());
    EXPECT_FALSE(error.during_handshake());
    // The prefix is joined by a comma and no ">>" follows, so prefix and reason form one entry
    // rather than a context over a cause.
    EXPECT_EQ(error.log_form(),
              "[ConnectionTerminated(BadInput(InvalidDnsName))] Failure DNS resolution, invalid DNS name");

    const auto invalid = std::make_error_code(std::errc::invalid_argument);
    // Given a code, the reason is the code's message, and the code itself stays findable for
    // callers.
    const GatewayError coded = GatewayError::from_invalid_dns_name_error(invalid);
    EXPECT_EQ(coded.error().alternate(), "Failure DNS resolution, " + invalid.message());
    EXPECT_EQ(coded.error().find_code(), invalid);
}

// A refused session lookup: its kind, no side, and the text the outcome lines show.
TEST(GatewayErrorTest, RoutingFailuresBecomeConnectionErrorsWithoutSide) {
    using errors::RoutingError;
    // A row pairs a routing error with the kind and the top text that it must turn into.
    struct Case {
        RoutingError error;
        ErrorKind kind;
        std::string text;
    };
    // ClientForbidden and ResolverUnreachable exist twice: as cases of RoutingError in the first
    // column and as reasons of this namespace in the second. The texts do not follow one rule. A
    // forbidden client gets a text different from RoutingError's display, the next two rows keep
    // that display text, and General passes on the carried error without the "General Error: "
    // prefix.
    const Case cases[] = {
        {RoutingError::ClientForbidden{}, ConnectionTerminated{ClientForbidden{}}, "Client is not allowed by resolver"},
        {RoutingError::ResolverUnreachable{"connection refused"}, ConnectionTerminated{ResolverUnreachable{}},
         "Resolver connection error: connection refused"},
        {RoutingError::ORBELExtensionDataNotPresentInRequest{},
         ConnectionTerminated{BadInput{BadInputKind::ResolverExtentionDataAbsent}},
         "ORBEL extension data required but not present"},
        {RoutingError::General{Error("Unexpected status code: 500 Internal Server Error")}, Internal{},
         "Unexpected status code: 500 Internal Server Error"},
    };
    for (const auto& c : cases) {
        // The rows share one loop, so this adds the row's text to a failure message to show which
        // one failed.
        SCOPED_TRACE(c.text);
        const auto error = GatewayError::from_routing_error(c.error);
        EXPECT_EQ(error.kind(), c.kind);
        // Tests whether a side is present at all; a held side of either value would fail here.
        EXPECT_FALSE(error.side());
        EXPECT_FALSE(error.during_handshake());
        EXPECT_EQ(error.error().display(), c.text);
    }
    // Here the id is part of the message and so reaches the log form, unlike an id stored with
    // set_session_id().
    const auto unknown = GatewayError::route_not_found("abc");
    EXPECT_EQ(unknown.log_form(), "[ConnectionTerminated(RouteNotFound)] Session 'abc' not found");
}

}  // namespace
}  // namespace kestrune::common::gateway_errors
