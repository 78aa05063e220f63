/*
 * Turns datagrams described by UdpTransmit into sendmsg calls, and recvmmsg results into RecvMeta
 * records, over one non-blocking Linux UDP socket. `create` must run first: it records the
 * socket's family and address and sets the options whose control messages `receive` later reads.
 * `send` picks one plain datagram, one segmented send or a loop of single ones, and these all end
 * in `send_one`. A refused segmented send lowers the shared segment limit to 1, which steers later
 * sends to the loop. Messages, receives and most options go through SystemCalls, whose methods
 * answer failures as negative errno values.
 */
#include "hallet/runtime/udp_state.hpp"

#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/logging/log.hpp"

namespace hallet::runtime {

namespace {

#ifndef UDP_SEGMENT
// Linux's own option numbers, for system headers too old to define them; a kernel that lacks the
// option refuses it when it is set, and `create` then leaves the offload off.
constexpr int UDP_SEGMENT = 103;
#endif
#ifndef UDP_GRO
constexpr int UDP_GRO = 104;
#endif

// Room for every control message one datagram carries either way: the ECN byte, the local
// address at both levels (a dual-stack socket may report both) and the offload segment size.
constexpr std::size_t kControlSpace = CMSG_SPACE(sizeof(int)) * 2 + CMSG_SPACE(sizeof(::in6_pktinfo)) +
                                      CMSG_SPACE(sizeof(::in_pktinfo)) + CMSG_SPACE(sizeof(int));

// How often a receive is repeated after the connection-reset kinds before the pass ends.
constexpr int kResetRetries = static_cast<int>(kBatchSize);

// Takes the negative errno that the SystemCalls methods return, so -EAGAIN becomes the error code
// for EAGAIN. A zero or positive result must not be passed in.
std::error_code errno_code(long negative) { return {static_cast<int>(-negative), std::generic_category()}; }

// Only the low two bits of the TOS or traffic class byte are ECN; the upper six are the DSCP and
// are masked off. A byte of 0xBA (0b10111010) leaves 0b10, which is Ect0; 0b00 means the sender
// does not use ECN and gives none.
std::optional<EcnCodepoint> ecn_of(unsigned bits) {
    switch (bits & 0b11) {
        case 0b10: return EcnCodepoint::Ect0;
        case 0b01: return EcnCodepoint::Ect1;
        case 0b11: return EcnCodepoint::Ce;
        default: return std::nullopt;
    }
}

constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Compares only the first 12 bytes, so the caller must know that `ip` holds an IPv6 address: an
// IPv4 one keeps its address in the first four.
bool is_mapped(const std::array<std::uint8_t, 16>& ip) {
    return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ip.begin());
}

// Copies the bytes in network order, as IpAddress keeps them. The family stays at IpAddress's
// default, which has to be V4 for `v4_of` to take the right branch.
IpAddress ip_v4(const ::in_addr& addr) {
    IpAddress ip;
    std::memcpy(ip.ip.data(), &addr, 4);
    return ip;
}

IpAddress ip_v6(const ::in6_addr& addr) {
    IpAddress ip{.family = SocketAddress::Family::V6};
    std::memcpy(ip.ip.data(), &addr, 16);
    return ip;
}

// An IPv4 address as an IPv6 socket reports it: ::ffff:a.b.c.d.
IpAddress mapped(const IpAddress& v4) {
    IpAddress ip{.family = SocketAddress::Family::V6};
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), ip.ip.begin());
    std::copy_n(v4.ip.begin(), 4, ip.ip.begin() + 12);
    return ip;
}

// The IPv4 address inside `ip` when it is one (plain or mapped).
std::optional<::in_addr> v4_of(const IpAddress& ip) {
    ::in_addr out{};
    if (ip.family == SocketAddress::Family::V4) {
        std::memcpy(&out, ip.ip.data(), 4);
    } else if (is_mapped(ip.ip)) {
        std::memcpy(&out, ip.ip.data() + 12, 4);
    } else {
        return std::nullopt;
    }
    return out;
}

