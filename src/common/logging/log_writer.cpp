#include "common/logging/log_writer.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>

namespace kestrune::common::logging {

namespace {

// The queued lines: their bytes one after the other, and the length of each. Producers
// append into one buffer and the worker swaps it for its own empty one, so no line is
// allocated on one thread and freed on another.
struct LineBatch {
    std::string bytes;
    std::vector<std::uint32_t> lengths;

    [[nodiscard]] bool empty() const { return lengths.empty(); }
    void clear() {
        bytes.clear();
        lengths.clear();
    }
};

// After an idle wake the worker lingers this long so that a burst is written in one
// batch: producers then wake it once per batch instead of once per line.
constexpr auto kBatchLinger = std::chrono::milliseconds(10);
// A queue this long wakes a lingering worker early.
constexpr std::size_t kEarlyWakeLines = 4096;
// The worker reads the clock once for this many lines: a run takes microseconds, far
// below the minute that is the shortest rolling period.
constexpr std::size_t kLinesPerClockRead = 256;
// A batch buffer grown past this by a burst is given back once written.
constexpr std::size_t kKeptBatchBytes = 4 * 1024 * 1024;

}  // namespace

struct LogWriter::State {
    std::unique_ptr<RollingFile> file;
    LogQueueLimits limits;

    std::mutex mutex;
    std::condition_variable wake;      // the worker waits for lines or the stop
    std::condition_variable finished;  // flush_and_stop waits for the worker's end
    LineBatch queue;
    std::uint64_t dropped_unreported = 0;
    std::uint64_t dropped_total = 0;
    bool stopping = false;
    bool done = false;
    bool worker_idle = false;  // the worker waits for a first line with no deadline
};

LogWriter::LogWriter(std::unique_ptr<RollingFile> file, LogQueueLimits limits) : state_(std::make_shared<State>()) {
    state_->file = std::move(file);
    state_->limits = limits;
    worker_ = std::thread([state = state_] { run(state); });
}

LogWriter::~LogWriter() { flush_and_stop(); }

bool LogWriter::push(std::string_view line) {
    bool wake = false;
    {
        const std::lock_guard lock(state_->mutex);
        LineBatch& queue = state_->queue;
        if (state_->stopping || queue.lengths.size() >= state_->limits.max_lines ||
            queue.bytes.size() + line.size() > state_->limits.max_bytes ||
            line.size() > std::numeric_limits<std::uint32_t>::max()) {
            ++state_->dropped_unreported;
            ++state_->dropped_total;
            return false;
        }
        queue.bytes.append(line);
        queue.lengths.push_back(static_cast<std::uint32_t>(line.size()));
        wake = state_->worker_idle || queue.lengths.size() == kEarlyWakeLines;
        state_->worker_idle = false;
    }
    if (wake) state_->wake.notify_one();
    return true;
}

std::uint64_t LogWriter::dropped_total() const {
    const std::lock_guard lock(state_->mutex);
    return state_->dropped_total;
}

void LogWriter::run(const std::shared_ptr<State>& state) {
    LineBatch batch;
    while (true) {
        std::uint64_t dropped = 0;
        bool stopping = false;
        {
            std::unique_lock lock(state->mutex);
            if (state->queue.empty() && !state->stopping) {
                state->worker_idle = true;
                state->wake.wait(lock, [&] { return !state->worker_idle || state->stopping; });
                state->worker_idle = false;
                state->wake.wait_for(lock, kBatchLinger,
                                     [&] { return state->stopping || state->queue.lengths.size() >= kEarlyWakeLines; });
            }
            std::swap(batch, state->queue);
            stopping = state->stopping;
            if (batch.empty()) {
                dropped = state->dropped_unreported;
                state->dropped_unreported = 0;
            }
        }
        std::size_t offset = 0;
        auto now = state->file->now();
        for (std::size_t i = 0; i < batch.lengths.size(); ++i) {
            if (i % kLinesPerClockRead == 0 && i != 0) now = state->file->now();
            const std::uint32_t length = batch.lengths[i];
            state->file->write_line(std::string_view(batch.bytes).substr(offset, length), now);
            offset += length;
        }
        if (batch.bytes.capacity() > kKeptBatchBytes) {
            batch = LineBatch{};
        } else {
            batch.clear();
        }
        bool empty = false;
        {
            const std::lock_guard lock(state->mutex);
            empty = state->queue.empty();
            if (empty) {
                dropped += state->dropped_unreported;
                state->dropped_unreported = 0;
            }
        }
        if (empty) {
            state->file->flush();
            if (dropped != 0) {
                state->file->warn(fmt::format("WARNING: Dropped {} lines of logfile {}", dropped, state->file->path()));
            }
            if (stopping) break;
        }
    }
    const std::lock_guard lock(state->mutex);
    state->done = true;
    state->finished.notify_all();
}

void LogWriter::flush_and_stop(std::chrono::milliseconds deadline) {
    const std::lock_guard stop_lock(stop_mutex_);
    if (!worker_.joinable()) return;
    {
        const std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    std::unique_lock lock(state_->mutex);
    if (state_->finished.wait_for(lock, deadline, [&] { return state_->done; })) {
        lock.unlock();
        worker_.join();
    } else {
        // The worker owns its state through its own shared pointer, so leaving it
        // behind is safe; it ends with the process.
        lock.unlock();
        worker_.detach();
    }
}

}  // namespace kestrune::common::logging
