#pragma once

// A bounded broadcast channel with lag. Every message sent goes to each receiver that
// exists at the time of sending; a receiver made later never sees it.
//
// - Sending never waits. When a receiver already holds `capacity` unread messages, a
//   new message overwrites its oldest one; the receiver learns how many it lost on its
//   next receive (a `Lagged` error carrying the count) and then goes on with the oldest
//   message still held.
// - When every sender is gone, a receiver first gets the messages still buffered for
//   it, then `Closed`, and `Closed` again on every later receive.
// - A cancelled receive takes nothing: the message stays for the next receive.
// - A message is copied once per receiver and released as soon as every receiver
//   that was due to read it has read it, skipped it or gone away, so a receiver that
//   never reads holds at most `capacity` messages.
//
// Senders and receivers may live on any threads; one receiver is read by one task at
// a time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/logging/log.hpp"
#include "common/sync/cancellation.hpp"
#include "common/sync/notify.hpp"

namespace kestrune::common::broadcast {

struct RecvError {
    enum class Kind {
        Lagged,  // `skipped` messages were overwritten before this receiver read them
        Closed,  // every sender is gone and nothing is left to read
    };
    Kind kind;
    std::uint64_t skipped = 0;

    [[nodiscard]] bool lagged() const { return kind == Kind::Lagged; }
    [[nodiscard]] bool closed() const { return kind == Kind::Closed; }
};

template <class T>
using RecvResult = std::expected<T, RecvError>;

// A send that found no receiver at all; it gives the message back.
template <class T>
struct SendError {
    T value;
};

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

namespace detail {

template <class T>
struct Shared {
    struct Slot {
        std::uint64_t seq = 0;
        std::size_t remaining = 0;  // receivers still due to read this message
        std::optional<T> value;
    };

    explicit Shared(std::size_t capacity) : slots(capacity) {}

    [[nodiscard]] std::uint64_t oldest() const { return tail > slots.size() ? tail - slots.size() : 0; }
    [[nodiscard]] Slot& slot(std::uint64_t seq) { return slots[static_cast<std::size_t>(seq % slots.size())]; }

    // Marks message `seq` read (or dropped) by one receiver, releasing it after the last.
    void release(Slot& s) {
        if (--s.remaining == 0) s.value.reset();
    }

    // Hands the waiting receivers over for waking once the lock is released.
    std::vector<std::shared_ptr<sync::Notify>> take_waiters() {
        ++wake_epoch;
        return std::exchange(waiters, {});
    }

