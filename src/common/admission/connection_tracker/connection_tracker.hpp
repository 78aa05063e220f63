#pragma once

// The admission front of one admission point. A tracker owns the point's throttler
// behind a mutex, asks it about every new connection and hands out a shared guard that
// gives the connection's slot back when its last holder lets go. With the heavy-hitter
// switch it also keeps client statistics: a periodic report of the busiest addresses and
// a counter of runs of connections from one socket address. Under throttle-after-connect
// a refused connection gets a guard carrying the refusal instead of an error, so that its
// caller can answer before closing it.
//
// Two plain mutexes, never held together and never across a suspension: the statistics
// mutex is released before the throttler mutex is taken; a guard takes only the latter.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "common/admission/throttler/throttler.hpp"
#include "common/config/config.hpp"
#include "common/errors/error.hpp"
#include "common/metric_catalogue/protocol_type.hpp"
#include "common/sync/clock.hpp"

namespace kestrune::common::connection_tracker {

// The verdict of one admission: not throttled, or throttled with the refusal's text.
struct ConnectionThrottleResult {
    std::optional<std::string> refusal;

    [[nodiscard]] bool throttled() const { return refusal.has_value(); }
    friend bool operator==(const ConnectionThrottleResult&, const ConnectionThrottleResult&) = default;
};

// A throttler and the mutex every call to it runs under; shared by a tracker and its guards.
struct LockedThrottler {
    std::mutex mutex;
    std::unique_ptr<throttler::IpThrottler> throttler;
};

// The admission token of one connection. Its drop releases the slot, once (shared, the
// last owner's drop); a throttled guard, or one moved from, holds no slot and releases
// nothing.
class ConnectionGuard {
public:
    ConnectionGuard(ConnectionThrottleResult verdict, std::shared_ptr<LockedThrottler> throttler,
                    boost::asio::ip::address client);
    ~ConnectionGuard();
    ConnectionGuard(ConnectionGuard&& other) noexcept;
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(ConnectionGuard&&) = delete;

    [[nodiscard]] const ConnectionThrottleResult& verdict() const { return verdict_; }

private:
    ConnectionThrottleResult verdict_;
    std::shared_ptr<LockedThrottler> throttler_;
    boost::asio::ip::address client_;
};

class ConnectionTracker {
public:
    // `protocol` labels the repeat-peer counters; none: no label.
    ConnectionTracker(std::unique_ptr<throttler::IpThrottler> throttler, bool enable_ip_heavy_hitters,
                      bool throttle_after_connect, std::optional<metrics::ProtocolType> protocol,
                      sync::Clock clock = {});
    ~ConnectionTracker();
    ConnectionTracker(const ConnectionTracker&) = delete;
    ConnectionTracker& operator=(const ConnectionTracker&) = delete;

    // Admits one connection of the client at `address`:`port`, or returns the refusal as
    // a ThrottlingError ("Throttling Error: {}") unless throttle-after-connect is on.
    errors::Result<std::shared_ptr<ConnectionGuard>> allocate_connection(const boost::asio::ip::address& address,
                                                                         std::uint16_t port);
    // The same with a guard of one owner, held by value: no allocation.
    errors::Result<ConnectionGuard> admit(const boost::asio::ip::address& address, std::uint16_t port);
    // The same for an endpoint of either transport.
    template <class Endpoint>
    errors::Result<std::shared_ptr<ConnectionGuard>> allocate_connection(const Endpoint& peer) {
        return allocate_connection(peer.address(), peer.port());
    }

    // Hands a reloaded configuration's settings to the throttler.
    void reload_config(const config::ThrottlerConfig& settings);

    [[nodiscard]] std::optional<metrics::ProtocolType> protocol() const { return protocol_; }
    [[nodiscard]] bool enable_ip_heavy_hitters() const { return statistics_ != nullptr; }
    [[nodiscard]] bool throttle_after_connect() const { return throttle_after_connect_; }

private:
    class Statistics;

    std::unique_ptr<Statistics> statistics_;  // with the heavy-hitter switch only
    std::optional<metrics::ProtocolType> protocol_;
    std::shared_ptr<LockedThrottler> throttler_;
    bool throttle_after_connect_;
};

}  // namespace kestrune::common::connection_tracker
