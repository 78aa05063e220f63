#pragma once

// The first of several asynchronous operations to complete, the others cancelled: the group
// under `race` and `race_all` (race.hpp) and under the plain operations that wait for the
// first of a few events themselves (the QUIC datagram relay).
//
// It does what Asio's parallel group does when it waits for one, with less held while it
// waits, which a session that idles in such a wait for its life pays for: one shared state
// with a cancellation signal per operation and room for the winner's values only, and
// operations whose handlers carry the caller's executor themselves, so that no operation
// needs a proxy of its cancellation, with an executor and a signal of its own, to forward
// it there. The operations keep the work of their executors themselves while they wait, as
// they do awaited alone.
//
// The operations are either a few of any types, each place known when compiled, or a range
// of one type whose length only the running program knows (a std::vector). Both are the same
// group: a range's keeps its signals in one array sized when it starts, its handlers carry
// their place as a number, and its room for the winner's values is for the one type's.
//
// Every operation starts at once, within the call, and completes on the caller's handler's
// executor. The first to complete wins; the others are cancelled (every kind of
// cancellation) and the caller's handler is called, on its executor, once all have
// completed, with whether the caller's own cancellation reached the group, the winner's
// place and the winner's values: a loser that had completed already when the winner did
// has its values dropped. The caller's cancellation, of any kind, reaches every operation.
// An empty range has nothing to wait for: its caller's handler is called at once, with no
// values (race_all waits for its caller's cancellation instead of starting such a group).

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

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

template <class Op>
using ValuesOfOp = typename ValuesOf<boost::asio::completion_signature_of_t<Op>>::type;

}  // namespace first_of_detail

// The winner's completion values: the operation at place i gives alternative i + 1, its
// values as a tuple (the first alternative is there only until a winner has come).
template <class... Ops>
using FirstValues = std::variant<std::monostate, first_of_detail::ValuesOfOp<Ops>...>;

// The winner's completion values in a range: its values as a tuple, none until a winner has
// come (and so none for an empty range).
template <class Op>
using FirstValuesInRange = std::optional<first_of_detail::ValuesOfOp<Op>>;

namespace first_of_detail {

// Where a group keeps its operations' signals and the winner's values. A place is an
// std::integral_constant for a few operations and a number for a range.
template <class... Ops>
struct FixedRoom {
    using Signals = std::array<boost::asio::cancellation_signal, sizeof...(Ops)>;
    using Values = FirstValues<Ops...>;

    static Signals make_signals(std::size_t /*count*/) { return {}; }

    template <std::size_t I, class... Args>
    static void keep(Values& values, std::integral_constant<std::size_t, I> /*place*/, Args&&... args) {
        values.template emplace<I + 1>(std::forward<Args>(args)...);
    }
};

template <class Op>
struct RangedRoom {
    // From the allocator the state comes from, so that a caller that waits on a range again and
    // again takes both blocks from its thread's cache.
    using Signals = std::vector<boost::asio::cancellation_signal,
                                boost::asio::recycling_allocator<boost::asio::cancellation_signal>>;
    using Values = FirstValuesInRange<Op>;

    static Signals make_signals(std::size_t count) { return Signals(count); }

    template <class... Args>
    static void keep(Values& values, std::size_t /*place*/, Args&&... args) {
        values.emplace(std::forward<Args>(args)...);
    }
};

template <class Handler, class Room>
class State;

// One operation's handler: runs on the caller's executor, and takes its cancellation from the
// group's signal for it.
template <class Handler, class Room, class Place>
class OpHandler {
public:
    using executor_type = boost::asio::associated_executor_t<Handler>;
    using cancellation_slot_type = boost::asio::cancellation_slot;

    OpHandler(std::shared_ptr<State<Handler, Room>> state, Place place) : state_(std::move(state)), place_(place) {}

    [[nodiscard]] executor_type get_executor() const noexcept {
        return boost::asio::get_associated_executor(state_->handler);
    }
    [[nodiscard]] cancellation_slot_type get_cancellation_slot() const noexcept {
        return state_->signals[place_].slot();
    }

