#include "hallet/runtime/runtime.hpp"

#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <exception>
#include <limits>
#include <stdexcept>
#include "common/logging/log.hpp"
#include "hallet/runtime/run_chain.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace hallet::runtime {

namespace asio = boost::asio;

hallet_proto::util::Instant to_core(Instant instant) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()).count();
    return hallet_proto::util::Instant::from_nanos(ns < 0 ? 0 : static_cast<std::uint64_t>(ns));
}

Instant from_core(hallet_proto::util::Instant instant) {
    const auto ns = instant.as_nanos();
    constexpr auto kLast = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max());
    if (ns >= kLast) return Instant::max();
    return Instant(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(static_cast<std::int64_t>(ns))));
}

void ReadinessWait::complete(std::error_code result) {
    std::shared_ptr<Waker> waker;
    {
        std::lock_guard lock(mutex_);
        if (done_) return;
        done_ = true;
        result_ = result;
        waker = std::move(waker_);
    }
    if (waker) waker->wake();
}

Poll<std::expected<void, std::error_code>> ReadinessWait::poll(const std::shared_ptr<Waker>& waker) {
    std::lock_guard lock(mutex_);
    if (!done_) {
        waker_ = waker;
        return std::nullopt;
    }
    if (result_) return std::unexpected(result_);
    return std::expected<void, std::error_code>{};
}

std::string UdpPollHelper::debug_string() const {
    return in_progress_ ? "UdpPollHelper(waiting)" : "UdpPollHelper(idle)";
}

Poll<std::expected<void, std::error_code>> UdpPollHelper::poll_writable(const std::shared_ptr<Waker>& waker) {
    if (!in_progress_) {
        in_progress_ = make_();
        if (!in_progress_) return std::expected<void, std::error_code>{};
    }
    auto result = in_progress_->poll(waker);
    if (result) in_progress_.reset();
    return result;
}

void Readiness::set_ready() {
    auto word = word_.load(std::memory_order_relaxed);
    while (!word_.compare_exchange_weak(word, ((word >> 1) + 1) << 1 | 1, std::memory_order_acq_rel)) {
    }
}

void Readiness::clear(Seen seen) {
    auto expected = seen.word;
    word_.compare_exchange_strong(expected, seen.word & ~std::uint64_t{1}, std::memory_order_acq_rel);
}

namespace {

class TaskTimer final : public AsyncTimer {
public:
    TaskTimer(const asio::any_io_executor& executor, Instant deadline) : timer_(executor), deadline_(deadline) {}

    [[nodiscard]] std::string debug_string() const override {
        return fmt::format("TaskTimer({} ns)", deadline_.time_since_epoch().count());
    }

    // A later deadline keeps the armed wait: it wakes the poller early, and the poll that
    // follows arms the new deadline. Only an earlier one re-arms at once. A connection's
    // deadline moves out with nearly every acknowledgement, and re-arming each time cost a
    // timer-queue update (a system call) per driver step.
    void reset(Instant deadline) override {
        if (deadline == deadline_) return;
        deadline_ = deadline;
        if (armed_ && deadline < armed_at_) {
            timer_.cancel();
            armed_ = false;
        }
    }

    bool poll(const std::shared_ptr<Waker>& waker) override {
        if (Clock::now() >= deadline_) return true;
        {
            std::lock_guard lock(wake_->mutex);
            wake_->waker = waker;
            // A wait that ended before the deadline (armed for an earlier one) arms anew.
            if (wake_->fired) {
                wake_->fired = false;
                armed_ = false;
            }
        }
        if (!armed_) {
            armed_ = true;
            armed_at_ = deadline_;
            timer_.expires_at(deadline_);
            timer_.async_wait([wake = wake_](const boost::system::error_code& error) {
                if (error) return;  // moved or dropped: whoever moved it polls again
                std::shared_ptr<Waker> due;
                {
                    std::lock_guard lock(wake->mutex);
                    wake->fired = true;
                    due = std::move(wake->waker);
                }
                if (due) due->wake();
            });
        }
        return false;
    }

private:
    // Shared with the wait's handler, which may run after the timer is gone.
    struct Wake {
        std::mutex mutex;
        std::shared_ptr<Waker> waker;
        bool fired = false;
    };

