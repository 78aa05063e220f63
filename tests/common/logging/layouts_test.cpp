/*
 * Pins the exact bytes that format_text_line and format_json_line append for one event at one
 * time. The helpers text_line and json_line fix the time to kTime and start from an empty buffer,
 * while tests about dates or earlier buffer contents call the formatters directly. Expected lines
 * are spelled out in full where key order and spacing matter, and JSON is also parsed back to show
 * that it stays well formed. Tests that pass a span first set its visibility bits by hand, because
 * no sink is installed here to admit it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/logging/layouts.hpp"
#include "common/logging/text_escape.hpp"

namespace kestrune::common::logging {
namespace {

using namespace std::chrono;

// 2025-09-05 14:03:27.123 UTC
const LogClock::time_point kTime = LogClock::time_point(sys_days(year(2025) / 9 / 5) + 14h + 3min + 27s + 123ms);

std::string text_line(const Event& event, bool include_source = false) {
    fmt::memory_buffer out;
    format_text_line(out, kTime, event, include_source);
    return fmt::to_string(out);
}

std::string json_line(const Event& event) {
    fmt::memory_buffer out;
    format_json_line(out, kTime, event);
    return fmt::to_string(out);
}

// The fields arrive as a std::span and the span as a raw pointer, so the Field array and the Span
// must stay alive in the caller while the event is in use. That is why the tests name them as
// locals.
Event message_event(Level level, std::string_view message, std::span<const Field> fields = {},
                    const SpanData* span = nullptr, std::string_view target = "kestrune_lib::common::metrics") {
    return Event{level, target, message, fields, span};
}

TEST(TextLayout, GoldenLines) {
    // The level is right-aligned to five characters: two spaces come before INFO here, one before
    // ERROR below.
    EXPECT_EQ(text_line(message_event(Level::Info, "No metrics reporter selected")),
              "Sep 05 14:03:27.123  INFO No metrics reporter selected\n");
    // With include_source true, the target and ": " stand between the level and the message.
    EXPECT_EQ(text_line(message_event(Level::Info, "Additional metrics dimensions available: 1"), true),
              "Sep 05 14:03:27.123  INFO kestrune_lib::common::metrics: Additional metrics dimensions available: 1\n");
    EXPECT_EQ(text_line(message_event(Level::Error, "boom")), "Sep 05 14:03:27.123 ERROR boom\n");
    // A structured event has no message: its fields stand alone.
    const Field fields[] = {{"transport_protocol", "QUIC"}, {"observability_event", "GatewayRetry"}};
    EXPECT_EQ(text_line(Event{Level::Info, "json", std::nullopt, fields, nullptr}),
              "Sep 05 14:03:27.123  INFO transport_protocol=\"QUIC\" observability_event=\"GatewayRetry\"\n");
}

// Lines of one thread that move between days, forwards and back, each carry their own date.
TEST(TextLayout, EachLineCarriesItsOwnDayWhenLinesCrossMidnight) {
    // The order of the rows matters. They step over midnight, back again, then to a leap day and
    // to the epoch (a default time_point), so a date kept from the row before would show up as a
    // wrong stamp. The text stamp has no year, so only the JSON stamp tells Dec 31 2024 from
    // another Dec 31.
    const sys_days new_year = year(2025) / 1 / 1;
    const struct {
        LogClock::time_point time;
        std::string_view text_stamp;
        std::string_view json_stamp;
    } cases[] = {
        {LogClock::time_point(new_year - 1ms), "Dec 31 23:59:59.999", "Dec-31-2024 23:59:59.999"},
        {LogClock::time_point(new_year), "Jan 01 00:00:00.000", "Jan-01-2025 00:00:00.000"},
        {LogClock::time_point(new_year - 1ms), "Dec 31 23:59:59.999", "Dec-31-2024 23:59:59.999"},
        {LogClock::time_point(sys_days(year(2024) / 2 / 29) + 12h), "Feb 29 12:00:00.000", "Feb-29-2024 12:00:00.000"},
        {LogClock::time_point(), "Jan 01 00:00:00.000", "Jan-01-1970 00:00:00.000"},
        {kTime, "Sep 05 14:03:27.123", "Sep-05-2025 14:03:27.123"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text_stamp);
        const Event event = message_event(Level::Info, "m");
        fmt::memory_buffer text;
        format_text_line(text, c.time, event, false);
        EXPECT_EQ(fmt::to_string(text), fmt::format("{}  INFO m\n", c.text_stamp));
        fmt::memory_buffer json;
        format_json_line(json, c.time, event);
        // The doubled brace is fmt's escape for a single one, so the expected prefix begins
        // {"timestamp":"Dec-31-2024 for the first row.
        EXPECT_TRUE(fmt::to_string(json).starts_with(fmt::format(R"({{"timestamp":"{}",)", c.json_stamp)));
    }
}

TEST(TextLayout, NestedSpansWithFieldsRecordedLater) {
    // An empty name prints as nothing, so this span shows as {tags="r1"} with no text before the
    // brace, yet it keeps its place and its colon in the path.
    const Span root = Span::create(Level::Info, "kestrune_lib", "", {{"tags", "r1"}});
    const Span http = Span::create(Level::Info, "kestrune_lib", "HTTP", {}, root);
    const Span splicer = Span::create(Level::Info, "kestrune_lib", "Splicer", {}, http);
    const Span connection = Span::create(Level::Info, "kestrune_lib", "Connection",
                                         {{"id", 7}, {"client_address", std::nullopt}}, splicer);
    // The field was declared at creation with nullopt, which reserves its name and its position
    // after id; recording then fills it in.
    connection.record("client_address", "192.0.2.1:5");
    const Field fields[] = {{"attempt", 2}};
    const SpanData* data = connection.data();
    // Spans made without a sink that admits them are hidden; show them in both logs here.
    for (auto* s = const_cast<SpanData*>(data); s != nullptr; s = const_cast<SpanData*>(s->parent.data())) {
        // The whole parent chain needs the bits, not just the innermost span, since each span in
        // the path is shown by its own visibility. The walk ends at the root, whose parent has
        // null data.
        s->visibility = kTextLogBit | kJsonLogBit;
    }
    EXPECT_EQ(text_line(message_event(Level::Info, "<message>", fields, data)),
              "Sep 05 14:03:27.123  INFO {tags=\"r1\"}:HTTP:Splicer:Connection{id=7 client_address=\"192.0.2.1:5\"}: "
              "<message> attempt=2\n");

    // ordered_json keeps the keys as they were written, so the dump checks their order too. A
    // span's fields come before its name, and the innermost span appears twice: as "span" and as
    // the last entry of "spans".
    const auto json = nlohmann::ordered_json::parse(json_line(message_event(Level::Info, "m", fields, data)));
    EXPECT_EQ(
        json.dump(),
        R"({"timestamp":"Sep-05-2025 14:03:27.123","level":"INFO","message":"m","attempt":2,)"
        R"("target":"kestrune_lib::common::metrics","span":{"id":7,"client_address":"192.0.2.1:5","name":"Connection"},)"
        R"("spans":[{"tags":"r1","name":""},{"name":"HTTP"},{"name":"Splicer"},)"
        R"({"id":7,"client_address":"192.0.2.1:5","name":"Connection"}]})");
}

TEST(TextLayout, HostileTextStaysOneValidLine) {
    // The explicit length of 18 keeps the embedded NUL and the two bytes after it; without it the
    // string would end at the NUL, after 15 bytes.
    const std::string hostile = std::string("a\r\nFAKE\x1b[31m\"q\"\0z\xff", 18);
    const Field fields[] = {{"peer", std::string_view(hostile)}, {"ratio", 3.0}};
    EXPECT_EQ(text_line(message_event(Level::Warn, hostile, fields)),
              "Sep 05 14:03:27.123  WARN a\\r\\nFAKE\\u{1b}[31m\"q\"\\u{0}z\xEF\xBF\xBD "
              "peer=\"a\\r\\nFAKE\\u{1b}[31m\\\"q\\\"\\0z\xEF\xBF\xBD\" ratio=3.0\n");

    const std::string json = json_line(message_event(Level::Warn, hostile, fields));
    // The first newline found is the last byte, so the line holds no other.
    EXPECT_EQ(json.find('\n'), json.size() - 1);
    const auto parsed = nlohmann::json::parse(json);
    // Control characters survive the round trip through JSON; just the invalid byte comes back
    // changed.
    EXPECT_EQ(parsed["message"], "a\r\nFAKE\x1b[31m\"q\"" + std::string(1, '\0') + "z\xEF\xBF\xBD");

    // A 64 KiB value of every byte value, in a span field and an event field.
    std::string all_bytes;
    while (all_bytes.size() < 64 * 1024) all_bytes.push_back(static_cast<char>(all_bytes.size() % 256));
    const Span span = Span::create(Level::Info, "kestrune_lib", "Connection", {{"peer", std::string_view(all_bytes)}});
    // Hidden spans are left out of the line, so without these bits the span's 64 KiB value would
    // go untested.
    const_cast<SpanData*>(span.data())->visibility = kTextLogBit | kJsonLogBit;
    const Field big[] = {{"value", std::string_view(all_bytes)}};
    const Event event = message_event(Level::Info, all_bytes, big, span.data());
    for (const std::string& line : {text_line(event), json_line(event)}) {
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        EXPECT_TRUE(is_valid_utf8(line));
    }
    EXPECT_TRUE(nlohmann::json::accept(json_line(event)));
}

// Plain ASCII is copied in whole words: a byte that needs work must be found wherever it
// sits in a long plain run, in the message and in a quoted field.
TEST(TextLayout, EscapesASpecialByteAtEveryOffsetOfAPlainRun) {
    struct Case {
        std::string special;
        std::string in_message;
        std::string in_quotes;
    };
    // Only the quote and the backslash differ between the two forms. The last row is a valid
    // two-byte UTF-8 character, which must pass through unsplit.
    const Case cases[] = {
        {"\n", "\\n", "\\n"}, {"\x7f", "\\u{7f}", "\\u{7f}"},           {"\"", "\"", "\\\""},
        {"\\", "\\", "\\\\"}, {"\xff", "\xEF\xBF\xBD", "\xEF\xBF\xBD"}, {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
    };
    const std::string plain = "Mozilla/5.0 (X11; Linux x86_64) rv:120";
    for (const auto& c : cases) {
        // The bound is inclusive: with 38 plain characters, offset 0 puts the special text first
        // and offset 38 puts it last.
        for (std::size_t at = 0; at <= plain.size(); ++at) {
            const std::string text = plain.substr(0, at) + c.special + plain.substr(at);
            fmt::memory_buffer message;
            append_escaped_message(message, text);
            EXPECT_EQ(fmt::to_string(message), plain.substr(0, at) + c.in_message + plain.substr(at)) << at;
            fmt::memory_buffer quoted;
            append_debug_string(quoted, text);
            EXPECT_EQ(fmt::to_string(quoted), "\"" + plain.substr(0, at) + c.in_quotes + plain.substr(at) + "\"") << at;
        }
    }
}

// A message the layout formats straight into its line is escaped there: the line is the one
// the same text gives as a finished message, wherever a byte that needs work sits.
TEST(TextLayout, AMessageFormattedIntoTheLineReadsAsTheSameTextGivenWhole) {
    const std::string plain = "Served GET /nothing 404 Not Found took 0ms";
    std::vector<std::string> texts = {"", plain, std::string("a\r\nFAKE\x1b[31m\"q\"\0z\xff", 18)};
    for (const std::string special : {"\n", "\x7f", "\x01", "\xff", "\xC3\xA9", "\"", "\\"}) {
        for (std::size_t at = 0; at <= plain.size(); ++at)
            texts.push_back(plain.substr(0, at) + special + plain.substr(at));
    }
    const Span span = Span::create(Level::Info, "kestrune_lib", "Connection", {{"id", 7}});
    const_cast<SpanData*>(span.data())->visibility = kTextLogBit;
    const Field fields[] = {{"attempt", 2}};
    for (const std::string& text : texts) {
        const Event given = message_event(Level::Info, text, fields, span.data());
        Event unformatted = given;
        // With the message removed, the text can reach the line only through the callback.
        unformatted.message.reset();
        // The callback appends the raw bytes unescaped, so any escaping seen in the result was
        // done by format_text_line.
        const MessageFormat format{[](fmt::memory_buffer& out, const void* context) {
                                       const auto& raw = *static_cast<const std::string*>(context);
                                       out.append(raw.data(), raw.data() + raw.size());
                                   },
                                   &text};
        fmt::memory_buffer line;
        // Bytes already in the buffer must stay as they are, and escaping must start where the
        // message starts, not at the buffer's beginning.
        line.append(std::string_view("<earlier bytes of the buffer>"));
        format_text_line(line, kTime, unformatted, true, format);
        EXPECT_EQ(fmt::to_string(line), "<earlier bytes of the buffer>" + text_line(given, true)) << text;
    }
}

TEST(JsonLayout, StructuredEventWithoutMessageAndNonFiniteNumbers) {
    // JSON has no literal for NaN, so rtt is expected as the string "NaN", while the port and the
    // boolean stay unquoted. With no message and no span, those keys are absent and the target
    // follows the fields.
    const Field fields[] = {{"transport_protocol", "QUIC"},
                            {"port", std::uint16_t{443}},
                            {"first_time_session_resolved", true},
                            {"rtt", std::numeric_limits<double>::quiet_NaN()},
                            {"observability_event", "SessionResolution"}};
    const Event event{Level::Info, "json", std::nullopt, fields, nullptr};
    EXPECT_EQ(
        json_line(event),
        R"({"timestamp":"Sep-05-2025 14:03:27.123","level":"INFO","transport_protocol":"QUIC","port":443,)"
        R"("first_time_session_resolved":true,"rtt":"NaN","observability_event":"SessionResolution","target":"json"})"
        "\n");
}

}  // namespace
}  // namespace kestrune::common::logging
