#pragma once

// The reporter's UDP sockets: "0.0.0.0:0" always, and "[::]:0" (IPv6 only) when an
// endpoint is IPv6. Both are non-blocking with a 1 MiB send buffer, so the exporter
// never waits on the network; a datagram that cannot be sent is lost for that endpoint.

#include <string_view>

#include "common/config/config.hpp"
#include "common/errors/error.hpp"

namespace kestrune::common::metrics::statsd {

class StatsdSockets {
public:
    static constexpr int kSendBufferBytes = 1 << 20;

    // Fails with "Cannot bind the address for Statsd reporter" over the system error.
    [[nodiscard]] static errors::Result<StatsdSockets> bind(bool with_ipv6);

    StatsdSockets(StatsdSockets&& other) noexcept;
    StatsdSockets& operator=(StatsdSockets&& other) noexcept;
    StatsdSockets(const StatsdSockets&) = delete;
    StatsdSockets& operator=(const StatsdSockets&) = delete;
    ~StatsdSockets();

    // One non-blocking send; false when the system refused it. An IPv4-mapped IPv6
    // endpoint is sent to through the IPv4 socket.
    bool send(const config::SocketAddress& to, std::string_view datagram) const noexcept;

    [[nodiscard]] bool has_ipv6() const noexcept { return ipv6_ >= 0; }

private:
    StatsdSockets(int ipv4, int ipv6) noexcept : ipv4_(ipv4), ipv6_(ipv6) {}
    void close_all() noexcept;

    int ipv4_ = -1;
    int ipv6_ = -1;
};

}  // namespace kestrune::common::metrics::statsd