    asio::steady_timer timer_;
    Instant deadline_;
    bool armed_ = false;
    Instant armed_at_{};
    std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
};

}  // namespace

// The runtime's socket: the descriptor registered with the executor's reactor, which only
// tells readiness (never reads or writes), and the UDP layer's state, which does the I/O.
class RuntimeUdpSocket final : public AsyncUdpSocket, public std::enable_shared_from_this<RuntimeUdpSocket> {
public:
    RuntimeUdpSocket(asio::posix::stream_descriptor descriptor, std::unique_ptr<UdpSocketState> state)
        : descriptor_(std::move(descriptor)), state_(std::move(state)) {}

    [[nodiscard]] std::string debug_string() const override {
        return fmt::format("RuntimeUdpSocket({})", state_->local());
    }

    [[nodiscard]] std::unique_ptr<UdpPoller> create_io_poller() override {
        return std::make_unique<UdpPollHelper>([self = shared_from_this()] { return self->wait_writable(); });
    }

    [[nodiscard]] std::expected<void, std::error_code> try_send(const UdpTransmit& transmit) override {
        const auto seen = writable_.load();
        if (!seen.ready()) return std::unexpected(would_block());
        auto sent = state_->send(transmit);
        if (!sent && is_would_block(sent.error())) writable_.clear(seen);
        return sent;
    }

    [[nodiscard]] Poll<std::expected<std::size_t, std::error_code>> poll_recv(
        const std::shared_ptr<Waker>& waker, std::span<const std::span<std::uint8_t>> buffers,
        std::span<RecvMeta> meta) override {
        for (;;) {
            const auto seen = readable_.load();
            if (!seen.ready()) {
                bool arm = false;
                {
                    std::lock_guard lock(receive_mutex_);
                    if (receive_error_) {
                        return std::unexpected(std::exchange(receive_error_, std::nullopt).value());
                    }
                    receive_waker_ = waker;
                    arm = !receive_armed_;
                    receive_armed_ = true;
                }
                // A wait on a socket that is readable already completes at once, so a datagram
                // that came between the last would-block and the arming is not missed, and
                // no look after the arming is needed: it cost a receive call that found nothing
                // on nearly every wake-up. For the same reason the arming may wait for the end
                // of the thread's run chain, after the send of what was just received.
                if (arm && !RunChain::at_end(this, shared_from_this(), &RuntimeUdpSocket::arm_at_end)) {
                    arm_readable();
                }
                return std::nullopt;
            }
            auto got = state_->receive(buffers, meta);
            if (got) {
                // A short batch emptied the queue: the next poll arms the wait at once instead
                // of asking the kernel again only to be told would-block.
                if (state_->queue_emptied()) readable_.clear(seen);
                return got;
            }
            // Would-block, or an error the layer logged: either way this pass is over until
            // the reactor sees the socket readable again.
            readable_.clear(seen);
        }
    }

    [[nodiscard]] std::expected<SocketAddress, std::error_code> local_addr() const override {
        return local_address_of(state_->fd());
    }
    [[nodiscard]] std::size_t max_transmit_segments() const override { return state_->max_transmit_segments(); }
    [[nodiscard]] std::size_t max_receive_segments() const override { return state_->max_receive_segments(); }
    [[nodiscard]] bool may_fragment() const override { return state_->may_fragment(); }
    [[nodiscard]] SocketBuffers buffers() const override { return state_->buffers(); }
    [[nodiscard]] std::uint64_t receive_drops() const override { return state_->receive_drops(); }

private:
    static void arm_at_end(void* target, std::shared_ptr<void> /*owner*/, bool /*now*/) {
        static_cast<RuntimeUdpSocket*>(target)->arm_readable();
    }

