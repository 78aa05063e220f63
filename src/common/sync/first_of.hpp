#pragma once

// The first of several asynchronous operations to complete, the others cancelled: the group
// under `race` (race.hpp) and under the plain operations that wait for the first of a few
// events themselves (the QUIC datagram relay).
//
// It does what Asio's parallel group does when it waits for one, with less held while it
// waits, which a session that idles in such a wait for its life pays for: one shared state
// with a cancellation signal per operation and room for the winner's values only, and
// operations whose handlers carry the caller's executor themselves, so that no operation
// needs a proxy of its cancellation, with an executor and a signal of its own, to forward
// it there. The operations keep the work of their executors themselves while they wait, as
// they do awaited alone.
//
// Every operation starts at once, within the call, and completes on the caller's handler's
// executor. The first to complete wins; the others are cancelled (every kind of
// cancellation) and the caller's handler is called, on its executor, once all have
// completed, with whether the caller's own cancellation reached the group, the winner's
// place and the winner's values: a loser that had completed already when the winner did
// has its values dropped. The caller's cancellation, of any kind, reaches every operation.

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/recycling_allocator.hpp>

namespace kestrune::common::sync {

namespace first_of_detail {

template <class Signature>
struct ValuesOf;
template <class R, class... Args>
struct ValuesOf<R(Args...)> {
    using type = std::tuple<std::decay_t<Args>...>;
};

}  // namespace first_of_detail

// The winner's completion values: the operation at place i gives alternative i + 1, its
// values as a tuple (the first alternative is there only until a winner has come).
template <class... Ops>
using FirstValues = std::variant<
    std::monostate, typename first_of_detail::ValuesOf<boost::asio::completion_signature_of_t<Ops>>::type...>;

namespace first_of_detail {

template <class Handler, class... Ops>
class State;

// One operation's handler: runs on the caller's executor, and takes its cancellation from the
// group's signal for it.
template <std::size_t I, class Handler, class... Ops>
class OpHandler {
public:
    using executor_type = boost::asio::associated_executor_t<Handler>;
    using cancellation_slot_type = boost::asio::cancellation_slot;

    explicit OpHandler(std::shared_ptr<State<Handler, Ops...>> state) : state_(std::move(state)) {}

    [[nodiscard]] executor_type get_executor() const noexcept {
        return boost::asio::get_associated_executor(state_->handler);
    }
    [[nodiscard]] cancellation_slot_type get_cancellation_slot() const noexcept { return state_->signals[I].slot(); }

    template <class... Args>
    void operator()(Args&&... args) {
        std::shared_ptr<State<Handler, Ops...>> state = std::move(state_);
        if (state->completed++ == 0) {
            state->values.template emplace<I + 1>(std::forward<Args>(args)...);
            state->winner = I;
            // The others are told once every operation has started (see State::start).
            if (state->cancellations_requested++ == 0) state->emit_except(I, boost::asio::cancellation_type::all);
        }
        if (--state->outstanding == 0) State<Handler, Ops...>::finish(std::move(state));
    }

private:
    std::shared_ptr<State<Handler, Ops...>> state_;
};

template <class Handler, class... Ops>
class State {
public:
    static constexpr std::size_t kCount = sizeof...(Ops);

    explicit State(Handler&& handler_value) : handler(std::move(handler_value)) {}

    static void start(Handler handler, Ops&... ops) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto state = std::allocate_shared<State>(boost::asio::recycling_allocator<State>(), std::move(handler));
        [&]<std::size_t... I>(std::index_sequence<I...> /*unused*/) {
            (std::move(ops)(OpHandler<I, Handler, Ops...>(state)), ...);
        }(std::index_sequence_for<Ops...>{});
        // An operation that completed while the others were still starting asked for their
        // cancellation before they had a handler to hear it: they are told now.
        if ((state->cancellations_requested -= kCount) > 0)
            state->emit_except(kCount, boost::asio::cancellation_type::all);
        if (slot.is_connected()) slot.template emplace<CallerCancellation>(state);
    }

    static void finish(std::shared_ptr<State> state) {
        const bool cancelled = state->caller_cancelled.load();
        const std::size_t winner = state->winner;
        Handler handler = std::move(state->handler);
        FirstValues<Ops...> values = std::move(state->values);
        // The state goes before the caller resumes: a caller that waits again at once does not
        // hold two.
        state.reset();
        boost::asio::dispatch(boost::asio::append(std::move(handler), cancelled, winner, std::move(values)));
    }

    void emit_except(std::size_t except, boost::asio::cancellation_type_t type) {
        for (std::size_t i = 0; i < kCount; ++i) {
            if (i != except) signals[i].emit(type);
        }
    }

    // The caller's cancellation: every operation is cancelled as the caller was.
    struct CallerCancellation {
        std::weak_ptr<State> state;

        explicit CallerCancellation(const std::shared_ptr<State>& owner) : state(owner) {}

        void operator()(boost::asio::cancellation_type_t type) const {
            if (type == boost::asio::cancellation_type::none) return;
            const auto owner = state.lock();
            if (!owner) return;
            owner->caller_cancelled = true;
            if (owner->cancellations_requested++ == 0) owner->emit_except(kCount, type);
        }
    };

    // The caller's, whose executor the operations' handlers carry until it is called.
    Handler handler;
    std::array<boost::asio::cancellation_signal, kCount> signals;
    FirstValues<Ops...> values;
    std::size_t winner = 0;
    std::atomic<unsigned> completed{0};
    // Starts at the count, so that nothing is emitted before every operation has started.
    std::atomic<unsigned> cancellations_requested{kCount};
    std::atomic<unsigned> outstanding{kCount};
    std::atomic<bool> caller_cancelled{false};
};

struct Initiation {
    template <class Handler, class... Ops>
    void operator()(Handler handler, Ops... ops) const {
        State<std::decay_t<Handler>, Ops...>::start(std::move(handler), ops...);
    }
};

}  // namespace first_of_detail

// Starts `ops` (deferred operations) together; completes with
// void(bool caller_cancelled, std::size_t winner, FirstValues<Ops...> values) once all have
// ended (see the top of this file).
template <class Token, class... Ops>
    requires(sizeof...(Ops) >= 1)
auto first_of(Token&& token, Ops... ops) {
    return boost::asio::async_initiate<Token, void(bool, std::size_t, FirstValues<Ops...>)>(
        first_of_detail::Initiation{}, token, std::move(ops)...);
}

}  // namespace kestrune::common::sync
