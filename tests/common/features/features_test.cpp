/*
 * Checks how a JSON reply becomes a features record and how its one text field becomes an on/off
 * switch. The two stages fail separately: from_json_text() gives a record or a read error, and the
 * switch rule, asked on a record that was read, gives true, false or a FeaturesError. The table
 * takes GatewayFeatures through both stages, with check_switch() judging the second. The later
 * tests cover a very large value, the same rule on ProtocolFeatures and the debug texts.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/features/features.hpp"

namespace kestrune::common::features {
namespace {

using errors::FeaturesError;

// What the reader and the switch rule make of one reply value.
struct FeaturesCase {
    const char* name;
    std::string json;
    // Tells which stage error belongs to. When false, reading must fail and field and enabled are
    // not looked at.
    bool read_ok;
    std::optional<std::string> field;  // when read
    // Empty means that the switch rule must return an error, which is not the same as a held
    // false.
    std::optional<bool> enabled;       // the switch, when it has a value
    std::string error;                 // the read error's or the switch error's text

    // Prints the name instead of the JSON, which is 200,000 characters long in the DeepNesting
    // row.
    friend void PrintTo(const FeaturesCase& c, std::ostream* os) { *os << c.name; }
};

class GatewayFeaturesReply : public ::testing::TestWithParam<FeaturesCase> {};

// The ASSERT macros return from this function alone, not from the calling test, so code added
// after the call would still run.
void check_switch(const FeaturesCase& c, const std::expected<bool, FeaturesError>& enabled) {
    // Asks whether a value is expected, not whether it is true: the Disabled row holds false and
    // takes this branch too.
    if (c.enabled) {
        ASSERT_TRUE(enabled.has_value()) << enabled.error().display();
        EXPECT_EQ(*enabled, *c.enabled);
    } else {
        ASSERT_FALSE(enabled.has_value());
        EXPECT_EQ(enabled.error().display(), c.error);
        // The field decides which error is due. Text that is neither "enabled" nor "disabled"
        // gives ValueNotSupported with that text unchanged, so "enabled " keeps its blank; a
        // missing or null field gives ValueNotAvailable.
        if (c.field) {
            // get_if returns null when another case is held, hence the ASSERT before the pointer
            // is used.
            const auto* unsupported = std::get_if<FeaturesError::ValueNotSupported>(&enabled.error().value);
            ASSERT_NE(unsupported, nullptr);
            EXPECT_EQ(unsupported->text, *c.field);
        } else {
            EXPECT_TRUE(std::holds_alternative<FeaturesError::ValueNotAvailable>(enabled.error().value));
        }
    }
}

TEST_P(GatewayFeaturesReply, ReadsTheFieldAndAppliesTheSwitchRule) {
    const auto& c = GetParam();
    const auto features = GatewayFeatures::from_json_text(c.json);
    if (!c.read_ok) {
        ASSERT_FALSE(features.has_value());
        // Searches for a part of the read error, so text around it does not matter. The switch
        // error in check_switch() is compared whole.
        EXPECT_NE(features.error().display().find(c.error), std::string::npos) << features.error().display();
        // There is no record after a failed read, and the lines below dereference it.
        return;
    }
    ASSERT_TRUE(features.has_value()) << features.error().display();
    // Compares two optionals, so an absent field would not pass for an empty string.
    EXPECT_EQ(features->quic_congestion_control, c.field);
    check_switch(c, features->is_quic_congestion_control_enabled());
}

// Shared by both record types, which give the same text for an absent field.
constexpr const char* kNotAvailable = "Feature value not available";

// A record may be an object or an array of exactly one element, so [] and two elements fail on
// length. Unknown keys are skipped, key case counts, null equals absent, and a repeated key is an
// error rather than the last one winning. DeepNesting opens 100,000 arrays and must end in the
// depth error at 64, while the two levels of NotAnObjectDeep pass that limit and fail on the
// element type.
INSTANTIATE_TEST_SUITE_P(
    Replies, GatewayFeaturesReply,
    ::testing::Values(FeaturesCase{"Enabled", R"({"QuicCongestionControl": "enabled"})", true, "enabled", true, ""},
                      FeaturesCase{"Disabled", R"({"QuicCongestionControl": "disabled"})", true, "disabled", false, ""},
                      FeaturesCase{"CapitalE", R"({"QuicCongestionControl": "Enabled"})", true, "Enabled", std::nullopt,
                                   "Feature value not supported: Enabled"},
                      FeaturesCase{"TrailingBlank", R"({"QuicCongestionControl": "enabled "})", true, "enabled ",
                                   std::nullopt, "Feature value not supported: enabled "},
                      FeaturesCase{"Absent", R"({})", true, std::nullopt, std::nullopt, kNotAvailable},
                      FeaturesCase{"NullBesideUnknownKey", R"({"QuicCongestionControl": null, "Other": [1, {"x": 2}]})",
                                   true, std::nullopt, std::nullopt, kNotAvailable},
                      FeaturesCase{"KeyCaseCounts", R"({"quiccongestioncontrol": "enabled"})", true, std::nullopt,
                                   std::nullopt, kNotAvailable},
                      FeaturesCase{"OneElementArray", R"(["enabled"])", true, "enabled", true, ""},
                      FeaturesCase{"OneNullArray", R"([null])", true, std::nullopt, std::nullopt, kNotAvailable},
                      FeaturesCase{"EmptyArray", R"([])", false, std::nullopt, std::nullopt,
                                   "invalid length 0, expected struct GatewayFeatures with 1 element"},
                      FeaturesCase{"TwoElements", R"(["enabled", "disabled"])", false, std::nullopt, std::nullopt,
                                   "invalid length 2, expected struct GatewayFeatures with 1 element"},
                      FeaturesCase{"DuplicateKey",
                                   R"({"QuicCongestionControl": "enabled", "QuicCongestionControl": "disabled"})",
                                   false, std::nullopt, std::nullopt, "duplicate key \"QuicCongestionControl\""},
                      FeaturesCase{"WrongFieldType", R"({"QuicCongestionControl": true})", false, std::nullopt,
                                   std::nullopt, "invalid type: boolean, expected a string"},
                      FeaturesCase{"WrongElementType", R"([{"QuicCongestionControl": "enabled"}])", false, std::nullopt,
                                   std::nullopt, "invalid type: object, expected a string"},
                      FeaturesCase{"NotARecord", R"("enabled")", false, std::nullopt, std::nullopt,
                                   "invalid type: string, expected struct GatewayFeatures"},
                      FeaturesCase{"NotJson", R"({"QuicCongestionControl": "enab)", false, std::nullopt, std::nullopt,
                                   "Invalid JSON"},
                      FeaturesCase{"DeepNesting", std::string(100'000, '[') + std::string(100'000, ']'), false,
                                   std::nullopt, std::nullopt, "nesting deeper than 64"},
                      FeaturesCase{"NotAnObjectDeep", "[[\"enabled\"]]", false, std::nullopt, std::nullopt,
                                   "invalid type: array, expected a string"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(GatewayFeaturesHugeReply, TenMegabyteValueIsCarriedNotTrusted) {
    // 10 << 20 is 10,485,760 letters. Reading succeeds, since judging the text is left to the
    // switch rule.
    const std::string value(10 << 20, 'e');
    const auto features = GatewayFeatures::from_json_text("{\"QuicCongestionControl\": \"" + value + "\"}");
    ASSERT_TRUE(features.has_value());
    const auto enabled = features->is_quic_congestion_control_enabled();
    ASSERT_FALSE(enabled.has_value());
    // std::get throws if another case is held, which fails the test. Equal sizes show that the
    // error carries the text without cutting it, and a mismatch prints two numbers instead of
    // megabytes.
    EXPECT_EQ(std::get<FeaturesError::ValueNotSupported>(enabled.error().value).text.size(), value.size());
}

TEST(ProtocolFeatures, QuicStreamsFollowsTheSameRule) {
    const auto read = [](const char* text) { return ProtocolFeatures::from_json_text(text); };
    EXPECT_EQ(read(R"({"QuicStreams": "enabled"})")->is_quic_streams_enabled(), true);
    // An expected equals false just when it holds the value false. An error compares unequal, so a
    // failed switch cannot pass for one that is off.
    EXPECT_EQ(read(R"(["disabled"])")->is_quic_streams_enabled(), false);
    EXPECT_EQ(read(R"({"QuicStreams": "on"})")->is_quic_streams_enabled().error().display(),
              "Feature value not supported: on");
    // The key of the other record type is unknown here and skipped, which leaves the field absent.
    EXPECT_EQ(read(R"({"QuicCongestionControl": "enabled"})")->is_quic_streams_enabled().error().display(),
              kNotAvailable);
    // The read error names the record type being read, so the two types can be told apart in it.
    EXPECT_NE(read("[]").error().display().find("struct ProtocolFeatures"), std::string::npos);
    EXPECT_NE(read("3").error().display().find("invalid type: number, expected struct ProtocolFeatures"),
              std::string::npos);
}

TEST(Features, DebugFormsQuoteTheFieldOrSayAbsent) {
    // Field text is quoted and its inner quotes escaped, while a missing field shows the bare word
    // absent. A field holding that word would have quotes around it.
    EXPECT_EQ(GatewayFeatures{"en\"abled"}.debug(), R"(GatewayFeatures { quic_congestion_control: "en\"abled" })");
    EXPECT_EQ(ProtocolFeatures{}.debug(), "ProtocolFeatures { quic_streams: absent }");
}

}  // namespace
}  // namespace kestrune::common::features