    void arm_readable() {
        descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                               [weak = weak_from_this()](const boost::system::error_code& error) {
                                   const auto self = weak.lock();
                                   if (!self || error == asio::error::operation_aborted) return;
                                   self->on_readable(error);
                               });
    }

    void on_readable(const boost::system::error_code& error) {
        std::shared_ptr<Waker> waker;
        {
            std::lock_guard lock(receive_mutex_);
            receive_armed_ = false;
            if (error) receive_error_ = std::error_code(error.value(), std::generic_category());
            waker = std::move(receive_waker_);
        }
        if (!error) readable_.set_ready();
        // A reactor that reports both directions of a descriptor at each event would refresh
        // writability here too; without that, a socket that was full once would keep
        // refusing the endpoint's stateless answers until some connection waited for it.
        refresh_writable();
        // The endpoint driver the waker kicks reads the datagram on this thread, and the runs
        // it leads to follow it there.
        RunChain::Scope chain;
        if (waker) waker->wake();
        chain.run();
    }

    // Marks the socket writable when it is (one poll, only while it is thought full).
    bool refresh_writable() {
        if (writable_.load().ready()) return true;
        ::pollfd probe{state_->fd(), POLLOUT, 0};
        if (::poll(&probe, 1, 0) != 1 || (probe.revents & POLLOUT) == 0) return false;
        writable_.set_ready();
        return true;
    }

    std::shared_ptr<ReadinessWait> wait_writable() {
        if (writable_.load().ready()) return nullptr;
        auto wait = std::make_shared<ReadinessWait>();
        descriptor_.async_wait(asio::posix::descriptor_base::wait_write, [weak = weak_from_this(), wait](
                                                                             const boost::system::error_code& error) {
            const auto self = weak.lock();
            if (!self) return;
            if (!error) self->writable_.set_ready();
            wait->complete(error ? std::error_code(error.value(), std::generic_category()) : std::error_code());
        });
        // A socket that drained since the send that found it full ends the wait here, without
        // a trip through the reactor (rare: only a full socket waits).
        if (refresh_writable()) wait->complete({});
        return wait;
    }

    asio::posix::stream_descriptor descriptor_;
    std::unique_ptr<UdpSocketState> state_;
    Readiness writable_;
    Readiness readable_;
    std::mutex receive_mutex_;
    bool receive_armed_ = false;
    std::optional<std::error_code> receive_error_;
    std::shared_ptr<Waker> receive_waker_;
};

std::unique_ptr<AsyncTimer> TaskRuntime::new_timer(Instant deadline) {
    return std::make_unique<TaskTimer>(executor_, deadline);
}

void TaskRuntime::spawn(asio::awaitable<void> task) {
    // Nobody waits for the task, so what it throws is said here rather than lost.
    asio::co_spawn(executor_, std::move(task), [](const std::exception_ptr& thrown) {
        if (!thrown) return;
        try {
            std::rethrow_exception(thrown);
        } catch (const std::exception& error) {
            KLOG_ERROR("a detached task ended with an exception: {}", error.what());
        } catch (...) {
            KLOG_ERROR("a detached task ended with an exception of unknown type");
        }
    });
}

std::expected<std::shared_ptr<AsyncUdpSocket>, std::error_code> TaskRuntime::wrap_udp_socket(int fd,
                                                                                             SocketOptions options) {
    auto state = UdpSocketState::create(fd, options, calls_);
    if (!state) {
        ::close(fd);
        return std::unexpected(state.error());
    }
    asio::posix::stream_descriptor descriptor(executor_);
    boost::system::error_code error;
    descriptor.assign(fd, error);
    if (!error) {
        // Marks the descriptor non-blocking in Asio's own books too, so that no wait started
        // from another thread writes them.
        descriptor.non_blocking(true, error);
    }
    if (error) {
        if (!descriptor.is_open()) ::close(fd);
        return std::unexpected(std::error_code(error.value(), std::generic_category()));
    }
    return std::make_shared<RuntimeUdpSocket>(std::move(descriptor), std::move(*state));
}

namespace {

std::mutex g_default_mutex;
std::optional<asio::any_io_executor> g_default;

}  // namespace

void set_default(asio::any_io_executor executor) {
    std::lock_guard lock(g_default_mutex);
    g_default = std::move(executor);
}

void clear_default() {
    std::lock_guard lock(g_default_mutex);
    g_default.reset();
}

std::shared_ptr<Runtime> default_runtime() {
    std::lock_guard lock(g_default_mutex);
    if (!g_default) return nullptr;
    return std::make_shared<TaskRuntime>(*g_default);
}

}  // namespace hallet::runtime
