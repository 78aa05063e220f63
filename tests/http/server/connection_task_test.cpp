// The connection task's deadlines on the manual clock: a probe, a silent client under
// either deadline, and a TLS handshake that never finishes.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "http/server/server.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/manual_timer.hpp"
#include "support/run_async.hpp"
#include "support/socket_pair.hpp"

namespace kestrune::http::server {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ManualClock;
using testing::ManualTimer;

// Runs handlers until `done` holds; fails after 5 s of real time.
template <class Done>
bool run_until(asio::io_context& io, Done done) {
    // The limit uses the steady clock because the manual clock moves only when a test advances it,
    // so it could not end a stuck wait.
    const auto give_up = std::chrono::steady_clock::now() + seconds(5);
    // An io context that ran out of work stays stopped, and running it would return at once
    // without handling anything until it is restarted.
    io.restart();
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        // The 10 ms slice lets the condition be tested again even when no handler becomes ready.
        io.run_one_for(milliseconds(10));
        io.restart();
    }
    return true;
}

TEST(ConnectionTask, DeadlinesOnTheManualClock) {
    // Each silent case advances the clock by exactly the shorter of its two deadlines. With
    // reception at 1000 ms and acceptor at 10 s, one second expires reception alone; with 20000 ms
    // and 2 s, two seconds expire the acceptor alone.
    struct Case {
        const char* name;
        milliseconds reception;
        seconds acceptor;
        std::string sent;  // before the client goes silent
        bool close;        // the client closes instead
        ManualClock::duration advance;
        std::string expected;  // the one line logged at INFO or above
        // Only the reception deadline raises this counter; a case cut by the acceptor deadline
        // expects 0.
        std::uint64_t reception_timeouts;
    };
    // The byte 0x16 opens a TLS handshake record. Sending it alone gets the task past its wait for
    // the first byte but never completes the handshake, so the acceptor's error changes from
    // "before tls handshake" to "in TLS handshake".
    const std::vector<Case> cases = {
        {"probe",
         milliseconds(1000),
         seconds(10),
         "",
         true,
         {},
         "Read 0 size buf: client probe detected. Returning success.",
         0},
        {"silent", milliseconds(1000), seconds(10), "", false, seconds(1),
         "HTTP request was not received on time, aborting", 1},
        {"silent past the acceptor deadline", milliseconds(20000), seconds(2), "", false, seconds(2),
         "Error in connection task: TCP timeout before tls handshake: deadline has elapsed", 0},
        {"slow handshake cut by the timer", milliseconds(1000), seconds(10), "\x16", false, seconds(1),
         "HTTP request was not received on time, aborting", 1},
        {"slow handshake", milliseconds(20000), seconds(2), "\x16", false, seconds(2),
         "Error in connection task: Timeout reached in TLS handshake: deadline has elapsed", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The manual clock is static state, so time advanced by the previous case would otherwise
        // carry over into this one.
        ManualClock::reset();
        testing::LogCapture logs;
        const testing::FakeMetricsRecorder metrics;
        asio::io_context io;
        auto [client, served] = testing::socket_pair(io);
        // Sent before the task starts, so the byte is already waiting when the task first reads.
        if (!c.sent.empty()) asio::write(client, asio::buffer(c.sent));
        if (c.close) client.close();

        Server::Parts parts;
        // The context has no certificate, which is enough here because no case completes a
        // handshake.
        parts.tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
        // The idle timeout of 60 s lies beyond every advance in the table, so it cannot be what
        // ends a case.
        parts.timeouts = {.tls_acceptor = c.acceptor, .tcp_idle = seconds(60), .request_reception = c.reception};
        parts.clock = testing::manual_clock();
        const Server server(std::move(parts));
        const common::lifeguard::LifeSpanGuard lifeguard;
        // The remote endpoint has to be read before the socket is moved into the task below.
        common::connection_peer::ConnectionPeer peer(common::connection_peer::ConnectionPeer::Direct{
            common::connection_peer::SocketAddress::from_endpoint(served.remote_endpoint())});
        bool ended = false;
        auto task = server.connection_task(std::move(served), lifeguard.watch(), nullptr, nullptr, std::move(peer),
                                           common::bus::NamedBus<std::string>(), common::logging::Span());
        // The handler ignores the exception and records only that the task ended; how it ended is
        // judged from the log.
        asio::co_spawn(io, std::move(task), [&](const std::exception_ptr&) { ended = true; });

        if (!c.close) {
            // The first-byte (or handshake) deadline and the reception deadline.
            ASSERT_TRUE(run_until(io, [] { return ManualTimer::waits_pending() == 2; }));
            // Runs whatever is still ready, so the next check shows that the task is really
            // waiting on its deadlines before time moves.
            testing::run_ready(io);
            EXPECT_FALSE(ended);
            ManualClock::advance(c.advance);
        }
        ASSERT_TRUE(run_until(io, [&] { return ended; }));
        std::vector<std::string> shown;
        for (const auto& line : logs.lines()) {
            // More severe levels compare lower, so this keeps info, warnings and errors and drops
            // debug output. Comparing the whole list then also catches an extra line.
            if (line.level <= common::logging::Level::Info) shown.push_back(line.message);
        }
        EXPECT_EQ(shown, std::vector<std::string>{c.expected});
        EXPECT_EQ(metrics.counter(common::metrics::Metric::ClientRequestReceptionTimeoutCount), c.reception_timeouts);
    }
}

}  // namespace
}  // namespace kestrune::http::server
