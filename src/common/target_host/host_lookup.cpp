/*
 * Turns a host name into addresses without blocking the caller's executor. lookup_host answers a
 * literal on the spot; for a name it spawns lookup_on_pool, which runs getaddrinfo on the blocking
 * pool and sends the result through a one-shot channel that lookup_host awaits. The name, the
 * sender and the result are moved from step to step, so no step depends on the caller's frame.
 */
#include "common/target_host/host_lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/sync/blocking_pool.hpp"
#include "common/sync/oneshot.hpp"
#include "common/text_utils/ip_text.hpp"

namespace kestrune::common::target_host {

namespace {

namespace asio = boost::asio;

// getaddrinfo returns codes of its own, not errno values, so they are mapped to Asio's resolver
// errors.
boost::system::error_code lookup_error(int code) {
    switch (code) {
        case EAI_NONAME:
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
            return asio::error::host_not_found;
        case EAI_AGAIN: return asio::error::host_not_found_try_again;
        case EAI_SERVICE: return asio::error::service_not_found;
        // EAI_SYSTEM leaves the cause in errno, so the mapping has to run right after the failed
        // call, before another call can overwrite it.
        case EAI_SYSTEM: return {errno, boost::system::system_category()};
        default: return asio::error::no_recovery;
    }
}

// getaddrinfo, for the blocking pool. A name with a NUL byte would be looked up cut
// short, so it finds nothing.
HostAddresses lookup_blocking(const std::string& host) {
    if (host.find('\0') != std::string::npos) return std::unexpected(asio::error::host_not_found);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    addrinfo* list = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0) {
        return std::unexpected(lookup_error(rc));
    }
    std::vector<asio::ip::address> addresses;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        asio::ip::tcp::endpoint endpoint;
        // The family check above bounds ai_addrlen to an IPv4 or IPv6 socket address, both of
        // which fit the endpoint's storage. The copy also brings the family, by which address()
        // picks its form, and an IPv6 scope id.
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        addresses.push_back(endpoint.address());
    }
    ::freeaddrinfo(list);
    return addresses;
}

asio::awaitable<void> lookup_on_pool(asio::any_io_executor pool, std::string host,
                                     sync::oneshot::Sender<HostAddresses> answer) {
    // The job owns the name because it may still be running when the caller has stopped waiting.
    auto job = [name = std::move(host)] { return lookup_blocking(name); };
    auto done = co_await sync::run_blocking(std::move(pool), std::move(job));
    HostAddresses result = done ? std::move(*done) : std::unexpected(asio::error::no_recovery);
    (void)std::move(answer).send(std::move(result));
}

}  // namespace

std::optional<asio::ip::address> parse_ip_literal(const std::string& host) {
    if (auto ip = text_utils::parse_ip(host)) return ip;
    // Only a '%' can introduce a zone, so text without one is taken for a name and the second
    // parse is skipped.
    if (host.find('%') == std::string::npos) return std::nullopt;
    boost::system::error_code ec;
    auto scoped = asio::ip::make_address_v6(host, ec);
    if (ec) return std::nullopt;
    return asio::ip::address(scoped);
}

asio::awaitable<HostAddresses> lookup_host(asio::any_io_executor blocking_pool, std::string host) {
    if (const auto ip = parse_ip_literal(host)) co_return std::vector<asio::ip::address>{*ip};
    const auto executor = co_await asio::this_coro::executor;
    auto [sender, receiver] = sync::oneshot::channel<HostAddresses>(executor);
    asio::co_spawn(executor, lookup_on_pool(std::move(blocking_pool), std::move(host), std::move(sender)),
                   asio::detached);
    auto answer = co_await receiver.recv();
    // No value here means that the sender went away without sending, so the caller gets an error
    // instead of waiting forever.
    if (!answer) co_return std::unexpected(asio::error::no_recovery);
    co_return std::move(*answer);
}

}  // namespace kestrune::common::target_host
