/*
 * Runs HealthService on a loopback listener and checks how it accepts, logs and closes probes
 * while it also watches the control stream. start() hands over the listener and spawns the service
 * on the same io_context that the client sockets use, so both sides advance only while a test runs
 * io. Probes are real TCP connections; the pause after a failed accept is on the manual clock.
 * Probe numbers are read back from a field of the captured log lines, which is how the tests see
 * counting, turn limits and reloads.
 */
#include "common/services/health_check/health_check.hpp"

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>

#include "common/config/config.hpp"
#include "common/lifecycle/accept_errors/accept_queue.hpp"
#include "support/log_capture.hpp"
#include "support/manual_timer.hpp"
#include "support/run_async.hpp"

namespace kestrune::common::health_check {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using logging::Level;

class HealthServiceTest : public ::testing::Test {
protected:
    asio::io_context io;
    testing::LogCapture logs;
    // Optional so that a test can destroy the sender, which ends the control stream.
    std::optional<broadcast::Sender<signals::CtrlMessage>> sender = signals::make_ctrl_message_channel();
    // Port 0 lets the system pick a free port. The listener needs `io` to exist, so it is declared
    // after it.
    tcp::acceptor listener{io, {asio::ip::make_address("127.0.0.1"), 0}};
    // Read while the listener is still here, since start() may move it away and probes need the
    // port afterwards.
    tcp::endpoint endpoint = listener.local_endpoint();
    std::optional<errors::Result<void>> ended;

    // Pauses last until the test moves the manual clock on.
    void start(std::optional<tcp::acceptor> served) {
        // Reset before the service exists, so that its pauses are measured from a fresh clock.
        testing::ManualClock::reset();
        auto stream = signals::CtrlMessageStream::subscribe(*sender);
        const auto span = logging::Span::create(Level::Info, "kestrune_lib", "Health Service");
        asio::co_spawn(io, HealthService::serve(std::move(served), std::move(stream), span, testing::manual_clock()),
                       [this](std::exception_ptr failure, errors::Result<void> result) {
                           // Rethrowing from the handler carries the exception out of the io run
                           // call, so it fails the test instead of leaving `ended` silently empty.
                           if (failure) std::rethrow_exception(failure);
                           ended = std::move(result);
                       });
        testing::run_ready(io);
    }

    // Runs one handler at a time until `done` holds.
    void run_until(const std::function<bool()>& done) {
        // Bounded by rounds, each running one handler or waiting up to 10 ms. Checking `done`
        // between single handlers lets a test stop in the middle of a burst. The closing assertion
        // only leaves this helper, not the calling test.
        for (int i = 0; i < 20000 && !done(); ++i) {
            io.restart();
            io.run_one_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(done());
    }

    // Connects, waits for the gateway's close, and gives the bytes received.
    std::size_t probe() {
        tcp::socket client(io);
        // Blocks only until the kernel completes the handshake, which needs no accept, so it works
        // although the service cannot run meanwhile.
        client.connect(endpoint);
        std::size_t received = 0;
        bool closed = false;
        std::array<char, 16> buffer{};
        client.async_read_some(asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t n) {
            received += n;
            // Both endings count as a close. Data instead of a close would leave `closed` false,
            // and the wait below would fail.
            closed = ec == asio::error::eof || ec == asio::error::connection_reset;
        });
        run_until([&] { return closed; });
        return received;
    }

    // Gives the probe number of each logged probe in order, and checks on the way that each line
    // carries the service's span and exactly one field.
    std::vector<std::string> probe_lines() {
        std::vector<std::string> out;
        for (const auto& line : logs.lines()) {
            if (line.message.starts_with("Received health check from remote: ")) {
                EXPECT_EQ(line.span, "Health Service");
                EXPECT_EQ(line.fields.size(), 1U);
                out.push_back(line.fields.empty() ? "" : line.fields[0].second);
            }
        }
        return out;
    }
};

TEST_F(HealthServiceTest, WithoutAListenerItReportsDisabledAndEndsAtOnce) {
    start(std::nullopt);
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->has_value());
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"TCP health check disabled"}));
}

TEST_F(HealthServiceTest, ProbesAreClosedWithoutDataAndLoggedUpTo19ThenEveryHundredth) {
    start(std::move(listener));
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Starting TCP health check"}));
    std::size_t bytes = 0;
    for (int i = 1; i <= 101; ++i) {
        bytes += probe();
        // Halfway through, so a count restarted by the reload would log low numbers a second time
        // and never reach 100.
        if (i == 50) {
            ASSERT_TRUE(sender->send(signals::ConfigReload{std::make_shared<config::Config>()}).has_value());
        }
    }
    EXPECT_EQ(bytes, 0U);
    std::vector<std::string> expected;
    // 101 probes give 20 lines: numbers 1 to 19 and then 100. Probes 20 to 99 and 101 are served
    // but not logged.
    for (int i = 1; i < 20; ++i) expected.push_back(std::to_string(i));
    expected.emplace_back("100");
    EXPECT_EQ(probe_lines(), expected) << "a reload keeps the count";
    const auto first = logs.lines()[1];
    EXPECT_TRUE(first.message.starts_with("Received health check from remote: 127.0.0.1:")) << first.message;
    EXPECT_EQ(first.level, Level::Debug);

    ASSERT_TRUE(sender->send(signals::Shutdown{}).has_value());
    run_until([&] { return ended.has_value(); });
    EXPECT_EQ(logs.messages().back(), "Shutdown received");
}

