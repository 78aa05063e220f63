#pragma once

// A UDP socket on a loopback address, with a port the system chose, that a test or a
// demo reads datagrams from: where the StatsD reporter's datagrams are caught.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace kestrune::testing {

class UdpSink {
public:
    // Empty when the host has no loopback address of that family.
    static std::optional<UdpSink> open(bool ipv6);

    UdpSink(UdpSink&& other) noexcept;
    UdpSink& operator=(UdpSink&&) = delete;
    ~UdpSink();

    [[nodiscard]] boost::asio::ip::address address() const { return address_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }

    // The next datagram, or empty when none comes within `timeout`.
    [[nodiscard]] std::optional<std::string> receive_one(std::chrono::milliseconds timeout) const;
    // Every datagram until none has come for `quiet`, waiting at most `first` for the first.
    [[nodiscard]] std::vector<std::string> receive_until_quiet(std::chrono::milliseconds first,
                                                               std::chrono::milliseconds quiet) const;
    // True when no datagram is waiting now.
    [[nodiscard]] bool empty() const;

private:
    UdpSink(int fd, boost::asio::ip::address address, std::uint16_t port) : fd_(fd), address_(address), port_(port) {}
    int fd_;
    boost::asio::ip::address address_;
    std::uint16_t port_;
};

}  // namespace kestrune::testing
