#pragma once

// A byte stream wrapper that fails a read or a write which makes no progress for a
// given time, and counts each such time-out on the metric of the side the stream faces
// (`ClientConnectionTimeoutCount` for a client, `TargetConnectionTimeoutCount` for a
// remote-display server).
//
// Each direction has a timer that is stopped or running with a deadline:
// - an operation that starts while its timer is stopped arms it at now + timeout;
// - when the deadline passes with the operation still pending, the inner operation is
//   cancelled and ends with `error::timed_out`; the timer stays running, so the next
//   operation of that direction fails at once unless the inner stream has its result
//   ready;
// - an operation that the inner stream completes (with data, end or error) stops its timer;
// - a completed read or write first counts a time-out result, then resets the other
//   direction: its in-flight operation gets a fresh full timeout, or else its timer
//   stops; so steady writes keep a waiting read alive, and the other way round;
// - shutdown runs under the write timer; it is neither counted nor resets the read timer.
//
// One read and one write may be outstanding at a time; completions of both run on the
// stream's executor, which must serialise them (a strand when threads share it). The
// caller closes a stream that has timed out.
//
// The watch on a deadline is lazy: a timer wait stays armed across operations and is
// renewed only when it fires before the current deadline, so a busy stream touches the
// system timer about once per timeout rather than once per operation.

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace kestrune::common::timeout_stream {

namespace detail {

// True for a "timed out" I/O error, from the timer or from the operating system.
[[nodiscard]] bool is_timed_out(const boost::system::error_code& ec) noexcept;
// Adds one to the time-out counter of the stream's side with ProtocolType=WebSocket,
// unless the metric is blocked or no recorder is installed.
void count_timeout(bool client_side);

}  // namespace detail

template <class Stream, class Timer = boost::asio::steady_timer>
class TimeoutStream {
public:
    using next_layer_type = Stream;
    using executor_type = typename Stream::executor_type;
    using clock_type = typename Timer::clock_type;
    using duration = typename clock_type::duration;
    using time_point = typename clock_type::time_point;

    TimeoutStream(Stream stream, duration timeout, bool client_side)
        : inner_(std::move(stream)),
          shared_(std::make_shared<Shared>(inner_.get_executor(), timeout)),
          client_side_(client_side) {}

    TimeoutStream(TimeoutStream&&) noexcept = default;
    TimeoutStream& operator=(TimeoutStream&&) = delete;
    TimeoutStream(const TimeoutStream&) = delete;
    TimeoutStream& operator=(const TimeoutStream&) = delete;

    ~TimeoutStream() {
        if (!shared_) return;
        shared_->closed = true;
        try {
            shared_->read.timer.cancel();
            shared_->write.timer.cancel();
        } catch (...) {
            // A timer that cannot be cancelled still finds `closed` when it fires.
        }
    }

    executor_type get_executor() noexcept { return inner_.get_executor(); }
    Stream& next_layer() noexcept { return inner_; }
    const Stream& next_layer() const noexcept { return inner_; }
    [[nodiscard]] duration timeout() const noexcept { return shared_->timeout; }
    [[nodiscard]] bool client_side() const noexcept { return client_side_; }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            IoOp<MutableBufferSequence, Kind::Read>{this, buffers}, token, inner_);
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            IoOp<ConstBufferSequence, Kind::Write>{this, buffers}, token, inner_);
    }

    // The inner stream's shutdown (the TLS close_notify) under the write timer.
    template <class Token>
    auto async_shutdown(Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(ShutdownOp{this}, token,
                                                                                  inner_);
    }

