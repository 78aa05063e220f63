#include "hallet/runtime/runtime.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "sockets.hpp"
#include "support/log_capture.hpp"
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

TEST(HalletRuntimeClock, CoreInstantsAreTheSameClock) {
    const auto now = Clock::now();
    EXPECT_EQ(from_core(to_core(now)), now);
    EXPECT_EQ(to_core(now + std::chrono::milliseconds(25)) - to_core(now),
              hallet_proto::util::Duration::from_millis(25));
    EXPECT_EQ(from_core(hallet_proto::util::Instant::from_nanos(std::numeric_limits<std::uint64_t>::max())),
              Instant::max());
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

    // A socket writable now gives no wait at all: ready, and nothing kept.
    UdpPollHelper writable([] { return std::shared_ptr<ReadinessWait>(); });
    EXPECT_TRUE(writable.poll_writable(waker.waker));
    EXPECT_EQ(writable.debug_string(), "UdpPollHelper(idle)");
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

// A socket found full once takes sends again after any readiness event of the reactor, so
// the endpoint's own answers do not wait for a connection to poll for writability.
TEST_F(HalletRuntimeSocket, ReadinessEventsRefreshWritability) {
    const Fd peer = bind_udp("127.0.0.1");
    Fd fd = bind_udp("127.0.0.1");
    const auto port = port_of(fd);
    auto socket = wrap(std::move(fd));
    const std::vector<std::uint8_t> bytes(100, 7);
    const UdpTransmit answer{.destination = parse_address("127.0.0.1", port_of(peer)), .contents = bytes};
    calls_->send_results.push_back(-EAGAIN);
    ASSERT_FALSE(socket->try_send(answer));
    ASSERT_FALSE(socket->try_send(answer));

    std::vector<std::uint8_t> slot(2000);
    std::span<std::uint8_t> buffer(slot);
    RecvMeta meta;
    CountingWaker waker;
    ASSERT_FALSE(socket->poll_recv(waker.waker, std::span(&buffer, 1), std::span(&meta, 1)));
    test_sockets::send_plain(peer, parse_address("127.0.0.1", port), bytes);
    ASSERT_TRUE(run_until(io_, [&] { return waker.count() > 0; }));
    EXPECT_TRUE(socket->try_send(answer));
    EXPECT_EQ(calls_->sends, 2);
}

// A datagram that came after the receive that found nothing but before the wait was armed
// (here: one queued while the receive is made to say would-block) still wakes the task.
TEST_F(HalletRuntimeSocket, ADatagramQueuedBeforeTheWaitIsArmedWakesTheTask) {
    const Fd sender = bind_udp("127.0.0.1");
    Fd receiver_fd = bind_udp("127.0.0.1");
    const auto port = port_of(receiver_fd);
    auto socket = wrap(std::move(receiver_fd));
    const std::uint8_t hello[] = {1, 2, 3};
    test_sockets::send_plain(sender, parse_address("127.0.0.1", port), hello);
    calls_->receive_results.assign(1, -EAGAIN);
    std::vector<std::uint8_t> slot(2000);
    std::span<std::uint8_t> buffer(slot);
    RecvMeta meta;
    CountingWaker waker;

    EXPECT_FALSE(socket->poll_recv(waker.waker, std::span(&buffer, 1), std::span(&meta, 1)));
    ASSERT_TRUE(run_until(io_, [&] { return waker.count() > 0; }));
    const auto got = socket->poll_recv(waker.waker, std::span(&buffer, 1), std::span(&meta, 1));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->value(), 1u);
    EXPECT_EQ(meta.len, 3u);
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
        if (failing) calls_->receive_results.assign(1, -ENOMEM);

        EXPECT_FALSE(socket->poll_recv(waker.waker, std::span(&buffer, 1), std::span(&meta, 1)));
        EXPECT_FALSE(socket->poll_recv(waker.waker, std::span(&buffer, 1), std::span(&meta, 1)));
        kestrune::testing::run_ready(io_);
        EXPECT_EQ(calls_->receives, 1);  // the armed wait, not another look, tells of the next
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

// An ICMP report of an earlier send (here: a connected socket's datagram to a closed port)
// wakes a waiting receive like a datagram; the receive passes over it, and the socket goes on
// receiving.
TEST_F(HalletRuntimeSocket, AnIcmpReportIsPassedOverAndReceivingGoesOn) {
    Fd peer = bind_udp("127.0.0.1");
    const auto peer_address = parse_address("127.0.0.1", port_of(peer));
    Fd fd = bind_udp("127.0.0.1");
    const auto port = port_of(fd);
    ::sockaddr_storage storage{};
    const auto size = to_sockaddr(peer_address, false, storage);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const ::sockaddr*>(&storage), size), 0);
    peer = Fd();
    const int raw = fd.get();
    auto socket = wrap(std::move(fd));
    std::vector<std::uint8_t> slot(2000);
    std::span<std::uint8_t> buffer(slot);
    RecvMeta meta;
    CountingWaker waker;

    EXPECT_FALSE(socket->poll_recv(waker.waker, std::span(&buffer, 1), std::span(&meta, 1)));
    const std::uint8_t hello[] = {1, 2, 3};
    ASSERT_EQ(::send(raw, hello, sizeof hello, 0), 3);
    ASSERT_TRUE(run_until(io_, [&] { return waker.count() > 0; }));
    EXPECT_FALSE(socket->poll_recv(waker.waker, std::span(&buffer, 1), std::span(&meta, 1)));

    // The peer's port open again: its datagram comes through.
    const Fd reopened(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(reopened.get(), reinterpret_cast<const ::sockaddr*>(&storage), size), 0);
    test_sockets::send_plain(reopened, parse_address("127.0.0.1", port), hello);
    ASSERT_TRUE(run_until(io_, [&] { return waker.count() > 1; }));
    const auto got = socket->poll_recv(waker.waker, std::span(&buffer, 1), std::span(&meta, 1));
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->error().message();
    EXPECT_EQ(meta.len, 3u);
}

