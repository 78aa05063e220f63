#include "hallet/runtime/runtime.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <vector>

#include "sockets.hpp"
#include "support/run_async.hpp"

namespace hallet::runtime {
namespace {

namespace asio = boost::asio;
using kestrune::testing::run_until;
using test_sockets::bind_udp;
using test_sockets::Fd;
using test_sockets::parse_address;
using test_sockets::port_of;
using test_sockets::ScriptedCalls;

struct CountingWaker {
    std::shared_ptr<std::atomic<int>> wakes = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<Waker> waker = make_waker([w = wakes] { ++*w; });
    [[nodiscard]] int count() const { return wakes->load(); }
};

class HalletRuntimeSocket : public ::testing::Test {
protected:
    std::shared_ptr<AsyncUdpSocket> wrap(Fd fd, SocketOptions options = {}) {
        auto socket = runtime_.wrap_udp_socket(fd.release(), options);
        EXPECT_TRUE(socket) << socket.error().message();
        return std::move(*socket);
    }

    asio::io_context io_;
    std::shared_ptr<ScriptedCalls> calls_ = std::make_shared<ScriptedCalls>();
    TaskRuntime runtime_{io_.get_executor(), calls_};
};

TEST(HalletRuntimeDefault, IsWhatWasRegistered) {
    clear_default();
    EXPECT_EQ(default_runtime(), nullptr);
    asio::io_context io;
    set_default(io.get_executor());
    const auto runtime = default_runtime();
    ASSERT_NE(runtime, nullptr);
    EXPECT_TRUE(runtime->executor() == asio::any_io_executor(io.get_executor()));
    clear_default();
    EXPECT_EQ(default_runtime(), nullptr);
    EXPECT_EQ(kNoRuntime, "no async runtime found");
}

// A ready result drops its wait, so the next poll starts a fresh one; a pending result keeps
// the wait it has, and its completion wakes the poller.
TEST(HalletRuntimePollHelper, KeepsAPendingWaitAndReplacesAFinishedOne) {
    std::vector<std::shared_ptr<ReadinessWait>> made;
    bool complete_at_once = true;
    UdpPollHelper poller([&] {
        made.push_back(std::make_shared<ReadinessWait>());
        if (complete_at_once) made.back()->complete({});
        return made.back();
    });
    CountingWaker waker;

    EXPECT_TRUE(poller.poll_writable(waker.waker));
    EXPECT_TRUE(poller.poll_writable(waker.waker));
    EXPECT_EQ(made.size(), 2u);

    complete_at_once = false;
    EXPECT_FALSE(poller.poll_writable(waker.waker));
    EXPECT_FALSE(poller.poll_writable(waker.waker));
    EXPECT_EQ(made.size(), 3u);
    made.back()->complete(std::make_error_code(std::errc::io_error));
    EXPECT_EQ(waker.count(), 1);
    const auto result = poller.poll_writable(waker.waker);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error(), std::make_error_code(std::errc::io_error));
    EXPECT_FALSE(poller.poll_writable(waker.waker));
    EXPECT_EQ(made.size(), 4u);
}

// After a would-block the socket answers would-block without a system call until the
// reactor reports it writable again; then the send goes out.
TEST_F(HalletRuntimeSocket, WouldBlockHoldsUntilWritable) {
    const Fd receiver = bind_udp("127.0.0.1");
    auto socket = wrap(bind_udp("127.0.0.1"));
    const std::vector<std::uint8_t> bytes(100, 7);
    const UdpTransmit transmit{.destination = parse_address("127.0.0.1", port_of(receiver)), .contents = bytes};

    calls_->send_results.push_back(-EAGAIN);
    for (int i = 0; i < 3; ++i) {
        const auto sent = socket->try_send(transmit);
        ASSERT_FALSE(sent);
        EXPECT_TRUE(is_would_block(sent.error()));
    }
    EXPECT_EQ(calls_->sends, 1);

    auto poller = socket->create_io_poller();
    CountingWaker waker;
    bool writable = false;
    ASSERT_TRUE(run_until(io_, [&] {
        if (!writable) writable = poller->poll_writable(waker.waker).has_value();
        return writable;
    }));
    EXPECT_TRUE(socket->try_send(transmit));
    EXPECT_EQ(calls_->sends, 2);
    EXPECT_TRUE(test_sockets::wait_readable(receiver.get(), 0));
}

// A receive with nothing waiting is pending without spinning; a datagram wakes the task and
// the next poll hands it over. A persistent error is the same as nothing waiting.
TEST_F(HalletRuntimeSocket, ReceiveParksUntilADatagramComes) {
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "receive keeps failing" : "nothing to receive");
        const Fd sender = bind_udp("127.0.0.1");
        Fd receiver_fd = bind_udp("127.0.0.1");
        const auto port = port_of(receiver_fd);
        auto socket = wrap(std::move(receiver_fd));
        std::vector<std::uint8_t> slot(2000);
        std::span<std::uint8_t> buffer(slot);
        RecvMeta meta;
        CountingWaker waker;
        calls_->receives = 0;
        if (failing) calls_->receive_results.assign(2, -ENOMEM);

