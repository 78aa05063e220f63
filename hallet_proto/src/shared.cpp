/*
 * Builds and hashes connection ids and maps frame type codes to their names. from_buf checks the
 * length against both the limit and the reader, then passes the bytes to the constructor, which
 * checks the limit again for its other callers.
 */
#include "hallet_proto/shared.hpp"

#include <functional>
#include <string_view>

#include "common/logging/log.hpp"

namespace hallet_proto::shared {
namespace {
constexpr std::string_view kLogTarget = "hallet_proto::shared";
}  // namespace

ConnectionId::ConnectionId(std::span<const std::uint8_t> bytes) {
    // The check must come before the copy, which would otherwise write past the fixed array. Bytes
    // beyond the given ones keep their zero initial value.
    if (bytes.size() > kMaxSize) KLOG_FATAL("a connection id of {} bytes (at most {})", bytes.size(), kMaxSize);
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
    len_ = static_cast<std::uint8_t>(bytes.size());
}

ConnectionId ConnectionId::from_buf(coding::Reader& r, std::size_t len) {
    if (len > kMaxSize || r.remaining() < len)
        KLOG_FATAL("a connection id of {} bytes from {} bytes left", len, r.remaining());
    return ConnectionId(*r.take(len));
}

std::size_t ConnectionIdHash::operator()(const ConnectionId& id) const noexcept {
    // Only the bytes in use are hashed, through a view that copies nothing; equal ids have equal
    // views and so equal hashes.
    const std::string_view text(reinterpret_cast<const char*>(id.data()), id.size());
    return std::hash<std::string_view>{}(text);
}

}  // namespace hallet_proto::shared

namespace hallet_proto::frame {

std::string_view type_name(Type ty, bool single_only) noexcept {
    // Indexed directly by code, so the order and the empty entries matter: the blanks fill 0x08 to
    // 0x0f, which keeps MAX_DATA at index 0x10.
    static constexpr std::string_view kNames[] = {
        "PADDING",
        "PING",
        "ACK",
        "ACK_ECN",
        "RESET_STREAM",
        "STOP_SENDING",
        "CRYPTO",
        "NEW_TOKEN",
        "",
        "",
        "",
        "",
        "",
        "",
        "",
        "",
        "MAX_DATA",
        "MAX_STREAM_DATA",
        "MAX_STREAMS_BIDI",
        "MAX_STREAMS_UNI",
        "DATA_BLOCKED",
        "STREAM_DATA_BLOCKED",
        "STREAMS_BLOCKED_BIDI",
        "STREAMS_BLOCKED_UNI",
        "NEW_CONNECTION_ID",
        "RETIRE_CONNECTION_ID",
        "PATH_CHALLENGE",
        "PATH_RESPONSE",
        "CONNECTION_CLOSE",
        "APPLICATION_CLOSE",
        "HANDSHAKE_DONE",
        "IMMEDIATE_ACK",
    };
    // These eight codes share one name, so a caller that needs a name to identify a single code
    // gets an empty one and can print the number instead.
    if (ty.code >= 0x08 && ty.code <= 0x0f) return single_only ? "" : "STREAM";
    if (ty.code == 0x30 || ty.code == 0x31) return single_only ? "" : "DATAGRAM";
    if (ty.code < std::size(kNames)) return kNames[ty.code];
    // Its code, 0xaf, lies far past the end of the table, so it is compared on its own.
    if (ty == Type::ACK_FREQUENCY) return "ACK_FREQUENCY";
    return "";
}

}  // namespace hallet_proto::frame
