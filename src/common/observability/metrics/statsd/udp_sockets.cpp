/*
 * Opens, owns and uses the UDP sockets of the reporter. bind creates them through open_bound, and
 * send picks one by the address family of the endpoint after unwrapping IPv4-mapped addresses. A
 * descriptor of -1 means no socket, and moves, close_all and send all rely on that marker. Each
 * descriptor has a single owner, which closes it on destruction or when another object is moved
 * in.
 */
#include "common/observability/metrics/statsd/udp_sockets.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrune::common::metrics::statsd {

namespace {

std::unexpected<errors::Error> bind_failure(int error) {
    return std::unexpected(errors::Error(std::error_code(error, std::system_category()))
                               .context("Cannot bind the address for Statsd reporter"));
}

// A bound, non-blocking socket of `family`, or the errno of the step that failed.
std::pair<int, int> open_bound(int family) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return {-1, errno};
    const int buffer = StatsdSockets::kSendBufferBytes;
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);  // a smaller buffer still works
    int result = 0;
    if (family == AF_INET) {
        // Zero initialization leaves the port at 0, which asks the system to choose a free one.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        result = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    } else {
        const int only = 1;
        // This must come before bind, since the option cannot be changed on a bound socket. Unlike
        // the buffer size, a failure here fails the whole open.
        result = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        if (result == 0) {
            sockaddr_in6 any{};
            any.sin6_family = AF_INET6;
            any.sin6_addr = in6addr_any;
            result = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
        }
    }
    if (result != 0) {
        // errno is saved before close, which may overwrite it.
        const int error = errno;
        ::close(fd);
        return {-1, error};
    }
    return {fd, 0};
}

}  // namespace

errors::Result<StatsdSockets> StatsdSockets::bind(bool with_ipv6) {
    const auto [ipv4, error4] = open_bound(AF_INET);
    if (ipv4 < 0) return bind_failure(error4);
    // The object takes ownership of the IPv4 descriptor before the IPv6 one is opened, so a
    // failure there closes the first socket on return.
    StatsdSockets sockets(ipv4, -1);
    if (with_ipv6) {
        const auto [ipv6, error6] = open_bound(AF_INET6);
        if (ipv6 < 0) return bind_failure(error6);
        sockets.ipv6_ = ipv6;
    }
    return sockets;
}

// The source is left with -1 in both fields, so its destructor closes nothing.
StatsdSockets::StatsdSockets(StatsdSockets&& other) noexcept
    : ipv4_(std::exchange(other.ipv4_, -1)), ipv6_(std::exchange(other.ipv6_, -1)) {}

StatsdSockets& StatsdSockets::operator=(StatsdSockets&& other) noexcept {
    if (this != &other) {
        // The descriptors held so far are closed before being overwritten, or they would leak; the
        // self-assignment check keeps this from closing the very sockets being moved.
        close_all();
        ipv4_ = std::exchange(other.ipv4_, -1);
        ipv6_ = std::exchange(other.ipv6_, -1);
    }
    return *this;
}

StatsdSockets::~StatsdSockets() { close_all(); }

void StatsdSockets::close_all() noexcept {
    if (ipv4_ >= 0) ::close(ipv4_);
    if (ipv6_ >= 0) ::close(ipv6_);
    ipv4_ = -1;
    ipv6_ = -1;
}

bool StatsdSockets::send(const config::SocketAddress& to, std::string_view datagram) const noexcept {
    constexpr int kFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
    auto ip = to.ip;
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
        ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    }
    if (ip.is_v4()) {
        if (ipv4_ < 0) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(to.port);
        const auto bytes = ip.to_v4().to_bytes();
        // to_bytes already gives network order, so the address is copied as is, while the port
        // needs htons.
        std::memcpy(&address.sin_addr, bytes.data(), bytes.size());
        return ::sendto(ipv4_, datagram.data(), datagram.size(), kFlags, reinterpret_cast<const sockaddr*>(&address),
                        sizeof address) >= 0;
    }
    if (ipv6_ < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(to.port);
    const auto v6 = ip.to_v6();
    const auto bytes = v6.to_bytes();
    std::memcpy(&address.sin6_addr, bytes.data(), bytes.size());
    // The scope id names the interface for link-local addresses, which are ambiguous without it.
    address.sin6_scope_id = static_cast<std::uint32_t>(v6.scope_id());
    return ::sendto(ipv6_, datagram.data(), datagram.size(), kFlags, reinterpret_cast<const sockaddr*>(&address),
                    sizeof address) >= 0;
}

}  // namespace kestrune::common::metrics::statsd