template <class T>
void put_control(::msghdr& message, ::cmsghdr*& slot, int level, int type, const T& value) {
    // Writes one control message at `slot`, then moves `slot` and the message's control length on
    // by the same padded size, so that the next call appends. There is no bounds check: the
    // caller's buffer must have room, which kControlSpace gives for the one ECN, one address and
    // one segment size message that `send_one` writes at most.
    slot->cmsg_level = level;
    slot->cmsg_type = type;
    slot->cmsg_len = CMSG_LEN(sizeof(T));
    std::memcpy(CMSG_DATA(slot), &value, sizeof(T));
    message.msg_controllen += CMSG_SPACE(sizeof(T));
    slot = reinterpret_cast<::cmsghdr*>(reinterpret_cast<unsigned char*>(slot) + CMSG_SPACE(sizeof(T)));
}

// The payload of a control message as a T, when the message carries at least `least` bytes
// and lies inside the control buffer; none for a malformed one.
template <class T>
std::optional<T> read_control(const ::msghdr& message, const ::cmsghdr* header, std::size_t least = sizeof(T)) {
    const auto* start = reinterpret_cast<const unsigned char*>(header);
    const auto* end = static_cast<const unsigned char*>(message.msg_control) + message.msg_controllen;
    // cmsg_len counts the header as well as the payload, hence CMSG_LEN on the lower bound; the
    // upper bound is what remains from this header to the end of the control data. Both must hold
    // before the copy below reads the payload.
    if (header->cmsg_len < CMSG_LEN(least) || header->cmsg_len > static_cast<std::size_t>(end - start)) {
        return std::nullopt;
    }
    // The payload is copied out rather than read through a cast pointer, so its alignment and type
    // do not matter. With a `least` below the size of T, the bytes the message did not carry stay
    // zero.
    T value{};
    std::memcpy(&value, CMSG_DATA(header), std::min(sizeof(T), header->cmsg_len - CMSG_LEN(0)));
    return value;
}

// Raises one buffer of `fd` to kSocketBufferBytes: past the system's ceiling where the process
// may (SO_RCVBUFFORCE, SO_SNDBUFFORCE), else up to the ceiling; a refusal keeps what the socket
// has. Returns the size the kernel reports afterwards.
std::size_t size_buffer(SystemCalls& sys, int fd, int forced, int plain) {
    const int wanted = kSocketBufferBytes;
    // The forced option needs CAP_NET_ADMIN, so an ordinary process is expected to fail here and
    // take the plain one, which the kernel caps silently instead of refusing.
    if (sys.set_option(fd, SOL_SOCKET, forced, &wanted, sizeof wanted) < 0) {
        (void)sys.set_option(fd, SOL_SOCKET, plain, &wanted, sizeof wanted);
    }
    int granted = 0;
    ::socklen_t size = sizeof granted;
    // Linux reports twice the size that was set, as it counts its own bookkeeping in, so the
    // result can exceed kSocketBufferBytes. A failed query gives 0, which means unknown rather
    // than no buffer.
    if (sys.get_option(fd, SOL_SOCKET, plain, &granted, &size) < 0 || granted < 0) return 0;
    return static_cast<std::size_t>(granted);
}

}  // namespace

long SystemCalls::send_message(int fd, const ::msghdr& message) {
    const auto sent = ::sendmsg(fd, &message, 0);
    // errno is read at once, before another call can overwrite it, and travels in the return
    // value. Callers therefore test for results such as -EAGAIN and never look at errno
    // themselves.
    return sent < 0 ? -errno : sent;
}

int SystemCalls::receive_messages(int fd, std::span<::mmsghdr> messages) {
    // No flags and no timeout: it is O_NONBLOCK, set in `UdpSocketState::create`, that makes this
    // return with what is queued instead of waiting for the whole batch to fill.
    const int got = ::recvmmsg(fd, messages.data(), static_cast<unsigned>(messages.size()), 0, nullptr);
    return got < 0 ? -errno : got;
}

int SystemCalls::set_option(int fd, int level, int name, const void* value, ::socklen_t size) {
    return ::setsockopt(fd, level, name, value, size) < 0 ? -errno : 0;
}

