// Placeholder: loss detection (RFC 9002) lands with its own module; until then every member
// stops the process if reached.
#include <string_view>

#include "common/logging/log.hpp"
#include "hallet_proto/connection/connection.hpp"

namespace hallet_proto::connection {
namespace {
constexpr std::string_view kLogTarget = "hallet_proto::connection::loss_detection";
}  // namespace

std::expected<void, transport_error::Error> Connection::on_ack_received(util::Instant, SpaceId, const frame::Ack&) {
    KLOG_FATAL("loss detection is not built yet");
}
void Connection::process_ecn(util::Instant, SpaceId, std::uint64_t, const frame::EcnCounts&, util::Instant) {
    KLOG_FATAL("loss detection is not built yet");
}
void Connection::on_packet_acked(util::Instant, std::uint64_t, packet_space::SentPacket) {
    KLOG_FATAL("loss detection is not built yet");
}
void Connection::detect_lost_packets(util::Instant, SpaceId, bool) { KLOG_FATAL("loss detection is not built yet"); }
std::optional<std::pair<util::Instant, SpaceId>> Connection::pto_time_and_space(util::Instant) const {
    KLOG_FATAL("loss detection is not built yet");
}
void Connection::set_loss_detection_timer(util::Instant) { KLOG_FATAL("loss detection is not built yet"); }
void Connection::on_loss_timer(util::Instant) { KLOG_FATAL("loss detection is not built yet"); }
void Connection::remove_in_flight(std::uint64_t, const packet_space::SentPacket&) {
    KLOG_FATAL("loss detection is not built yet");
}
std::optional<std::pair<util::Instant, SpaceId>> Connection::earliest_loss_time() const noexcept {
    KLOG_FATAL("loss detection is not built yet");
}
bool Connection::peer_validated_address() const noexcept { KLOG_FATAL("loss detection is not built yet"); }

}  // namespace hallet_proto::connection
