#pragma once

// The admission policy of one listener kind. For now a throttler only carries the
// settings it was built from; admission itself comes with the throttling subsystem.

#include <memory>

#include "common/config/config.hpp"
#include "common/errors/error.hpp"

namespace kestrune::common::throttler {

class Throttler {
public:
    explicit Throttler(config::ThrottlerConfig settings) : settings_(std::move(settings)) {}
    [[nodiscard]] const config::ThrottlerConfig& settings() const { return settings_; }

private:
    config::ThrottlerConfig settings_;
};

class ThrottlerBuilder {
public:
    // Nothing is started by building.
    static errors::Result<std::shared_ptr<Throttler>> build(const config::ThrottlerConfig& settings);
};

// The TCP throttling fields of the gateway section, gathered as one throttler's settings.
[[nodiscard]] config::ThrottlerConfig tcp_throttler_config(const config::GatewayConfig& gateway);

}  // namespace kestrune::common::throttler
