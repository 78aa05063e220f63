/*
 * Runs a background thread that passes recorder snapshots to a reporter at the pace set by a
 * CyclePacer, and ties that thread's life to a guard. init_metrics installs the shared recorder
 * and then calls start_exporter, which builds the heap State used by both the thread and the
 * guard. The guard stops the loop through the pacer and joins the thread before it frees State.
 */
#include "common/observability/metrics/recorder/exporter.hpp"

#include <atomic>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "common/logging/log.hpp"

namespace kestrune::common::metrics::recorder {

bool SteadyPacer::wait_next() {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wake-ups and a stop made before the wait began, which returns
    // at once. A time-out leaves stopped_ false, so the caller gets true.
    wake_.wait_for(lock, period_, [&] { return stopped_; });
    return !stopped_;
}

void SteadyPacer::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    wake_.notify_all();
}

struct OrbelMetricsGuard::State {
    std::shared_ptr<OrbelMetricsRecorder> recorder;
    std::unique_ptr<Reporter> reporter;
    std::unique_ptr<CyclePacer> pacer;
    std::thread thread;
    std::optional<std::string> failure;  // what ended the thread abnormally
    std::atomic<bool> ended{false};      // set by the thread once its loop is left, after `failure`

    void cycle() {
        auto reported = reporter->report(recorder->snapshot());
        // A failed report does not end the loop. Counter totals and gauge values come again in the
        // next snapshot, but the histogram samples were already drained into this one.
        if (!reported) KLOG_WARN("Snapshot report failed: {}", reported.error().display());
    }

    void run() noexcept {
        try {
            for (;;) {
                // The answer is acted on only after cycle(), so the wake-up caused by a stop still
                // produces a final report.
                const bool go_on = pacer->wait_next();
                cycle();
                if (!go_on) break;
            }
            KLOG_INFO("Received shutdown signal, ending metrics thread");
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown failure";
        }
        // This release store pairs with the acquire load in stop_and_join.
        ended.store(true, std::memory_order_release);
        reporter.reset();
    }
};

OrbelMetricsGuard::OrbelMetricsGuard(std::unique_ptr<State> state) : state_(std::move(state)) {}

OrbelMetricsGuard::OrbelMetricsGuard(OrbelMetricsGuard&&) noexcept = default;

OrbelMetricsGuard& OrbelMetricsGuard::operator=(OrbelMetricsGuard&& other) noexcept {
    if (this != &other) {
        stop_and_join();
        state_ = std::move(other.state_);
    }
    return *this;
}

OrbelMetricsGuard::~OrbelMetricsGuard() { stop_and_join(); }

void OrbelMetricsGuard::stop_and_join() noexcept {
    if (!state_) return;
    // A thread that only ends when told to has died when it ended before the stop: it
    // can no longer take the stop request.
    const bool died_before_stop = state_->ended.load(std::memory_order_acquire);
    state_->pacer->stop();
    // Once joined, the thread no longer touches State, so failure can be read without a lock and
    // State can be freed.
    if (state_->thread.joinable()) state_->thread.join();
    if (died_before_stop) {
        KLOG_ERROR("Failed to send shutdown signal to  metrics exporter thread: SendError {{ .. }}");
    } else if (state_->failure) {
        KLOG_ERROR("Failed to join metrics exporter thread: {}", *state_->failure);
    }
    state_.reset();
}

errors::Result<OrbelMetricsGuard> start_exporter(std::shared_ptr<OrbelMetricsRecorder> recorder,
                                                 std::unique_ptr<Reporter> reporter,
                                                 std::unique_ptr<CyclePacer> pacer) {
    auto state = std::make_unique<OrbelMetricsGuard::State>();
    state->recorder = std::move(recorder);
    state->reporter = std::move(reporter);
    state->pacer = std::move(pacer);
    try {
        // The thread keeps a raw pointer to State. It stays valid when the guard is moved, because
        // only the owning unique_ptr changes hands and the object stays where it is.
        state->thread = std::thread([raw = state.get()] { raw->run(); });
    } catch (const std::system_error&) {
        return std::unexpected(errors::MetricsError(errors::Error("failed to spawn thread")).to_error());
    }
    return OrbelMetricsGuard(std::move(state));
}

std::shared_ptr<OrbelMetricsRecorder> global_recorder() {
    // Initialisation of a local static is thread-safe, so concurrent first callers get the same
    // recorder.
    static const std::shared_ptr<OrbelMetricsRecorder> recorder = std::make_shared<OrbelMetricsRecorder>();
    return recorder;
}

errors::Result<OrbelMetricsGuard> init_metrics(std::unique_ptr<Reporter> reporter) {
    auto recorder = global_recorder();
    KESTRUNE_TRY_CONTEXT(install_recorder(recorder), "Cannot install metrics recorder");
    return start_exporter(std::move(recorder), std::move(reporter), std::make_unique<SteadyPacer>());
}

}  // namespace kestrune::common::metrics::recorder
