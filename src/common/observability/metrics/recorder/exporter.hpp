#pragma once

// The exporter: one plain thread, outside the asynchronous runtime, that every period
// takes a snapshot of the recorder and hands it to the reporter. The first report comes
// one period after the start. A stop wakes the thread at once; it then makes one last
// report holding everything recorded until then, logs "Received shutdown signal, ending
// metrics thread" and ends. The guard returned by the start stops and joins the thread
// when it is destroyed.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "common/errors/error.hpp"
#include "common/errors/runtime_errors.hpp"
#include "common/observability/metrics/recorder/orbel_metrics_recorder.hpp"
#include "common/observability/metrics/recorder/snapshot.hpp"

namespace kestrune::common::metrics::recorder {

// What the exporter reports to. It belongs to the exporter thread once started and is
// called from it alone, never concurrently with itself.
class Reporter {
public:
    virtual ~Reporter() = default;
    // The name start-up logs, e.g. "Statsd Metrics Reporter".
    [[nodiscard]] virtual std::string display() const = 0;
    virtual std::expected<void, errors::MetricsError> report(Snapshot snapshot) = 0;
};

// Paces the exporter's cycles.
class CyclePacer {
public:
    virtual ~CyclePacer() = default;
    // Blocks until the next cycle is due (true) or a stop was asked for (false). Once
    // stopped, returns false at once.
    virtual bool wait_next() = 0;
    // Any thread; wakes a waiting wait_next.
    virtual void stop() = 0;
};

// A period measured on the steady clock, waited on a condition variable.
class SteadyPacer final : public CyclePacer {
public:
    static constexpr std::chrono::seconds kDefaultPeriod{10};
    explicit SteadyPacer(std::chrono::nanoseconds period = kDefaultPeriod) : period_(period) {}
    bool wait_next() override;
    void stop() override;

private:
    std::chrono::nanoseconds period_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
};

class OrbelMetricsGuard {
public:
    struct State;
    explicit OrbelMetricsGuard(std::unique_ptr<State> state);
    OrbelMetricsGuard(OrbelMetricsGuard&&) noexcept;
    OrbelMetricsGuard& operator=(OrbelMetricsGuard&&) noexcept;
    // Stops the exporter and waits for its last report.
    ~OrbelMetricsGuard();

private:
    void stop_and_join() noexcept;
    std::unique_ptr<State> state_;
};

// Starts the exporter over `recorder`. A thread that cannot be started fails with
// "failed to spawn thread" (a MetricsError).
errors::Result<OrbelMetricsGuard> start_exporter(std::shared_ptr<OrbelMetricsRecorder> recorder,
                                                 std::unique_ptr<Reporter> reporter, std::unique_ptr<CyclePacer> pacer);

// The recorder of the process, made on first use and never replaced.
[[nodiscard]] std::shared_ptr<OrbelMetricsRecorder> global_recorder();

// Installs the process recorder behind the metrics front and starts the exporter with a
// 10-second period. When a recorder is installed already: "Cannot install metrics
// recorder" over the refusal, and no thread is started.
errors::Result<OrbelMetricsGuard> init_metrics(std::unique_ptr<Reporter> reporter);

}  // namespace kestrune::common::metrics::recorder
