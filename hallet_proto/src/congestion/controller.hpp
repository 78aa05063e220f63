#pragma once

// The congestion-control seam of a path. Every path owns one `Controller`; the
// `ControllerFactory` that the transport settings share makes one for each new path.
// Windows are bytes; controllers never read a clock, the caller passes `now`.
//
// Calling contract (the connection keeps it):
// - `on_ack` once per newly acknowledged ack-eliciting packet, in ascending packet-number
//   order, and only while the path is not being validated; `on_end_acks` once after all
//   newly acknowledged packets of one ACK frame, also when none of them was ack-eliciting.
// - `on_congestion_event` once per loss episode of one loss-detection run, and once per
//   ACK frame that raises the peer's ECN-CE count; only losses signal persistent congestion.
// - `on_mtu_update` after every change of the path MTU.
// - `window` before each packet is sent and for statistics.
// - `clone_box` when a migration that changed only an IPv4 port keeps the old path's
//   controller; `initial_window` sizes a new path's pacer.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>

#include "hallet_proto/connection/rtt.hpp"
#include "hallet_proto/util/time.hpp"

namespace hallet_proto::congestion {

class Controller {
public:
    virtual ~Controller() = default;

    // A batch of `bytes` just went out; `last_packet_number` is its last packet's number.
    virtual void on_sent(util::Instant now, std::uint64_t bytes, std::uint64_t last_packet_number);
    // One newly acknowledged ack-eliciting packet, sent at `sent`, of `bytes` bytes.
    virtual void on_ack(util::Instant now, util::Instant sent, std::uint64_t bytes, bool app_limited,
                        const connection::RttEstimator& rtt);
    // All newly acknowledged packets of one ACK frame have been passed to `on_ack`.
    virtual void on_end_acks(util::Instant now, std::uint64_t in_flight, bool app_limited,
                             std::optional<std::uint64_t> largest_packet_number_acked);
    // Packets were lost (or the peer reported congestion); `sent` is the send time of the
    // largest lost packet, or of the largest acknowledged one for an ECN-CE report.
    virtual void on_congestion_event(util::Instant now, util::Instant sent, bool is_persistent_congestion,
                                     std::uint64_t lost_bytes) = 0;
    virtual void on_mtu_update(std::uint16_t new_mtu) = 0;
    // Bytes that may be in flight.
    [[nodiscard]] virtual std::uint64_t window() const = 0;
    // A new controller in the same state.
    [[nodiscard]] virtual std::unique_ptr<Controller> clone_box() const = 0;
    [[nodiscard]] virtual std::uint64_t initial_window() const = 0;

protected:
    Controller() = default;
    Controller(const Controller&) = default;
    Controller& operator=(const Controller&) = default;
};

// Recovers the concrete controller from an owned one. When `controller` holds a T, the
// result owns it and `controller` is left empty; otherwise the result is empty and
// `controller` keeps what it held.
template <std::derived_from<Controller> T>
[[nodiscard]] std::unique_ptr<T> into_any(std::unique_ptr<Controller>&& controller) noexcept {
    auto* concrete = dynamic_cast<T*>(controller.get());
    if (concrete == nullptr) return nullptr;
    controller.release();
    return std::unique_ptr<T>(concrete);
}

class ControllerFactory {
public:
    virtual ~ControllerFactory() = default;

    // A controller for a new path. `self` is a shared reference to this factory, so that the
    // controller can keep its configuration; passing another factory is a caller's error.
    [[nodiscard]] virtual std::unique_ptr<Controller> build(std::shared_ptr<const ControllerFactory> self,
                                                            util::Instant now, std::uint16_t current_mtu) const = 0;

protected:
    ControllerFactory() = default;
    ControllerFactory(const ControllerFactory&) = default;
    ControllerFactory& operator=(const ControllerFactory&) = default;

    // `self` as the implementation's own type, for `build` to keep; stops the process when
    // `self` is not `me`.
    template <std::derived_from<ControllerFactory> T>
    [[nodiscard]] static std::shared_ptr<const T> own_reference(std::shared_ptr<const ControllerFactory> self,
                                                                const T* me) {
        check_self(self.get(), me);
        return std::static_pointer_cast<const T>(std::move(self));
    }

private:
    static void check_self(const ControllerFactory* self, const ControllerFactory* me);
};

// The one way to build: hands the factory its own shared reference.
[[nodiscard]] std::unique_ptr<Controller> build_controller(const std::shared_ptr<const ControllerFactory>& factory,
                                                           util::Instant now, std::uint16_t current_mtu);

}  // namespace hallet_proto::congestion
