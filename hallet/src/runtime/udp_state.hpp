#pragma once

// The UDP socket layer under the async layer: one non-blocking datagram socket driven through
// its native descriptor, with batched receive (recvmmsg, up to 32 messages, each up to 64
// datagrams coalesced by receive offload), segmented send (one sendmsg carrying up to 64
// datagrams of one size), the ECN bits and the local address of every datagram both ways, and
// path-MTU probing mode so that the kernel never fragments what the protocol sizes itself.
// Its buffers are sized for what a leg has in flight (see kSocketBufferBytes), and the kernel's
// count of what it dropped for want of room is there to read.
//
// The layer knows nothing of readiness: a would-block result is handed back and the caller
// waits. Every other failure is decided here, so that a hostile network or a broken device
// shows as lost datagrams and rate-limited log lines, never as an error the caller must handle:
// - send: would-block is the only failure reported; an oversized datagram (an MTU probe that
//   does not fit) is dropped silently; a device that cannot segment (EIO or EINVAL with a
//   segment size) turns segmentation offload off for the rest of the socket's life, and the
//   refused batch and every later one go out one datagram per call; anything else is logged
//   and dropped.
// - receive: interrupted calls are repeated, the connection-reset kinds that ICMP errors
//   leave on a socket are skipped, a truncated datagram (or one the call reports in a form
//   that cannot be read) is dropped; other errors are logged and returned, so that the caller
//   ends its pass instead of spinning.
//
// All system calls go through `SystemCalls`, the seam where tests inject results. The state
// may be used by one receiver and any number of senders at once: what changes after creation
// changes through atomics.

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "hallet_proto/connection/transmit.hpp"
#include "hallet_proto/shared.hpp"
#include "hallet_proto/token.hpp"

namespace hallet::runtime {

using SocketAddress = hallet_proto::token::SocketAddress;
using IpAddress = hallet_proto::IpAddress;
using EcnCodepoint = hallet_proto::EcnCodepoint;

// Messages one receive call takes at most.
inline constexpr std::size_t kBatchSize = 32;
// Datagrams one message carries at most with an offload on (either direction).
inline constexpr std::size_t kMaxOffloadSegments = 64;
// What a receive slot holds beyond the largest datagram on a server endpoint: the longest
// PROXY v2 header (16 bytes and a 216-byte address block), so that a full-size datagram behind
// a header is never cut short.
inline constexpr std::size_t kProxyHeaderAllowance = 232;

// What each buffer of a socket asks the kernel for. The default receive buffer (208 KiB, of
// which the kernel charges about 2.3 KiB for each full-size datagram) holds some 90 datagrams,
// while a leg may have a whole stream window (1.25 MB) and the other way's acknowledgements in
// flight towards a thread that is busy with the other leg: every datagram past the buffer is a
// loss, which the sender pays for with a recovery period.
inline constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

// The bytes of one receive slot of a server endpoint: room for `segments` datagrams of up to
// `max_udp_payload_size` bytes, each behind a PROXY v2 header.
[[nodiscard]] constexpr std::size_t server_slot_size(std::size_t max_udp_payload_size, std::size_t segments) {
    return (max_udp_payload_size + kProxyHeaderAllowance) * segments;
}

// The system calls of the layer, each returning what the call returns or -errno. Tests derive
// from it to count calls or inject results; the default passes everything to the kernel.
class SystemCalls {
public:
    virtual ~SystemCalls() = default;
    virtual long send_message(int fd, const ::msghdr& message);
    virtual int receive_messages(int fd, std::span<::mmsghdr> messages);
    virtual int set_option(int fd, int level, int name, const void* value, ::socklen_t size);
    virtual int get_option(int fd, int level, int name, void* value, ::socklen_t* size);
    // The clock of the log limits.
    virtual std::chrono::steady_clock::time_point now();

