/*
 * Turns socket addresses to and from text and moves UDP datagrams in batches together with their
 * ECN marks. Outgoing datagrams wait in TransmitBatcher until flush groups neighbours with the
 * same address and mark; UdpSocket::send cuts each group into GSO runs, and send_one makes the
 * system call for a run. Incoming ones land in a ReceiveBatch the caller owns, and their payload
 * spans point into it, so they must be used before the next receive with that batch. Once a
 * socket's segmentation offload is refused, a flag makes it send each datagram in its own call.
 */
#include "udp_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

namespace kestrune::tools {

namespace {

// The most a GSO call may carry: 64 segments and one UDP datagram's worth of bytes.
constexpr std::size_t kMaxGsoBytes = 65000;

// The result is ignored, so an option the kernel refuses leaves the socket usable and open() still
// succeeds.
void set_int(int fd, int level, int name, int value) { ::setsockopt(fd, level, name, &value, sizeof(value)); }

}  // namespace

std::optional<PeerAddress> parse_address(std::string_view text) {
    // Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:443" gives host
    // "[::1]" and port 443.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string host(text.substr(0, colon));
    const std::string port_text(text.substr(colon + 1));
    char* end = nullptr;
    const unsigned long port = std::strtoul(port_text.c_str(), &end, 10);
    // The empty check is needed because strtoul reads an empty text as 0 and leaves `end` on the
    // terminator, which would pass for port 0.
    if (port_text.empty() || *end != '\0' || port > 65535) return std::nullopt;
    // inet_pton takes no brackets, so they come off before the IPv6 attempt.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::array<std::uint8_t, 4> v4{};
    std::array<std::uint8_t, 16> v6{};
    if (inet_pton(AF_INET, host.c_str(), v4.data()) == 1) return PeerAddress::v4(v4, static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET6, host.c_str(), v6.data()) == 1) return PeerAddress::v6(v6, static_cast<std::uint16_t>(port));
    return std::nullopt;
}

std::string format_address(const PeerAddress& address) {
    char host[INET6_ADDRSTRLEN] = {};
    if (address.storage.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address.storage);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
        return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    // The brackets keep the port apart from the address, so parse_address can read the text back.
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

// The bytes cover family and port as well as the host, so two ports of one host are two keys.
std::string address_key(const PeerAddress& address) {
    return std::string(reinterpret_cast<const char*>(&address.storage), address.length);
}

PeerAddress with_port(const PeerAddress& address, std::uint16_t port) {
    PeerAddress out = address;
    if (out.storage.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&out.storage)->sin_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in6*>(&out.storage)->sin6_port = htons(port);
    }
    return out;
}

std::uint16_t port_of(const PeerAddress& address) {
    if (address.storage.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_port);
}

std::uint64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::string format_ecn(const std::array<std::uint64_t, 4>& counts) {
    // The index is the codepoint itself, where 1 is ECT(1) and 2 is ECT(0); the text names ECT(0)
    // first, hence index 2 before 1.
    return "not-ECT " + std::to_string(counts[0]) + ", ECT(0) " + std::to_string(counts[2]) + ", ECT(1) " +
           std::to_string(counts[1]) + ", CE " + std::to_string(counts[3]);
}

// 32 slots of 65536 bytes make 2 MiB. With room reserved for a full batch, filling the list in
// receive does not allocate.
ReceiveBatch::ReceiveBatch() : storage_(kSlots * kSlotSize) { datagrams_.reserve(kSlots); }

std::optional<UdpSocket> UdpSocket::open(const PeerAddress& bind_to, std::string& error) {
    const int family = bind_to.storage.ss_family;
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return std::nullopt;
    }
    // Room for a congestion window's burst either way.
    set_int(fd, SOL_SOCKET, SO_RCVBUF, 4 << 20);
    set_int(fd, SOL_SOCKET, SO_SNDBUF, 4 << 20);
    // The ECN codepoint of each received datagram, for the peer's ACK_ECN counts.
    if (family == AF_INET6) {
        set_int(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, 1);
        // Must come before bind. It lets a socket on the IPv6 wildcard take IPv4 traffic too, with
        // IPv4-mapped addresses.
        set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    }
    // Set on IPv6 sockets as well, because IPv4 datagrams reaching a dual-stack socket carry their
    // mark in the IPv4 option.
    set_int(fd, IPPROTO_IP, IP_RECVTOS, 1);
    // The path MTU is the QUIC stack's to find: no fragmentation, no kernel guess.
    set_int(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE);
    if (family == AF_INET6) set_int(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IP_PMTUDISC_PROBE);
    if (::bind(fd, bind_to.get(), bind_to.length) != 0) {
        // The text is built before close, which could overwrite errno.
        error = std::string("bind ") + format_address(bind_to) + ": " + std::strerror(errno);
        ::close(fd);
        return std::nullopt;
    }
    // Asks the kernel for the bound address, so that a bind to port 0 yields the port it picked.
    PeerAddress local;
    local.length = sizeof(local.storage);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local.storage), &local.length);
    return UdpSocket(fd, local);
}

