#pragma once

// What the async layer sees of the asynchronous runtime and of the operating system's UDP
// sockets: four small interfaces, so that endpoints and connections never touch Asio or a
// descriptor themselves, and tests can stand in for either.
//
// - `Runtime`: the clock, timers, detached tasks and the wrapping of a bound UDP socket.
// - `AsyncTimer`: one resettable deadline of one connection.
// - `AsyncUdpSocket`: one non-blocking UDP socket shared by an endpoint and its connections,
//   with batched receive, segmented send and ECN (the layer of udp_state.hpp underneath).
// - `UdpPoller`: one connection's wait for the socket to take datagrams again.
//
// The operations poll: each either completes now or registers the caller's `Waker` and
// answers pending; the waker is called (from any thread) once the operation may complete,
// and the caller polls again. Readiness is edge-based: a would-block clears it, and only a
// readiness event of the reactor sets it again, so a pending answer is never followed by a
// busy loop, and a would-block right after a would-block costs no system call.
//
// The one implementation runs on Boost.Asio: `TaskRuntime` over an executor,
// `RuntimeUdpSocket` over the descriptor registered with the executor's reactor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "hallet/runtime/udp_state.hpp"
#include "hallet_proto/util/time.hpp"

namespace hallet::runtime {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The core's instants count nanoseconds of the same clock (from its epoch); an instant past
// what the clock can hold is the clock's last.
[[nodiscard]] hallet_proto::util::Instant to_core(Instant instant);
[[nodiscard]] Instant from_core(hallet_proto::util::Instant instant);

// What `Endpoint::client` fails with when no runtime was registered.
inline constexpr std::string_view kNoRuntime = "no async runtime found";

// The target of the runtime's own lines. The socket state underneath writes under a target
// of its own (UdpSocketState::kLogTarget).
inline constexpr std::string_view kLogTarget = "hallet::runtime";

// The wake-up of a task that polled an operation and was told pending: a driver's kick.
// Called from any thread, at most once per registration, never under a lock of the caller's.
class Waker {
public:
    virtual ~Waker() = default;
    virtual void wake() = 0;
};

template <class F>
std::shared_ptr<Waker> make_waker(F wake) {
    struct Callable final : Waker {
        explicit Callable(F f) : f_(std::move(f)) {}
        void wake() override { f_(); }
        F f_;
    };
    return std::make_shared<Callable>(std::move(wake));
}

// The answer of a poll: empty while pending (the waker is registered).
template <class T>
using Poll = std::optional<T>;

class AsyncTimer {
public:
    virtual ~AsyncTimer() = default;
    [[nodiscard]] virtual std::string debug_string() const = 0;
    // Moves the deadline, earlier or later.
    virtual void reset(Instant deadline) = 0;
    // True once the deadline has passed; else false, with `waker` called at the deadline.
    [[nodiscard]] virtual bool poll(const std::shared_ptr<Waker>& waker) = 0;
};

class UdpPoller {
public:
    virtual ~UdpPoller() = default;
    [[nodiscard]] virtual std::string debug_string() const = 0;
    // Ready (success, or the reactor's error) when the socket is writable; else pending with
    // `waker` called on the next writability edge.
    [[nodiscard]] virtual Poll<std::expected<void, std::error_code>> poll_writable(
        const std::shared_ptr<Waker>& waker) = 0;
};

class AsyncUdpSocket {
public:
    virtual ~AsyncUdpSocket() = default;
    [[nodiscard]] virtual std::string debug_string() const = 0;
    // A poller for one connection; it keeps the socket alive.
    [[nodiscard]] virtual std::unique_ptr<UdpPoller> create_io_poller() = 0;
    // Success, or would-block when the socket cannot take the datagrams now (at once, without
    // a system call, when the last send already found it full).
    [[nodiscard]] virtual std::expected<void, std::error_code> try_send(const UdpTransmit& transmit) = 0;
    // The number of messages received (at most the number of buffers, which equals the number
    // of records); pending when none is waiting; an error only when waiting for readiness
    // failed. Never would-block.
    [[nodiscard]] virtual Poll<std::expected<std::size_t, std::error_code>> poll_recv(
        const std::shared_ptr<Waker>& waker, std::span<const std::span<std::uint8_t>> buffers,
        std::span<RecvMeta> meta) = 0;
    [[nodiscard]] virtual std::expected<SocketAddress, std::error_code> local_addr() const = 0;
    // Datagrams one transmit may carry: 1 without segmentation offload, and 1 from the moment
    // the device refused a segmented send.
    [[nodiscard]] virtual std::size_t max_transmit_segments() const = 0;
    // Datagrams one received message may carry: 1 without receive offload.
    [[nodiscard]] virtual std::size_t max_receive_segments() const = 0;
    // True when the system may fragment what is sent (the don't-fragment mode could not be set).
    [[nodiscard]] virtual bool may_fragment() const = 0;
    // The buffer sizes the kernel granted the socket.
    [[nodiscard]] virtual SocketBuffers buffers() const = 0;
    // The datagrams the kernel dropped on their way into the socket (a full receive buffer):
    // a system call, made with no lock held.
    [[nodiscard]] virtual std::uint64_t receive_drops() const = 0;
};

class Runtime {
public:
    virtual ~Runtime() = default;
    [[nodiscard]] virtual std::string debug_string() const = 0;
    [[nodiscard]] virtual std::unique_ptr<AsyncTimer> new_timer(Instant deadline) = 0;
    // Runs `task` as an independent task: nobody waits for it or cancels it.
    virtual void spawn(boost::asio::awaitable<void> task) = 0;
    // Takes a bound UDP socket's descriptor (closed on failure) and makes it the runtime's.
    [[nodiscard]] virtual std::expected<std::shared_ptr<AsyncUdpSocket>, std::error_code> wrap_udp_socket(
        int fd, SocketOptions options) = 0;
    [[nodiscard]] virtual Instant now() const = 0;
    // Where drivers post their work.
    [[nodiscard]] virtual boost::asio::any_io_executor executor() const = 0;
};

// One completion of a wait: the first `complete` wins and wakes whoever polled it pending.
class ReadinessWait {
public:
    void complete(std::error_code result);
    // The result once complete; else pending, with `waker` registered.
    [[nodiscard]] Poll<std::expected<void, std::error_code>> poll(const std::shared_ptr<Waker>& waker);

private:
    std::mutex mutex_;
    bool done_ = false;
    std::error_code result_;
    std::shared_ptr<Waker> waker_;
};

// A `UdpPoller` made of a function that starts a fresh wait for writability (or gives none
// when the socket is writable now, so that a send to a socket with room allocates nothing)
// and the wait in progress: a ready wait is dropped, so the next poll starts a new one; a
// pending one is kept.
class UdpPollHelper final : public UdpPoller {
public:
    using MakeWait = std::function<std::shared_ptr<ReadinessWait>()>;
    explicit UdpPollHelper(MakeWait make) : make_(std::move(make)) {}