    // The kernel's, shared by every socket.
    [[nodiscard]] static const std::shared_ptr<SystemCalls>& kernel();
};

// One send: the bytes are one datagram, or with `segment_size` several datagrams of that size
// (the last possibly shorter).
struct UdpTransmit {
    SocketAddress destination{};
    std::optional<EcnCodepoint> ecn{};
    std::span<const std::uint8_t> contents{};
    std::optional<std::size_t> segment_size{};
    std::optional<IpAddress> src_ip{};  // the local address to send from
};

// The transmit of the core's datagrams, the first `transmit.size` bytes of `buffer`.
[[nodiscard]] UdpTransmit to_udp_transmit(const hallet_proto::Transmit& transmit, std::span<const std::uint8_t> buffer);

// What the receive fills for each message.
struct RecvMeta {
    SocketAddress addr;      // the sender
    std::size_t len = 0;     // bytes in the buffer
    std::size_t stride = 0;  // the size of each coalesced datagram (the last may be shorter); len when one
    std::optional<EcnCodepoint> ecn;
    std::optional<IpAddress> dst_ip;  // the local address the datagram came to
};

// The buffer sizes the kernel granted, as it reports them (its doubled figure).
struct SocketBuffers {
    std::size_t receive = 0;
    std::size_t send = 0;
    friend bool operator==(const SocketBuffers&, const SocketBuffers&) = default;
};

struct SocketOptions {
    bool receive_offload = true;  // UDP_GRO where the kernel has it
    bool send_offload = true;     // UDP_SEGMENT where the kernel has it
};

// Turns a "would block" into its error code and back, so callers compare with one value.
[[nodiscard]] std::error_code would_block();
[[nodiscard]] bool is_would_block(const std::error_code& error);
// The errors a socket reports for an earlier send (an ICMP report: refused, reset, no route):
// the receive passes over them.
[[nodiscard]] bool is_reset_kind(const std::error_code& error);

// Conversions between the core's address records and the system's.
[[nodiscard]] SocketAddress to_socket_address(const ::sockaddr_storage& address);
// `for_ipv6_socket`: an IPv4 address becomes IPv4-mapped, as a dual-stack socket wants it.
[[nodiscard]] ::socklen_t to_sockaddr(const SocketAddress& address, bool for_ipv6_socket, ::sockaddr_storage& out);
// The socket's bound address.
[[nodiscard]] std::expected<SocketAddress, std::error_code> local_address_of(int fd);

// At most one line per second: `allow` is true for the first call and then once a second has
// passed since the last call it allowed.
class LogLimit {
public:
    [[nodiscard]] bool allow(std::chrono::steady_clock::time_point now);

private:
    std::atomic<std::int64_t> next_ns_{std::numeric_limits<std::int64_t>::min()};
};

class UdpSocketState {
public:
    // Sets `fd` non-blocking and sets its options; the descriptor stays the caller's (closed by
    // the caller on failure as on success). An IPv6 socket that takes IPv4 too gets the IPv4
    // options as well, so that ECN and the local address come with either family.
    [[nodiscard]] static std::expected<std::unique_ptr<UdpSocketState>, std::error_code> create(
        int fd, SocketOptions options = {}, std::shared_ptr<SystemCalls> calls = SystemCalls::kernel());

    UdpSocketState(const UdpSocketState&) = delete;
    UdpSocketState& operator=(const UdpSocketState&) = delete;

    // Success, or would-block (see the top of this file for everything else).
    [[nodiscard]] std::expected<void, std::error_code> send(const UdpTransmit& transmit);
    // Receives up to min(buffers, records, 32) messages, one per buffer, and returns how many;
    // would-block when none is waiting; other errors were logged.
    [[nodiscard]] std::expected<std::size_t, std::error_code> receive(std::span<const std::span<std::uint8_t>> buffers,
                                                                      std::span<RecvMeta> meta);

    // Whether the last receive left the socket's queue empty (it took fewer messages than it
    // asked for, or none): asking again before another datagram arrives finds nothing.
    [[nodiscard]] bool queue_emptied() const { return queue_emptied_; }

    [[nodiscard]] std::size_t max_transmit_segments() const {
        return max_transmit_segments_.load(std::memory_order_relaxed);
    }
    [[nodiscard]] std::size_t max_receive_segments() const { return max_receive_segments_; }
    [[nodiscard]] bool may_fragment() const { return may_fragment_; }
    [[nodiscard]] const SocketBuffers& buffers() const { return buffers_; }
    // The datagrams the kernel dropped on their way into this socket since it was opened
    // (mostly for a full receive buffer), by the socket's own count; 0 when it cannot be read.
    [[nodiscard]] std::uint64_t receive_drops() const;
    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] const SocketAddress& local() const { return local_; }

private:
    // The target of the socket's lines, apart from the runtime's own.
    static constexpr std::string_view kLogTarget = "hallet::runtime::udp";

    UdpSocketState(int fd, std::shared_ptr<SystemCalls> calls) : fd_(fd), calls_(std::move(calls)) {}

    std::expected<void, std::error_code> send_one(const UdpTransmit& transmit, std::span<const std::uint8_t> bytes,
                                                  std::optional<std::size_t> segment_size);
    std::expected<void, std::error_code> send_each(const UdpTransmit& transmit);

    int fd_;
    std::shared_ptr<SystemCalls> calls_;
    SocketAddress local_;
    bool ipv6_ = false;  // an IPv6 socket (dual-stack or not)
    bool may_fragment_ = false;
    SocketBuffers buffers_;
    std::size_t max_receive_segments_ = 1;
    std::atomic<std::size_t> max_transmit_segments_{1};
    bool queue_emptied_ = false;  // the receiver's own
    LogLimit send_log_;
    LogLimit receive_log_;
    LogLimit truncated_log_;
};

}  // namespace hallet::runtime
