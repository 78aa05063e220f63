#pragma once

// Admits and counts connections through a throttler. For now a tracker carries its
// throttler, its switches and its protocol label; admission comes with the throttling
// subsystem.

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/throttler/throttler.hpp"

namespace kestrune::common::connection_tracker {

// The label of a tracker's admission metrics; none: no protocol label.
enum class ProtocolLabel : std::uint8_t { Http, Quic, WebSocket };

class ConnectionTracker {
public:
    ConnectionTracker(std::shared_ptr<throttler::Throttler> throttler, bool enable_ip_heavy_hitters,
                      bool throttle_after_connect, std::optional<ProtocolLabel> label)
        : throttler_(std::move(throttler)),
          enable_ip_heavy_hitters_(enable_ip_heavy_hitters),
          throttle_after_connect_(throttle_after_connect),
          label_(label) {}

    [[nodiscard]] const config::ThrottlerConfig& settings() const { return throttler_->settings(); }
    [[nodiscard]] std::optional<ProtocolLabel> label() const { return label_; }
    [[nodiscard]] bool enable_ip_heavy_hitters() const { return enable_ip_heavy_hitters_; }
    [[nodiscard]] bool throttle_after_connect() const { return throttle_after_connect_; }

private:
    std::shared_ptr<throttler::Throttler> throttler_;
    bool enable_ip_heavy_hitters_;
    bool throttle_after_connect_;
    std::optional<ProtocolLabel> label_;
};

}  // namespace kestrune::common::connection_tracker
