/*
 * Opens TCP listening sockets and turns them into Asio acceptors. Building one binds a descriptor
 * with the gateway's options, then moves it, with the address's IP, to the adopting step, which
 * ties it to the executor. The functions share no state, and logging the endpoints touches no
 * socket.
 */
#include "http/listener/listener.hpp"

#include <limits>
#include <system_error>
#include <utility>

#include "common/os/bound_socket.hpp"

namespace kestrune::http::listener {

namespace asio = boost::asio;
using common::errors::Result;

int listen_backlog(std::uint32_t tcp_max_connections) {
    constexpr std::uint32_t kMax = std::numeric_limits<int>::max();
    // Compared while still unsigned: 3000000000 cast directly would turn negative, but gives
    // 2147483647 here; 4096 stays 4096.
    return static_cast<int>(tcp_max_connections < kMax ? tcp_max_connections : kMax);
}

Result<asio::ip::tcp::acceptor> build_tcp_listner(const common::config::Config& config,
                                                  const common::config::SocketAddress& address,
                                                  const asio::any_io_executor& executor) {
    common::os::UniqueFd fd;
    // A failed bind returns here with its own context, so the context added below marks adoption
    // failures alone.
    KESTRUNE_TRY_ASSIGN(fd, common::os::bind_socket(address.ip, address.port,
                                                    {.transport = common::os::Transport::Tcp,
                                                     .ipv6_only = true,
                                                     .reuse_address = true,
                                                     .non_blocking = true,
                                                     .no_delay = true,
                                                     .backlog = listen_backlog(config.gateway.tcp_max_connections)}));
    return common::errors::with_context(adopt_listener(std::move(fd), address.ip, executor),
                                        "Failure socket conversion");
}

Result<asio::ip::tcp::acceptor> adopt_listener(common::os::UniqueFd fd, const asio::ip::address& ip,
                                               const asio::any_io_executor& executor) {
    asio::ip::tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    // The descriptor still belongs to `fd` during this call, so a failure closes it on return.
    // Only after success is it released, leaving the acceptor as sole owner; without that release
    // both would close it.
    acceptor.assign(ip.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd.get(), ec);
    if (ec) return common::errors::fail(std::error_code(ec));
    (void)fd.release();
    return acceptor;
}

void log_listen_endpoints(std::span<const common::config::SocketAddress> endpoints, const common::logging::Span& span) {
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        // Positions count from one: two endpoints give 1/2 and 2/2, an empty list logs nothing.
        KLOG_INFO(span, "Listening on '{}' ({}/{})", common::config::to_string(endpoints[i]), i + 1, endpoints.size());
    }
}

}  // namespace kestrune::http::listener
