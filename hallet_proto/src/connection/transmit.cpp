// Placeholder: the transmit path lands with its own module; until then every member stops
// the process if reached.
#include <string_view>

#include "common/logging/log.hpp"
#include "hallet_proto/connection/connection.hpp"

namespace hallet_proto::connection {
namespace {
constexpr std::string_view kLogTarget = "hallet_proto::connection::transmit";
}  // namespace

std::optional<Transmit> Connection::poll_transmit(util::Instant, std::size_t, util::BytesMut&) {
    KLOG_FATAL("the transmit path is not built yet");
}
transmit::SendReadiness Connection::space_can_send(SpaceId, std::size_t) const {
    KLOG_FATAL("the transmit path is not built yet");
}
std::size_t Connection::predict_1rtt_overhead(std::optional<std::uint64_t>) const {
    KLOG_FATAL("the transmit path is not built yet");
}
bool Connection::has_1rtt_work(std::size_t) const { KLOG_FATAL("the transmit path is not built yet"); }

}  // namespace hallet_proto::connection