    std::mutex mutex;
    std::vector<Slot> slots;
    std::uint64_t tail = 0;  // sequence number of the next message
    std::size_t senders = 0;
    std::size_t receivers = 0;
    bool closed = false;
    std::vector<std::shared_ptr<sync::Notify>> waiters;
    std::uint64_t wake_epoch = 0;  // bumped whenever `waiters` is emptied
};

}  // namespace detail

template <class T>
class Sender {
public:
    Sender(const Sender& other) : shared_(other.shared_) {
        const std::lock_guard lock(shared_->mutex);
        ++shared_->senders;
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    ~Sender() {
        if (!shared_) return;
        std::vector<std::shared_ptr<sync::Notify>> wake;
        {
            const std::lock_guard lock(shared_->mutex);
            if (--shared_->senders == 0) {
                shared_->closed = true;
                wake = shared_->take_waiters();
            }
        }
        for (const auto& waiter : wake) waiter->notify();
    }

    // Sends to every current receiver and returns how many there are; never waits.
    // With no receiver at all the message is given back.
    std::expected<std::size_t, SendError<T>> send(T value) const {
        std::vector<std::shared_ptr<sync::Notify>> wake;
        std::size_t receivers = 0;
        {
            const std::lock_guard lock(shared_->mutex);
            receivers = shared_->receivers;
            if (receivers == 0) return std::unexpected(SendError<T>{std::move(value)});
            auto& slot = shared_->slot(shared_->tail);
            slot.seq = shared_->tail;
            slot.remaining = receivers;
            slot.value = std::move(value);  // a lagging receiver loses the message overwritten here
            ++shared_->tail;
            wake = shared_->take_waiters();
        }
        for (const auto& waiter : wake) waiter->notify();
        return receivers;
    }

    // A new receiver that sees the messages sent from now on.
    [[nodiscard]] Receiver<T> subscribe() const { return Receiver<T>(shared_); }

    [[nodiscard]] std::size_t receiver_count() const {
        const std::lock_guard lock(shared_->mutex);
        return shared_->receivers;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
    explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {
        const std::lock_guard lock(shared_->mutex);
        ++shared_->senders;
    }

    std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&& other) noexcept
        : shared_(std::move(other.shared_)),
          next_(other.next_),
          notify_(std::move(other.notify_)),
          registered_epoch_(other.registered_epoch_) {}
    Receiver& operator=(Receiver&& other) noexcept {
        Receiver old(std::move(*this));
        shared_ = std::move(other.shared_);
        next_ = other.next_;
        notify_ = std::move(other.notify_);
        registered_epoch_ = other.registered_epoch_;
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    ~Receiver() {
        if (!shared_) return;
        const std::lock_guard lock(shared_->mutex);
        for (std::uint64_t seq = std::max(next_, shared_->oldest()); seq < shared_->tail; ++seq) {
            shared_->release(shared_->slot(seq));
        }
        --shared_->receivers;
        unregister_locked();
    }

    // The next message; a `Lagged` error with the number lost when messages were
    // overwritten before this receiver read them (the following receive yields the
    // oldest message still held); `Closed` once every sender is gone and nothing is
    // left. Cancelling it takes nothing, even when the cancellation comes after the
    // wake-up: the receive then throws operation_aborted and the message stays. The
    // receiver must outlive the receive.
    boost::asio::awaitable<RecvResult<T>> recv() {
        for (;;) {
            std::optional<RecvResult<T>> result;
            std::shared_ptr<sync::Notify> notify;
            if (!notify_) notify_ = std::make_shared<sync::Notify>(co_await boost::asio::this_coro::executor);
            // A wait over several events cancels the receive when another event wins; if
            // the send's wake-up was already on its way, the receive resumes here after
            // that cancellation and must leave the message to the next receive.
            sync::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
            {
                const std::lock_guard lock(shared_->mutex);
                result = try_recv_locked();
                if (!result) {
                    if (registered_epoch_ != shared_->wake_epoch) {
                        shared_->waiters.push_back(notify_);
                        registered_epoch_ = shared_->wake_epoch;
                    }
                    notify = notify_;
                }
            }
            if (result) co_return std::move(*result);
            co_await notify->wait();
        }
    }

    // A receive that never waits: none when nothing is ready.
    std::optional<RecvResult<T>> try_recv() {
        const std::lock_guard lock(shared_->mutex);
        return try_recv_locked();
    }

    // For a receive written as a plain asynchronous operation rather than a coroutine: the
    // Notify that the next send or the close raises, registered now, or none when a receive
    // would not wait (a message, a lag or the close is there). It takes nothing; a wake-up
    // may be one left pending by an earlier wait, so the waiter asks again after waking.
    sync::Notify* waker(const boost::asio::any_io_executor& executor) {
        if (!notify_) notify_ = std::make_shared<sync::Notify>(executor);
        const std::lock_guard lock(shared_->mutex);
        const auto& shared = *shared_;
        if (next_ != shared.tail || shared.closed) return nullptr;
        if (registered_epoch_ != shared.wake_epoch) {
            shared_->waiters.push_back(notify_);
            registered_epoch_ = shared.wake_epoch;
        }
        return notify_.get();
    }

private:
    friend class Sender<T>;
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);

    explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {
        const std::lock_guard lock(shared_->mutex);
        ++shared_->receivers;
        next_ = shared_->tail;
        registered_epoch_ = shared_->wake_epoch - 1;
    }

    std::optional<RecvResult<T>> try_recv_locked() {
        auto& shared = *shared_;
        const std::uint64_t oldest = shared.oldest();
        if (next_ < oldest) {
            const std::uint64_t skipped = oldest - next_;
            next_ = oldest;
            return std::unexpected(RecvError{RecvError::Kind::Lagged, skipped});
        }
        if (next_ == shared.tail) {
            if (shared.closed) return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
            return std::nullopt;
        }
        auto& slot = shared.slot(next_);
        ++next_;
        if (slot.remaining == 1) {
            T value = std::move(*slot.value);
            shared.release(slot);
            return value;
        }
        // g++ 12 at -O2 warns that a copied variant (the control messages') "may be used
        // uninitialized" in the members of the alternatives it does not hold: the copy reads
        // the one it holds only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
        T value = *slot.value;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
        shared.release(slot);
        return value;
    }

    void unregister_locked() {
        if (!notify_ || registered_epoch_ != shared_->wake_epoch) return;
        auto& waiters = shared_->waiters;
        for (auto it = waiters.begin(); it != waiters.end(); ++it) {
            if (*it == notify_) {
                waiters.erase(it);
                break;
            }
        }
    }

    std::shared_ptr<detail::Shared<T>> shared_;
    std::uint64_t next_ = 0;
    std::shared_ptr<sync::Notify> notify_;  // reused by every receive of this receiver
    std::uint64_t registered_epoch_ = 0;    // equal to the channel's epoch while listed as a waiter
};

// A channel holding up to `capacity` unread messages per receiver (at least one).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    if (capacity == 0) {
        constexpr std::string_view kLogTarget = "kestrune_lib::common::broadcast";
        KLOG_FATAL("A broadcast channel needs a positive capacity");  // callers pass a fixed one
    }
    auto shared = std::make_shared<detail::Shared<T>>(capacity);
    Sender<T> sender(shared);
    Receiver<T> receiver(shared);
    return {std::move(sender), std::move(receiver)};
}

}  // namespace kestrune::common::broadcast
