#pragma once

// A channel that carries at most one value from one sender to one receiver.
//
// - `send` consumes the sender and fails, giving the value back, when the receiver is
//   already gone.
// - `recv` yields the value, or none once the sender went away without sending.
// - Abandoning `recv` (per-operation cancellation) takes nothing: the value stays for
//   the next `recv`.
//
// Sender and receiver may live on different threads.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/sync/notify.hpp"

namespace kestrune::common::sync::oneshot {

namespace detail {
template <class T>
struct State {
    explicit State(boost::asio::any_io_executor executor) : wake(std::move(executor)) {}
    std::mutex mutex;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    Notify wake;
};
}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(boost::asio::any_io_executor executor);

template <class T>
class Sender {
public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        Sender old(std::move(*this));
        state_ = std::move(other.state_);
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { release(); }

    // Delivers the value, or gives it back when the receiver is gone.
    std::expected<void, T> send(T value) && {
        auto state = std::move(state_);
        {
            const std::lock_guard lock(state->mutex);
            state->sender_alive = false;
            if (!state->receiver_alive) return std::unexpected(std::move(value));
            state->value = std::move(value);
        }
        state->wake.notify();
        return {};
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(boost::asio::any_io_executor);
    explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        {
            const std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
        }
        state_->wake.notify();
        state_.reset();
    }

    std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        Receiver old(std::move(*this));
        state_ = std::move(other.state_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
        if (!state_) return;
        const std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
    }

    // The value, or none once the sender is gone without sending (and on every later
    // call after the value was taken). The receiver must outlive the wait.
    boost::asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            {
                const std::lock_guard lock(state_->mutex);
                if (state_->value) {
                    std::optional<T> out = std::move(state_->value);
                    state_->value.reset();
                    co_return out;
                }
                if (!state_->sender_alive) co_return std::nullopt;
            }
            co_await state_->wake.wait();
        }
    }

    // The value when it has arrived, without waiting; none otherwise (and once taken).
    std::optional<T> try_recv() {
        const std::lock_guard lock(state_->mutex);
        return std::exchange(state_->value, std::nullopt);
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(boost::asio::any_io_executor);
    explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::State<T>> state_;
};

// The receiver's waits complete on `executor`.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(boost::asio::any_io_executor executor) {
    auto state = std::make_shared<detail::State<T>>(std::move(executor));
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kestrune::common::sync::oneshot