// The source is left with -1, which its destructor skips, so the descriptor is closed once.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), local_(other.local_), gso_(other.gso_), counters_(other.counters_) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed first, or it would leak when a new socket replaces
        // an old one.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        local_ = other.local_;
        gso_ = other.gso_;
        counters_ = other.counters_;
    }
    return *this;
}

UdpSocket::~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
}

bool UdpSocket::receive(ReceiveBatch& batch) {
    // Cleared before the call, so a failed or empty receive leaves no datagrams from the previous
    // one.
    batch.datagrams_.clear();
    constexpr std::size_t kControl = CMSG_SPACE(sizeof(int)) * 2;
    std::array<mmsghdr, ReceiveBatch::kSlots> messages{};
    std::array<iovec, ReceiveBatch::kSlots> iovs{};
    std::array<sockaddr_storage, ReceiveBatch::kSlots> froms{};
    std::array<std::array<std::uint8_t, kControl>, ReceiveBatch::kSlots> controls{};
    for (std::size_t i = 0; i < ReceiveBatch::kSlots; ++i) {
        iovs[i] = iovec{batch.storage_.data() + i * ReceiveBatch::kSlotSize, ReceiveBatch::kSlotSize};
        messages[i].msg_hdr.msg_iov = &iovs[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &froms[i];
        // The kernel overwrites this with the real address length, which is read back below for
        // each datagram.
        messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        messages[i].msg_hdr.msg_control = controls[i].data();
        messages[i].msg_hdr.msg_controllen = kControl;
    }
    int n = -1;
    do {
        n = ::recvmmsg(fd_, messages.data(), ReceiveBatch::kSlots, 0, nullptr);
    } while (n < 0 && errno == EINTR);
    ++counters_.receive_calls;
    // Covers both an empty socket and a receive error; the caller cannot tell them apart.
    if (n <= 0) return false;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        const msghdr& hdr = messages[i].msg_hdr;
        // The payload was cut to the slot, so the datagram is counted and skipped.
        if ((hdr.msg_flags & MSG_TRUNC) != 0) {
            ++counters_.truncated;
            continue;
        }
        ReceivedDatagram out;
        std::memcpy(&out.from.storage, &froms[i], hdr.msg_namelen);
        out.from.length = hdr.msg_namelen;
        out.payload = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(iovs[i].iov_base),
                                                    messages[i].msg_len);
        for (cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(&hdr)); c != nullptr;
             c = CMSG_NXTHDR(const_cast<msghdr*>(&hdr), c)) {
            const bool tos = (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) ||
                             (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS);
            if (!tos) continue;
            // IP_TOS arrives as one byte, IPV6_TCLASS as an int.
            const std::uint8_t value = c->cmsg_len >= CMSG_LEN(sizeof(int))
                                           ? static_cast<std::uint8_t>(*reinterpret_cast<const int*>(CMSG_DATA(c)))
                                           : *CMSG_DATA(c);
            // The low two bits of the traffic class are the ECN codepoint: 0xB9 & 3 is 1, ECT(1).
            // Without such a control message it stays 0, not-ECT.
            out.ecn = value & 3U;
        }
        ++counters_.ecn_received[out.ecn];
        batch.datagrams_.push_back(out);
    }
    counters_.datagrams_received += batch.datagrams_.size();
    // True even when every datagram was truncated and the batch is empty, so a caller that drains
    // the socket goes on.
    return true;
}

