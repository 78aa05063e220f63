/*
 * Takes one socket through a fixed run of system calls: create, set options, bind, and listen when
 * a backlog is given. The descriptor sits in a UniqueFd from the start, so every early return
 * closes it, and success moves it out to the caller. Options precede bind because address reuse
 * and the IPv6-only choice must be in force when the address is claimed.
 */
#include "common/os/bound_socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/ip/tcp.hpp>

namespace kestrune::common::os {

using errors::Error;
using errors::Result;

Result<UniqueFd> bind_socket(const boost::asio::ip::address& ip, std::uint16_t port, const SocketOptions& options) {
    // Reads errno, so it has to run straight after the failing call. The error is built before the
    // UniqueFd destructor closes the socket, so that close cannot overwrite the code.
    const auto failure = [](const char* step) {
        return std::unexpected(Error(std::error_code(errno, std::system_category())).context(step));
    };
    const auto set_flag = [](int fd, int level, int name) {
        const int on = 1;
        return ::setsockopt(fd, level, name, &on, sizeof on) == 0;
    };
    // The socket address of either transport has the same bytes; the TCP endpoint lays it out.
    const boost::asio::ip::tcp::endpoint native(ip, port);
    const bool tcp = options.transport == Transport::Tcp;
    UniqueFd fd(::socket(native.protocol().family(), (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC,
                         tcp ? IPPROTO_TCP : IPPROTO_UDP));
    if (!fd) return failure("Failure socket creation");
    if (options.ipv6_only && ip.is_v6() && !set_flag(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY)) {
        return failure("Failure setting options");
    }
    if (options.reuse_address && !set_flag(fd.get(), SOL_SOCKET, SO_REUSEADDR)) {
        return failure("Failure setting socket option for reusing");
    }
    if (options.non_blocking) {
        const int flags = ::fcntl(fd.get(), F_GETFL);
        // F_SETFL replaces the status flags as a set, so O_NONBLOCK is added to those just read.
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
            return failure("Failure to set socket to non-blocking");
        }
    }
    if (options.no_delay && !set_flag(fd.get(), IPPROTO_TCP, TCP_NODELAY))
        return failure("Failure to set socket to nodelay");
    // An endpoint's size is at most that of a sockaddr_in6.
    if (::bind(fd.get(), native.data(), static_cast<socklen_t>(native.size())) != 0) return failure("Failure binding");
    // Presence decides, not the value: a backlog of 0 still listens.
    if (options.backlog && ::listen(fd.get(), *options.backlog) != 0) return failure("Failure listening");
    return fd;
}

}  // namespace kestrune::common::os
