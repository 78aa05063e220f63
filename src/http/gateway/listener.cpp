/*
 * Opens a listening TCP socket for a configured address, hands it to Asio as an acceptor, and logs
 * the endpoints listened on. The options are set with plain system calls before the bind, and a
 * failed step returns an error naming that step while the owning descriptor closes the socket.
 */
#include "http/gateway/listener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <system_error>

#include "common/os/file_reading.hpp"

namespace kestrune::http::gateway {

namespace {
constexpr std::string_view kLogTarget = "kestrune_lib::http::gateway";
}

namespace asio = boost::asio;
using common::errors::Error;
using common::errors::Result;

// Clamps to what listen() can take as an int: 3000000000 becomes 2147483647 instead of turning
// negative in the cast.
int listen_backlog(std::uint32_t tcp_max_connections) {
    constexpr std::uint32_t kMax = std::numeric_limits<int>::max();
    return static_cast<int>(tcp_max_connections < kMax ? tcp_max_connections : kMax);
}

Result<asio::ip::tcp::acceptor> build_tcp_listner(const common::config::Config& config,
                                                  const common::config::SocketAddress& address,
                                                  const asio::any_io_executor& executor) {
    // errno is read while the return value is being built, before the descriptor's destructor runs
    // and could overwrite it.
    const auto failure = [](const char* step) {
        return std::unexpected(Error(std::error_code(errno, std::system_category())).context(step));
    };
    const asio::ip::tcp::endpoint native(address.ip, address.port);
    const int family = native.protocol().family();
    common::os::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd) return failure("Failure socket creation");
    const int on = 1;
    // Keeps an IPv6 listener off IPv4 traffic, so the wildcard addresses of both families can be
    // bound to the same port.
    if (family == AF_INET6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
        return failure("Failure setting options");
    }
    // Lets a restart bind the port while old connections are still in TIME_WAIT; it has to come
    // before bind.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        return failure("Failure setting socket option for reusing");
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return failure("Failure to set socket to non-blocking");
    if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return failure("Failure to set socket to nodelay");
    if (::bind(fd.get(), native.data(), static_cast<socklen_t>(native.size())) != 0) return failure("Failure binding");
    if (::listen(fd.get(), listen_backlog(config.gateway.tcp_max_connections)) != 0) return failure("Failure listening");

    asio::ip::tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    // The acceptor owns the descriptor only once assign succeeds, so release() follows the check:
    // earlier would leak it on failure, and leaving it out would close it twice.
    acceptor.assign(native.protocol(), fd.get(), ec);
    if (ec) return std::unexpected(Error(std::error_code(ec)).context("Failure socket conversion"));
    (void)fd.release();
    return acceptor;
}

void log_listen_endpoints(std::span<const common::config::SocketAddress> endpoints, const common::logging::Span& span) {
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        KLOG_INFO(span, "Listening on '{}' ({}/{})", common::config::to_string(endpoints[i]), i + 1, endpoints.size());
    }
}

}  // namespace kestrune::http::gateway
