/*
 * Carries out an application's writes, finish, reset and acknowledgement waits on one stream of a
 * connection shared with others. Each operation takes the connection's lock, asks the protocol
 * state in `inner`, and notes kicks and wakeups in the lock's deferred work. A write that finds no
 * room parks in `write_waiters`, and a wait for acknowledgement parks in `ack_waiters` until
 * `send_outcomes` or the connection's error settles it. Release finishes the half and removes its
 * entries from all three tables; afterwards the empty `ref_` makes the operations answer as on a
 * closed stream.
 */
#include "hallet/send_stream/send_stream.hpp"

#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hallet_proto/connection/streams/send.hpp"
#include "hallet_proto/connection/streams/streams.hpp"

namespace hallet::send_stream {

namespace asio = boost::asio;
namespace errors = hallet_proto::connection::streams::errors;
using connection::Attempt;
using connection::ConnectionShared;

namespace {

// For the kinds that carry neither a peer code nor a connection error.
WriteError error_of(WriteError::Kind kind) { return WriteError{kind, VarInt{}, std::nullopt}; }

}  // namespace

// The old half is released first, while `ref_` and `id_` still name it; overwriting them would
// leave its stream unfinished and its table entries behind. Without the self check, release would
// empty the very reference about to be moved.
SendStream& SendStream::operator=(SendStream&& other) noexcept {
    if (this != &other) {
        release();
        ref_ = std::move(other.ref_);
        id_ = other.id_;
        zero_rtt_ = other.zero_rtt_;
    }
    return *this;
}

Attempt<SendStream::WriteResult> SendStream::try_write_locked(std::span<const std::uint8_t> data,
                                                              ConnectionShared::Deferred& deferred) {
    using R = WriteResult;
    ConnectionShared& c = *ref_;
    // Tested before the connection's error, so a rejected 0-RTT stream reports the rejection even
    // when the connection has been lost too.
    if (zero_rtt_ && c.zero_rtt_rejected())
        return Attempt<R>::done(std::unexpected(error_of(WriteError::Kind::ZeroRttRejected)));
    if (c.error)
        return Attempt<R>::done(std::unexpected(WriteError{WriteError::Kind::ConnectionLost, VarInt{}, c.error}));
    auto written = c.inner->send_stream(id_).write(data);
    if (written) {
        deferred.kick = true;
        return Attempt<R>::done(static_cast<std::size_t>(*written));
    }
    if (const auto* stopped = std::get_if<errors::Stopped>(&written.error())) {
        return Attempt<R>::done(std::unexpected(WriteError{WriteError::Kind::Stopped, stopped->code, std::nullopt}));
    }
    if (std::holds_alternative<errors::ClosedStream>(written.error())) {
        return Attempt<R>::done(std::unexpected(error_of(WriteError::Kind::ClosedStream)));
    }
    // What remains is a stream that takes nothing now. The wait list is looked up under the same
    // lock as the failed try, and `release` later cancels and erases it.
    return Attempt<R>::wait(c.write_waiters.try_emplace(id_));
}

// Not a coroutine of its own: a relay writes every chunk through it, and a writer parked on
// a full window would hold the frame all that time.
asio::awaitable<SendStream::WriteResult> SendStream::write(std::span<const std::uint8_t> data) {
    if (!ref_) return connection::completed<WriteResult>(std::unexpected(error_of(WriteError::Kind::ClosedStream)));
    auto shared = ref_.shared();
    // The attempt keeps `this` and the span, not copies, so the stream must stay in place and the
    // bytes alive until the awaitable completes.
    auto attempt = [this, data](ConnectionShared::Deferred& deferred) { return try_write_locked(data, deferred); };
    return connection::take_or_park<WriteResult>(std::move(shared), std::move(attempt));
}

std::optional<SendStream::WriteResult> SendStream::try_write(std::span<const std::uint8_t> data) {
    if (!ref_) return WriteResult(std::unexpected(error_of(WriteError::Kind::ClosedStream)));
    auto attempt = [this, data](ConnectionShared::Deferred& deferred) { return try_write_locked(data, deferred); };
    return connection::try_now<WriteResult>(*ref_, attempt);
}

// Each pass drops what was accepted: of 10 bytes with 4 taken, the next write offers the last 6.
// Empty input succeeds without looking at the stream, even a released one. After an error, bytes
// taken by earlier passes remain written, and their count is not reported.
asio::awaitable<std::expected<void, WriteError>> SendStream::write_all(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        auto written = co_await write(data);
        if (!written) co_return std::unexpected(std::move(written.error()));
        data = data.subspan(*written);
    }
    co_return std::expected<void, WriteError>();
}

std::expected<void, StreamClosed> SendStream::finish() {
    if (!ref_) return std::unexpected(StreamClosed{});
    connection::Lock lock(*ref_);
    auto finished = ref_->inner->send_stream(id_).finish();
    if (finished) {
        lock.deferred.kick = true;
        return {};
    }
    // No FIN was queued here, so there is no kick; `release` is what answers the stop with a
    // reset.
    if (std::holds_alternative<errors::Stopped>(finished.error())) return {};
    return std::unexpected(StreamClosed{});
}