TEST_F(HealthServiceTest, AQueuedBurstIsTakenInBoundedTurnsWithTheControlStreamSeenBetween) {
    start(std::move(listener));
    // Probes that are all queued before the service runs: none of them arrives later to
    // wake it again, so the turns after the first go on without a readiness wait.
    constexpr int kTurn = static_cast<int>(accept_errors::kTurnLimit);
    // Ten short of three full turns, so the last turn of a burst is cut off by an empty queue and
    // not by the limit.
    constexpr int kBurst = 3 * kTurn - 10;
    std::vector<std::unique_ptr<tcp::socket>> clients;
    int closed = 0;
    std::array<char, 16> buffer{};
    const auto queue_burst = [&] {
        for (int i = 0; i < kBurst; ++i) {
            // Sockets live on the heap, so growing the vector leaves those with a pending read in
            // place.
            auto& client = *clients.emplace_back(std::make_unique<tcp::socket>(io));
            // connect() blocks and nothing is accepted during this loop, so the whole burst has to
            // fit in the listen backlog.
            client.connect(endpoint);
            client.async_read_some(asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t) {
                // The counter runs on over both bursts.
                closed += ec == asio::error::eof || ec == asio::error::connection_reset ? 1 : 0;
            });
        }
    };
    // The numbers of the probes that are logged, from `first` to `last`.
    const auto logged = [](int first, int last) {
        std::vector<std::string> out;
        for (int n = first; n <= last; ++n) {
            if (n < 20 || n % 100 == 0) out.push_back(std::to_string(n));
        }
        return out;
    };
    queue_burst();
    run_until([&] { return closed == kBurst; });
    auto expected = logged(1, kBurst);
    EXPECT_EQ(probe_lines(), expected);

    // A shutdown sent once the first turn of the next burst is over ends the service
    // before the rest of the burst is taken.
    const int first_turn_end = kBurst + kTurn;
    // Integer division rounds down to a multiple of 100. Were the turn limit 64, a burst would be
    // 182 probes, the first turn of the second burst would end at 246, and the mark would be 200.
    const int mark = first_turn_end / 100 * 100;  // the last probe logged in that turn
    // The mark must belong to the second burst, or the wait below would already hold before that
    // burst is served.
    ASSERT_GT(mark, kBurst);
    queue_burst();
    run_until([&] { return std::stoi(probe_lines().back()) >= mark; });
    ASSERT_TRUE(sender->send(signals::Shutdown{}).has_value());
    run_until([&] { return ended.has_value(); });
    // The expected lines stop at the end of the turn; a later multiple of 100 would show that
    // another turn ran before the control stream was read.
    const auto next = logged(kBurst + 1, first_turn_end);
    expected.insert(expected.end(), next.begin(), next.end());
    EXPECT_EQ(probe_lines(), expected) << "the turn is bounded";
    // Part of the second burst is never closed by the time the service ends.
    EXPECT_LT(closed, 2 * kBurst);
}

TEST_F(HealthServiceTest, AcceptFailurePausesAndShutdownDuringThePauseIsHandledAfterIt) {
    // The descriptor is noted before the move; the moved acceptor keeps the same one, so the test
    // can still break it from outside.
    const int fd = listener.native_handle();
    start(std::move(listener));
    ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);  // every accept now fails at once
    // A pending timer wait shows that the service has failed an accept and entered its pause.
    run_until([&] { return testing::ManualTimer::waits_pending() == 1; });
    ASSERT_TRUE(sender->send(signals::Shutdown{}).has_value());
    testing::run_ready(io);
    EXPECT_FALSE(ended.has_value()) << "the stream is not read during the pause";
    // One error, not a stream of them: the pause keeps a permanently failing accept from spinning.
    EXPECT_EQ(logs.messages(Level::Error).size(), 1U);
    EXPECT_TRUE(logs.messages(Level::Error)[0].starts_with("Failure on health check: "))
        << logs.messages(Level::Error)[0];

    testing::ManualClock::advance(std::chrono::seconds(1) - std::chrono::nanoseconds(1));
    testing::run_ready(io);
    EXPECT_FALSE(ended.has_value()) << "the pause lasts one second";
    // Completes the full second. The shutdown queued during the pause is then read, and the
    // service ends with success.
    testing::ManualClock::advance(std::chrono::nanoseconds(1));
    run_until([&] { return ended.has_value(); });
    EXPECT_TRUE(ended->has_value());
    EXPECT_EQ(logs.messages().back(), "Shutdown received");
}

TEST_F(HealthServiceTest, EndedControlStreamWarnsOnceAndProbesAreStillServed) {
    start(std::move(listener));
    // This is the only sender, so the stream ends here. Two probes follow to show that the warning
    // is not repeated and the count still advances.
    sender.reset();
    testing::run_ready(io);
    EXPECT_EQ(probe(), 0U);
    EXPECT_EQ(probe(), 0U);
    EXPECT_EQ(logs.messages(Level::Warn), (std::vector<std::string>{"Signal stream ended - this should never happen"}));
    EXPECT_EQ(probe_lines(), (std::vector<std::string>{"1", "2"}));
    EXPECT_FALSE(ended.has_value());
}

}  // namespace
}  // namespace kestrune::common::health_check