int SystemCalls::get_option(int fd, int level, int name, void* value, ::socklen_t* size) {
    return ::getsockopt(fd, level, name, value, size) < 0 ? -errno : 0;
}

std::chrono::steady_clock::time_point SystemCalls::now() { return std::chrono::steady_clock::now(); }

const std::shared_ptr<SystemCalls>& SystemCalls::kernel() {
    // A function-local static is initialised once even when several threads arrive together, so
    // all callers share one object.
    static const auto calls = std::make_shared<SystemCalls>();
    return calls;
}

UdpTransmit to_udp_transmit(const hallet_proto::Transmit& transmit, std::span<const std::uint8_t> buffer) {
    // `contents` is a view into `buffer`, which must outlive the use of the result. A transmit
    // size beyond the buffer is cut to the buffer's length, since `first` with a larger count is
    // undefined.
    return {.destination = transmit.destination,
            .ecn = transmit.ecn,
            .contents = buffer.first(std::min(transmit.size, buffer.size())),
            .segment_size = transmit.segment_size,
            .src_ip = transmit.src_ip};
}

std::error_code would_block() { return std::make_error_code(std::errc::operation_would_block); }

bool is_would_block(const std::error_code& error) { return error == std::errc::operation_would_block; }

// Errors that an ICMP answer to an earlier datagram can leave on the socket. They say nothing
// about the datagrams waiting to be read, so `receive` tries again after them.
bool is_reset_kind(const std::error_code& error) {
    return error == std::errc::connection_refused || error == std::errc::connection_reset ||
           error == std::errc::host_unreachable || error == std::errc::network_unreachable;
}

SocketAddress to_socket_address(const ::sockaddr_storage& address) {
    // Any family other than AF_INET6 is read as IPv4, so callers check the family first, as
    // `local_address_of` and `receive` both do.
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const ::sockaddr_in6&>(address);
        std::array<std::uint8_t, 16> ip{};
        std::memcpy(ip.data(), &v6.sin6_addr, 16);
        return SocketAddress::v6(ip, ntohs(v6.sin6_port), ntohl(v6.sin6_flowinfo), v6.sin6_scope_id);
    }
    const auto& v4 = reinterpret_cast<const ::sockaddr_in&>(address);
    std::array<std::uint8_t, 4> ip{};
    std::memcpy(ip.data(), &v4.sin_addr, 4);
    return SocketAddress::v4(ip, ntohs(v4.sin_port));
}

::socklen_t to_sockaddr(const SocketAddress& address, bool for_ipv6_socket, ::sockaddr_storage& out) {
    // Clears the whole storage first, so that fields not set below, such as the flow information
    // and scope of a mapped address, reach the kernel as zero.
    out = {};
    if (address.family == SocketAddress::Family::V4 && !for_ipv6_socket) {
        auto& v4 = reinterpret_cast<::sockaddr_in&>(out);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(address.port);
        std::memcpy(&v4.sin_addr, address.ip.data(), 4);
        return sizeof(::sockaddr_in);
    }
    if (address.family == SocketAddress::Family::V6 && !for_ipv6_socket && is_mapped(address.ip)) {
        auto v4 = SocketAddress::v4({address.ip[12], address.ip[13], address.ip[14], address.ip[15]}, address.port);
        return to_sockaddr(v4, false, out);
    }
    auto& v6 = reinterpret_cast<::sockaddr_in6&>(out);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(address.port);
    if (address.family == SocketAddress::Family::V4) {
        IpAddress plain;
        std::copy_n(address.ip.begin(), 4, plain.ip.begin());
        std::memcpy(&v6.sin6_addr, mapped(plain).ip.data(), 16);
    } else {
        std::memcpy(&v6.sin6_addr, address.ip.data(), 16);
        v6.sin6_flowinfo = htonl(address.flow_label);
        v6.sin6_scope_id = address.scope_id;
    }
    return sizeof(::sockaddr_in6);
}

std::expected<SocketAddress, std::error_code> local_address_of(int fd) {
    ::sockaddr_storage address{};
    ::socklen_t size = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<::sockaddr*>(&address), &size) < 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // getsockname succeeds for other kinds of socket too, such as Unix ones; they are refused here
    // because `to_socket_address` would read their bytes as IPv4.
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6) {
        return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
    }
    return to_socket_address(address);
}

