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
// - shutdown and a WebSocket teardown run under the write timer; they are neither
//   counted nor reset the read timer.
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
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include "common/sync/clock.hpp"

namespace kestrune::common::timeout_stream {

namespace detail {

// True for a "timed out" I/O error, from the timer or from the operating system.
[[nodiscard]] bool is_timed_out(const boost::system::error_code& ec) noexcept;
// Adds one to the time-out counter of the stream's side with ProtocolType=WebSocket,
// unless the metric is blocked or no recorder is installed.
void count_timeout(bool client_side);

enum class Op { Read, Write, Shutdown };

// The completion handler given to the inner stream: applies the stream's rules to the
// result, then calls the caller's handler. The inner operation sees the caller's
// executor and allocator, and the direction's own cancellation slot, through which the
// deadline and the caller's cancellation reach it.
template <class Owner, class Handler, Op kOp>
class OpHandler {
public:
    using cancellation_slot_type = boost::asio::cancellation_slot;

    OpHandler(Owner* owner, Handler handler) : owner_(owner), handler_(std::move(handler)) {}

    [[nodiscard]] cancellation_slot_type get_cancellation_slot() const noexcept {
        return owner_->template inner_slot<kOp>();
    }
    [[nodiscard]] const Handler& handler() const noexcept { return handler_; }

    void operator()(boost::system::error_code ec, std::size_t transferred) {
        ec = owner_->template finish<kOp>(ec);
        release_caller_slot();
        std::move(handler_)(ec, transferred);
    }

    void operator()(boost::system::error_code ec) {
        ec = owner_->template finish<kOp>(ec);
        release_caller_slot();
        std::move(handler_)(ec);
    }

private:
    // The caller's slot no longer forwards to this operation once it has ended.
    void release_caller_slot() {
        auto slot = boost::asio::get_associated_cancellation_slot(handler_);
        if (slot.is_connected()) slot.clear();
    }

    Owner* owner_;
    Handler handler_;
};

}  // namespace detail

template <class Stream>
class TimeoutStream {
public:
    using next_layer_type = Stream;
    using executor_type = typename Stream::executor_type;
    using duration = sync::Duration;
    using time_point = sync::Instant;

    // The time-outs run on `clock`.
    TimeoutStream(Stream stream, duration timeout, bool client_side, sync::Clock clock = {})
        : inner_(std::move(stream)),
          shared_(std::make_shared<Shared>(inner_.get_executor(), timeout, clock)),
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
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBufferSequence& b) {
                start<detail::Op::Read>(std::move(handler), [this, &b](auto&& bound) {
                    inner_.async_read_some(b, std::forward<decltype(bound)>(bound));
                });
            },
            token, buffers);
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBufferSequence& b) {
                start<detail::Op::Write>(std::move(handler), [this, &b](auto&& bound) {
                    inner_.async_write_some(b, std::forward<decltype(bound)>(bound));
                });
            },
            token, buffers);
    }

    // A write to the inner stream's own next layer (the socket beneath TLS) under the write
    // timer, as any write: for bytes already sealed into TLS records (tls::RecordBatch).
    template <class ConstBufferSequence, class Token>
    auto async_write_some_beneath(const ConstBufferSequence& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBufferSequence& b) {
                start<detail::Op::Write>(std::move(handler), [this, &b](auto&& bound) {
                    inner_.next_layer().async_write_some(b, std::forward<decltype(bound)>(bound));
                });
            },
            token, buffers);
    }

    // A write that never waits, for an inner stream that has one (TLS): one that the inner
    // stream completes counts as any completed write, so the read in flight gets a fresh
    // time-out. would_block, with nothing written and the timers as they were, while a write
    // is outstanding or its timer still runs (a time-out left it so: the waiting write then
    // applies the rule).
    template <class ConstBufferSequence>
    boost::system::error_code write_now(const ConstBufferSequence& buffers, std::size_t& written, bool& queued)
        requires requires(Stream& inner, const ConstBufferSequence& some, std::size_t& taken, bool& left) {
            { inner.write_now(some, taken, left) } -> std::same_as<boost::system::error_code>;
        }
    {
        written = 0;
        queued = false;
        if (shared_->write.pending || shared_->write.running) return boost::asio::error::would_block;
        const auto code = inner_.write_now(buffers, written, queued);
        if (code != boost::asio::error::would_block) restart(shared_->read);
        return code;
    }

    // The inner stream's shutdown (the TLS close_notify) under the write timer.
    template <class Token>
    auto async_shutdown(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) {
                start<detail::Op::Shutdown>(std::move(handler), [this](auto&& bound) {
                    inner_.async_shutdown(std::forward<decltype(bound)>(bound));
                });
            },
            token);
    }

    // The inner stream's WebSocket teardown (TLS shutdown, or closing the socket) under the
    // write timer, like a shutdown: not counted, no reset of the read timer.
    template <class Token>
    auto async_teardown(boost::beast::role_type role, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this, role](auto handler) {
                start<detail::Op::Shutdown>(std::move(handler), [this, role](auto&& bound) {
                    using boost::beast::websocket::async_teardown;
                    async_teardown(role, inner_, std::forward<decltype(bound)>(bound));
                });
            },
            token);
    }

