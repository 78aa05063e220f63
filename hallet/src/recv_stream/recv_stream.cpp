#include "hallet/recv_stream/recv_stream.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hallet_proto/connection/streams/streams.hpp"

namespace hallet::recv_stream {

namespace asio = boost::asio;
namespace streams = hallet_proto::connection::streams;
using connection::Attempt;
using connection::ConnectionShared;

namespace {

ReadError error_of(ReadError::Kind kind) { return ReadError{kind, VarInt{}, std::nullopt}; }

}  // namespace

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
    if (this != &other) {
        release();
        ref_ = std::move(other.ref_);
        id_ = other.id_;
        zero_rtt_ = other.zero_rtt_;
        all_read_ = other.all_read_;
        stopped_ = other.stopped_;
        stored_reset_ = other.stored_reset_;
    }
    return *this;
}

Attempt<std::expected<RecvStream::Step, ReadError>> RecvStream::try_read(Target& target, std::size_t filled,
                                                                         ConnectionShared::Deferred& deferred) {
    using R = std::expected<Step, ReadError>;
    using A = Attempt<R>;
    ConnectionShared& c = *ref_;
    const std::size_t capacity = target.capacity();
    if (filled == capacity || all_read_) return A::done(Step{filled});
    if (zero_rtt_ && c.zero_rtt_rejected()) return A::done(std::unexpected(error_of(ReadError::Kind::ZeroRttRejected)));
    if (stored_reset_) {
        all_read_ = true;
        return A::done(std::unexpected(ReadError{ReadError::Kind::Reset, *stored_reset_, std::nullopt}));
    }
    auto chunks = c.inner->recv_stream(id_).read(true);
    if (!chunks) {
        const bool closed = std::holds_alternative<streams::ClosedStream>(chunks.error());
        return A::done(
            std::unexpected(error_of(closed ? ReadError::Kind::ClosedStream : ReadError::Kind::IllegalOrderedRead)));
    }
    enum class Outcome : std::uint8_t { Readable, Blocked, Finished, Reset } outcome = Outcome::Readable;
    VarInt code{};
    const std::size_t before = filled;
    while (filled < capacity) {
        auto next = chunks->next(capacity - filled);
        if (!next) {
            if (const auto* reset = std::get_if<streams::Reset>(&next.error())) {
                outcome = Outcome::Reset;
                code = reset->code;
            } else {
                outcome = Outcome::Blocked;
            }
            break;
        }
        if (!*next) {
            outcome = Outcome::Finished;
            break;
        }
        const auto bytes = (*next)->bytes.span();
        if (target.buffer.empty()) target.buffer = target.lender->lend();
        std::copy(bytes.begin(), bytes.end(), target.buffer.begin() + static_cast<std::ptrdiff_t>(filled));
        filled += bytes.size();
    }
    if (chunks->finalize()) deferred.kick = true;
    const bool appended = filled > before;
    switch (outcome) {
        case Outcome::Readable: return A::done(Step{filled});
        case Outcome::Finished: all_read_ = true; return A::done(Step{filled});
        case Outcome::Blocked:
            if (appended) return A::done(Step{filled});
            if (c.error) return A::done(std::unexpected(ReadError{ReadError::Kind::ConnectionLost, VarInt{}, c.error}));
            return A::wait(c.read_waiters.try_emplace(id_));
        case Outcome::Reset:
            stored_reset_ = code;
            if (appended) return A::done(Step{filled});  // the next read reports the reset
            all_read_ = true;
            return A::done(std::unexpected(ReadError{ReadError::Kind::Reset, code, std::nullopt}));
    }
    return A::done(Step{filled});
}

// Not a coroutine of its own: a relay parks a read on every quiet stream, and each frame
// between the read and its park would be held all that time.
asio::awaitable<std::expected<RecvStream::Step, ReadError>> RecvStream::step(Target& target, std::size_t filled) {
    if (!ref_)
        return connection::completed<std::expected<Step, ReadError>>(
            std::unexpected(error_of(ReadError::Kind::ClosedStream)));
    auto shared = ref_.shared();
    auto attempt = [this, target = &target, filled](ConnectionShared::Deferred& deferred) {
        return try_read(*target, filled, deferred);
    };
    return connection::take_or_park<std::expected<Step, ReadError>>(std::move(shared), std::move(attempt));
}

