/*
 * Admits or refuses connections and keeps optional statistics about who connects. A connection
 * passes through admit(), which first records it in Statistics, then asks the throttler under its
 * mutex, and turns the answer into a guard or an error. The guard shares ownership of the
 * throttler with the tracker, so it can still return its slot after the tracker is gone.
 * Statistics does its periodic reporting from within record(), without a timer of its own.
 */
#include "common/admission/connection_tracker/connection_tracker.hpp"

#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "common/admission/collections/timed_counter.hpp"
#include "common/admission/heavy_hitters/heavy_hitters.hpp"
#include "common/errors/runtime_errors.hpp"
#include "common/logging/log.hpp"
#include "common/observability/metrics/emit.hpp"
#include "common/text_utils/ip_text.hpp"

namespace kestrune::common::connection_tracker {

namespace {
constexpr std::string_view kLogTarget = "kestrune_lib::common::connection_tracker";

// Also fixes the precision that report() prints: 100 / 200 gives an error of 0.50%.
constexpr std::size_t kHeavyHittersCapacity = 200;
constexpr std::size_t kReportedHitters = 10;
constexpr std::chrono::seconds kReportPeriod{60};
constexpr std::size_t kPeerCounterCapacity = 200;
constexpr std::chrono::seconds kPeerRunWindow{15};

struct PeerAddress {
    boost::asio::ip::address ip;
    std::uint16_t port;
    friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
};
// Gives a bare address its own formatter, so its text is made during formatting and not when the
// log arguments are passed.
struct IpText {
    boost::asio::ip::address ip;
};
struct PeerAddressHash {
    std::size_t operator()(const PeerAddress& peer) const {
        // Ports of one address give neighbouring hashes; a collision is harmless because the map
        // also compares with operator==.
        return std::hash<boost::asio::ip::address>{}(peer.ip) * 31 + peer.port;
    }
};
}  // namespace
}  // namespace kestrune::common::connection_tracker

// Addresses are written only by the lines that are enabled.
template <>
struct fmt::formatter<kestrune::common::connection_tracker::IpText> : fmt::formatter<std::string_view> {
    // The specializations stand outside the project's namespace and ahead of Statistics, since
    // they must be declared before a log line there first uses them.
    auto format(const kestrune::common::connection_tracker::IpText& text, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(kestrune::common::text_utils::format_ip(text.ip), ctx);
    }
};
template <>
struct fmt::formatter<kestrune::common::connection_tracker::PeerAddress> : fmt::formatter<std::string_view> {
    auto format(const kestrune::common::connection_tracker::PeerAddress& peer, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(
            kestrune::common::text_utils::format_socket_address(peer.ip, peer.port), ctx);
    }
};

namespace kestrune::common::connection_tracker {

// The client statistics, all under one mutex.
class ConnectionTracker::Statistics {
public:
    // Counting the period from construction keeps the first report from coming before 60 seconds
    // have passed.
    explicit Statistics(sync::Clock clock)
        : clock_(clock), last_report_(clock.now()), peers_(kPeerCounterCapacity, kPeerRunWindow, clock) {}

    void record(const boost::asio::ip::address& ip, std::uint16_t port, std::optional<metrics::ProtocolType> protocol) {
        const std::lock_guard lock(mutex_);
        const IpText ip_text{ip};
        KLOG_DEBUG("Adding {} to heavy hitters", ip_text);
        hitters_.add(ip, 1);
        // One reading serves both the report period and the peer's run.
        const sync::Instant now = clock_.now();
        // Only an arriving connection can trigger a report, so a quiet tracker logs none until the
        // next one. That connection is already counted above, which keeps the total in report()
        // from being zero.
        if (now - last_report_ > kReportPeriod) report(now);
        KLOG_DEBUG("{} added to heavy hitters", ip_text);

        const PeerAddress peer{ip, port};
        const std::uint64_t run = peers_.add(peer, now);
        KLOG_TRACE("Peer address {} made {} requests", peer, run);
        // Connections from one address and port at 0, 10, 25 and 41 seconds give runs of 1, 2, 3
        // and 1: a gap of 15 seconds continues a run, 16 starts a new one.
        if (run <= 1) return;
        KLOG_INFO("Multiple peer address requests: {} made {} requests", peer, run);
        const metrics::ProtocolLabels labels(protocol);
        metrics::increment_counter(metrics::Metric::ClientAddressMultipleRequestCount, labels.labels());
        // True once per run: a run of five raises the counter above four times and this one once.
        if (run == 2)
            metrics::increment_counter(metrics::Metric::ClientAddressUniqueMultipleRequestCount, labels.labels());
    }

private:
    // Must be called with mutex_ held. It logs the busiest addresses since the last report and
    // starts a new period.
    void report(sync::Instant now) {
        // The entries refer into hitters_, so they must be used up before the clear() below.
        const auto top = hitters_.top(kReportedHitters);
        fmt::memory_buffer items;
        for (const auto& entry : top.entries) {
            if (items.size() != 0) fmt::format_to(std::back_inserter(items), ", ");
            // A count of 30 in a total of 120 prints as 25.00%.
            const double share = 100.0 * static_cast<double>(entry.get().count) / static_cast<double>(top.total);
            fmt::format_to(std::back_inserter(items), "ip={} reqs={} vol={:.2f}%",
                           text_utils::format_ip(entry.get().key), entry.get().count, share);
        }
        // The smallest of 200 monitored counts, which bounds the over-estimate, cannot exceed
        // total / 200: 1000 requests give 5.00.
        const auto capacity = static_cast<double>(hitters_.capacity());
        KLOG_INFO("Top {} ip [{}], total requests {}, over-estimate {:.2f}, error {:.2f}%", kReportedHitters,
                  fmt::to_string(items), top.total, static_cast<double>(top.total) / capacity, 100.0 / capacity);
        // Each report covers its own period only, while the runs in peers_ carry on across
        // reports.
        hitters_.clear();
        last_report_ = now;
    }

