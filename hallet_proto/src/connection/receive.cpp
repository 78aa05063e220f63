// Temporary: filled in next.
#include <string_view>

#include "common/logging/log.hpp"
#include "hallet_proto/connection/connection.hpp"

namespace hallet_proto::connection {
namespace {
// The unnamed namespace gives this constant internal linkage, so another source file can define
// its own kLogTarget without a clash at link time.
constexpr std::string_view kLogTarget = "hallet_proto::connection";
}  // namespace

void Connection::handle_coalesced(util::Instant, const token::SocketAddress&, std::optional<EcnCodepoint>,
                                  util::BytesMut) {
    KLOG_FATAL("not built yet");
}
void Connection::handle_decode(util::Instant, const token::SocketAddress&, std::optional<EcnCodepoint>,
                               packet::PartialDecode) {
    KLOG_FATAL("not built yet");
}
void Connection::write_crypto() { KLOG_FATAL("not built yet"); }
void Connection::init_0rtt() { KLOG_FATAL("not built yet"); }

}  // namespace hallet_proto::connection