// Sends `run` in one sendmsg, which the kernel cuts every `segment` bytes when it holds more than
// one datagram. `run` may hold at most kMaxBatch entries. False means only that offload was
// refused and the run must be sent singly; a dropped datagram still returns true.
bool UdpSocket::send_one(const PeerAddress& to, std::uint8_t ecn, std::span<const std::span<const std::uint8_t>> run,
                         std::size_t segment) {
    std::array<iovec, TransmitBatcher::kMaxBatch> iovs{};
    for (std::size_t i = 0; i < run.size(); ++i) {
        iovs[i] = iovec{const_cast<std::uint8_t*>(run[i].data()), run[i].size()};
    }
    // Zeroed because CMSG_NXTHDR may look at the length field of the header it is about to return.
    alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(std::uint16_t))> control{};
    msghdr hdr{};
    hdr.msg_name = const_cast<sockaddr*>(to.get());
    hdr.msg_namelen = to.length;
    hdr.msg_iov = iovs.data();
    hdr.msg_iovlen = run.size();
    hdr.msg_control = control.data();
    // The full size for now, or CMSG_NXTHDR would find no room for the second header.
    hdr.msg_controllen = control.size();
    std::size_t used = 0;
    cmsghdr* c = CMSG_FIRSTHDR(&hdr);
    // An IPv4-mapped destination leaves a dual-stack socket by the IPv4 path, which reads
    // the IPv4 option only.
    const bool v6 = to.storage.ss_family == AF_INET6 &&
                    !IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(&to.storage)->sin6_addr);
    c->cmsg_level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
    c->cmsg_type = v6 ? IPV6_TCLASS : IP_TOS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    const int tos = ecn;
    std::memcpy(CMSG_DATA(c), &tos, sizeof(tos));
    used += CMSG_SPACE(sizeof(int));
    if (run.size() > 1) {
        c = CMSG_NXTHDR(&hdr, c);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        // Fits in 16 bits, since a run of several datagrams totals at most kMaxGsoBytes.
        const auto size = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(c), &size, sizeof(size));
        used += CMSG_SPACE(sizeof(std::uint16_t));
    }
    // Trimmed to what was filled in: a single datagram has no segment header, and the kernel would
    // reject an empty one.
    hdr.msg_controllen = used;
    // Each full-buffer attempt waits up to 1 ms, so a stuck socket holds the caller for about 50
    // ms before the run is dropped.
    for (int attempt = 0; attempt < 50; ++attempt) {
        ++counters_.send_calls;
        if (::sendmsg(fd_, &hdr, 0) >= 0) {
            counters_.datagrams_sent += run.size();
            counters_.ecn_sent[ecn & 3U] += run.size();
            return true;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 1);
            continue;
        }
        // No segmentation offload here: one datagram per call from now on.
        if (run.size() > 1 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
            // Stays off for the socket's lifetime and follows it through moves, so the refusal is
            // not met again on each send.
            gso_ = false;
            return false;
        }
        return true;  // EMSGSIZE, an unreachable peer: dropped as a network would
    }
    return true;
}

void UdpSocket::send(const PeerAddress& to, std::uint8_t ecn,
                     std::span<const std::span<const std::uint8_t>> datagrams) {
    std::size_t begin = 0;
    while (begin < datagrams.size()) {
        // The first datagram sets the run's segment size. Sizes 1200, 1200, 700, 1200 give a run
        // of three, ended by the shorter one, then a run of one. At 1452 bytes the byte limit ends
        // a run at 44 datagrams (63888 bytes), before the count of 64.
        const std::size_t segment = datagrams[begin].size();
        std::size_t end = begin + 1;
        std::size_t bytes = segment;
        // A run: equal sizes, the last one possibly shorter, within GSO's limits.
        while (gso_ && end < datagrams.size() && end - begin < TransmitBatcher::kMaxBatch &&
               bytes + datagrams[end].size() <= kMaxGsoBytes && datagrams[end].size() <= segment &&
               datagrams[end - 1].size() == segment) {
            bytes += datagrams[end].size();
            ++end;
        }
        if (!send_one(to, ecn, datagrams.subspan(begin, end - begin), segment)) {
            // Repeats the refused run one datagram at a time. The results need no check, as a run
            // of one never returns false.
            for (std::size_t i = begin; i < end; ++i) send_one(to, ecn, datagrams.subspan(i, 1), datagrams[i].size());
        }
        begin = end;
    }
}

// Only queues the datagram; nothing goes out until flush.
void TransmitBatcher::add(testing::PeerDatagram datagram) { pending_.push_back(std::move(datagram)); }

void TransmitBatcher::flush(UdpSocket& socket) {
    std::size_t begin = 0;
    while (begin < pending_.size()) {
        std::size_t end = begin + 1;
        // Only neighbours are grouped, which keeps the order of sending: addresses A, A, B, A make
        // three sends.
        while (end < pending_.size() && pending_[end].ecn == pending_[begin].ecn &&
               pending_[end].remote == pending_[begin].remote) {
            ++end;
        }
        views_.clear();
        // The views point into the payloads in pending_, so pending_ must stay unchanged until the
        // send returns.
        for (std::size_t i = begin; i < end; ++i) views_.emplace_back(pending_[i].payload);
        socket.send(pending_[begin].remote, pending_[begin].ecn, views_);
        begin = end;
    }
    // Emptied whatever became of the datagrams; dropped ones are not kept for another try.
    pending_.clear();
}

}  // namespace kestrune::tools
