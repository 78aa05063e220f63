/*
 * Tests taking queued connections from a listener in bounded turns, turning an accepted descriptor
 * into an Asio socket, and waiting until a listener has something to accept. The fixture supplies
 * the io_context, a loopback listener and clients that connect without being accepted.
 * accept_queued hands each connection to a callback and returns a count, whether the queue was
 * emptied, and an error; adopt then moves the descriptor into a socket.
 */
#include "common/lifecycle/accept_errors/accept_queue.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "support/run_async.hpp"

namespace kestrune::common::accept_errors {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

class AcceptQueueTest : public ::testing::Test {
protected:
    asio::io_context io;
    // Port 0 lets the kernel choose a free port, which connect reads back from local_endpoint. The
    // listener is declared after io because it is built on it and has to be destroyed first.
    tcp::acceptor listener{io, {asio::ip::make_address("127.0.0.1"), 0}};

    // Connects `count` clients; each handshake completes in the kernel, unaccepted.
    std::vector<tcp::socket> connect(std::size_t count, const tcp::acceptor& to) {
        std::vector<tcp::socket> clients;
        for (std::size_t i = 0; i < count; ++i) clients.emplace_back(io).connect(to.local_endpoint());
        return clients;
    }
};

TEST_F(AcceptQueueTest, ATurnTakesUpToItsLimitWithThePeersAddressesAndSaysWhenTheQueueIsEmpty) {
    auto clients = connect(5, listener);
    std::vector<Accepted> accepted;
    const auto take = [&](Accepted connection) { accepted.push_back(std::move(connection)); };

    // Five clients wait and the limit is 3, so two stay queued and drained is false. The next turn
    // takes those two, finds nothing more before its limit of 10, and reports drained.
    const auto first = accept_queued(listener, 3, take);
    EXPECT_EQ(first.accepted, 3U);
    EXPECT_FALSE(first.drained) << "stopped at its limit";
    EXPECT_FALSE(first.error);
    EXPECT_TRUE(listener.non_blocking()) << "accepts never wait";

    const auto second = accept_queued(listener, 10, take);
    EXPECT_EQ(second.accepted, 2U);
    EXPECT_TRUE(second.drained);
    EXPECT_FALSE(second.error);

    ASSERT_EQ(accepted.size(), clients.size());
    // Connections come out in the order in which the clients connected, so the entry at i must
    // carry the address of client i.
    for (std::size_t i = 0; i < clients.size(); ++i) {
        EXPECT_TRUE(accepted[i].fd);
        EXPECT_EQ(accepted[i].remote, clients[i].local_endpoint()) << i;
    }
    // An empty queue is a normal result: nothing accepted, drained true.
    const auto empty = accept_queued(listener, 10, take);
    EXPECT_EQ(empty.accepted, 0U);
    EXPECT_TRUE(empty.drained);
}

TEST_F(AcceptQueueTest, AnAdoptedConnectionBehavesAsAnyBlockingSocketAndClosesItsDescriptor) {
    auto clients = connect(1, listener);
    std::optional<Accepted> accepted;
    (void)accept_queued(listener, 1, [&](Accepted connection) { accepted = std::move(connection); });
    ASSERT_TRUE(accepted);
    tcp::socket socket(io);
    // adopt returns an error code, so false means success. Ownership moves with it: accepted must
    // no longer hold the descriptor, or it would be closed twice.
    ASSERT_FALSE(adopt(*accepted, socket));
    EXPECT_FALSE(accepted->fd) << "the socket owns the descriptor";
    EXPECT_FALSE(socket.non_blocking()) << "its synchronous calls still wait";
    // The descriptor itself is non-blocking, while Asio's own flag is off. In that state Asio's
    // synchronous calls wait for readiness instead of returning would_block, which the exchange
    // below depends on.
    EXPECT_TRUE(socket.native_non_blocking());

    asio::write(clients[0], asio::buffer(std::string_view("ping")));
    std::string got(4, '\0');
    asio::read(socket, asio::buffer(got));
    EXPECT_EQ(got, "ping");
    asio::write(socket, asio::buffer(std::string_view("pong")));
    asio::read(clients[0], asio::buffer(got));
    EXPECT_EQ(got, "pong");

    // The number is saved first, because a closed socket no longer gives it. fcntl then fails with
    // EBADF if the descriptor was really closed; nothing may open a new one in between, since the
    // kernel could reuse the number.
    const int descriptor = socket.native_handle();
    socket.close();
    errno = 0;
    EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(AcceptQueueTest, AFailedAcceptEndsTheTurnWithItsError) {
    ASSERT_EQ(::shutdown(listener.native_handle(), SHUT_RD), 0);  // every accept now fails
    const auto turn = accept_queued(listener, 10, [](Accepted) { FAIL() << "nothing to accept"; });
    EXPECT_EQ(turn.accepted, 0U);
    EXPECT_FALSE(turn.drained);
    // A failed accept is told apart from an empty queue by drained staying false. The errno is
    // reported in the system category.
    EXPECT_EQ(turn.error, boost::system::error_code(EINVAL, boost::system::system_category()));
}

TEST_F(AcceptQueueTest, UntilReadableEndsWhenAnyListenerHasAConnection) {
    for (const std::size_t count : {1U, 3U}) {
        std::vector<tcp::acceptor> listeners;
        for (std::size_t i = 0; i < count; ++i)
            listeners.emplace_back(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        std::optional<boost::system::error_code> woken;
        // An exception from the wait is thrown again out of the io_context, so it fails the test.
        // woken stays empty until the wait has ended.
        asio::co_spawn(io, until_readable(listeners), [&](std::exception_ptr failure, boost::system::error_code error) {
            if (failure) std::rethrow_exception(failure);
            woken = error;
        });
        // Starts the wait and runs it as far as it can go. With no client yet it has to be still
        // pending.
        testing::run_ready(io);
        EXPECT_FALSE(woken.has_value()) << count;
        // The client goes to the last listener, so with three of them a wait that watched the
        // first alone would not end.
        auto client = connect(1, listeners.back());
        // Gives the wake-up at most about two seconds, 200 turns of 10 ms. The restart is needed
        // because a context that ran out of work is stopped and would return at once.
        for (int i = 0; i < 200 && !woken; ++i) {
            io.restart();
            io.run_one_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(woken.has_value()) << count;
        EXPECT_FALSE(*woken) << count;
        // Lets handlers that are still ready run before this round's listeners are destroyed.
        testing::run_ready(io);
    }
}

}  // namespace
}  // namespace kestrune::common::accept_errors
