#pragma once

// The writer of one log file: emitting threads format a line and queue it; one worker
// thread owns the rolling file and writes the lines in queue order. The queue is
// bounded (128000 lines and 64 MiB): when it is full the newest line is dropped and
// the producer never waits; the number dropped is reported on stderr when the queue
// next runs empty.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/logging/rolling_file.hpp"

namespace kestrune::common::logging {

struct LogQueueLimits {
    std::size_t max_lines = 128000;
    std::size_t max_bytes = 64 * 1024 * 1024;
};

class LogWriter {
public:
    // Starts the worker over an opened rolling file.
    LogWriter(std::unique_ptr<RollingFile> file, LogQueueLimits limits = {});
    ~LogWriter();  // flush_and_stop with the default deadline
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Queues a whole line (with its line end); false when it was dropped.
    bool push(std::string_view line);

    // Closes the queue, lets the worker drain and flush, and joins it. A worker still
    // busy at the deadline (a write stuck on a dead disk) is left behind on purpose, so
    // that the process can still exit.
    void flush_and_stop(std::chrono::milliseconds deadline = std::chrono::seconds(2));

    [[nodiscard]] std::uint64_t dropped_total() const;

private:
    struct State;
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::mutex stop_mutex_;  // flush_and_stop may come from exit and a fatal error at once
    std::thread worker_;
};

}  // namespace kestrune::common::logging
