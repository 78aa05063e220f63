#pragma once

// A log sink that keeps every record, installed for the life of the object.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/logging/log.hpp"

namespace kestrune::testing {

struct CapturedLine {
    common::logging::Level level;
    std::string target;
    std::string message;                                      // empty for structured events
    std::vector<std::pair<std::string, std::string>> fields;  // values in fmt's plain form
    std::string span;                                         // names of the open spans, outermost first, joined by ":"
    std::string json;  // the event as the JSON log lays it out, at 1970-01-01 00:00:00.000, without line end
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] std::vector<CapturedLine> lines() const;
    // Messages only, optionally at one level.
    [[nodiscard]] std::vector<std::string> messages() const;
    [[nodiscard]] std::vector<std::string> messages(common::logging::Level level) const;
    [[nodiscard]] std::size_t count(const std::string& message) const;
    void clear();

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace kestrune::testing
