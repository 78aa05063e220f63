#include "common/logging/log_writer.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <ctime>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace kestrune::common::logging {

namespace {

// The room each of the two batch buffers has from the start: under load the worker takes a
// batch long before it fills that, so a producer's line does not wait for a buffer to grow.
constexpr std::size_t kReservedBatchBytes = 256 * 1024;

// The queued lines: their bytes one after the other, and the length of each. Producers
// append into one buffer and the worker swaps it for its own empty one, so no line is
// allocated on one thread and freed on another.
struct LineBatch {
    std::string bytes;
    std::vector<std::uint32_t> lengths;

    void reserve() {
        bytes.reserve(kReservedBatchBytes);
        lengths.reserve(kReservedBatchBytes / 128);
    }
    [[nodiscard]] bool empty() const { return lengths.empty(); }
    void clear() {
        bytes.clear();
        lengths.clear();
    }
};

// Once lines arrive, the worker lets the queue fill for at most this long before it writes
// them: a quiet log wakes it at most once per linger, however many lines come meanwhile.
// After writing a batch it lingers again before it goes idle, so that a steady stream of
// lines is taken one linger after another and no producer has to wake it.
constexpr auto kBatchLinger = std::chrono::milliseconds(10);
// A queue this big is written at once. Under load the batches thus stay small: a line is
// written into a buffer that is still in the caches, the worker reads it from there, and
// the two buffers that take turns keep their size instead of growing with the load.
constexpr std::size_t kBatchBytes = 64 * 1024;
// A lingering worker looks at the queue when it expects a batch's worth there, judging by
// how fast it has filled so far, but not more often than this.
constexpr auto kShortestNap = std::chrono::microseconds(50);
// How many times the queue's lock is tried before its taker sleeps on it: producers hold it
// to append a line and the worker to swap the batches, and a taker that slept on it would
// cost a system call to wake up and another to the holder that lets go.
constexpr int kLockSpins = 1000;
// The worker reads the clock once for this many lines: a run takes microseconds, far
// below the minute that is the shortest rolling period.
constexpr std::size_t kLinesPerClockRead = 256;
// A batch buffer grown past this by a burst is given back once written.
constexpr std::size_t kKeptBatchBytes = 4 * 1024 * 1024;

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

[[nodiscard]] std::unique_lock<std::mutex> lock_spinning(std::mutex& mutex) {
    std::unique_lock lock(mutex, std::try_to_lock);
    for (int i = 0; i < kLockSpins && !lock.owns_lock(); ++i) {
        spin_pause();
        (void)lock.try_lock();
    }
    if (!lock.owns_lock()) lock.lock();
    return lock;
}

// How long a lingering worker sleeps before it looks again: until the queue should hold a
// batch's worth at the pace it has filled so far, within what is left of the linger.
std::chrono::nanoseconds next_look(std::size_t bytes, std::chrono::nanoseconds filling_for,
                                   std::chrono::nanoseconds left) {
    if (bytes == 0 || filling_for.count() <= 0) return std::max<std::chrono::nanoseconds>(left, kShortestNap);
    const auto expected = std::chrono::nanoseconds(static_cast<std::int64_t>(kBatchBytes - bytes) *
                                                   filling_for.count() / static_cast<std::int64_t>(bytes));
    return std::clamp<std::chrono::nanoseconds>(expected, kShortestNap,
                                                std::max<std::chrono::nanoseconds>(left, kShortestNap));
}

}  // namespace

struct LogWriter::State {
    std::unique_ptr<RollingFile> file;
    LogQueueLimits limits;

    std::mutex mutex;
    std::condition_variable wake;      // an idle worker waits for a first line or the stop
    std::condition_variable finished;  // flush_and_stop waits for the worker's end
    LineBatch queue;
    // The queue's size in bytes, for a lingering worker to look at without the lock.
    std::atomic<std::size_t> queued_bytes{0};
    std::uint64_t dropped_unreported = 0;
    std::uint64_t dropped_total = 0;
    bool stopping = false;
    bool done = false;
    bool worker_idle = false;  // the worker waits for a first line with no deadline