std::expected<void, StreamClosed> SendStream::reset(VarInt code) {
    if (!ref_) return std::unexpected(StreamClosed{});
    ConnectionShared& c = *ref_;
    connection::Lock lock(c);
    if (!c.inner->send_stream(id_).reset(code)) return std::unexpected(StreamClosed{});
    lock.deferred.kick = true;
    // The flag is set before the waiters wake, under one lock, so a woken `acknowledged` finds it
    // and ends with `ClosedStream` instead of parking again.
    if (auto* outcome = c.send_outcomes.find(id_)) outcome->reset_locally = true;
    if (auto* waiters = c.ack_waiters.find(id_)) waiters->wake_all(lock.deferred.wakeups);
    return {};
}

asio::awaitable<std::expected<void, WriteError>> SendStream::acknowledged() {
    using R = std::expected<void, WriteError>;
    if (!ref_) co_return std::unexpected(error_of(WriteError::Kind::ClosedStream));
    auto shared = ref_.shared();
    auto executor = co_await asio::this_coro::executor;
    auto attempt = [this](ConnectionShared::Deferred& /*deferred*/) -> Attempt<R> {
        ConnectionShared& c = *ref_;
        // The outcome comes before the connection's error: a stream acknowledged to its end still
        // counts as a success when the connection fails later.
        if (const connection::SendOutcome* found = c.send_outcomes.find(id_)) {
            const connection::SendOutcome& outcome = *found;
            if (outcome.finished) return Attempt<R>::done(R());
            if (outcome.stopped) {
                return Attempt<R>::done(
                    std::unexpected(WriteError{WriteError::Kind::Stopped, *outcome.stopped, std::nullopt}));
            }
            if (outcome.reset_locally)
                return Attempt<R>::done(std::unexpected(error_of(WriteError::Kind::ClosedStream)));
        }
        if (c.error)
            return Attempt<R>::done(std::unexpected(WriteError{WriteError::Kind::ConnectionLost, VarInt{}, c.error}));
        return Attempt<R>::wait(c.ack_waiters.try_emplace(id_));
    };
    auto result = co_await connection::async_attempt<R>(std::move(shared), std::move(executor), std::move(attempt),
                                                        asio::use_awaitable);
    // `use_awaitable` throws on an error code, so this line is reached only when the operation
    // completed without one.
    co_return std::move(*result);
}

std::optional<std::uint64_t> SendStream::unacknowledged() const {
    if (!ref_) return std::nullopt;
    ConnectionShared& c = *ref_;
    connection::Lock lock(c);
    if (const connection::SendOutcome* outcome = c.send_outcomes.find(id_)) {
        if (outcome->finished) return 0;
        if (outcome->stopped || outcome->reset_locally) return std::nullopt;
    }
    if (c.error) return std::nullopt;
    const auto* half = c.inner->streams.send_half(id_);
    // The protocol lets go of a half acknowledged to its end (its event may not have been
    // handed on yet); a reset one was caught above.
    if (half == nullptr) return 0;
    using hallet_proto::connection::streams::send::SendState;
    if (half->stop_code() || half->state() == SendState::Resetting) return std::nullopt;
    const auto& buffer = half->buffer();
    // The FIN counts only after `finish`, so an open stream whose bytes are all acknowledged gives
    // 0 as well.
    const bool fin_outstanding = half->state() == SendState::Finishing && !half->fin_acked();
    // Bytes acknowledged beyond a gap are taken off: an `unacked_len` of 4000 with 1000
    // acknowledged ahead and the FIN outstanding gives 3001.
    return buffer.unacked_len() - buffer.acked_ahead() + (fin_outstanding ? 1U : 0U);
}

// Safe to repeat, since the first call empties `ref_`. The inner block ends the lock before the
// reference is dropped, because the lock works on the connection that the reference holds.
void SendStream::release() {
    if (!ref_) return;
    {
        ConnectionShared& c = *ref_;
        connection::Lock lock(c);
        for (auto* waiters : {&c.write_waiters, &c.ack_waiters}) {
            if (auto* list = waiters->find(id_)) {
                // Parked operations are cancelled before the erase destroys the list that names
                // them.
                list->cancel_all(lock.deferred.wakeups);
                waiters->erase(id_);
            }
        }
        c.send_outcomes.erase(id_);
        // With the connection ended or its 0-RTT data rejected, the protocol's stream is left
        // alone and only the tables are cleaned.
        if (!c.error && !(zero_rtt_ && c.zero_rtt_rejected())) {
            auto half = c.inner->send_stream(id_);
            auto finished = half.finish();
            if (finished) {
                lock.deferred.kick = true;
            } else if (const auto* stopped = std::get_if<errors::Stopped>(&finished.error())) {
                // The peer's own code answers its STOP_SENDING.
                if (half.reset(stopped->code)) lock.deferred.kick = true;
            }
        }
    }
    ref_.reset();
}

}  // namespace hallet::send_stream

auto fmt::formatter<hallet::send_stream::WriteError>::format(const hallet::send_stream::WriteError& e,
                                                             fmt::format_context& ctx) const -> decltype(ctx.out()) {
    using Kind = hallet::send_stream::WriteError::Kind;
    // Only the peer's code is printed; the reason inside `connection` is left out.
    switch (e.kind) {
        case Kind::Stopped: return fmt::format_to(ctx.out(), "sending stopped by peer: error {}", e.code.into_inner());
        case Kind::ConnectionLost: return fmt::format_to(ctx.out(), "connection lost");
        case Kind::ClosedStream: return fmt::format_to(ctx.out(), "closed stream");
        case Kind::ZeroRttRejected: return fmt::format_to(ctx.out(), "0-RTT rejected");
    }
    return ctx.out();
}