Attempt<RecvStream::ReadResult> RecvStream::try_read_into(Target& target, ConnectionShared::Deferred& deferred) {
    const bool room = target.capacity() > 0;
    auto stepped = try_read(target, 0, deferred);
    if (!stepped.result) return Attempt<ReadResult>::wait(*stepped.park_on);
    if (!*stepped.result) return Attempt<ReadResult>::done(std::unexpected(std::move(stepped.result->error())));
    const std::size_t filled = (*stepped.result)->filled;
    return Attempt<ReadResult>::done(filled == 0 && room ? std::optional<std::size_t>()
                                                         : std::optional<std::size_t>(filled));
}

// Not coroutines either, for the same reason, and because a relay reads every chunk through
// one: the try hands out the read's own answer, nothing when the stream ended.
asio::awaitable<RecvStream::ReadResult> RecvStream::read_into(Target target) {
    if (!ref_) return connection::completed<ReadResult>(std::unexpected(error_of(ReadError::Kind::ClosedStream)));
    auto shared = ref_.shared();
    auto attempt = [this, target](ConnectionShared::Deferred& deferred) mutable {
        return try_read_into(target, deferred);
    };
    return connection::take_or_park<ReadResult>(std::move(shared), std::move(attempt));
}

std::optional<RecvStream::ReadResult> RecvStream::try_read_lent(BufferLender& lender) {
    if (!ref_) return ReadResult(std::unexpected(error_of(ReadError::Kind::ClosedStream)));
    Target target{{}, &lender};
    auto attempt = [this, &target](ConnectionShared::Deferred& deferred) { return try_read_into(target, deferred); };
    return connection::try_now<ReadResult>(*ref_, attempt);
}

asio::awaitable<std::expected<std::optional<std::size_t>, ReadError>> RecvStream::read(std::span<std::uint8_t> buffer) {
    return read_into(Target{buffer, nullptr});
}

asio::awaitable<std::expected<std::optional<std::size_t>, ReadError>> RecvStream::read_lent(BufferLender& lender) {
    return read_into(Target{{}, &lender});
}

asio::awaitable<std::expected<void, ReadExactError>> RecvStream::read_exact(std::span<std::uint8_t> buffer) {
    std::size_t filled = 0;
    Target target{buffer, nullptr};
    while (filled < buffer.size()) {
        auto stepped = co_await step(target, filled);
        if (!stepped) co_return std::unexpected(ReadExactError{std::nullopt, std::move(stepped.error())});
        if (stepped->filled == filled) co_return std::unexpected(ReadExactError{filled, {}});
        filled = stepped->filled;
    }
    co_return std::expected<void, ReadExactError>();
}

std::expected<void, StreamClosed> RecvStream::stop(VarInt code) {
    if (!ref_) return std::unexpected(StreamClosed{});
    connection::Lock lock(*ref_);
    auto stopped = ref_->inner->recv_stream(id_).stop(code);
    if (!stopped) return std::unexpected(StreamClosed{});
    stopped_ = true;
    lock.deferred.kick = true;
    return {};
}

void RecvStream::release() {
    if (!ref_) return;
    {
        ConnectionShared& c = *ref_;
        connection::Lock lock(c);
        if (auto* list = c.read_waiters.find(id_)) {
            list->cancel_all(lock.deferred.wakeups);
            c.read_waiters.erase(id_);
        }
        if (!c.error && !(zero_rtt_ && c.zero_rtt_rejected()) && !all_read_ && !stopped_) {
            (void)c.inner->recv_stream(id_).stop(VarInt(0));
            lock.deferred.kick = true;
        }
    }
    ref_.reset();
}

}  // namespace hallet::recv_stream

auto fmt::formatter<hallet::recv_stream::ReadError>::format(const hallet::recv_stream::ReadError& e,
                                                            fmt::format_context& ctx) const -> decltype(ctx.out()) {
    using Kind = hallet::recv_stream::ReadError::Kind;
    switch (e.kind) {
        case Kind::Reset: return fmt::format_to(ctx.out(), "stream reset by peer: error {}", e.code.into_inner());
        case Kind::ConnectionLost: return fmt::format_to(ctx.out(), "connection lost");
        case Kind::ClosedStream: return fmt::format_to(ctx.out(), "closed stream");
        case Kind::IllegalOrderedRead: return fmt::format_to(ctx.out(), "ordered read after unordered read");
        case Kind::ZeroRttRejected: return fmt::format_to(ctx.out(), "0-RTT rejected");
    }
    return ctx.out();
}

auto fmt::formatter<hallet::recv_stream::ReadExactError>::format(const hallet::recv_stream::ReadExactError& e,
                                                                 fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
    if (e.finished_early) return fmt::format_to(ctx.out(), "stream finished early ({} bytes read)", *e.finished_early);
    return fmt::format_to(ctx.out(), "{}", e.read);
}
