/*
 * Gives the application its stream, datagram, close and key-update operations on top of the state
 * shared with the driver. An operation that may wait is written as an attempt: a lambda that looks
 * at the shared state and either is done with a result or names the waiter list to park on. The
 * order of the tests inside an attempt decides what an ended connection still yields: accepts and
 * datagram reads look at what is queued before the error, opens look at the error first.
 * Operations that don't wait take the lock themselves, and those that leave the driver something
 * to send set the deferred kick. A handshake handle gives its reference away once, to the
 * connection it yields.
 */
#include "hallet/connection/connection.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/logging/log.hpp"
#include "hallet_proto/connection/datagrams.hpp"
#include "hallet_proto/connection/streams/streams.hpp"

namespace hallet::connection {

namespace asio = boost::asio;

namespace {

// What an empty handle answers for the connection's end.
ConnectionError closed_here() { return ConnectionError{hallet_proto::connection::events::error::LocallyClosed{}}; }

// The halves of a new stream, each with a reference counted here (under the lock).
send_stream::SendStream send_half_locked(const std::shared_ptr<ConnectionShared>& shared, StreamId id, bool zero_rtt) {
    // The outcome entry is in place before the half that goes with it exists; try_emplace leaves
    // an entry already held for this id as it is.
    shared->send_outcomes.try_emplace(id);
    return send_stream::SendStream(ConnectionRef::adopt_locked(shared), id, zero_rtt);
}

// Unlike the send half this makes no entry in send_outcomes, so a stream accepted from the peer as
// one-way adds nothing to that map.
recv_stream::RecvStream recv_half_locked(const std::shared_ptr<ConnectionShared>& shared, StreamId id, bool zero_rtt) {
    return recv_stream::RecvStream(ConnectionRef::adopt_locked(shared), id, zero_rtt);
}

// Each half adopts a reference of its own, so one bidirectional stream counts twice and either
// half can be dropped while the other keeps its hold. The two arguments may be evaluated in either
// order; that is harmless because both run under the same lock and neither needs the other.
BiStream halves_locked(const std::shared_ptr<ConnectionShared>& shared, StreamId id, bool zero_rtt) {
    return BiStream(send_half_locked(shared, id, zero_rtt), recv_half_locked(shared, id, zero_rtt));
}

// The try of opening a stream of `dir`: `make(shared, id, zero_rtt)` turns a granted id into
// what the caller gets; waits for the peer's limit to allow one.
template <class Streams, class Make>
auto open_attempt(const std::shared_ptr<ConnectionShared>& shared, hallet_proto::Dir dir, Make make) {
    using R = std::expected<Streams, ConnectionError>;
    // The error is tested before open, so an ended connection grants no new id even if the peer's
    // limit has room. With no id to grant, the wait goes to the list of this direction: an
    // open_uni held back by its limit parks apart from the open_bi callers.
    return [shared, dir, make](ConnectionShared::Deferred& /*deferred*/) -> Attempt<R> {
        if (shared->error) return Attempt<R>::done(std::unexpected(*shared->error));
        auto id = shared->inner->streams_handle().open(dir);
        if (!id) return Attempt<R>::wait(shared->stream_budget[dir_index(dir)]);
        return Attempt<R>::done(make(shared, *id, shared->zero_rtt_now()));
    };
}

// The try of taking the next stream of `dir` the peer opened; streams the peer opened before
// the end are still handed out.
template <class Streams, class Make>
auto accept_attempt(const std::shared_ptr<ConnectionShared>& shared, hallet_proto::Dir dir, Make make) {
    using R = std::expected<Streams, ConnectionError>;
    return [shared, dir, make](ConnectionShared::Deferred& deferred) -> Attempt<R> {
        // The queue is asked before the error. If the peer opened two streams and the connection
        // then ended, two accepts still return streams and the third returns the error; testing
        // the error first would lose both.
        if (auto id = shared->inner->streams_handle().accept(dir)) {
            deferred.kick = true;  // taking a stream may give the peer credit for another
            return Attempt<R>::done(make(shared, *id, shared->inner->is_handshaking()));
        }
        if (shared->error) return Attempt<R>::done(std::unexpected(*shared->error));
        return Attempt<R>::wait(shared->stream_arrived[dir_index(dir)]);
    };
}

// A plain function, not a coroutine: it hands the caller's values on to take_or_park as named
// ones, and an operation that parks (a relay keeps one on each quiet leg) holds no frame of
// its own here.
template <class R, class Try>
asio::awaitable<R> attempt_on(std::shared_ptr<ConnectionShared> shared, Try attempt) {
    // Both arguments are moved on, so the attempt must carry its own copy of the shared pointer,
    // as the lambdas here do by capturing it by value.
    return take_or_park<R>(std::move(shared), std::move(attempt));
}

}  // namespace

asio::awaitable<std::expected<BiStream, ConnectionError>> Connection::open_bi() const {
    using R = std::expected<BiStream, ConnectionError>;
    // The empty handle is answered before ref_.shared() is used, as the attempt dereferences that
    // pointer without a test of its own.
    if (!ref_) return completed<R>(std::unexpected(closed_here()));
    return attempt_on<R>(ref_.shared(), open_attempt<BiStream>(ref_.shared(), hallet_proto::Dir::Bi, halves_locked));
}

asio::awaitable<std::expected<BiStream, ConnectionError>> Connection::accept_bi() const {
    using R = std::expected<BiStream, ConnectionError>;
    if (!ref_) return completed<R>(std::unexpected(closed_here()));
    return attempt_on<R>(ref_.shared(), accept_attempt<BiStream>(ref_.shared(), hallet_proto::Dir::Bi, halves_locked));
}

std::optional<std::expected<BiStream, ConnectionError>> Connection::try_accept_bi() const {
    using R = std::expected<BiStream, ConnectionError>;
    if (!ref_) return R(std::unexpected(closed_here()));
    auto attempt = accept_attempt<BiStream>(ref_.shared(), hallet_proto::Dir::Bi, halves_locked);
    // Runs the same attempt as accept_bi, so a stream taken here also sets the kick that may give
    // the peer new credit, and streams left from before the end come ahead of the error.
    return try_now<R>(*ref_.shared(), attempt);
}

asio::awaitable<std::expected<send_stream::SendStream, ConnectionError>> Connection::open_uni() const {
    using R = std::expected<send_stream::SendStream, ConnectionError>;
    if (!ref_) return completed<R>(std::unexpected(closed_here()));
    // One direction means a single half: one counted reference and one send_outcomes entry, where
    // open_bi takes two references.
    return attempt_on<R>(
        ref_.shared(), open_attempt<send_stream::SendStream>(ref_.shared(), hallet_proto::Dir::Uni, send_half_locked));
}

asio::awaitable<std::expected<recv_stream::RecvStream, ConnectionError>> Connection::accept_uni() const {
    using R = std::expected<recv_stream::RecvStream, ConnectionError>;
    if (!ref_) return completed<R>(std::unexpected(closed_here()));
    return attempt_on<R>(ref_.shared(), accept_attempt<recv_stream::RecvStream>(ref_.shared(), hallet_proto::Dir::Uni,
                                                                                recv_half_locked));
}

namespace {

// A datagram the connection holds, or its error once it ended; none while it lives and holds
// none. The caller holds the connection's lock.
std::optional<std::expected<hallet_proto::util::Bytes, ConnectionError>> take_datagram_locked(
    ConnectionShared& shared) {
    // Datagrams already received are drained before the error shows. With one held when the
    // connection ends, the first call returns it and the next returns the error.
    if (auto datagram = shared.inner->datagrams_handle().recv()) return std::move(*datagram);
    if (shared.error) return std::unexpected(*shared.error);
    return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<hallet_proto::util::Bytes, ConnectionError>> Connection::read_datagram() const {
    using R = std::expected<hallet_proto::util::Bytes, ConnectionError>;
    if (!ref_) return completed<R>(std::unexpected(closed_here()));
    auto shared = ref_.shared();
    // The capture copies the pointer, which is why the lambda has to be built before shared is
    // moved into attempt_on below.
    auto attempt = [shared](ConnectionShared::Deferred& /*deferred*/) -> Attempt<R> {
        if (auto taken = take_datagram_locked(*shared)) return Attempt<R>::done(std::move(*taken));
        return Attempt<R>::wait(shared->datagram_arrived);
    };
    return attempt_on<R>(std::move(shared), std::move(attempt));
}

std::optional<std::expected<hallet_proto::util::Bytes, ConnectionError>> Connection::try_read_datagram() const {
    if (!ref_) return std::unexpected(closed_here());
    Lock lock(*ref_);
    return take_datagram_locked(*ref_);
}

std::expected<void, SendDatagramError> Connection::send_datagram(hallet_proto::util::Bytes data) const {
    using Kind = hallet_proto::connection::datagrams::SendErrorKind;
    if (!ref_) return std::unexpected(SendDatagramError{SendDatagramError::Kind::ConnectionLost, closed_here()});
    Lock lock(*ref_);
    // Tested under the lock, so the connection can't end between this test and the send.
    if (ref_->error) return std::unexpected(SendDatagramError{SendDatagramError::Kind::ConnectionLost, ref_->error});
    // The true asks for the oldest datagrams to be dropped when the buffer is full. That is why
    // SendBufferFull has no error of its own below and leads to the fatal log instead.
    auto sent = ref_->inner->datagrams_handle().send(std::move(data), true);
    if (sent) {
        lock.deferred.kick = true;
        return {};
    }
    switch (sent.error().kind) {
        case Kind::UnsupportedByPeer:
            return std::unexpected(SendDatagramError{SendDatagramError::Kind::UnsupportedByPeer, {}});
        case Kind::Disabled: return std::unexpected(SendDatagramError{SendDatagramError::Kind::Disabled, {}});
        case Kind::TooLarge: return std::unexpected(SendDatagramError{SendDatagramError::Kind::TooLarge, {}});
        case Kind::SendBufferFull: break;
    }
    KLOG_FATAL("a datagram send that drops the oldest reported a full buffer");
}

void Connection::close(VarInt code, std::span<const std::uint8_t> reason) const {
    if (!ref_) return;
    Lock lock(*ref_);
    // The reason is copied here, so the caller's bytes need to live no longer than this call.
    ref_->close_locally(code, hallet_proto::util::Bytes::copy_from(reason), lock.deferred);
}

asio::awaitable<void> Connection::close_sent() const {
    if (!ref_) co_return;
    auto shared = ref_.shared();
    auto attempt = [shared](ConnectionShared::Deferred& /*deferred*/) -> Attempt<bool> {
        // A connection with no close of its own pending, one ended by the peer included, completes
        // on this first test. The value true carries no meaning, and the result is discarded
        // below.
        if (!shared->close_unsent) return Attempt<bool>::done(true);
        return Attempt<bool>::wait(shared->close_sent_waiters);
    };
    (void)co_await attempt_on<bool>(shared, std::move(attempt));
}

bool Connection::force_key_update() const {
    if (!ref_) return false;
    Lock lock(*ref_);
    // A refusal returns before anything changes and without a kick; the update is started under
    // the same lock that found it allowed, so the answer still holds when it is used.
    if (ref_->error || !ref_->inner->local_key_update_allowed()) return false;
    ref_->inner->initiate_key_update();
    lock.deferred.kick = true;
    return true;
}

SocketAddress Connection::remote_address() const {
    if (!ref_) return {};
    // A plain guard on the mutex is enough for a read: nothing changes that would need the
    // deferred work a Lock carries.
    std::lock_guard lock(ref_->mutex);
    return ref_->inner->remote_address();
}

hallet_proto::connection::ConnectionStats Connection::stats() const {
    if (!ref_) return {};
    std::lock_guard lock(ref_->mutex);
    return ref_->inner->stats();
}

void Connection::set_ignore_cc_on_dgram_egress(bool value) const {
    if (!ref_) return;
    std::lock_guard lock(ref_->mutex);
    ref_->inner->set_ignore_cc_on_dgram_egress(value);
}

std::optional<std::vector<std::uint8_t>> Connection::copy_ppv2_header() const {
    if (!ref_) return std::nullopt;
    std::lock_guard lock(ref_->mutex);
    const auto& header = ref_->inner->ppv2_header;
    if (!header) return std::nullopt;
    // Copied while the lock is held, because header refers into the shared state and must not be
    // used after the guard is gone.
    return std::vector<std::uint8_t>(header->begin(), header->end());
}

std::optional<ConnectionError> Connection::close_reason() const {
    if (!ref_) return closed_here();
    std::lock_guard lock(ref_->mutex);
    return ref_->error;
}

std::optional<ConnectionHandle> Connection::handle() const {
    if (!ref_) return std::nullopt;
    // Read without the mutex, unlike the getters above, so it relies on the field staying
    // unchanged while handles exist.
    return ref_->handle;
}

asio::awaitable<std::expected<Connection, ConnectionError>> Connecting::established() {
    using R = std::expected<void, ConnectionError>;
    // An empty reference has two causes: the handshake failed, and failed_ repeats its error on
    // each further call, or the connection was already handed out, which is a caller's mistake and
    // fatal.
    if (!ref_) {
        if (!failed_) KLOG_FATAL("Connecting awaited after it yielded its connection");
        co_return std::unexpected(*failed_);
    }
    auto shared = ref_.shared();
    auto attempt = [shared](ConnectionShared::Deferred& /*deferred*/) -> Attempt<R> {
        // Success is tested first: a connection that was established and ended before this ran
        // still yields a Connection, whose own operations then report the error.
        if (shared->connected) return Attempt<R>::done(R());
        if (shared->error) return Attempt<R>::done(std::unexpected(*shared->error));
        return Attempt<R>::wait(shared->connected_waiters);
    };
    auto result = co_await attempt_on<R>(std::move(shared), std::move(attempt));
    if (result) co_return Connection(std::move(ref_));
    // The error is copied into failed_ before the return below moves it out. This object must
    // outlive the awaited call, since ref_ and failed_ are written after the wait.
    failed_ = result.error();
    ref_.reset();
    co_return std::unexpected(std::move(result.error()));
}

asio::awaitable<std::expected<std::any, ConnectionError>> Connecting::handshake_data() {
    using R = std::expected<std::any, ConnectionError>;
    if (!ref_) KLOG_FATAL("Connecting used after yielding Ready");
    auto shared = ref_.shared();
    auto attempt = [shared](ConnectionShared::Deferred& /*deferred*/) -> Attempt<R> {
        // Handshake data that is ready is returned even if the connection has failed since; the
        // error is the answer when there is none.
        if (auto data = shared->inner->handshake_data()) return Attempt<R>::done(std::move(*data));
        if (shared->error) return Attempt<R>::done(std::unexpected(*shared->error));
        return Attempt<R>::wait(shared->handshake_waiters);
    };
    co_return co_await attempt_on<R>(std::move(shared), std::move(attempt));
}

SocketAddress Connecting::remote_address() const {
    if (!ref_) KLOG_FATAL("used after yielding Ready");
    std::lock_guard lock(ref_->mutex);
    return ref_->inner->remote_address();
}

}  // namespace hallet::connection

auto fmt::formatter<hallet::connection::SendDatagramError>::format(const hallet::connection::SendDatagramError& e,
                                                                   fmt::format_context& ctx) const
    -> decltype(ctx.out()) {
    using Kind = hallet::connection::SendDatagramError::Kind;
    switch (e.kind) {
        case Kind::UnsupportedByPeer: return fmt::format_to(ctx.out(), "datagrams not supported by peer");
        case Kind::Disabled: return fmt::format_to(ctx.out(), "datagram support disabled");
        case Kind::TooLarge: return fmt::format_to(ctx.out(), "datagram too large");
        case Kind::ConnectionLost: return fmt::format_to(ctx.out(), "connection lost");
    }
    // The switch covers the four kinds, so this is reached for a value outside the enum and writes
    // nothing. The stored connection error isn't part of the text in any case.
    return ctx.out();
}