        EXPECT_FALSE(socket->poll_recv(waker.waker, std::span(&buffer, 1), std::span(&meta, 1)));
        EXPECT_FALSE(socket->poll_recv(waker.waker, std::span(&buffer, 1), std::span(&meta, 1)));
        kestrune::testing::run_ready(io_);
        EXPECT_EQ(calls_->receives, 2);  // the first attempt and the look after arming the wait
        EXPECT_EQ(waker.count(), 0);

        const std::uint8_t hello[] = {1, 2, 3};
        test_sockets::send_plain(sender, parse_address("127.0.0.1", port), hello);
        ASSERT_TRUE(run_until(io_, [&] { return waker.count() > 0; }));
        const auto got = socket->poll_recv(waker.waker, std::span(&buffer, 1), std::span(&meta, 1));
        ASSERT_TRUE(got);
        ASSERT_EQ(got->value(), 1u);
        EXPECT_EQ(meta.len, 3u);
        EXPECT_EQ(meta.addr, parse_address("127.0.0.1", port_of(sender)));
    }
}

TEST_F(HalletRuntimeSocket, SegmentationRefusedShowsInTheSegmentLimit) {
    const Fd receiver = bind_udp("127.0.0.1");
    auto socket = wrap(bind_udp("127.0.0.1"));
    ASSERT_EQ(socket->max_transmit_segments(), kMaxOffloadSegments);
    EXPECT_FALSE(socket->may_fragment());
    calls_->segmented_result = -EIO;
    const std::vector<std::uint8_t> bytes(2400, 1);
    EXPECT_TRUE(socket->try_send(
        {.destination = parse_address("127.0.0.1", port_of(receiver)), .contents = bytes, .segment_size = 1200}));
    EXPECT_EQ(socket->max_transmit_segments(), 1u);
}

TEST_F(HalletRuntimeSocket, WrappingANonSocketFailsAndClosesIt) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[1]);
    const auto socket = runtime_.wrap_udp_socket(pipe_fds[0], {});
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error(), std::error_code(ENOTSOCK, std::generic_category()));
    EXPECT_EQ(::fcntl(pipe_fds[0], F_GETFD), -1);
}

TEST_F(HalletRuntimeSocket, LocalAddressIsTheBoundOne) {
    Fd fd = bind_udp("::1");
    const auto port = port_of(fd);
    const auto socket = wrap(std::move(fd));
    EXPECT_EQ(socket->local_addr().value(), parse_address("::1", port));
}

// A timer wakes its task at the deadline and is ready from then on; moving the deadline
// later makes it pending again, moving it into the past makes it ready at once.
TEST(HalletRuntimeTimer, WakesAtTheDeadlineWhereverItMoves) {
    asio::io_context io;
    TaskRuntime runtime(io.get_executor());
    auto timer = runtime.new_timer(runtime.now() + std::chrono::milliseconds(20));
    CountingWaker waker;
    EXPECT_FALSE(timer->poll(waker.waker));
    ASSERT_TRUE(run_until(io, [&] { return waker.count() == 1; }));
    EXPECT_TRUE(timer->poll(waker.waker));

    timer->reset(runtime.now() + std::chrono::milliseconds(20));
    EXPECT_FALSE(timer->poll(waker.waker));
    ASSERT_TRUE(run_until(io, [&] { return waker.count() == 2; }));
    EXPECT_TRUE(timer->poll(waker.waker));

    timer->reset(runtime.now() + std::chrono::hours(1));
    EXPECT_FALSE(timer->poll(waker.waker));
    timer->reset(runtime.now() - std::chrono::milliseconds(1));
    EXPECT_TRUE(timer->poll(waker.waker));
}

TEST(HalletRuntimeSpawn, RunsTheTaskDetached) {
    asio::io_context io;
    TaskRuntime runtime(io.get_executor());
    bool ran = false;
    auto task = [](bool& flag) -> asio::awaitable<void> {
        flag = true;
        co_return;
    };
    runtime.spawn(task(ran));
    io.run();
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace hallet::runtime
