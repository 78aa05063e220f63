#pragma once

// Several asynchronous operations run as one group, in one of two ways: `first_of`, the
// first to complete, the others cancelled (the group under `race` and `race_all`, race.hpp,
// and under the plain operations that wait for the first of a few events themselves, the
// QUIC datagram relay); and `all_of`, every one run to its end, unless a completion that a
// stop condition holds for cancels the others (the group under `join` and `join_all`,
// join.hpp, and under the QUIC stream relay's pair of directions).
//
// It does what Asio's parallel group does, with less held while it waits, which a session
// that idles in such a wait for its life pays for: one shared state with a cancellation
// signal per operation and room for the values the caller gets (the winner's only, for
// `first_of`), and operations whose handlers carry the caller's executor themselves, so
// that no operation needs a proxy of its cancellation, with an executor and a signal of its
// own, to forward it there. The operations keep the work of their executors themselves
// while they wait, as they do awaited alone.
//
// The operations are either a few of any types, each place known when compiled, or a range
// of one type whose length only the running program knows (a std::vector). Both are the same
// group: a range's keeps its signals, and for `all_of` its operations' values, in arrays
// sized when it starts, and its handlers carry their place as a number.
//
// Every operation starts at once, within the call, and completes on the caller's handler's
// executor. The caller's cancellation, of any kind, reaches every operation. The caller's
// handler is called, on its executor, once all have completed, with whether the caller's
// own cancellation reached the group and the place of the first to complete, then:
// - `first_of`: the first's values. The first completion cancels the others (every kind of
//   cancellation); a loser that had completed already when the winner did has its values
//   dropped.
// - `all_of`: the place of the first operation whose completion the stop condition held
//   for (called with each one's completion values), if any, and every operation's values.
//   That completion cancels the others (terminal: a stopped group is done with them); the
//   condition is still asked of the completions after it.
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

// Every operation's completion values, at its place, each as a tuple: all are there once the
// group has ended (each is optional only until its operation completes).
template <class... Ops>
using AllValues = std::tuple<std::optional<first_of_detail::ValuesOfOp<Ops>>...>;

// Every completion's values in a range, in the order of the range (see AllValues).
template <class Op>
using AllValuesInRange = std::vector<std::optional<first_of_detail::ValuesOfOp<Op>>>;

// The stop condition under which every operation of an `all_of` or a join runs to its own end.
struct NoStop {
    template <class... Values>
    bool operator()(const Values&... /*unused*/) const noexcept {
        return false;
    }
};

namespace first_of_detail {

// Where a group keeps its operations' signals and values. A place is an
// std::integral_constant for a few operations and a number for a range.
template <class... Ops>
struct FixedPlaces {
    using Signals = std::array<boost::asio::cancellation_signal, sizeof...(Ops)>;
    using First = FirstValues<Ops...>;
    using All = AllValues<Ops...>;

    static Signals make_signals(std::size_t /*count*/) { return {}; }
    static All make_all(std::size_t /*count*/) { return {}; }

    template <std::size_t I, class... Args>
    static void keep_first(First& values, std::integral_constant<std::size_t, I> /*place*/, Args&&... args) {
        values.template emplace<I + 1>(std::forward<Args>(args)...);
    }
    template <std::size_t I, class... Args>
    static void keep(All& values, std::integral_constant<std::size_t, I> /*place*/, Args&&... args) {
        std::get<I>(values).emplace(std::forward<Args>(args)...);
    }
};

template <class Op>
struct RangedPlaces {
    // From the allocator the state comes from, so that a caller that waits on a range again and
    // again takes both blocks from its thread's cache.
    using Signals = std::vector<boost::asio::cancellation_signal,
                                boost::asio::recycling_allocator<boost::asio::cancellation_signal>>;
    using First = FirstValuesInRange<Op>;
    using All = AllValuesInRange<Op>;

    static Signals make_signals(std::size_t count) { return Signals(count); }
    static All make_all(std::size_t count) { return All(count); }

    template <class... Args>
    static void keep_first(First& values, std::size_t /*place*/, Args&&... args) {
        values.emplace(std::forward<Args>(args)...);
    }
    template <class... Args>
    static void keep(All& values, std::size_t place, Args&&... args) {
        values[place].emplace(std::forward<Args>(args)...);
    }
};

// What a group keeps of its completions and which of them cancels the others: for
// `first_of`, the first's values, and the first cancels the others in every way they can be
// (a loser may only be able to withdraw partly).
template <class Places>
struct KeepFirst {
    static constexpr boost::asio::cancellation_type_t kCancels = boost::asio::cancellation_type::all;

