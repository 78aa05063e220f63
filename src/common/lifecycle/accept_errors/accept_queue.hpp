#pragma once

// Accepting under a burst. An accept loop wakes when a listener becomes readable, then
// takes what is queued with non-blocking accepts, a bounded number per turn so that its
// control stream is still seen between turns. One wake-up (and one wait set up) serves
// many connections, so a flood of connects does not overflow the listen queue.

#include <cstddef>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "common/os/file_reading.hpp"

namespace kestrune::common::accept_errors {

// Connections one listener gives in one turn at most. Between turns a loop lets the
// other work of its executor run (for the services, one strand they share) and looks
// at its control stream; that trip costs about what a few dozen accepts do, so a turn
// is long enough to make it small (under 5%) and short enough (about 2 ms of accepts
// and closes) that the control stream and the other services are seen promptly.
inline constexpr std::size_t kTurnLimit = 256;

// A connection taken from a listener's queue: its descriptor (owned, closed with it;
// non-blocking) and the address of the peer.
struct Accepted {
    os::UniqueFd fd;
    boost::asio::ip::tcp::endpoint remote;
};

// Makes `accepted` the descriptor of `socket` (closed, of any executor), which owns it
// from then on. Asio takes a descriptor handed to it for a possible duplicate of one open
// elsewhere: before closing it, it would take it out of its epoll set with a system call
// of its own, and it would make it non-blocking with another at its first wait. A
// descriptor from the listener's queue is this socket's alone and non-blocking already,
// and the socket is told so: two system calls fewer per connection.
boost::system::error_code adopt(Accepted& accepted, boost::asio::ip::tcp::socket& socket);

// How a turn ended.
struct Turn {
    std::size_t accepted = 0;
    // The queue was found empty. Otherwise the turn stopped at its limit or on `error`.
    bool drained = false;
    // The accept that failed (an empty queue is no failure); the connections before it
    // were taken.
    boost::system::error_code error;
};

namespace detail {
// One non-blocking accept: a connection, or would_block once the queue is empty, or the
// failure. Puts the listener in non-blocking mode first, if it is not.
boost::system::error_code accept_one(boost::asio::ip::tcp::acceptor& listener, Accepted& out);
}  // namespace detail

// Takes up to `limit` connections queued on `listener` without waiting, handing each to
// `on_accepted(Accepted)` as it comes.
template <class OnAccepted>
Turn accept_queued(boost::asio::ip::tcp::acceptor& listener, std::size_t limit, OnAccepted&& on_accepted) {
    Turn turn;
    while (turn.accepted < limit) {
        Accepted accepted;
        const auto error = detail::accept_one(listener, accepted);
        if (error == boost::asio::error::would_block) {
            turn.drained = true;
            break;
        }
        if (error) {
            turn.error = error;
            break;
        }
        ++turn.accepted;
        on_accepted(std::move(accepted));
    }
    return turn;
}

// One turn over several listeners, each giving up to `limit`: drained only when every
// queue was found empty; the first failure ends the turn.
template <class OnAccepted>
Turn accept_queued(std::span<boost::asio::ip::tcp::acceptor> listeners, std::size_t limit, OnAccepted&& on_accepted) {
    Turn all;
    all.drained = true;
    for (auto& listener : listeners) {
        const auto turn = accept_queued(listener, limit, on_accepted);
        all.accepted += turn.accepted;
        all.drained = all.drained && turn.drained;
        all.error = turn.error;
        if (all.error) break;
    }
    return all;
}

// Completes when one of `listeners` becomes readable, with the error of the wait that
// completed first. The reactor reports arrivals, not connections that already wait: a
// loop that may have left some queued (a turn stopped at its limit or on a failure, or a
// readiness that fired was withdrawn when its wait lost a race) takes them first. The
// listeners must outlive the wait.
boost::asio::awaitable<boost::system::error_code> until_readable(std::span<boost::asio::ip::tcp::acceptor> listeners);

}  // namespace kestrune::common::accept_errors
