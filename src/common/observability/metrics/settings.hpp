#pragma once

// The metric settings fixed once at start-up and read by every emitter: the blocked
// metrics, whether the "Tenant" label is kept, and the additional dimensions appended to
// every key. Each lives in a write-once cell: stored exactly once, never replaced, read
// without a lock. Start-up stores all three before any emitter runs; reading the tenant
// switch or the dimensions before that is a broken invariant and stops the process.
//
// The "Tenant" label carries a value chosen by the client, so the number of distinct
// values is capped: past the cap a new value is reported as "other".

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/errors/error.hpp"
#include "common/logging/log.hpp"
#include "common/metric_catalogue/key.hpp"
#include "common/metric_catalogue/metric.hpp"

namespace kestrune::common::metrics {

namespace detail {
// The stored values, read on every emission with one load each; none until stored.
inline constinit std::atomic<const MetricSet*> g_blocked_metrics{nullptr};
inline constinit std::atomic<const bool*> g_include_tenant{nullptr};
inline constinit std::atomic<const OwnedLabels*> g_additional_dimensions{nullptr};
inline constexpr std::string_view kSettingsNotStored = "init metrics has been called before";
// Stops the process with kSettingsNotStored: a setting was read before start-up stored it.
[[noreturn]] void settings_not_stored();
}  // namespace detail

// Fails with "Double initialization of blocked metrics" when a set is stored already.
errors::Result<void> init_blocked_metrics(const MetricSet& blocked);
// False before the set is stored.
[[nodiscard]] inline bool is_metric_blocked(Metric metric) noexcept {
    const MetricSet* blocked = detail::g_blocked_metrics.load(std::memory_order_acquire);
    return blocked != nullptr && blocked->contains(metric);
}

// Fails with "Double initialization of include tenant dimension" when stored already.
errors::Result<void> init_include_tenant_dimension(bool include);
// Stops the process with "init metrics has been called before" when never stored.
[[nodiscard]] bool is_tenant_dimension_included();

// Fails with "Double metrics initialization" when stored already. Start-up stores them
// through init_metrics_reporter.
errors::Result<void> init_additional_dimensions(OwnedLabels dimensions);
// Stops the process with "init metrics has been called before" when never stored.
[[nodiscard]] inline const OwnedLabels& global_additional_dimensions() {
    const OwnedLabels* dimensions = detail::g_additional_dimensions.load(std::memory_order_acquire);
    if (dimensions == nullptr) [[unlikely]]
        detail::settings_not_stored();
    return *dimensions;
}

// Admits "Tenant" label values up to a number of distinct ones; later values are
// replaced by "other", and the first refusal logs one WARN. Values, once admitted, stay
// admitted, so a value maps to the same text for the life of the object.
class TenantAdmission {
public:
    static constexpr std::size_t kDefaultLimit = 1000;
    static constexpr std::string_view kOther = "other";

    explicit TenantAdmission(std::size_t limit = kDefaultLimit) : limit_(limit) {}

    // `tenant` itself when admitted, otherwise kOther.
    [[nodiscard]] std::string_view admit(std::string_view tenant);
    [[nodiscard]] std::size_t admitted() const;

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };

    std::size_t limit_;
    mutable std::shared_mutex mutex_;
    std::unordered_set<std::string, TextHash, std::equal_to<>> values_;
    bool warned_ = false;
};

// The process-wide admission that emitters go through.
[[nodiscard]] TenantAdmission& tenant_admission();

// Tests only, never while emitters run: forget the stored settings (and the admitted
// tenants) so that a test can store its own.
void reset_metric_settings_for_tests();
void reset_blocked_metrics_for_tests();
// Tests only: stores an empty dimension list and a kept "Tenant" label where nothing is
// stored yet, so that emitters under test can build keys.
void ensure_metric_settings_for_tests();

}  // namespace kestrune::common::metrics
