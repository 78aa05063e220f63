#pragma once

// Loopback UDP sockets for the runtime's tests, and a system-call seam that injects results.

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hallet/runtime/udp_state.hpp"

namespace hallet::runtime::test_sockets {

// A bound UDP socket, closed at the end of the scope unless released.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

inline SocketAddress parse_address(const std::string& ip, std::uint16_t port) {
    if (ip.find(':') != std::string::npos) {
        std::array<std::uint8_t, 16> bytes{};
        EXPECT_EQ(::inet_pton(AF_INET6, ip.c_str(), bytes.data()), 1) << ip;
        return SocketAddress::v6(bytes, port);
    }
    std::array<std::uint8_t, 4> bytes{};
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), bytes.data()), 1) << ip;
    return SocketAddress::v4(bytes, port);
}

inline IpAddress ip_of(const std::string& ip) {
    const auto address = parse_address(ip, 0);
    return IpAddress{address.family, address.ip};
}

// A UDP socket bound to `ip` with a port the system chose; an IPv6 one is IPv6-only unless
// `dual_stack`.
inline Fd bind_udp(const std::string& ip, bool dual_stack = false) {
    const auto address = parse_address(ip, 0);
    const bool v6 = address.family == SocketAddress::Family::V6;
    Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_GE(fd.get(), 0);
    if (v6) {
        const int only = dual_stack ? 0 : 1;
        EXPECT_EQ(::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only)), 0);
    }
    ::sockaddr_storage storage{};
    const auto size = to_sockaddr(address, v6, storage);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const ::sockaddr*>(&storage), size), 0) << std::strerror(errno);
    return fd;
}

inline std::uint16_t port_of(const Fd& fd) { return local_address_of(fd.get()).value().port; }

// One datagram with a plain sendto, beside the layer under test.
inline void send_plain(const Fd& from, const SocketAddress& to, std::span<const std::uint8_t> bytes) {
    ::sockaddr_storage storage{};
    const auto size = to_sockaddr(to, local_address_of(from.get()).value().family == SocketAddress::Family::V6,
                                  storage);
    ASSERT_EQ(::sendto(from.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const ::sockaddr*>(&storage), size),
              static_cast<::ssize_t>(bytes.size()));
}

// Waits up to `ms` (two seconds by default) for `fd` to be readable. Loopback delivers
// within the sending call, so 0 tells whether a datagram was sent at all.
inline bool wait_readable(int fd, int ms = 2000) {
    ::pollfd probe{fd, POLLIN, 0};
    return ::poll(&probe, 1, ms) == 1;
}

// Results injected in place of the kernel's; every call not scripted goes to the kernel.
class ScriptedCalls : public SystemCalls {
public:
    std::deque<long> send_results;         // consumed one per send
    std::optional<long> segmented_result;  // every send that asks for segmentation
    std::deque<int> receive_results;       // consumed one per receive
    // When set, stands for the kernel's receive (after `receive_results` are used up).
    std::function<int(std::span<::mmsghdr>)> fake_receive;
    std::map<std::pair<int, int>, int> option_results;           // (level, name) -> set's result
    std::map<std::pair<int, int>, int> read_results;             // (level, name) -> get's -errno
    std::vector<std::pair<int, int>> options_asked;              // (name, value) of each SOL_SOCKET int set
    std::optional<std::chrono::steady_clock::time_point> clock;  // none: the real one
    int sends = 0;
    int receives = 0;

    long send_message(int fd, const ::msghdr& message) override {
        ++sends;
        if (segmented_result && has_segment(message)) return *segmented_result;
        if (!send_results.empty()) {
            const long result = send_results.front();
            send_results.pop_front();
            return result;
        }
        return SystemCalls::send_message(fd, message);
    }
    int receive_messages(int fd, std::span<::mmsghdr> messages) override {
        ++receives;
        if (!receive_results.empty()) {
            const int result = receive_results.front();
            receive_results.pop_front();
            return result;
        }
        if (fake_receive) return fake_receive(messages);
        return SystemCalls::receive_messages(fd, messages);
    }
    int set_option(int fd, int level, int name, const void* value, ::socklen_t size) override {
        if (level == SOL_SOCKET && size == sizeof(int)) {
            int asked = 0;
            std::memcpy(&asked, value, sizeof asked);
            options_asked.emplace_back(name, asked);
        }
        if (const auto it = option_results.find({level, name}); it != option_results.end()) return it->second;
        return SystemCalls::set_option(fd, level, name, value, size);
    }
    int get_option(int fd, int level, int name, void* value, ::socklen_t* size) override {
        if (const auto it = read_results.find({level, name}); it != read_results.end()) return it->second;
        return SystemCalls::get_option(fd, level, name, value, size);
    }
    std::chrono::steady_clock::time_point now() override { return clock ? *clock : SystemCalls::now(); }

private:
    static bool has_segment(const ::msghdr& message) {
        for (auto* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(const_cast<::msghdr*>(&message), c)) {
            if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_SEGMENT) return true;
        }
        return false;
    }
};

}  // namespace hallet::runtime::test_sockets