    // A lingering worker sleeps on this word, which producers never touch: only the stop,
    // which sets it, cuts a nap short. A nap is one system call; one on a condition variable
    // costs a second, for the waiter takes its mutex back marked as contended, and the
    // release then calls the kernel to wake a waiter that does not exist.
    std::atomic<std::uint32_t> stop_requested{0};
    static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                  sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

    void sleep_for(std::chrono::nanoseconds duration) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
        const timespec relative{static_cast<std::time_t>(seconds.count()),
                                static_cast<long>((duration - seconds).count())};
        // Ends at the time-out, at the stop's wake-up, at once when the stop came first (the
        // word is no longer 0) or on a signal: the caller looks at the clock and the word again.
        (void)::syscall(SYS_futex, static_cast<void*>(&stop_requested), FUTEX_WAIT_PRIVATE, 0U, &relative, nullptr, 0);
    }
    [[nodiscard]] bool stop_requested_seen() const { return stop_requested.load(std::memory_order_acquire) != 0; }
    void request_stop() {
        stop_requested.store(1, std::memory_order_release);
        (void)::syscall(SYS_futex, static_cast<void*>(&stop_requested), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
                        0);
    }
};

LogWriter::LogWriter(std::unique_ptr<RollingFile> file, LogQueueLimits limits) : state_(std::make_shared<State>()) {
    state_->file = std::move(file);
    state_->limits = limits;
    state_->queue.reserve();
    worker_ = std::thread([state = state_] { run(state); });
}

LogWriter::~LogWriter() { flush_and_stop(); }

bool LogWriter::push(std::string_view line) {
    bool wake = false;
    {
        const auto lock = lock_spinning(state_->mutex);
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
        state_->queued_bytes.store(queue.bytes.size(), std::memory_order_relaxed);
        // Only an idle worker is woken, by the first line: a lingering one comes by itself.
        wake = state_->worker_idle;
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
    using Clock = std::chrono::steady_clock;
    LineBatch batch;
    batch.reserve();
    auto filling_since = Clock::now();  // when the queue last started to fill
    bool wrote = false;                 // the last batch taken had lines: linger before idling
    while (true) {
        std::uint64_t dropped = 0;
        bool stopping = false;
        {
            auto lock = lock_spinning(state->mutex);
            if (!wrote && state->queue.empty() && !state->stopping) {
                state->worker_idle = true;
                state->wake.wait(lock, [&] { return !state->worker_idle || state->stopping; });
                state->worker_idle = false;
                filling_since = Clock::now();
            }
        }
        // Lingers until the queue holds a batch's worth, the linger is over or the stop comes.
        const auto deadline = filling_since + kBatchLinger;
        while (true) {
            const auto now = Clock::now();
            const std::size_t bytes = state->queued_bytes.load(std::memory_order_relaxed);
            if (bytes < kBatchBytes && now < deadline && !state->stop_requested_seen()) {
                state->sleep_for(next_look(bytes, now - filling_since, deadline - now));
                continue;
            }
            const auto lock = lock_spinning(state->mutex);
            std::swap(batch, state->queue);
            state->queued_bytes.store(0, std::memory_order_relaxed);
            filling_since = now;
            stopping = state->stopping;
            if (batch.empty()) {
                dropped = state->dropped_unreported;
                state->dropped_unreported = 0;
            }
            break;
        }
        wrote = !batch.empty();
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
            batch.reserve();
        } else {
            batch.clear();
        }
        // Every batch reaches the file before the next linger, so that no line waits for a
        // quiet moment to be seen.
        state->file->flush();
        bool empty = false;
        {
            const auto lock = lock_spinning(state->mutex);
            empty = state->queue.empty();
            if (empty) {
                dropped += state->dropped_unreported;
                state->dropped_unreported = 0;
            }
        }
        if (empty) {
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
    state_->request_stop();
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