    std::mutex mutex_;
    sync::Clock clock_;
    sync::Instant last_report_;
    // Keyed by the address itself: its text is the same one-to-one, and is only made for
    // the lines that are written.
    heavy_hitters::SpaceSavingHeavyHitters<boost::asio::ip::address> hitters_{kHeavyHittersCapacity};
    collections::TimedCounter<PeerAddress, PeerAddressHash> peers_;
};

ConnectionGuard::ConnectionGuard(ConnectionThrottleResult verdict, std::shared_ptr<LockedThrottler> throttler,
                                 boost::asio::ip::address client)
    : verdict_(std::move(verdict)), throttler_(std::move(throttler)), client_(client) {}

// Moving the pointer leaves `other` with a null throttler_, which its destructor tests; a copied
// pointer would release the slot twice.
ConnectionGuard::ConnectionGuard(ConnectionGuard&& other) noexcept
    : verdict_(std::move(other.verdict_)), throttler_(std::move(other.throttler_)), client_(other.client_) {}

ConnectionGuard::~ConnectionGuard() {
    if (!throttler_) return;  // moved from
    KLOG_DEBUG("ConnectionGuard dropped");
    if (verdict_.throttled()) return;
    // The lock ends with the destructor's body, before the member throttler_ lets go of the
    // mutex's owner.
    const std::lock_guard lock(throttler_->mutex);
    throttler_->throttler->release_connection(client_);
}

ConnectionTracker::ConnectionTracker(std::unique_ptr<throttler::IpThrottler> throttler, bool enable_ip_heavy_hitters,
                                     bool throttle_after_connect, std::optional<metrics::ProtocolType> protocol,
                                     sync::Clock clock)
    : statistics_(enable_ip_heavy_hitters ? std::make_unique<Statistics>(clock) : nullptr),
      protocol_(protocol),
      throttler_(std::make_shared<LockedThrottler>()),
      throttle_after_connect_(throttle_after_connect) {
    // Must not be null: admissions, reloads and guards dereference it without a check.
    throttler_->throttler = std::move(throttler);
}

// Defined here because deleting statistics_ needs the complete Statistics type.
ConnectionTracker::~ConnectionTracker() = default;

errors::Result<std::shared_ptr<ConnectionGuard>> ConnectionTracker::allocate_connection(
    const boost::asio::ip::address& address, std::uint16_t port) {
    auto guard = admit(address, port);
    if (!guard) return std::unexpected(std::move(guard.error()));
    // The local guard is moved from, so its own destruction releases nothing.
    return std::make_shared<ConnectionGuard>(std::move(*guard));
}

errors::Result<ConnectionGuard> ConnectionTracker::admit(const boost::asio::ip::address& address, std::uint16_t port) {
    // Recorded before the throttler decides, so refused connections count in the statistics too.
    if (statistics_) statistics_->record(address, port, protocol_);
    errors::Result<void> admitted;
    {
        // The mutex covers just the throttler's decision; guard and refusal text are made after
        // its release.
        const std::lock_guard lock(throttler_->mutex);
        admitted = throttler_->throttler->allocate_connection(address);
    }
    if (admitted) return ConnectionGuard(ConnectionThrottleResult{}, throttler_, address);
    if (throttle_after_connect_) {
        // The refusal marks the guard as throttled, so its destructor does not return a slot that
        // was never taken.
        return ConnectionGuard(ConnectionThrottleResult{admitted.error().display()}, throttler_, address);
    }
    return std::unexpected(errors::ThrottlingError(std::move(admitted.error())).to_error());
}

void ConnectionTracker::reload_config(const config::ThrottlerConfig& settings) {
    // The same mutex as for admissions, so none runs while the settings change.
    const std::lock_guard lock(throttler_->mutex);
    throttler_->throttler->reload_config(settings);
}

}  // namespace kestrune::common::connection_tracker
