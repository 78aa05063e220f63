/*
 * Turns each log event into a self-contained record that tests can query later. The sink builds
 * the record and appends it under its mutex; the capture object shares ownership of that sink with
 * the logging side. Queries copy the records out under the same mutex and filter the copy, so
 * logging may go on while a test inspects the result.
 */
#include "support/log_capture.hpp"

#include "common/logging/layouts.hpp"

#include <algorithm>
#include <variant>

namespace kestrune::testing {

class LogCapture::Sink final : public common::logging::LogSink {
public:
    bool enabled(common::logging::Level, std::string_view) const override { return true; }
    void write(const common::logging::Event& event) override {
        CapturedLine line{event.level, std::string(event.target), std::string(event.message.value_or("")), {}, {}, {}};
        for (const auto& field : event.fields) {
            std::visit([&](const auto& v) { line.fields.emplace_back(std::string(field.name), fmt::format("{}", v)); },
                       field.value.storage());
        }
        std::vector<std::string> names;
        // The chain runs from the innermost span to its parents, so the names are collected first
        // and joined in reverse: "request" inside "connection" becomes "connection:request".
        for (const auto* span = event.span; span != nullptr; span = span->parent.data()) names.emplace_back(span->name);
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
            if (it != names.rbegin()) line.span += ':';
            line.span += *it;
        }
        fmt::memory_buffer json;
        // A fixed time keeps the text the same from run to run, so a test can compare it whole.
        common::logging::format_json_line(json, common::logging::LogClock::time_point(), event);
        // The last character is the line end, which is left out.
        line.json.assign(json.data(), json.size() - 1);
        // Locked only now, so formatting does not hold up other threads; records stand in the
        // order in which they get here.
        const std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    mutable std::mutex mutex;
    std::vector<CapturedLine> lines;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { common::logging::set_sink(sink_); }

// An earlier sink is not remembered, so none is put back when captures are nested.
LogCapture::~LogCapture() { common::logging::set_sink(nullptr); }

std::vector<CapturedLine> LogCapture::lines() const {
    const std::lock_guard lock(sink_->mutex);
    return sink_->lines;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) out.push_back(line.message);
    return out;
}

std::vector<std::string> LogCapture::messages(common::logging::Level level) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
        if (line.level == level) out.push_back(line.message);
    }
    return out;
}

std::size_t LogCapture::count(const std::string& message) const {
    const auto all = messages();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
}

void LogCapture::clear() {
    const std::lock_guard lock(sink_->mutex);
    sink_->lines.clear();
}

}  // namespace kestrune::testing