    template <class... Args>
    void operator()(Args&&... args) {
        std::shared_ptr<State<Handler, Room>> state = std::move(state_);
        if (state->completed++ == 0) {
            Room::keep(state->values, place_, std::forward<Args>(args)...);
            state->winner = place_;
            // The others are told once every operation has started (see State::start).
            if (state->cancellations_requested++ == 0) state->emit_except(place_, boost::asio::cancellation_type::all);
        }
        if (--state->outstanding == 0) State<Handler, Room>::finish(std::move(state));
    }

private:
    std::shared_ptr<State<Handler, Room>> state_;
    [[no_unique_address]] Place place_;
};

template <class Handler, class Room>
class State {
public:
    State(Handler&& handler_value, unsigned count)
        : handler(std::move(handler_value)),
          signals(Room::make_signals(count)),
          cancellations_requested(count),
          outstanding(count) {}

    // `launch(state)` starts every operation, each with its OpHandler.
    template <class Launch>
    static void start(Handler handler, unsigned count, Launch&& launch) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto state = std::allocate_shared<State>(boost::asio::recycling_allocator<State>(), std::move(handler), count);
        std::forward<Launch>(launch)(state);
        if (count == 0) {
            finish(std::move(state));
            return;
        }
        // An operation that completed while the others were still starting asked for their
        // cancellation before they had a handler to hear it: they are told now.
        if ((state->cancellations_requested -= count) > 0)
            state->emit_except(count, boost::asio::cancellation_type::all);
        if (slot.is_connected()) slot.template emplace<CallerCancellation>(state);
    }

    static void finish(std::shared_ptr<State> state) {
        const bool cancelled = state->caller_cancelled.load();
        const std::size_t winner = state->winner;
        Handler handler = std::move(state->handler);
        typename Room::Values values = std::move(state->values);
        // The state goes before the caller resumes: a caller that waits again at once does not
        // hold two.
        state.reset();
        boost::asio::dispatch(boost::asio::append(std::move(handler), cancelled, winner, std::move(values)));
    }

    void emit_except(std::size_t except, boost::asio::cancellation_type_t type) {
        for (std::size_t i = 0; i < signals.size(); ++i) {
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
            if (owner->cancellations_requested++ == 0) owner->emit_except(owner->signals.size(), type);
        }
    };

    // The caller's, whose executor the operations' handlers carry until it is called.
    Handler handler;
    typename Room::Signals signals;
    typename Room::Values values;
    std::size_t winner = 0;
    std::atomic<unsigned> completed{0};
    // Starts at the count, so that nothing is emitted before every operation has started.
    std::atomic<unsigned> cancellations_requested;
    std::atomic<unsigned> outstanding;
    std::atomic<bool> caller_cancelled{false};
};

struct Initiation {
    template <class Handler, class... Ops>
    void operator()(Handler handler, Ops... ops) const {
        using Caller = std::decay_t<Handler>;
        using Room = FixedRoom<Ops...>;
        using Group = State<Caller, Room>;
        Group::start(std::move(handler), sizeof...(Ops), [&](const std::shared_ptr<Group>& state) {
            [&]<std::size_t... I>(std::index_sequence<I...> /*unused*/) {
                (std::move(ops)(OpHandler<Caller, Room, std::integral_constant<std::size_t, I>>(state, {})), ...);
            }(std::index_sequence_for<Ops...>{});
        });
    }
};

struct RangeInitiation {
    template <class Handler, class Op>
    void operator()(Handler handler, std::vector<Op> ops) const {
        using Caller = std::decay_t<Handler>;
        using Room = RangedRoom<Op>;
        using Group = State<Caller, Room>;
        // No range holds anywhere near four billion operations.
        Group::start(std::move(handler), static_cast<unsigned>(ops.size()), [&](const std::shared_ptr<Group>& state) {
            for (std::size_t i = 0; i < ops.size(); ++i) {
                std::move(ops[i])(OpHandler<Caller, Room, std::size_t>(state, i));
            }
        });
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

// Starts the deferred operations of `ops` together; completes with
// void(bool caller_cancelled, std::size_t winner, FirstValuesInRange<Op> values) once all
// have ended, `winner` being a place in `ops`.
template <class Token, class Op>
auto first_of(Token&& token, std::vector<Op> ops) {
    return boost::asio::async_initiate<Token, void(bool, std::size_t, FirstValuesInRange<Op>)>(
        first_of_detail::RangeInitiation{}, token, std::move(ops));
}

}  // namespace kestrune::common::sync