// Several connections send through one socket from a pool of threads while its endpoint
// receives on another: every datagram arrives, none twice, and no wake-up is lost (a lost
// one leaves a task parked and the test runs out of time).
TEST(HalletRuntimeThreads, ConcurrentSendersAndAReceiverLoseNothing) {
    constexpr int kSenders = 4;
    constexpr std::uint32_t kEach = 500;
    constexpr int kInFlight = 64;  // well within the receive buffer, so the kernel drops nothing
    asio::io_context io(kSenders);
    TaskRuntime runtime(io.get_executor());
    Fd receiver_fd = bind_udp("127.0.0.1");
    const auto to = parse_address("127.0.0.1", port_of(receiver_fd));
    const auto sending = runtime.wrap_udp_socket(bind_udp("127.0.0.1").release(), {}).value();
    const auto receiving = runtime.wrap_udp_socket(receiver_fd.release(), {}).value();
    std::atomic<int> in_flight{0};

    struct Sender : std::enable_shared_from_this<Sender> {
        explicit Sender(asio::io_context& context) : strand(asio::make_strand(context)) {}
        asio::strand<asio::io_context::executor_type> strand;
        std::shared_ptr<AsyncUdpSocket> socket;
        std::unique_ptr<UdpPoller> poller;
        std::shared_ptr<Waker> waker;
        SocketAddress to;
        std::atomic<int>* in_flight;
        std::uint32_t id;
        std::uint32_t sent = 0;

        void kick() {
            asio::post(strand, [self = shared_from_this()] { self->step(); });
        }
        void step() {
            while (sent < kEach) {
                if (in_flight->load() >= kInFlight) return kick();
                const std::array<std::uint32_t, 2> body{id, sent};
                const auto sent_now = socket->try_send(
                    {.destination = to,
                     .contents = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), sizeof(body))});
                if (!sent_now) {
                    if (!poller->poll_writable(waker)) return;
                    continue;
                }
                ++*in_flight;
                ++sent;
            }
        }
    };
    std::vector<std::shared_ptr<Sender>> senders;
    for (std::uint32_t id = 0; id < kSenders; ++id) {
        auto sender = std::make_shared<Sender>(io);
        sender->socket = sending;
        sender->poller = sending->create_io_poller();
        sender->waker = make_waker([weak = std::weak_ptr(sender)] {
            if (auto s = weak.lock()) s->kick();
        });
        sender->to = to;
        sender->in_flight = &in_flight;
        sender->id = id;
        senders.push_back(sender);
    }

    std::vector<std::vector<int>> seen(kSenders, std::vector<int>(kEach));
    std::promise<void> all_received;
    std::uint32_t received = 0;
    std::vector<std::uint8_t> storage(kBatchSize * 2048);
    std::vector<std::span<std::uint8_t>> buffers;
    for (std::size_t i = 0; i < kBatchSize; ++i) buffers.push_back(std::span(storage).subspan(i * 2048, 2048));
    std::vector<RecvMeta> meta(kBatchSize);
    auto receive_strand = asio::make_strand(io);
    std::function<void()> receive_step;
    const auto receive_waker = make_waker([&] { asio::post(receive_strand, [&] { receive_step(); }); });
    receive_step = [&] {
        for (;;) {
            const auto got = receiving->poll_recv(receive_waker, buffers, meta);
            if (!got) return;
            ASSERT_TRUE(got->has_value());
            for (std::size_t i = 0; i < got->value(); ++i) {
                ASSERT_EQ(meta[i].len, 8u);
                std::array<std::uint32_t, 2> body{};
                std::memcpy(body.data(), buffers[i].data(), 8);
                ASSERT_LT(body[0], static_cast<std::uint32_t>(kSenders));
                ASSERT_LT(body[1], kEach);
                ++seen[body[0]][body[1]];
                --in_flight;
                if (++received == kSenders * kEach) all_received.set_value();
            }
        }
    };

    asio::post(receive_strand, [&] { receive_step(); });
    for (const auto& sender : senders) sender->kick();
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < kSenders; ++i) threads.emplace_back([&] { io.run(); });
    const bool done = all_received.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    io.stop();
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(done) << "received " << received;
    for (const auto& per_sender : seen) {
        EXPECT_EQ(std::count(per_sender.begin(), per_sender.end(), 1), static_cast<std::ptrdiff_t>(kEach));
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

// A detached task runs with nobody waiting; what it throws is logged, not lost and not
// thrown out of the runtime's threads.
TEST(HalletRuntimeSpawn, RunsTheTaskDetached) {
    kestrune::testing::LogCapture logs;
    asio::io_context io;
    TaskRuntime runtime(io.get_executor());
    int ran = 0;
    auto task = [](int& count, bool fail) -> asio::awaitable<void> {
        ++count;
        if (fail) throw std::runtime_error("driver broke");
        co_return;
    };
    runtime.spawn(task(ran, false));
    runtime.spawn(task(ran, true));
    EXPECT_NO_THROW(io.run());
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(logs.messages(kestrune::common::logging::Level::Error),
              std::vector<std::string>{"a detached task ended with an exception: driver broke"});
}

}  // namespace
}  // namespace hallet::runtime
