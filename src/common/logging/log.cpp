#include "common/logging/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace kestrune::common::logging {

namespace {

class StderrSink final : public LogSink {
public:
    bool enabled(Level level, std::string_view) const override { return level <= Level::Info; }
    void write(const LogRecord& record) override {
        const std::lock_guard lock(mutex_);
        fmt::print(stderr, "{:>5} {}: {}\n", level_name(record.level), record.target, record.message);
    }

private:
    std::mutex mutex_;
};

std::shared_ptr<LogSink> default_sink() {
    static const auto sink = std::make_shared<StderrSink>();
    return sink;
}

std::atomic<std::shared_ptr<LogSink>>& sink_slot() {
    static std::atomic<std::shared_ptr<LogSink>> slot{default_sink()};
    return slot;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "TRACE";
}

void set_sink(std::shared_ptr<LogSink> sink) { sink_slot().store(sink ? std::move(sink) : default_sink()); }

std::shared_ptr<LogSink> current_sink() { return sink_slot().load(); }

namespace detail {

bool enabled(Level level, std::string_view target) { return sink_slot().load()->enabled(level, target); }

void write(Level level, std::string_view target, std::string_view message) {
    sink_slot().load()->write(LogRecord{level, target, message});
}

}  // namespace detail

}  // namespace kestrune::common::logging
