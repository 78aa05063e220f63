#pragma once

// The sink of the running gateway: the text log, always written, with a filter that
// a reload can replace, and the JSON log, when enabled, with a fixed level for every
// target. Each log decides for itself, so an event can go to one and not the other.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/errors/error.hpp"
#include "common/logging/filter.hpp"
#include "common/logging/layouts.hpp"
#include "common/logging/log.hpp"
#include "common/logging/log_writer.hpp"

namespace kestrune::common::logging {

class GatewayLogSink final : public LogSink {
public:
    struct TextLog {
        std::shared_ptr<LogWriter> writer;
        LevelFilter filter;
        bool include_event_source = false;
    };
    struct JsonLog {
        std::shared_ptr<LogWriter> writer;
        Level level = Level::Info;
    };

    GatewayLogSink(
        TextLog text, std::optional<JsonLog> json,
        std::function<LogClock::time_point()> clock = [] { return LogClock::now(); });

    bool enabled(Level level, std::string_view target) const override;
    SpanVisibility span_visibility(Level level, std::string_view target) const override;
    void write(const Event& event) override;
    void write_formatting(const Event& event, const MessageFormat& message) override;
    void flush_and_stop(std::chrono::milliseconds deadline) override;

    void replace_text_filter(LevelFilter filter);

private:
    [[nodiscard]] bool text_admits(Level level, std::string_view target) const;
    [[nodiscard]] bool json_admits(Level level) const { return json_ && level <= json_->level; }
    // Whether the event goes to the text (JSON) log: as its call site decided, else by the filter.
    [[nodiscard]] bool to_text(const Event& event) const {
        return event.logs == kAllLogs ? text_admits(event.level, event.target) : (event.logs & kTextLogBit) != 0;
    }
    [[nodiscard]] bool to_json(const Event& event) const {
        return event.logs == kAllLogs ? json_admits(event.level) : (event.logs & kJsonLogBit) != 0;
    }

    // The text log's filter is read on every line without a lock. A replaced filter is
    // kept with the sink until the sink is destroyed, so a pointer read before a reload
    // stays valid for as long as any line that read it (reloads are rare and small).
    std::atomic<const LevelFilter*> text_filter_;
    std::mutex filters_mutex_;  // guards filters_
    std::vector<std::unique_ptr<const LevelFilter>> filters_;
    TextLog text_;
    std::optional<JsonLog> json_;
    std::function<LogClock::time_point()> clock_;
};

// A handle to the text log's filter that does not keep the logging facility alive.
class LogFilterHandle {
public:
    LogFilterHandle() = default;
    explicit LogFilterHandle(std::weak_ptr<GatewayLogSink> sink) : sink_(std::move(sink)) {}

    // Installs a new filter for every later event on every thread.
    errors::Result<void> replace(LevelFilter filter) const;

private:
    std::weak_ptr<GatewayLogSink> sink_;
};

}  // namespace kestrune::common::logging
