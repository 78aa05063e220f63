/*
 * Owns one bound loopback socket and reads datagrams from it with time limits. open() finishes
 * every step that can fail before it builds the object, which then closes the descriptor when
 * destroyed. Datagrams wait in the kernel's receive buffer, so a test may send first and read
 * later; receive_until_quiet repeats receive_one, while empty() only polls and takes nothing.
 */
#include "support/udp_sink.hpp"

#include <utility>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrune::testing {

std::optional<UdpSink> UdpSink::open(bool ipv6) {
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    // Room for a whole report sent in one burst.
    const int buffer = 4 << 20;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // Zeroed, so the port is 0 and bind picks a free one; getsockname then writes the chosen port
    // back here.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (ipv6) {
        auto& address = reinterpret_cast<sockaddr_in6&>(storage);
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        length = sizeof address;
    } else {
        auto& address = reinterpret_cast<sockaddr_in&>(storage);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof address;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    const std::uint16_t port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                                          : reinterpret_cast<sockaddr_in&>(storage).sin_port);
    const boost::asio::ip::address address = ipv6 ? boost::asio::ip::address(boost::asio::ip::address_v6::loopback())
                                                  : boost::asio::ip::address(boost::asio::ip::address_v4::loopback());
    return UdpSink(fd, address, port);
}

// The source is left with -1, so only one destructor closes the descriptor.
UdpSink::UdpSink(UdpSink&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), address_(other.address_), port_(other.port_) {}

UdpSink::~UdpSink() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> UdpSink::receive_one(std::chrono::milliseconds timeout) const {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    // 131072 bytes, more than the 65535 a UDP length field can express, so no datagram is cut. An
    // empty datagram gives an empty string, not nullopt.
    std::string datagram(1 << 17, '\0');
    const auto n = ::recv(fd_, datagram.data(), datagram.size(), 0);
    if (n < 0) return std::nullopt;
    datagram.resize(static_cast<std::size_t>(n));
    return datagram;
}

// With first = 1000 ms and quiet = 50 ms, silence returns an empty list after 1000 ms; otherwise
// each datagram restarts a 50 ms wait.
std::vector<std::string> UdpSink::receive_until_quiet(std::chrono::milliseconds first,
                                                      std::chrono::milliseconds quiet) const {
    std::vector<std::string> out;
    for (auto wait = first;; wait = quiet) {
        auto datagram = receive_one(wait);
        if (!datagram) return out;
        out.push_back(std::move(*datagram));
    }
}

bool UdpSink::empty() const {
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, 0) == 0;
}

}  // namespace kestrune::testing