    explicit KeepFirst(std::size_t /*count*/) {}

    // Whether this completion cancels the others.
    template <class Place, class... Args>
    bool keep(bool first, Place place, Args&&... args) {
        if (!first) return false;
        Places::keep_first(values, place, std::forward<Args>(args)...);
        return true;
    }

    template <class Handler>
    auto completion(Handler handler, bool caller_cancelled, std::size_t first) {
        return boost::asio::append(std::move(handler), caller_cancelled, first, std::move(values));
    }

    typename Places::First values;
};

// For `all_of`: every completion's values, and the first that `stop_when` holds for cancels
// the others.
template <class Places, class StopWhen>
struct KeepAll {
    static constexpr boost::asio::cancellation_type_t kCancels = boost::asio::cancellation_type::terminal;

    KeepAll(std::size_t count, StopWhen condition) : values(Places::make_all(count)), stop_when(std::move(condition)) {}

    template <class Place, class... Args>
    bool keep(bool /*first*/, Place place, Args&&... args) {
        const bool stops = static_cast<bool>(stop_when(std::as_const(args)...));
        // Of completions on several threads at once, the one that claims the stop first is
        // the first to have stopped the group.
        if (stops && !stop_claimed.exchange(true)) stopped_by = place;
        Places::keep(values, place, std::forward<Args>(args)...);
        return stops;
    }

    template <class Handler>
    auto completion(Handler handler, bool caller_cancelled, std::size_t first) {
        return boost::asio::append(std::move(handler), caller_cancelled, first, stopped_by, std::move(values));
    }

    typename Places::All values;
    [[no_unique_address]] StopWhen stop_when;
    std::optional<std::size_t> stopped_by;
    std::atomic<bool> stop_claimed{false};
};

template <class Handler, class Places, class Keep>
class State;

// One operation's handler: runs on the caller's executor, and takes its cancellation from the
// group's signal for it.
template <class Handler, class Places, class Keep, class Place>
class OpHandler {
public:
    using executor_type = boost::asio::associated_executor_t<Handler>;
    using cancellation_slot_type = boost::asio::cancellation_slot;

    OpHandler(std::shared_ptr<State<Handler, Places, Keep>> state, Place place)
        : state_(std::move(state)), place_(place) {}

    [[nodiscard]] executor_type get_executor() const noexcept {
        return boost::asio::get_associated_executor(state_->handler);
    }
    [[nodiscard]] cancellation_slot_type get_cancellation_slot() const noexcept {
        return state_->signals[place_].slot();
    }

    template <class... Args>
    void operator()(Args&&... args) {
        std::shared_ptr<State<Handler, Places, Keep>> state = std::move(state_);
        const bool first = state->completed++ == 0;
        if (first) state->first = place_;
        // The others are told once every operation has started (see State::start).
        if (state->kept.keep(first, place_, std::forward<Args>(args)...) && state->cancellations_requested++ == 0) {
            state->emit_except(place_, Keep::kCancels);
        }
        if (--state->outstanding == 0) State<Handler, Places, Keep>::finish(std::move(state));
    }

private:
    std::shared_ptr<State<Handler, Places, Keep>> state_;
    [[no_unique_address]] Place place_;
};

template <class Handler, class Places, class Keep>
class State {
public:
    template <class... KeepArgs>
    State(Handler&& handler_value, unsigned count, KeepArgs&&... keep_args)
        : handler(std::move(handler_value)),
          signals(Places::make_signals(count)),
          kept(count, std::forward<KeepArgs>(keep_args)...),
          cancellations_requested(count),
          outstanding(count) {}

    // `launch(state)` starts every operation, each with its OpHandler.
    template <class Launch, class... KeepArgs>
    static void start(Handler handler, unsigned count, Launch&& launch, KeepArgs&&... keep_args) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto state = std::allocate_shared<State>(boost::asio::recycling_allocator<State>(), std::move(handler), count,
                                                 std::forward<KeepArgs>(keep_args)...);
        std::forward<Launch>(launch)(state);
        if (count == 0) {
            finish(std::move(state));
            return;
        }
        // An operation that completed while the others were still starting asked for their
        // cancellation before they had a handler to hear it: they are told now.
        if ((state->cancellations_requested -= count) > 0) state->emit_except(count, Keep::kCancels);
        if (slot.is_connected()) slot.template emplace<CallerCancellation>(state);
    }