private:
    enum class Kind { Read, Write };

    struct Direction {
        explicit Direction(const executor_type& executor) : timer(executor) {}
        Timer timer;
        boost::asio::cancellation_signal signal;  // cancels the inner operation
        time_point deadline{};
        bool running = false;      // the timer state: stopped or running with `deadline`
        bool pending = false;      // an operation is outstanding at the inner stream
        bool expired = false;      // ...and was cancelled because its deadline passed
        bool watch_armed = false;  // a wait on `timer` is outstanding
    };

    // Lives as long as the stream or an outstanding timer wait, whichever is longer.
    struct Shared {
        Shared(const executor_type& executor, duration timeout_value)
            : read(executor), write(executor), timeout(timeout_value) {}
        Direction read;
        Direction write;
        duration timeout;
        bool closed = false;
    };

    // Passes the caller's cancellation on to the inner operation.
    struct ForwardCancellation {
        boost::asio::cancellation_signal* signal;
        void operator()(boost::asio::cancellation_type_t type) const { signal->emit(type); }
    };

    struct WatchHandler {
        std::shared_ptr<Shared> shared;
        Direction* direction;
        void operator()(const boost::system::error_code& ec) const {
            Direction& dir = *direction;
            dir.watch_armed = false;
            if (shared->closed || ec == boost::asio::error::operation_aborted) return;
            if (!dir.pending || !dir.running || dir.expired) return;
            if (clock_type::now() >= dir.deadline) {
                dir.expired = true;
                dir.signal.emit(boost::asio::cancellation_type::terminal);
                return;
            }
            watch(shared, dir);
        }
    };

    static void watch(const std::shared_ptr<Shared>& shared, Direction& dir) {
        if (dir.watch_armed) return;  // an earlier deadline is watched; it renews itself
        dir.timer.expires_at(dir.deadline);
        dir.timer.async_wait(WatchHandler{shared, &dir});
        dir.watch_armed = true;
    }

    // Applies the timer rule when an operation starts; true when its deadline has
    // already passed and it must be cancelled at once.
    bool begin(Direction& dir) {
        const time_point now = clock_type::now();
        if (!dir.running) {
            dir.running = true;
            dir.deadline = now + shared_->timeout;
        }
        dir.pending = true;
        dir.expired = now >= dir.deadline;
        if (!dir.expired) watch(shared_, dir);
        return dir.expired;
    }

    // Applies the timer rule when the inner operation ends; returns the result to report.
    static boost::system::error_code end(Direction& dir, boost::system::error_code ec) {
        dir.pending = false;
        if (dir.expired && ec == boost::asio::error::operation_aborted) {
            ec = boost::asio::error::timed_out;  // the timer stays running with its passed deadline
        } else {
            dir.running = false;
        }
        dir.expired = false;
        return ec;
    }

    // The other direction after a completed read or write: its in-flight operation gets a
    // fresh full timeout; without one, its timer stops and starts afresh next time.
    void restart(Direction& dir) {
        if (!dir.pending) {
            dir.running = false;
            return;
        }
        if (dir.expired) return;  // already cancelled by its deadline
        dir.running = true;
        dir.deadline = clock_type::now() + shared_->timeout;
        watch(shared_, dir);
    }

    template <class Self>
    static void hook_cancellation(Self& self, Direction& dir) {
        self.reset_cancellation_state(boost::asio::enable_total_cancellation());
        auto slot = self.get_cancellation_state().slot();
        if (slot.is_connected()) slot.template emplace<ForwardCancellation>(&dir.signal);
    }

    template <class Buffers, Kind kKind>
    struct IoOp {
        TimeoutStream* stream;
        Buffers buffers;

        Direction& own() const { return kKind == Kind::Read ? stream->shared_->read : stream->shared_->write; }
        Direction& other() const { return kKind == Kind::Read ? stream->shared_->write : stream->shared_->read; }

        template <class Self>
        void operator()(Self& self) {
            Direction& dir = own();
            hook_cancellation(self, dir);
            const bool expire_now = stream->begin(dir);
            auto handler = boost::asio::bind_cancellation_slot(dir.signal.slot(), std::move(self));
            if constexpr (kKind == Kind::Read) {
                stream->inner_.async_read_some(buffers, std::move(handler));
            } else {
                stream->inner_.async_write_some(buffers, std::move(handler));
            }
            // `self` now lives inside the inner operation; only `dir` is touched below.
            if (expire_now) dir.signal.emit(boost::asio::cancellation_type::terminal);
        }

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec, std::size_t transferred) {
            ec = end(own(), ec);
            if (ec && detail::is_timed_out(ec)) detail::count_timeout(stream->client_side_);
            stream->restart(other());
            self.complete(ec, transferred);
        }
    };

    struct ShutdownOp {
        TimeoutStream* stream;

        template <class Self>
        void operator()(Self& self) {
            Direction& dir = stream->shared_->write;
            hook_cancellation(self, dir);
            const bool expire_now = stream->begin(dir);
            stream->inner_.async_shutdown(boost::asio::bind_cancellation_slot(dir.signal.slot(), std::move(self)));
            if (expire_now) dir.signal.emit(boost::asio::cancellation_type::terminal);
        }

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec) {
            self.complete(end(stream->shared_->write, ec));
        }
    };

    Stream inner_;
    std::shared_ptr<Shared> shared_;
    bool client_side_;
};

}  // namespace kestrune::common::timeout_stream
