// Placeholder: frame processing of Data-space packets lands with its own module; until then
// reaching it stops the process.
#include <string_view>

#include "common/logging/log.hpp"
#include "hallet_proto/connection/connection.hpp"

namespace hallet_proto::connection {
namespace {
constexpr std::string_view kLogTarget = "hallet_proto::connection::frame_processing";
}  // namespace

std::expected<void, transport_error::Error> Connection::process_payload(util::Instant, const token::SocketAddress&,
                                                                        std::uint64_t, packet::Packet) {
    KLOG_FATAL("frame processing is not built yet");
}

}  // namespace hallet_proto::connection
