#include "common/logging/layouts.hpp"

#include <ctime>
#include <string>
#include <vector>

#include "common/logging/json_writer.hpp"
#include "common/logging/text_escape.hpp"

namespace kestrune::common::logging {

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct UtcTime {
    std::tm tm;
    int milliseconds;
};

UtcTime utc(LogClock::time_point time) {
    const auto since_epoch = time.time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
    if (millis < 0) {  // before the epoch: borrow a second
        millis += 1000;
        seconds -= std::chrono::seconds(1);
    }
    const std::time_t t = static_cast<std::time_t>(seconds.count());
    UtcTime out{};
    gmtime_r(&t, &out.tm);
    out.milliseconds = static_cast<int>(millis);
    return out;
}

// The open spans that this log shows, outermost first.
std::vector<const SpanData*> visible_spans(const SpanData* innermost, SpanVisibility bit) {
    std::vector<const SpanData*> spans;
    for (const SpanData* span = innermost; span != nullptr; span = span->parent.get()) {
        if ((span->visibility & bit) != 0) spans.push_back(span);
    }
    return {spans.rbegin(), spans.rend()};
}

void append_debug_value(fmt::memory_buffer& out, const OwnedFieldValue& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                append_debug_string(out, v);
            } else if constexpr (std::is_same_v<T, double>) {
                append_debug_float(out, v);
            } else {
                fmt::format_to(std::back_inserter(out), "{}", v);
            }
        },
        value);
}

void append_debug_value(fmt::memory_buffer& out, const FieldValue& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string_view>) {
                append_debug_string(out, v);
            } else if constexpr (std::is_same_v<T, double>) {
                append_debug_float(out, v);
            } else {
                fmt::format_to(std::back_inserter(out), "{}", v);
            }
        },
        value.storage());
}

template <class Value>
void write_json_value(JsonWriter& json, const Value& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                json.boolean(v);
            } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> ||
                                 std::is_same_v<T, double>) {
                json.number(v);
            } else {
                json.string(v);
            }
        },
        value);
}

void write_json_span(JsonWriter& json, const SpanData& span) {
    json.begin_object();
    for (const auto& [name, value] : span.recorded_fields()) {
        json.key(name);
        write_json_value(json, value);
    }
    json.key("name");
    json.string(span.name);
    json.end_object();
}

}  // namespace

void format_text_line(fmt::memory_buffer& out, LogClock::time_point time, const Event& event,
                      bool include_event_source) {
    const UtcTime t = utc(time);
    fmt::format_to(std::back_inserter(out), "{} {:02} {:02}:{:02}:{:02}.{:03} {:>5} ", kMonths[t.tm.tm_mon],
                   t.tm.tm_mday, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec, t.milliseconds, level_name(event.level));

    const auto spans = visible_spans(event.span, kTextLogBit);
    for (const SpanData* span : spans) {
        out.append(span->name.data(), span->name.data() + span->name.size());
        const auto fields = span->recorded_fields();
        if (!fields.empty()) {
            out.push_back('{');
            bool first = true;
            for (const auto& [name, value] : fields) {
                if (!first) out.push_back(' ');
                first = false;
                out.append(name.data(), name.data() + name.size());
                out.push_back('=');
                append_debug_value(out, value);
            }
            out.push_back('}');
        }
        out.push_back(':');
    }
    if (!spans.empty()) out.push_back(' ');

    if (include_event_source) {
        out.append(event.target.data(), event.target.data() + event.target.size());
        out.append(std::string_view(": "));
    }

    bool first = true;
    if (event.message) {
        append_escaped_message(out, *event.message);
        first = false;
    }
    for (const auto& field : event.fields) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(field.name.data(), field.name.data() + field.name.size());
        out.push_back('=');
        append_debug_value(out, field.value);
    }
    out.push_back('\n');
}

void format_json_line(fmt::memory_buffer& out, LogClock::time_point time, const Event& event) {
    const UtcTime t = utc(time);
    JsonWriter json(out);
    json.begin_object();
    json.key("timestamp");
    json.string(fmt::format("{}-{:02}-{:04} {:02}:{:02}:{:02}.{:03}", kMonths[t.tm.tm_mon], t.tm.tm_mday,
                            t.tm.tm_year + 1900, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec, t.milliseconds));
    json.key("level");
    json.string(level_name(event.level));
    if (event.message) {
        json.key("message");
        json.string(*event.message);
    }
    for (const auto& field : event.fields) {
        json.key(field.name);
        write_json_value(json, field.value.storage());
    }
    json.key("target");
    json.string(event.target);
    const auto spans = visible_spans(event.span, kJsonLogBit);
    if (!spans.empty()) {
        json.key("span");
        write_json_span(json, *spans.back());
        json.key("spans");
        json.begin_array();
        for (const SpanData* span : spans) write_json_span(json, *span);
        json.end_array();
    }
    json.end_object();
    out.push_back('\n');
}

}  // namespace kestrune::common::logging
