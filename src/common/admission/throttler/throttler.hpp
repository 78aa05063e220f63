#pragma once

// The admission policy of one admission point. A throttler admits or refuses each new
// connection of a key (the client's IP address) and is told when an admitted one ends.
// It is not synchronised: its connection tracker serialises every call under a mutex,
// and no call suspends.

#include <cstdint>
#include <memory>

#include <boost/asio/ip/address.hpp>

#include "common/config/config.hpp"
#include "common/errors/error.hpp"
#include "common/os/proc_fs.hpp"
#include "common/sync/clock.hpp"

namespace kestrune::common::throttler {

template <class K>
class Throttler {
public:
    virtual ~Throttler() = default;
    // Admits one new connection of `key`, or refuses it with an error that says why; a
    // refusal leaves nothing taken.
    virtual errors::Result<void> allocate_connection(const K& key) = 0;
    // A connection admitted earlier for `key` has ended.
    virtual void release_connection(const K& key) = 0;
    // Applies the settings of a configuration reload; by default nothing changes.
    virtual void reload_config(const config::ThrottlerConfig& /*settings*/) {}
};

using IpThrottler = Throttler<boost::asio::ip::address>;

// What admission reads of its surroundings: the monotonic clock and the /proc tree the
// CPU stage reads the processor count and the load average from.
struct ThrottlerEnvironment {
    sync::Clock clock{};
    os::ProcFs proc = os::ProcFs::system();
};

class ThrottlerBuilder {
public:
    // A throttler of the four stages over `settings`: always-throttle, CPU load (when a
    // maximum is set), the connection limit with its global bucket, the per-address
    // buckets (when a default per-address bucket is set). Fails only when the CPU stage
    // cannot read the processor count. Nothing is started by building.
    static errors::Result<std::unique_ptr<IpThrottler>> build(const config::ThrottlerConfig& settings,
                                                              const ThrottlerEnvironment& environment = {});
};

// The TCP throttling fields of the gateway section, gathered as one throttler's settings.
[[nodiscard]] config::ThrottlerConfig tcp_throttler_config(const config::GatewayConfig& gateway);
// The same of the QUIC throttling fields.
[[nodiscard]] config::ThrottlerConfig quic_throttler_config(const config::GatewayConfig& gateway);

}  // namespace kestrune::common::throttler
