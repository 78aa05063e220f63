/*
 * Decides for each event which of the two logs takes it, then formats a line and pushes it to that
 * log's writer. enabled and span_visibility give the answer ahead of an event; the write functions
 * follow the bits the event carries, or ask the filters again when it carries kAllLogs. The text
 * filter sits behind an atomic pointer that LogFilterHandle can replace while lines are written,
 * whereas the JSON level stays as constructed.
 */
#include "common/observability/log_setup/gateway_sink.hpp"

#include <mutex>

namespace kestrune::common::logging {

GatewayLogSink::GatewayLogSink(TextLog text, std::optional<JsonLog> json, std::function<LogClock::time_point()> clock)
    : text_(std::move(text)), json_(std::move(json)), clock_(std::move(clock)) {
    // The filter moves out of text_, so text_.filter must not be read from here on; text_filter_
    // points at the one in force.
    filters_.push_back(std::make_unique<const LevelFilter>(std::move(text_.filter)));
    text_filter_.store(filters_.back().get(), std::memory_order_release);
}

bool GatewayLogSink::text_admits(Level level, std::string_view target) const {
    return text_filter_.load(std::memory_order_acquire)->admits(level, target);
}

bool GatewayLogSink::enabled(Level level, std::string_view target) const {
    return json_admits(level) || text_admits(level, target);
}

SpanVisibility GatewayLogSink::span_visibility(Level level, std::string_view target) const {
    SpanVisibility visibility = 0;
    if (text_admits(level, target)) visibility |= kTextLogBit;
    if (json_admits(level)) visibility |= kJsonLogBit;
    return visibility;
}

void GatewayLogSink::write(const Event& event) {
    // Read once, so that an event written to both logs carries the same time in each.
    const auto now = clock_();
    if (to_text(event)) {
        fmt::memory_buffer line;
        format_text_line(line, now, event, text_.include_event_source);
        text_.writer->push(std::string_view(line.data(), line.size()));
    }
    if (to_json(event)) {
        fmt::memory_buffer line;
        format_json_line(line, now, event);
        json_->writer->push(std::string_view(line.data(), line.size()));
    }
}

void GatewayLogSink::write_formatting(const Event& event, const MessageFormat& message) {
    if (to_json(event)) {
        // Both logs may want the message: formatted once.
        LogSink::write_formatting(event, message);
        return;
    }
    // With the text log alone left, the message is formatted straight into the line.
    if (!to_text(event)) return;
    fmt::memory_buffer line;
    format_text_line(line, clock_(), event, text_.include_event_source, message);
    text_.writer->push(std::string_view(line.data(), line.size()));
}

void GatewayLogSink::flush_and_stop(std::chrono::milliseconds deadline) {
    // The writers stop one after the other, each with the full deadline: with both logs, 2 s can
    // become 4 s.
    text_.writer->flush_and_stop(deadline);
    if (json_) json_->writer->flush_and_stop(deadline);
}

void GatewayLogSink::replace_text_filter(LevelFilter filter) {
    {
        const std::lock_guard lock(filters_mutex_);
        filters_.push_back(std::make_unique<const LevelFilter>(std::move(filter)));
        text_filter_.store(filters_.back().get(), std::memory_order_release);
    }
    // Comes after the new filter is published. In the reverse order a call site could ask again
    // too early and keep the old filter's answer.
    invalidate_call_sites();
}

errors::Result<void> LogFilterHandle::replace(LevelFilter filter) const {
    // Holds the sink alive until the replacement is done, even if its last other owner lets go
    // meanwhile.
    const auto sink = sink_.lock();
    if (!sink) return errors::fail("the logging facility no longer exists");
    sink->replace_text_filter(std::move(filter));
    return {};
}

}  // namespace kestrune::common::logging