private:
    enum class Kind { Read, Write };

    struct Direction {
        Direction(const executor_type& executor, sync::Clock clock) : timer(executor, clock) {}
        sync::Timer timer;
        boost::asio::cancellation_signal signal;  // cancels the inner operation
        time_point deadline{};
        bool running = false;      // the timer state: stopped or running with `deadline`
        bool pending = false;      // an operation is outstanding at the inner stream
        bool expired = false;      // ...and was cancelled because its deadline passed
        bool watch_armed = false;  // a wait on `timer` is outstanding
    };

    // Lives as long as the stream or an outstanding timer wait, whichever is longer.
    struct Shared {
        Shared(const executor_type& executor, duration timeout_value, sync::Clock clock_value)
            : read(executor, clock_value), write(executor, clock_value), timeout(timeout_value), clock(clock_value) {}
        Direction read;
        Direction write;
        duration timeout;
        sync::Clock clock;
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
            if (shared->clock.now() >= dir.deadline) {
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
        dir.pending = true;
        if (!dir.running) {
            dir.running = true;
            dir.deadline = shared_->clock.now() + shared_->timeout;
            dir.expired = shared_->timeout <= duration::zero();
        } else {
            // Still running: a time-out left it so, with its deadline passed.
            dir.expired = shared_->clock.now() >= dir.deadline;
        }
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
        dir.deadline = shared_->clock.now() + shared_->timeout;
        watch(shared_, dir);
    }

    // Starts one operation: the caller's cancellation is passed on to the inner
    // operation, the timer rule applies, and the inner stream completes into an
    // OpHandler that applies the rest before calling the caller's handler. The inner
    // operation keeps the work of the handler's executor; nothing is allocated here.
    template <detail::Op kOp, class Handler, class Initiate>
    void start(Handler handler, Initiate&& initiate) {
        Direction& dir = kOp == detail::Op::Read ? shared_->read : shared_->write;
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<ForwardCancellation>(&dir.signal);
        const bool expire_now = begin(dir);
        initiate(detail::OpHandler<TimeoutStream, Handler, kOp>{this, std::move(handler)});
        // The handler now lives inside the inner operation; only `dir` is touched below.
        if (expire_now) dir.signal.emit(boost::asio::cancellation_type::terminal);
    }

    template <detail::Op kOp>
    [[nodiscard]] boost::asio::cancellation_slot inner_slot() noexcept {
        return (kOp == detail::Op::Read ? shared_->read : shared_->write).signal.slot();
    }

    // The rest of the rules once the inner operation has ended; gives the result to report.
    template <detail::Op kOp>
    boost::system::error_code finish(boost::system::error_code ec) {
        if constexpr (kOp == detail::Op::Shutdown) {
            return end(shared_->write, ec);
        } else {
            Direction& own = kOp == detail::Op::Read ? shared_->read : shared_->write;
            Direction& other = kOp == detail::Op::Read ? shared_->write : shared_->read;
            ec = end(own, ec);
            if (ec && detail::is_timed_out(ec)) detail::count_timeout(client_side_);
            restart(other);
            return ec;
        }
    }

    template <class, class, detail::Op>
    friend class detail::OpHandler;

    Stream inner_;
    std::shared_ptr<Shared> shared_;
    bool client_side_;
};

// Found by argument-dependent lookup when a WebSocket layer closes a stream it runs over.
template <class Stream, class TeardownHandler>
void async_teardown(boost::beast::role_type role, TimeoutStream<Stream>& stream, TeardownHandler&& handler) {
    stream.async_teardown(role, std::forward<TeardownHandler>(handler));
}

}  // namespace kestrune::common::timeout_stream

// The inner operation completes on the caller's executor and allocates with the caller's
// allocator.
template <template <class, class> class Associator, class Owner, class Handler,
          kestrune::common::timeout_stream::detail::Op kOp, class DefaultCandidate>
struct boost::asio::associator<Associator, kestrune::common::timeout_stream::detail::OpHandler<Owner, Handler, kOp>,
                               DefaultCandidate>
    // Inherited, so that an unspecialised association stays marked as such and Asio
    // skips the work dispatcher it needs only for a handler with an executor of its own.
    : Associator<Handler, DefaultCandidate> {
    using OpHandler = kestrune::common::timeout_stream::detail::OpHandler<Owner, Handler, kOp>;
    using type = typename Associator<Handler, DefaultCandidate>::type;

    static type get(const OpHandler& h) noexcept { return Associator<Handler, DefaultCandidate>::get(h.handler()); }

    static auto get(const OpHandler& h, const DefaultCandidate& c) noexcept
        -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler(), c)) {
        return Associator<Handler, DefaultCandidate>::get(h.handler(), c);
    }
};