    static void finish(std::shared_ptr<State> state) {
        auto completion = state->kept.completion(std::move(state->handler), state->caller_cancelled.load(),
                                                 state->first);
        // The state goes before the caller resumes: a caller that waits again at once does not
        // hold two.
        state.reset();
        boost::asio::dispatch(std::move(completion));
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
    typename Places::Signals signals;
    Keep kept;
    // The place of the first to complete.
    std::size_t first = 0;
    std::atomic<unsigned> completed{0};
    // Starts at the count, so that nothing is emitted before every operation has started.
    std::atomic<unsigned> cancellations_requested;
    std::atomic<unsigned> outstanding;
    std::atomic<bool> caller_cancelled{false};
};

// Starts a few operations of any types as one group kept by `Keep<Places>`.
template <template <class...> class Keep>
struct Initiation {
    template <class Handler, class... KeepArgs, class... Ops>
    void operator()(Handler handler, std::tuple<KeepArgs...> keep_args, Ops... ops) const {
        using Caller = std::decay_t<Handler>;
        using Places = FixedPlaces<Ops...>;
        using Kept = Keep<Places, KeepArgs...>;
        using Group = State<Caller, Places, Kept>;
        const auto launch = [&](const std::shared_ptr<Group>& state) {
            [&]<std::size_t... I>(std::index_sequence<I...> /*unused*/) {
                (std::move(ops)(OpHandler<Caller, Places, Kept, std::integral_constant<std::size_t, I>>(state, {})),
                 ...);
            }(std::index_sequence_for<Ops...>{});
        };
        std::apply(
            [&](KeepArgs&... args) { Group::start(std::move(handler), sizeof...(Ops), launch, std::move(args)...); },
            keep_args);
    }
};

// Starts a range of operations of one type as one group kept by `Keep<Places>`.
template <template <class...> class Keep>
struct RangeInitiation {
    template <class Handler, class... KeepArgs, class Op>
    void operator()(Handler handler, std::tuple<KeepArgs...> keep_args, std::vector<Op> ops) const {
        using Caller = std::decay_t<Handler>;
        using Places = RangedPlaces<Op>;
        using Kept = Keep<Places, KeepArgs...>;
        using Group = State<Caller, Places, Kept>;
        const auto launch = [&](const std::shared_ptr<Group>& state) {
            for (std::size_t i = 0; i < ops.size(); ++i) {
                std::move(ops[i])(OpHandler<Caller, Places, Kept, std::size_t>(state, i));
            }
        };
        // No range holds anywhere near four billion operations.
        std::apply(
            [&](KeepArgs&... args) {
                Group::start(std::move(handler), static_cast<unsigned>(ops.size()), launch, std::move(args)...);
            },
            keep_args);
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
        first_of_detail::Initiation<first_of_detail::KeepFirst>{}, token, std::tuple<>(), std::move(ops)...);
}

// Starts the deferred operations of `ops` together; completes with
// void(bool caller_cancelled, std::size_t winner, FirstValuesInRange<Op> values) once all
// have ended, `winner` being a place in `ops`.
template <class Token, class Op>
auto first_of(Token&& token, std::vector<Op> ops) {
    return boost::asio::async_initiate<Token, void(bool, std::size_t, FirstValuesInRange<Op>)>(
        first_of_detail::RangeInitiation<first_of_detail::KeepFirst>{}, token, std::tuple<>(), std::move(ops));
}

// Starts `ops` (deferred operations) together and runs each to its end, unless a completion
// that `stop_when` holds for cancels the others (NoStop: none does); completes with
// void(bool caller_cancelled, std::size_t first, std::optional<std::size_t> stopped_by,
// AllValues<Ops...> values) once all have ended (see the top of this file).
template <class Token, class StopWhen, class... Ops>
    requires(sizeof...(Ops) >= 1)
auto all_of(Token&& token, StopWhen stop_when, Ops... ops) {
    return boost::asio::async_initiate<Token, void(bool, std::size_t, std::optional<std::size_t>, AllValues<Ops...>)>(
        first_of_detail::Initiation<first_of_detail::KeepAll>{}, token, std::tuple<StopWhen>(std::move(stop_when)),
        std::move(ops)...);
}

// The same for the deferred operations of `ops`; completes with void(bool caller_cancelled,
// std::size_t first, std::optional<std::size_t> stopped_by, AllValuesInRange<Op> values),
// the places being places in `ops`.
template <class Token, class StopWhen, class Op>
auto all_of(Token&& token, StopWhen stop_when, std::vector<Op> ops) {
    return boost::asio::async_initiate<Token,
                                       void(bool, std::size_t, std::optional<std::size_t>, AllValuesInRange<Op>)>(
        first_of_detail::RangeInitiation<first_of_detail::KeepAll>{}, token, std::tuple<StopWhen>(std::move(stop_when)),
        std::move(ops));
}

}  // namespace kestrune::common::sync
