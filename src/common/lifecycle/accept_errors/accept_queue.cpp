/*
 * Takes connections off a listener's queue, turns them into Asio sockets, and waits for more.
 * After until_readable completes, a loop drains the queue through accept_one, and adopt then moves
 * each descriptor from its Accepted into a socket. Errors come back as values, and the descriptor
 * has one owner at every step.
 */
#include "common/lifecycle/accept_errors/accept_queue.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/sync/race.hpp"

namespace kestrune::common::accept_errors {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace detail {

boost::system::error_code accept_one(tcp::acceptor& listener, Accepted& out) {
    boost::system::error_code error;
    if (!listener.non_blocking()) {
        listener.non_blocking(true, error);
        if (error) return error;
    }
    for (;;) {
        // The kernel overwrites the length with the address's real size, so each attempt sets it
        // back to the full capacity.
        socklen_t length = static_cast<socklen_t>(out.remote.capacity());
        const int fd = ::accept4(listener.native_handle(), out.remote.data(), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            out.fd = os::UniqueFd(fd);
            out.remote.resize(length);
            return {};
        }
        // A signal interrupted the call, which says nothing about the queue, so it is simply tried
        // again.
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
        return {errno, boost::system::system_category()};
    }
}

}  // namespace detail

namespace {

// A socket whose implementation state can be told what is known of its descriptor.
class AdoptingSocket : public tcp::socket {
public:
    using tcp::socket::basic_stream_socket;

    void mark_own_non_blocking() {
        namespace ops = asio::detail::socket_ops;
        // This must follow assign, which sets these flags itself.
        auto& state = impl_.get_implementation().state_;
        state = static_cast<ops::state_type>((state & ~ops::possible_dup) | ops::internal_non_blocking);
    }
};

}  // namespace

boost::system::error_code adopt(Accepted& accepted, tcp::socket& socket) {
    AdoptingSocket adopting(socket.get_executor());
    boost::system::error_code error;
    adopting.assign(accepted.remote.protocol(), accepted.fd.get(), error);
    // On failure the descriptor is still owned by `accepted`, which closes it; releasing it
    // earlier would leak it here.
    if (error) return error;
    (void)accepted.fd.release();
    adopting.mark_own_non_blocking();
    socket = std::move(adopting);
    return {};
}

asio::awaitable<boost::system::error_code> until_readable(std::span<tcp::acceptor> listeners) {
    // A single listener needs neither the vector nor the race.
    if (listeners.size() == 1) {
        auto [error] = co_await listeners[0].async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
        co_return error;
    }
    using Wait = decltype(listeners[0].async_wait(tcp::acceptor::wait_read, asio::deferred));
    // Deferred waits are only descriptions of the operation; none starts until the race launches
    // them.
    std::vector<Wait> waits;
    waits.reserve(listeners.size());
    for (auto& listener : listeners) waits.push_back(listener.async_wait(tcp::acceptor::wait_read, asio::deferred));
    auto first = co_await sync::race_all(std::move(waits));
    co_return first.result;
}

}  // namespace kestrune::common::accept_errors
