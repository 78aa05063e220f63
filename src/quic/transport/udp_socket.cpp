#include "quic/transport/udp_socket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/ip/udp.hpp>

namespace kestrune::quic::transport::hallet {

using common::gateway_errors::GatewayError;

std::expected<UdpSocketFd, GatewayError> HalletAcceptor::build_udp_socket(const common::config::SocketAddress& address) {
    const auto failure = [](const char* step) {
        auto error = common::errors::Error(std::error_code(errno, std::system_category())).context(step);
        return std::unexpected(GatewayError(common::gateway_errors::Internal{}, std::nullopt, false, std::move(error)));
    };
    const boost::asio::ip::udp::endpoint native(address.ip, address.port);
    const int family = native.protocol().family();
    UdpSocketFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!fd) return failure("Failure socket creation");
    const int on = 1;
    if (family == AF_INET6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
        return failure("Failure setting options");
    }
    if (::bind(fd.get(), native.data(), static_cast<socklen_t>(native.size())) != 0) return failure("Failure binding");
    return fd;
}

}  // namespace kestrune::quic::transport::hallet
