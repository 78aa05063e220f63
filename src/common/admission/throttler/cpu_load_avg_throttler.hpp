#pragma once

// The CPU stage of admission: refuses while the one-minute load average per processor
// is at or above a maximum, except during a start-up grace that counts from creation.
// An unreadable load average admits.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/admission/throttler/throttler.hpp"
#include "common/errors/error.hpp"
#include "common/sync/clock.hpp"

namespace kestrune::common::throttler_cpu {

// The key-independent body of the stage.
class CpuLoadLimit {
public:
    // Reads the processor count once; a machine listing none counts as one processor.
    // Fails with "Could not compute cpu_info'" over the reader's error.
    static errors::Result<CpuLoadLimit> create(float max_cpu_load_avg,
                                               std::optional<std::uint32_t> skip_cpu_throttle_startup_secs,
                                               const throttler::ThrottlerEnvironment& environment);

    // Refuses with "Current cpu load avg ({}) greater than max allowed ({})".
    errors::Result<void> check();

    [[nodiscard]] std::size_t cpu_count() const { return cpu_count_; }

private:
    CpuLoadLimit(std::size_t cpu_count, float max_cpu_load_avg, std::optional<std::uint32_t> grace,
                 const throttler::ThrottlerEnvironment& environment);

    std::size_t cpu_count_;
    float max_cpu_load_avg_;
    std::optional<std::uint32_t> skip_cpu_throttle_startup_secs_;
    sync::Instant created_;
    sync::Clock clock_;
    os::ProcFs proc_;
};

template <class K>
class CpuLoadAvgThrottler final : public throttler::Throttler<K> {
public:
    static errors::Result<std::unique_ptr<CpuLoadAvgThrottler>> create(
        float max_cpu_load_avg, std::optional<std::uint32_t> skip_cpu_throttle_startup_secs,
        const throttler::ThrottlerEnvironment& environment) {
        auto limit = CpuLoadLimit::create(max_cpu_load_avg, skip_cpu_throttle_startup_secs, environment);
        KESTRUNE_TRY(limit);
        return std::unique_ptr<CpuLoadAvgThrottler>(new CpuLoadAvgThrottler(std::move(*limit)));
    }

    errors::Result<void> allocate_connection(const K& /*key*/) override { return limit_.check(); }
    void release_connection(const K& /*key*/) override {}

    [[nodiscard]] std::size_t cpu_count() const { return limit_.cpu_count(); }

private:
    explicit CpuLoadAvgThrottler(CpuLoadLimit limit) : limit_(std::move(limit)) {}
    CpuLoadLimit limit_;
};

}  // namespace kestrune::common::throttler_cpu