    [[nodiscard]] std::string debug_string() const override;
    [[nodiscard]] Poll<std::expected<void, std::error_code>> poll_writable(
        const std::shared_ptr<Waker>& waker) override;

private:
    MakeWait make_;
    std::shared_ptr<ReadinessWait> in_progress_;
};

// Whether the reactor considers one direction of a socket ready. A would-block clears it only
// when no readiness event came since the attempt began (the tick tells), so an event that
// races a failing attempt is never lost.
class Readiness {
public:
    struct Seen {
        std::uint64_t word;
        [[nodiscard]] bool ready() const { return (word & 1) != 0; }
    };
    [[nodiscard]] Seen load() const { return {word_.load(std::memory_order_acquire)}; }
    void set_ready();
    void clear(Seen seen);

private:
    std::atomic<std::uint64_t> word_{1};  // tick << 1 | ready; a new socket is assumed ready
};

class TaskRuntime final : public Runtime {
public:
    explicit TaskRuntime(boost::asio::any_io_executor executor,
                         std::shared_ptr<SystemCalls> calls = SystemCalls::kernel())
        : executor_(std::move(executor)), calls_(std::move(calls)) {}

    [[nodiscard]] std::string debug_string() const override { return "TaskRuntime"; }
    [[nodiscard]] std::unique_ptr<AsyncTimer> new_timer(Instant deadline) override;
    void spawn(boost::asio::awaitable<void> task) override;
    [[nodiscard]] std::expected<std::shared_ptr<AsyncUdpSocket>, std::error_code> wrap_udp_socket(
        int fd, SocketOptions options) override;
    [[nodiscard]] Instant now() const override { return Clock::now(); }
    [[nodiscard]] boost::asio::any_io_executor executor() const override { return executor_; }

private:
    boost::asio::any_io_executor executor_;
    std::shared_ptr<SystemCalls> calls_;
};

// Registers the executor whose runtime `default_runtime` hands out (once, at start-up; again
// only in tests). `clear_default` forgets it.
void set_default(boost::asio::any_io_executor executor);
void clear_default();
// A `TaskRuntime` over the registered executor; none when nothing was registered.
[[nodiscard]] std::shared_ptr<Runtime> default_runtime();

}  // namespace hallet::runtime
