/*
 * Gives the optional controller callbacks empty bodies and ties each build to a shared reference
 * to the same factory.
 */
#include "hallet_proto/congestion/controller.hpp"

#include "common/logging/log.hpp"

namespace hallet_proto::congestion {

namespace {
constexpr std::string_view kLogTarget = "hallet_proto::congestion";
}  // namespace

// Most controllers only look at acknowledgements and losses; these three stay silent.
void Controller::on_sent(util::Instant, std::uint64_t, std::uint64_t) {}
void Controller::on_ack(util::Instant, util::Instant, std::uint64_t, bool, const connection::RttEstimator&) {}
void Controller::on_end_acks(util::Instant, std::uint64_t, bool, std::optional<std::uint64_t>) {}

// Compares identity, not type: own_reference goes on to an unchecked static_pointer_cast, which is
// valid only because self points to the same object as me.
void ControllerFactory::check_self(const ControllerFactory* self, const ControllerFactory* me) {
    if (self != me) KLOG_FATAL("a controller factory was asked to build with another factory as itself");
}

std::unique_ptr<Controller> build_controller(const std::shared_ptr<const ControllerFactory>& factory, util::Instant now,
                                             std::uint16_t current_mtu) {
    // One pointer is both callee and argument, so the two cannot differ; it must not be null.
    return factory->build(factory, now, current_mtu);
}

}  // namespace hallet_proto::congestion