bool LogLimit::allow(std::chrono::steady_clock::time_point now) {
    const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    auto next = next_ns_.load(std::memory_order_relaxed);
    // Lets one caller through per second across all threads. After a pass at 5.0 s the next is due
    // at 6.0 s, so 5.9 s is refused and 6.0 s allowed. A failed exchange reloads `next`, so the
    // loser of a race sees the winner's new time and leaves the loop, while a spurious failure
    // just tries again. Relaxed order is enough, as no other data hangs on this value.
    while (now_ns >= next) {
        if (next_ns_.compare_exchange_weak(next, now_ns + 1'000'000'000, std::memory_order_relaxed)) return true;
    }
    return false;
}

std::expected<std::unique_ptr<UdpSocketState>, std::error_code> UdpSocketState::create(
    int fd, SocketOptions options, std::shared_ptr<SystemCalls> calls) {
    std::unique_ptr<UdpSocketState> state(new UdpSocketState(fd, std::move(calls)));
    auto local = local_address_of(fd);
    if (!local) return std::unexpected(local.error());
    state->local_ = *local;
    state->ipv6_ = local->family == SocketAddress::Family::V6;

    int v6_only = 0;
    ::socklen_t size = sizeof(v6_only);
    if (state->ipv6_ && ::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, &size) < 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // An IPv6 socket without IPV6_V6ONLY also carries IPv4 datagrams, under mapped addresses. It
    // then needs the IPv4 options as well as the IPv6 ones, so both blocks below run for it.
    const bool takes_v4 = !state->ipv6_ || v6_only == 0;

    const int flags = ::fcntl(fd, F_GETFL);
    // Adds the flag to those already set instead of replacing them. The send and receive calls
    // pass no MSG_DONTWAIT, so without this a full or empty socket would block the calling thread
    // instead of giving would-block.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }

    SystemCalls& sys = *state->calls_;
    state->buffers_ = {.receive = size_buffer(sys, fd, SO_RCVBUFFORCE, SO_RCVBUF),
                       .send = size_buffer(sys, fd, SO_SNDBUFFORCE, SO_SNDBUF)};
    auto set = [&](int level, int name, int value) { return sys.set_option(fd, level, name, &value, sizeof(value)); };
    if (takes_v4) {
        if (const int failed = set(IPPROTO_IP, IP_RECVTOS, 1); failed < 0) {
            KLOG_DEBUG("unable to receive the ECN bits of IPv4 datagrams on {}: {}", state->local_,
                       errno_code(failed).message());
        }
        // Needed to learn which local address a datagram was sent to, which a socket bound to a
        // wildcard address cannot tell otherwise. Unlike the ECN option above, its failure fails
        // the creation.
        if (const int failed = set(IPPROTO_IP, IP_PKTINFO, 1); failed < 0) return std::unexpected(errno_code(failed));
        // PROBE sets the don't-fragment bit and ignores the kernel's own path MTU estimate, so
        // datagrams larger than that estimate can still be sent to probe the path. A refusal is
        // not fatal but is remembered, and on a dual-stack socket a refusal at either level is
        // enough.
        if (set(IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE) < 0) state->may_fragment_ = true;
    }
    if (state->ipv6_) {
        if (const int failed = set(IPPROTO_IPV6, IPV6_RECVTCLASS, 1); failed < 0) {
            return std::unexpected(errno_code(failed));
        }
        if (const int failed = set(IPPROTO_IPV6, IPV6_RECVPKTINFO, 1); failed < 0) {
            return std::unexpected(errno_code(failed));
        }
        if (set(IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE) < 0) state->may_fragment_ = true;
    }
    // With this on, the kernel may join several datagrams from one sender into a single message.
    // `receive` then reports their size as the stride, and readers must split the buffer by it.
    if (options.receive_offload && set(IPPROTO_UDP, UDP_GRO, 1) == 0) {
        state->max_receive_segments_ = kMaxOffloadSegments;
    }
    if (options.send_offload) {
        // A throwaway socket of the same family tells whether the kernel segments at all,
        // without leaving a default segment size on the real one.
        const int probe = ::socket(state->ipv6_ ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (probe >= 0) {
            const int segment = 1200;
            if (sys.set_option(probe, IPPROTO_UDP, UDP_SEGMENT, &segment, sizeof(segment)) == 0) {
                state->max_transmit_segments_.store(kMaxOffloadSegments, std::memory_order_relaxed);
            }
            ::close(probe);
        }
    }
    return state;
}

std::uint64_t UdpSocketState::receive_drops() const {
    std::array<std::uint32_t, SK_MEMINFO_VARS> memory{};
    ::socklen_t size = sizeof memory;
    // A kernel may know fewer counters than these headers and return a shorter array, so the
    // returned size must reach past the drops entry. Failure answers 0, which a caller cannot tell
    // from no drops.
    if (calls_->get_option(fd_, SOL_SOCKET, SO_MEMINFO, memory.data(), &size) < 0 ||
        size < (SK_MEMINFO_DROPS + 1) * sizeof(std::uint32_t)) {
        return 0;
    }
    return memory[SK_MEMINFO_DROPS];
}

std::expected<void, std::error_code> UdpSocketState::send(const UdpTransmit& transmit) {
    // A segment size that is missing, zero or not smaller than the contents means a single
    // datagram: 1200 bytes with a segment size of 1200 need no offload. Zero must be ruled out
    // here, as the loop in `send_each` would never advance on it.
    const bool segmented = transmit.segment_size && *transmit.segment_size > 0 &&
                           *transmit.segment_size < transmit.contents.size();
    if (!segmented) return send_one(transmit, transmit.contents, std::nullopt);
    if (max_transmit_segments() == 1) return send_each(transmit);
    return send_one(transmit, transmit.contents, transmit.segment_size);
}

std::expected<void, std::error_code> UdpSocketState::send_each(const UdpTransmit& transmit) {
    const std::size_t step = *transmit.segment_size;
    // The last piece may be shorter: 3000 bytes with a segment size of 1200 go out as 1200, 1200
    // and 600. `send` and `send_one` come here only with a segment size above zero.
    for (std::size_t at = 0; at < transmit.contents.size(); at += step) {
        auto sent = send_one(transmit, transmit.contents.subspan(at, std::min(step, transmit.contents.size() - at)),
                             std::nullopt);
        // Once part of the batch is out, a full socket loses the rest as the network would,
        // rather than sending the first datagrams twice.
        if (!sent && at == 0) return sent;
        if (!sent) break;
    }
    return {};
}

std::expected<void, std::error_code> UdpSocketState::send_one(const UdpTransmit& transmit,
                                                              std::span<const std::uint8_t> bytes,
                                                              std::optional<std::size_t> segment_size) {
    ::sockaddr_storage destination{};
    ::msghdr message{};
    message.msg_name = &destination;
    message.msg_namelen = to_sockaddr(transmit.destination, ipv6_, destination);
    ::iovec vector{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;

    alignas(::cmsghdr) std::array<unsigned char, kControlSpace> control{};
    message.msg_control = control.data();
    // Starts at zero and grows with each `put_control`. Starting from the full buffer size would
    // hand the kernel empty headers behind the real ones.
    message.msg_controllen = 0;
    auto* slot = reinterpret_cast<::cmsghdr*>(control.data());
    // An IPv4 destination on an IPv6 socket leaves through the IPv4 stack, which reads only
    // the IPv4-level options.
    const bool v4_level = destination.ss_family == AF_INET ||
                          IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const ::sockaddr_in6&>(destination).sin6_addr);
    if (transmit.ecn) {
        // The codepoint's number goes out as the whole byte, so the enum's values must equal the
        // wire bits that `ecn_of` decodes. Both levels take it as an int.
        const int bits = static_cast<int>(*transmit.ecn);
        put_control(message, slot, v4_level ? IPPROTO_IP : IPPROTO_IPV6, v4_level ? IP_TOS : IPV6_TCLASS, bits);
    }
    if (transmit.src_ip) {
        if (v4_level) {
            if (const auto source = v4_of(*transmit.src_ip)) {
                ::in_pktinfo info{};
                // When sending, the kernel takes the source address from ipi_spec_dst, whereas
                // `receive` reads the datagram's destination from ipi_addr. The interface index
                // stays 0, which leaves the choice of interface to routing.
                info.ipi_spec_dst = *source;
                put_control(message, slot, IPPROTO_IP, IP_PKTINFO, info);
            }
        } else if (transmit.src_ip->family == SocketAddress::Family::V6) {
            ::in6_pktinfo info{};
            // Reached only for an IPv6 destination with an IPv6 source. When the families do not
            // match, no control message is written and the kernel picks the source address itself.
            std::memcpy(&info.ipi6_addr, transmit.src_ip->ip.data(), 16);
            put_control(message, slot, IPPROTO_IPV6, IPV6_PKTINFO, info);
        }
    }
    if (segment_size) {
        // The kernel expects exactly a 16-bit payload for this option; an int as in the ECN
        // message would be refused.
        const auto size = static_cast<std::uint16_t>(*segment_size);
        put_control(message, slot, IPPROTO_UDP, UDP_SEGMENT, size);
    }
    if (message.msg_controllen == 0) message.msg_control = nullptr;

    long result = 0;
    do {
        result = calls_->send_message(fd_, message);
    } while (result == -EINTR);
    // A datagram too large for the path counts as sent. That is an ordinary outcome while probing
    // for a larger MTU, and the caller sees it as a loss like any other.
    if (result >= 0 || result == -EMSGSIZE) return {};
    if (result == -EAGAIN || result == -EWOULDBLOCK) return std::unexpected(would_block());
    const auto error = errno_code(result);
    // Only a segmented send gets here, and `send_each` passes no segment size, so the fallback
    // cannot come back to this branch. EINVAL on a plain datagram falls through to the log line
    // instead.
    if (segment_size && (result == -EIO || result == -EINVAL)) {
        // The exchange returns the old limit, so when several sends fail at once only the first
        // one to lower it writes the log line.
        std::size_t was = max_transmit_segments_.exchange(1, std::memory_order_relaxed);
        if (was > 1) KLOG_ERROR("UDP segmentation offload disabled on {}: {}", local_, error.message());
        // The device cannot segment: the same datagrams go one by one, now and from here on.
        return send_each(transmit);
    }
    // Other failures are logged at a limited rate and answered as success, so would-block is the
    // only error a caller of `send` ever gets.
    if (send_log_.allow(calls_->now())) KLOG_WARN("UDP send to {} failed: {}", transmit.destination, error.message());
    return {};
}

std::expected<std::size_t, std::error_code> UdpSocketState::receive(std::span<const std::span<std::uint8_t>> buffers,
                                                                    std::span<RecvMeta> meta) {
    const std::size_t count = std::min({buffers.size(), meta.size(), kBatchSize});
    std::array<::mmsghdr, kBatchSize> headers;
    std::array<::iovec, kBatchSize> vectors;
    std::array<::sockaddr_storage, kBatchSize> sources;
    alignas(::cmsghdr) std::array<std::array<unsigned char, kControlSpace>, kBatchSize> controls;
    // No buffers or no records is the only case that answers success with zero messages; every
    // other success below carries at least one.
    if (count == 0) return 0;

    // Counted over the whole call and not per pass, so a socket that keeps reporting resets ends
    // the loop after kResetRetries repeats.
    int resets = 0;
    for (;;) {
        // The headers are rebuilt on every pass because the kernel overwrites the name and control
        // lengths with what it used. Reusing them would shrink the room for the next message.
        for (std::size_t i = 0; i < count; ++i) {
            vectors[i] = {buffers[i].data(), buffers[i].size()};
            headers[i] = {};
            auto& header = headers[i].msg_hdr;
            // Marks the source as not filled in, so that a message without an address is skipped
            // below instead of taking the one left by an earlier pass.
            sources[i].ss_family = AF_UNSPEC;
            header.msg_name = &sources[i];
            header.msg_namelen = sizeof(sources[i]);
            header.msg_iov = &vectors[i];
            header.msg_iovlen = 1;
            header.msg_control = controls[i].data();
            header.msg_controllen = controls[i].size();
        }
        const int got = calls_->receive_messages(fd_, std::span(headers).first(count));
        if (got == -EINTR) continue;
        if (got == 0 || got == -EAGAIN || got == -EWOULDBLOCK) {
            // Nothing is left to read, so the caller has to wait for the next readiness event. The
            // error paths below leave this flag as it was.
            queue_emptied_ = true;
            return std::unexpected(would_block());
        }
        if (got < 0) {
            const auto error = errno_code(got);
            const bool reset = is_reset_kind(error);
            // Taking the error off the socket clears it, so the next attempt can reach the
            // datagrams queued behind it. Once the repeats are used up, the error is returned
            // without a log line.
            if (reset && ++resets <= kResetRetries) continue;
            if (!reset && receive_log_.allow(calls_->now())) {
                KLOG_WARN("UDP receive error on {}: {}", local_, error.message());
            }
            return std::unexpected(error);
        }

        // recvmmsg stops short only when nothing more is queued (an error after the first
        // message is kept by the socket and answers the next call, which its event brings).
        queue_emptied_ = static_cast<std::size_t>(got) < count;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
            const auto& header = headers[i].msg_hdr;
            if (sources[i].ss_family != AF_INET && sources[i].ss_family != AF_INET6) continue;
            RecvMeta record;
            record.addr = to_socket_address(sources[i]);
            record.len = headers[i].msg_len;
            // Drops a message that the kernel cut, that claims more than its buffer holds, or that
            // would not fit the earlier buffer it has to move to. The last case arises only after
            // an earlier drop, and only when the buffers differ in size.
            if ((header.msg_flags & MSG_TRUNC) != 0 || record.len > buffers[i].size() ||
                (kept != i && buffers[kept].size() < record.len)) {
                if (truncated_log_.allow(calls_->now())) KLOG_DEBUG("dropping truncated datagram from {}", record.addr);
                continue;
            }
            // Without a segment size from the kernel the message is one datagram, so the stride
            // equals the length. With a GRO message of 1200, a 3000-byte record holds datagrams of
            // 1200, 1200 and 600.
            record.stride = record.len;
            for (auto* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(const_cast<::msghdr*>(&header), c)) {
                // Linux delivers the IPv4 TOS as a single byte but the IPv6 traffic class as an
                // int, hence the two payload types. Reading the TOS as an int would fail the
                // length check and lose the mark.
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) {
                    if (const auto tos = read_control<std::uint8_t>(header, c)) record.ecn = ecn_of(*tos);
                } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
                    if (const auto tclass = read_control<int>(header, c))
                        record.ecn = ecn_of(static_cast<unsigned>(*tclass));
                } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    if (const auto info = read_control<::in_pktinfo>(header, c)) {
                        const auto ip = ip_v4(info->ipi_addr);
                        // On an IPv6 socket the address is reported in mapped form, the same form
                        // IPV6_PKTINFO uses. When a dual-stack socket reports both, either order
                        // gives the same kind of address.
                        record.dst_ip = ipv6_ ? mapped(ip) : ip;
                    }
                } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                    if (const auto info = read_control<::in6_pktinfo>(header, c))
                        record.dst_ip = ip_v6(info->ipi6_addr);
                } else if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
                    const auto stride = read_control<int>(header, c);
                    if (stride && *stride > 0) record.stride = static_cast<std::size_t>(*stride);
                }
            }
            // Closes the gaps that dropped messages leave, so that buffer n always belongs to
            // record n. If message 0 is dropped and message 1 kept, its bytes move to buffer 0 and
            // its record to meta[0]. As `kept` never exceeds `i`, no message still to be examined
            // is overwritten.
            if (kept != i) std::memmove(buffers[kept].data(), buffers[i].data(), record.len);
            meta[kept++] = record;
        }
        // A batch of nothing but dropped datagrams: the next ones may be whole.
        if (kept > 0) return kept;
    }
}

}  // namespace hallet::runtime
