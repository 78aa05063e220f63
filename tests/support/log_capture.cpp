#include "support/log_capture.hpp"

#include <algorithm>

namespace kestrune::testing {

class LogCapture::Sink final : public common::logging::LogSink {
public:
    bool enabled(common::logging::Level, std::string_view) const override { return true; }
    void write(const common::logging::LogRecord& record) override {
        const std::lock_guard lock(mutex);
        lines.push_back({record.level, std::string(record.target), std::string(record.message)});
    }
    mutable std::mutex mutex;
    std::vector<CapturedLine> lines;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { common::logging::set_sink(sink_); }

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
