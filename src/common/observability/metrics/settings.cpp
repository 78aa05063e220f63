/*
 * Implements the storage behind the start-up settings. Three function-local cells each publish a
 * heap copy through an atomic pointer declared in the header, where inline readers load that same
 * pointer directly. The init functions turn a refused store into an error, and
 * is_tenant_dimension_included stops the process on an empty cell. Tenant admission sits apart, as
 * a replaceable heap object with its own shared lock. The test resets clear pointers and retire
 * the admission object without freeing either.
 */
#include "common/observability/metrics/settings.hpp"

#include <atomic>
#include <vector>

#include "common/logging/log.hpp"
#include "common/observability/metrics/log_target.hpp"

namespace kestrune::common::metrics {

namespace {

// A value stored once and read through one acquire load. Values that a test reset
// takes out stay alive until exit: a reader may still hold them.
template <class T>
class WriteOnceCell {
public:
    explicit WriteOnceCell(std::atomic<const T*>& value) : value_(value) {}
    // False when a value is stored already; the new one is then discarded.
    bool store(T value) {
        auto fresh = std::make_unique<T>(std::move(value));
        const T* expected = nullptr;
        // Only the exchange from null succeeds, so of several concurrent callers one wins and the
        // others free their copy on return. The release half makes the pointed-to value visible to
        // the acquire load in get().
        if (!value_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) return false;
        const std::lock_guard lock(mutex_);
        owned_.push_back(std::move(fresh));
        return true;
    }
    [[nodiscard]] const T* get() const noexcept { return value_.load(std::memory_order_acquire); }
    // Clears the pointer only; the value remains in owned_, so a pointer obtained earlier through
    // get() stays valid.
    void reset() noexcept { value_.store(nullptr, std::memory_order_release); }

private:
    std::atomic<const T*>& value_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<T>> owned_;
};

WriteOnceCell<MetricSet>& blocked_cell() {
    static WriteOnceCell<MetricSet> cell(detail::g_blocked_metrics);
    return cell;
}

WriteOnceCell<bool>& tenant_cell() {
    static WriteOnceCell<bool> cell(detail::g_include_tenant);
    return cell;
}

WriteOnceCell<OwnedLabels>& dimensions_cell() {
    static WriteOnceCell<OwnedLabels> cell(detail::g_additional_dimensions);
    return cell;
}

}  // namespace

namespace {

std::unique_ptr<TenantAdmission>& admission_slot() {
    static std::unique_ptr<TenantAdmission> slot = std::make_unique<TenantAdmission>();
    return slot;
}

// Keeps replaced admission objects alive, because tenant_admission() hands out plain references
// that callers may still hold after a reset.
std::vector<std::unique_ptr<TenantAdmission>>& retired_admissions() {
    static std::vector<std::unique_ptr<TenantAdmission>> retired;
    return retired;
}

}  // namespace

void detail::settings_not_stored() { KLOG_FATAL("{}", detail::kSettingsNotStored); }

errors::Result<void> init_blocked_metrics(const MetricSet& blocked) {
    if (!blocked_cell().store(blocked)) return errors::fail("Double initialization of blocked metrics");
    return {};
}

errors::Result<void> init_include_tenant_dimension(bool include) {
    if (!tenant_cell().store(include)) return errors::fail("Double initialization of include tenant dimension");
    return {};
}

bool is_tenant_dimension_included() {
    const bool* include = tenant_cell().get();
    if (include == nullptr) detail::settings_not_stored();
    return *include;
}

errors::Result<void> init_additional_dimensions(OwnedLabels dimensions) {
    if (!dimensions_cell().store(std::move(dimensions))) return errors::fail("Double metrics initialization");
    return {};
}

std::string_view TenantAdmission::admit(std::string_view tenant) {
    {
        const std::shared_lock lock(mutex_);
        // The result views the caller's own text, not the stored copy, so it lives only as long as
        // the argument does.
        if (values_.find(tenant) != values_.end()) return tenant;
        // Once the set is full and the warning is out, refusals finish under the shared lock.
        // Before that, the call goes on to the exclusive lock, since it must change values_ or
        // warned_.
        if (values_.size() >= limit_ && warned_) return kOther;
    }
    const std::unique_lock lock(mutex_);
    // Another thread may have admitted the same tenant between the two locks, so the lookup is
    // repeated before the size is judged. With a limit of 1000, the 1000th distinct value finds
    // 999 entries and is admitted; the 1001st logs the warning and becomes kOther.
    if (values_.find(tenant) != values_.end()) return tenant;
    if (values_.size() < limit_) {
        values_.emplace(tenant);
        return tenant;
    }
    if (!warned_) {
        warned_ = true;
        KLOG_WARN("Tenant dimension holds {} distinct values: further tenants are reported as '{}'", limit_, kOther);
    }
    return kOther;
}

std::size_t TenantAdmission::admitted() const {
    const std::shared_lock lock(mutex_);
    return values_.size();
}

TenantAdmission& tenant_admission() { return *admission_slot(); }

void reset_metric_settings_for_tests() {
    blocked_cell().reset();
    tenant_cell().reset();
    dimensions_cell().reset();
    retired_admissions().push_back(std::move(admission_slot()));
    admission_slot() = std::make_unique<TenantAdmission>();
}

void reset_blocked_metrics_for_tests() { blocked_cell().reset(); }

// A store refused because a value exists is ignored, so settings a test made earlier win.
void ensure_metric_settings_for_tests() {
    (void)tenant_cell().store(true);
    (void)dimensions_cell().store({});
}

}  // namespace kestrune::common::metrics
