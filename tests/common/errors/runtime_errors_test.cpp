/*
 * Pins the display and debug texts of the error types and the cause chains that source() and
 * to_error() give. text_case() hides each error value behind closures, so one parameterized test
 * can run over unrelated types. The tests after the table build values directly and check chain
 * joining, code lookup and matching on the variant. Cases that carry an error share a chain of a
 * over b, and kChainDebug is the debug text of that chain.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>

#include "common/errors/parse_error.hpp"
#include "common/errors/runtime_errors.hpp"

namespace kestrune::common::errors {
namespace {

// context() puts its text on top of the existing chain, so display() gives "a" and alternate()
// gives "a: b".
Error a_over_b() { return Error("b").context("a"); }

// One table row with the error's type erased, since a Values list needs a single parameter type.
struct TextCase {
    const char* name;
    std::function<std::string()> display;
    std::string expected_display;
    std::function<std::string()> debug;  // empty for types without a debug text
    std::string expected_debug;

    // GoogleTest finds this by argument-dependent lookup and shows the case name for the
    // parameter.
    friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
};

class ErrorEnumTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(ErrorEnumTexts, DisplayAndDebugTexts) {
    EXPECT_EQ(GetParam().display(), GetParam().expected_display);
    // An empty std::function tests false and would throw std::bad_function_call if called, so a
    // type without a debug text skips this comparison.
    if (GetParam().debug) {
        EXPECT_EQ(GetParam().debug(), GetParam().expected_debug);
    }
}

// Both closures hold their own copy of e, so the row stays usable after the temporary passed in is
// gone.
template <class E>
TextCase text_case(const char* name, E e, std::string display, std::string debug = {}) {
    std::function<std::string()> debug_text;
    // The discarded branch is not instantiated, so types without debug() still compile. Should
    // such a type gain a debug(), its rows that pass no debug text would be compared with an empty
    // string and fail.
    if constexpr (requires { e.debug(); }) debug_text = [e] { return e.debug(); };
    return {name, [e] { return e.display(); }, std::move(display), std::move(debug_text), std::move(debug)};
}

// Debug text of a_over_b(): the top text, a blank line, then the cause indented by four spaces.
// General cases put it between parentheses without quotes, while string payloads are quoted.
const std::string kChainDebug = "a\n\nCaused by:\n    b";

// Display texts carry a payload raw, debug texts quote and escape it: the payload x"y shows as x"y
// in one and as "x\"y" in the other. A carried chain shows just its top text in display, so b
// appears in the debug text alone. The last argument turns the row name into the test name, so
// names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorEnumTexts,
    ::testing::Values(
        text_case("RoutingUnreachable", RoutingError(RoutingError::ResolverUnreachable{"say \"no\""}),
                  "Resolver connection error: say \"no\"", R"(ResolverUnreachable("say \"no\""))"),
        text_case("RoutingExtension", RoutingError(RoutingError::ORBELExtensionDataNotPresentInRequest{}),
                  "ORBEL extension data required but not present", "ORBELExtensionDataNotPresentInRequest"),
        text_case("RoutingForbidden", RoutingError(RoutingError::ClientForbidden{}),
                  "Resolver denied client connection", "ClientForbidden"),
        text_case("RoutingGeneral", RoutingError(RoutingError::General{a_over_b()}), "General Error: a",
                  "General(" + kChainDebug + ")"),
        text_case("Throttling", ThrottlingError(a_over_b()), "Throttling Error: a",
                  "ThrottlingError(" + kChainDebug + ")"),
        text_case("Metrics", MetricsError(a_over_b()), "Metrics Error: a", "MetricsError(" + kChainDebug + ")"),
        text_case("FeaturesNotAvailable", FeaturesError(FeaturesError::ValueNotAvailable{}),
                  "Feature value not available"),
        text_case("FeaturesNotSupported", FeaturesError(FeaturesError::ValueNotSupported{"Enabled"}),
                  "Feature value not supported: Enabled"),
        text_case("FeaturesNotSupportedEmpty", FeaturesError(FeaturesError::ValueNotSupported{""}),
                  "Feature value not supported: "),
        text_case("BusName", BusError(BusError::BusNameDoesNotExist{"x\"y"}), "BusNameDoesNotExist Error: x\"y",
                  R"(BusNameDoesNotExist("x\"y"))"),
        text_case("BusGeneral", BusError(BusError::General{a_over_b()}), "General Error: a",
                  "General(" + kChainDebug + ")"),
        text_case("SessionDoesNotExist",
                  SessionDisconnectionBusError(SessionDisconnectionBusError::SessionDoesNotExist{}),
                  "SessionDoesNotExist"),
        text_case("SessionBusGeneral",
                  SessionDisconnectionBusError(SessionDisconnectionBusError::General{
                      BusError(BusError::BusNameDoesNotExist{"x"})}),
                  "General Error: BusNameDoesNotExist Error: x"),
        text_case("HttpTimeout", HttpClientError(HttpClientError::Timeout{"5 s"}), "Timeout Error: 5 s",
                  R"(Timeout("5 s"))"),
        text_case("HttpConnection", HttpClientError(HttpClientError::Connection{"refused\n"}),
                  "Connection Error: refused\n", R"(Connection("refused\n"))"),
        text_case("HttpGeneral", HttpClientError(HttpClientError::General{a_over_b()}), "General Error: a",
                  "General(" + kChainDebug + ")"),
        text_case("ParseTooSmall", ParseError::buffer_length_too_small("only 3 \"bytes\""),
                  "Buffer Length Too Small: only 3 \"bytes\"", R"(BufferLengthTooSmall("only 3 \"bytes\""))"),
        text_case("ParseTooBig", ParseError::message_length_too_big("body 41001"), "Message Length Too Big: body 41001",
                  R"(MessageLengthTooBig("body 41001"))")),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The chain an error value gives: its display text over its source's chain.
TEST(ErrorEnumChains, DisplayTextOverTheSourceChain) {
    // The text a comes twice in the joined chain below: once inside the display text "General
    // Error: a", once as the first entry of the source chain "a: b".
    const RoutingError general(RoutingError::General{a_over_b()});
    // Must stop here on failure, because the next check dereferences the optional.
    ASSERT_TRUE(general.source().has_value());
    EXPECT_EQ(general.source()->alternate(), "a: b");
    EXPECT_EQ(general.to_error().alternate(), "General Error: a: a: b");

    // A case that carries no error has no source, so its chain is one entry and alternate() equals
    // the display text.
    EXPECT_FALSE(RoutingError(RoutingError::ClientForbidden{}).source().has_value());
    EXPECT_EQ(RoutingError(RoutingError::ClientForbidden{}).to_error().alternate(),
              "Resolver denied client connection");
    EXPECT_EQ(ThrottlingError(a_over_b()).to_error().alternate(), "Throttling Error: a: a: b");
    EXPECT_EQ(MetricsError(Error("m")).source()->display(), "m");
    // Unlike RoutingError, a BusError becomes a chain of one entry: a shows through the display
    // text and b is not there.
    EXPECT_EQ(BusError(BusError::General{a_over_b()}).to_error().alternate(), "General Error: a");
    EXPECT_EQ(FeaturesError(FeaturesError::ValueNotAvailable{}).to_error().alternate(), "Feature value not available");

    // A code down the cause stays findable, so classification never reads the text.
    const auto code = std::make_error_code(std::errc::timed_out);
    // The code ends up two entries below the top: "General Error: request failed", "request
    // failed", then the code's own entry. find_code() has to walk past both texts.
    const HttpClientError http(HttpClientError::General{Error(code).context("request failed")});
    EXPECT_EQ(http.to_error().find_code(), code);
    EXPECT_FALSE(HttpClientError(HttpClientError::Timeout{"t"}).source().has_value());
}

// The variant is reachable as value, so a caller can branch on the case type without comparing
// text, and formatting with {} gives the display text.
TEST(ErrorEnumChains, CallersMatchOnTheCaseAndLogTheDisplayText) {
    const RoutingError forbidden(RoutingError::ClientForbidden{});
    EXPECT_TRUE(std::holds_alternative<RoutingError::ClientForbidden>(forbidden.value));
    EXPECT_EQ(fmt::format("refused: {}", forbidden), "refused: Resolver denied client connection");
}

}  // namespace
}  // namespace kestrune::common::errors
