/*
 * Turns deliveries of SIGTERM and SIGHUP into control messages broadcast to the services. Each
 * registered signal sets a flag on its own strand and raises one shared wake-up; a single task
 * takes the flags in priority order, runs the matching handler to its end and sends what it
 * produced. The builder gathers signals and handlers and gives them to that task, and the manager
 * keeps a sender and the state it shares with the task. The mutex in that state ties recording a
 * message to sending it.
 */
#include "common/lifecycle/signals/signals.hpp"

#include <csignal>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include "common/logging/log.hpp"
#include "common/sync/notify.hpp"

namespace kestrune::common::signals {

namespace asio = boost::asio;
using errors::Error;
using errors::Result;

std::string_view to_string(SignalKind kind) {
    switch (kind) {
        case SignalKind::SigTerm: return "SigTerm";
        case SignalKind::SigHup: return "SigHup";
    }
    // Reached only by a value outside the enumeration, which a cast can produce; `signal_number`
    // likewise falls back to SIGTERM.
    return "SigTerm";
}

int signal_number(SignalKind kind) { return kind == SignalKind::SigHup ? SIGHUP : SIGTERM; }

// ---- Signal -------------------------------------------------------------------------

namespace {

// With no new action given, sigaction only queries. SA_SIGINFO is tested first because with that
// flag the handler is held in `sa_sigaction` and `sa_handler` says nothing. A failed query counts
// as not ignored.
bool is_ignored(int number) {
    struct sigaction current {};
    return ::sigaction(number, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
           current.sa_handler == SIG_IGN;
}

// Keeps `number` registered with the runtime for the rest of the process. The runtime
// gives a signal its default action back when the signal's last registration goes, and
// a SIGHUP between that and the exit would end the process; with this registration left,
// a late delivery reaches the runtime's handler and is dropped. The keeper's context
// never runs, and the keeper is never destroyed (a destructor at exit would give the
// default action back while the process still drains its logs).
void keep_registered(int number) {
    struct Keeper {
        asio::io_context context;
        asio::signal_set set{context};
    };
    static std::mutex mutex;
    static Keeper* const keeper = new Keeper;
    const std::lock_guard lock(mutex);
    boost::system::error_code ignored;
    // Adding a number the set already holds has no effect, so registering the same signal
    // repeatedly is fine.
    keeper->set.add(number, ignored);
}

}  // namespace

// The signal set always has a wait pending, so every delivery lands in `pending` at
// once, whatever the task is doing; the set is touched only on its strand.
struct Signal::State : std::enable_shared_from_this<Signal::State> {
    State(const asio::any_io_executor& executor, std::shared_ptr<sync::Notify> wake_up)
        : strand(asio::make_strand(executor)), set(strand), wake(std::move(wake_up)) {}

    // One wait completes for one delivery, so the handler arms the next itself. It holds a
    // reference to the state, which therefore lives on after its `Signal` until the wait is
    // cancelled.
    void arm() {
        set.async_wait([self = shared_from_this()](const boost::system::error_code& ec, int) {
            // Tested before the error: the destructor's cancel also completes the wait with an
            // error, and that must not count as the source going away.
            if (self->closing) return;
            if (ec) {
                self->ended = true;
                self->wake->notify();
                return;
            }
            // Set before the notify, so the task finds the flag when it wakes. Three deliveries
            // before the next `take_pending` leave one true flag, hence one run of the handler.
            self->pending = true;
            self->wake->notify();
            self->arm();
        });
    }

    // Must stay declared before `set`, which is constructed from it.
    asio::strand<asio::any_io_executor> strand;
    asio::signal_set set;
    std::shared_ptr<sync::Notify> wake;
    // Atomic, as it is set on the strand but read and cleared by the signal task, possibly on
    // another thread; the same goes for `ended`.
    std::atomic<bool> pending{false};
    std::atomic<bool> ended{false};
    bool closing = false;  // on the strand
};

Result<Signal> Signal::register_signal(asio::any_io_executor executor, SignalKind kind,
                                       std::shared_ptr<sync::Notify> wake) {
    auto state = std::make_shared<State>(executor, std::move(wake));
    const int number = signal_number(kind);
    // Read before the add, which installs the runtime's handler and would hide that the signal was
    // ignored.
    const bool was_ignored = is_ignored(number);
    boost::system::error_code ec;
    state->set.add(number, ec);
    if (ec) return std::unexpected(Error(std::error_code(ec)));
    if (was_ignored) keep_registered(number);
    // Cannot move into the constructor: `shared_from_this` needs the shared pointer to own the
    // state already.
    state->arm();
    return Signal(std::move(state));
}

Signal::~Signal() {
    // A moved-from `Signal` has no state and nothing to unregister.
    if (!state_) return;
    // Copied first, since the capture below empties `state_`.
    auto strand = state_->strand;
    // Posted because the set may be touched only on its strand, so the signal can still be
    // registered when the destructor returns. Clearing removes the signal but leaves the wait
    // pending; the cancel completes it and so frees the state.
    asio::post(strand, [state = std::move(state_)] {
        state->closing = true;
        boost::system::error_code ignored;
        state->set.clear(ignored);
        state->set.cancel(ignored);
    });
}

// Reading and clearing are one step; a delivery between a separate load and store would be lost.
bool Signal::take_pending() { return state_->pending.exchange(false); }

bool Signal::ended() const { return state_->ended.load(); }

// ---- The signal task ----------------------------------------------------------------

struct SignalsManager::Shared {
    Shared(const asio::any_io_executor& executor, std::shared_ptr<sync::Notify> wake_up)
        : wake(std::move(wake_up)), done(executor) {}

    // Asks the task to stop; true when it was still running.
    bool request_stop() {
        {
            const std::lock_guard lock(mutex);
            stop_requested = true;
            // Nothing waits on `wake` any more, and the caller has no end of the task to wait for.
            if (finished) return false;
        }
        wake->notify();
        return true;
    }

    [[nodiscard]] bool stopping() {
        const std::lock_guard lock(mutex);
        return stop_requested;
    }

    [[nodiscard]] bool shutting_down() {
        const std::lock_guard lock(mutex);
        return shutdown_sent;
    }

    // Guards the configuration, the three flags and `join_error`; the two notifiers are used
    // without it.
    std::mutex mutex;
    std::shared_ptr<const config::Config> latest;  // the last reloaded configuration
    // A `Shutdown` was broadcast; a stream subscribed later yields it first. Set, and
    // read by `subscribe`, with the send under the mutex, so a stream sees it once.
    bool shutdown_sent = false;
    bool stop_requested = false;
    bool finished = false;
    std::optional<std::string> join_error;  // the task ended abnormally
    std::shared_ptr<sync::Notify> wake;     // raised by every delivery and by the stop request
    sync::Notify done;
};

namespace {

using Handlers = std::map<SignalKind, std::unique_ptr<handlers::SignalHandler>>;
using Signals = std::vector<std::pair<SignalKind, Signal>>;

asio::awaitable<void> handle_delivery(SignalKind kind, const Handlers& handlers,
                                      const broadcast::Sender<CtrlMessage>& sender, SignalsManager::Shared& shared,
                                      const logging::Span& span) {
    const auto name = to_string(kind);
    KLOG_INFO(span, "Received signal {}", name);
    // `register_handler` stores signal and handler together, so the kind has an entry here. An
    // error result is only logged and the task goes on, but an exception leaves the task and ends
    // up as `join_error`.
    auto message = co_await handlers.at(kind)->handle(span);
    if (!message) {
        KLOG_WARN(span, "Error occurred while handling signal {}: {}", name, message.error().alternate());
        co_return;
    }
    // Determined before the send, which moves the message away.
    const bool shutdown = std::holds_alternative<Shutdown>(*message);
    bool sent = false;
    {
        const std::lock_guard lock(shared.mutex);
        // Recorded even when the send below then fails, so `latest_config` can still give out a
        // reload that reached no stream.
        if (const auto* reload = std::get_if<ConfigReload>(&*message)) shared.latest = reload->config;
        if (shutdown) shared.shutdown_sent = true;
        sent = sender.send(std::move(*message)).has_value();
    }
    if (sent) {
        KLOG_INFO(span, "Signal {} correcty processed and forwarded", name);
    } else if (shutdown) {
        KLOG_INFO(span, "Signal {} kept for the services that subscribe later", name);
    } else {
        KLOG_WARN(span, "Error occurred while forwarding signal {}: {}", name, "channel closed");
    }
}

// The signal to handle next: the registered signals are kept in priority order
// (SIGTERM first). Once a shutdown was broadcast, a SIGHUP's delivery is taken and
// dropped: no reload starts while the services drain.
std::optional<SignalKind> take_delivery(Signals& signals, SignalsManager::Shared& shared, const logging::Span& span) {
    for (auto& [kind, signal] : signals) {
        if (!signal.take_pending()) continue;
        if (kind == SignalKind::SigHup && shared.shutting_down()) {
            KLOG_DEBUG(span, "Ignoring signal {} during shutdown", to_string(kind));
            continue;
        }
        // Flags further down stay set for the next call. With both signals pending, the first call
        // returns SigTerm; once its shutdown is broadcast, the second takes SigHup, drops it and
        // returns none.
        return kind;
    }
    return std::nullopt;
}

// The parameters are taken by value so that the coroutine owns them: its body starts only after
// `build` has handed it to the executor.
asio::awaitable<void> signal_task(Signals signals, Handlers handlers, broadcast::Sender<CtrlMessage> sender,
                                  std::shared_ptr<SignalsManager::Shared> shared) {
    const auto span = logging::Span::create(logging::Level::Info, kLogTarget, "Signal Manager Task");
    // A manager built with no signals must still wait for the stop request; only a list that
    // became empty ends the task.
    const bool had_signals = !signals.empty();
    // Sorts by enumerator value, so the declaration order of `SignalKind` is the priority,
    // whatever the order of registration.
    std::ranges::stable_sort(signals, {}, [](const auto& entry) { return entry.first; });
    for (;;) {
        if (shared->stopping()) break;
        if (const auto kind = take_delivery(signals, *shared, span)) {
            co_await handle_delivery(*kind, handlers, sender, *shared, span);
            // Back to the top without waiting: a stop request or another delivery may have come in
            // while the handler ran.
            continue;
        }
        std::erase_if(signals, [](const auto& entry) { return entry.second.ended(); });
        if (signals.empty() && had_signals) {
            KLOG_WARN(span, "No more signals to process");
            break;
        }
        // The wake-up does not say what raised it, so the next pass checks the stop request and
        // the flags again.
        co_await shared->wake->wait();
    }
    KLOG_DEBUG(span, "Shutdown");
    { auto released = std::move(sender); }
    // The sender, handlers and signals are let go before the completion handler sets `finished`,
    // so `shutdown` does not resume while the task still holds them.
    handlers.clear();
    signals.clear();
}

// `failure` must not be null, as rethrowing a null pointer is undefined; the caller tests it
// first.
std::string describe_failure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return fmt::format("task failed: {}", e.what());
    } catch (...) {
        return "task failed";
    }
}

}  // namespace

// ---- Builder ------------------------------------------------------------------------

SignalsManagerBuilder::SignalsManagerBuilder(asio::any_io_executor executor, RegistrationFault fault)
    : executor_(std::move(executor)), fault_(std::move(fault)), wake_(std::make_shared<sync::Notify>(executor_)) {}

SignalsManagerBuilder::SignalsManagerBuilder(SignalsManagerBuilder&&) noexcept = default;
SignalsManagerBuilder& SignalsManagerBuilder::operator=(SignalsManagerBuilder&&) noexcept = default;
SignalsManagerBuilder::~SignalsManagerBuilder() = default;

Result<SignalsManagerBuilder> SignalsManagerBuilder::register_handler(
    SignalKind kind, std::unique_ptr<handlers::SignalHandler> handler) && {
    const auto context = fmt::format("Cannot initialize handler for '{}' signal", to_string(kind));
    if (fault_) {
        // A code of zero is no error, and the registration goes ahead.
        if (const auto code = fault_(kind)) return std::unexpected(Error(code).context(context));
    }
    // Registered before the earlier entry of this kind is erased, so a replacement leaves no gap
    // in which the signal has its default action. On failure the earlier signal and handler stay
    // in place.
    auto signal = Signal::register_signal(executor_, kind, wake_);
    KESTRUNE_TRY_CONTEXT(signal, context);
    std::erase_if(signals_, [kind](const auto& entry) { return entry.first == kind; });
    signals_.emplace_back(kind, std::move(*signal));
    handlers_[kind] = std::move(handler);
    return std::move(*this);
}

SignalsManager SignalsManagerBuilder::build() && {
    auto sender = make_ctrl_message_channel();
    // The signals registered so far hold this same notifier, which is how their deliveries wake
    // the task.
    auto shared = std::make_shared<SignalsManager::Shared>(executor_, std::move(wake_));
    auto task_sender = sender;
    auto task = signal_task(std::move(signals_), std::move(handlers_), std::move(task_sender), shared);
    // Called whether the task returned or threw. `finished` and `join_error` are set under one
    // lock and before the notify, so a woken `shutdown` sees both.
    asio::co_spawn(executor_, std::move(task), [shared](const std::exception_ptr& failure) {
        {
            const std::lock_guard lock(shared->mutex);
            shared->finished = true;
            if (failure) shared->join_error = describe_failure(failure);
        }
        shared->done.notify();
    });
    return SignalsManager(std::move(sender), std::move(shared));
}

// ---- Manager ------------------------------------------------------------------------

SignalsManager::SignalsManager(broadcast::Sender<CtrlMessage> sender, std::shared_ptr<Shared> shared)
    : sender_(std::move(sender)), shared_(std::move(shared)) {}

SignalsManager::SignalsManager(SignalsManager&&) noexcept = default;
SignalsManager& SignalsManager::operator=(SignalsManager&& other) noexcept {
    // Destroyed on return, after the members have been replaced.
    SignalsManager old(std::move(*this));  // its task is asked to stop
    sender_ = std::move(other.sender_);
    shared_ = std::move(other.shared_);
    return *this;
}

SignalsManager::~SignalsManager() {
    // `shared_` is null in a moved-from manager. The task holds its own reference, so it can
    // finish after the manager is gone.
    if (shared_) (void)shared_->request_stop();
}

CtrlMessageStream SignalsManager::subscribe() const {
    // A shutdown sent before this lock is taken shows in `shutdown_sent`; one sent after it
    // reaches the new subscription.
    const std::lock_guard lock(shared_->mutex);
    std::optional<CtrlMessage> first;
    if (shared_->shutdown_sent) first = Shutdown{};
    return CtrlMessageStream(sender_->subscribe(), std::move(first));
}

std::shared_ptr<const config::Config> SignalsManager::latest_config() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->latest;
}

asio::awaitable<void> SignalsManager::shutdown(SignalsManager manager) {
    KLOG_DEBUG("Shutting down signal manager");
    // Stays valid across the waits because the coroutine owns `manager`, taken by value.
    auto& shared = *manager.shared_;
    if (!shared.request_stop()) {
        KLOG_WARN("Cannot send shutdown to Signal Manager");
    } else {
        for (;;) {
            {
                const std::lock_guard lock(shared.mutex);
                // This flag decides, not the wake-up, so a task that finished before the first
                // wait is not waited for.
                if (shared.finished) break;
            }
            co_await shared.done.wait();
        }
        std::optional<std::string> join_error;
        {
            const std::lock_guard lock(shared.mutex);
            join_error = shared.join_error;
        }
        if (join_error) KLOG_WARN("Signal Manager closed with join error: {}", *join_error);
    }
    // The task has finished on both paths, so it can broadcast nothing after this.
    manager.sender_.reset();
}

}  // namespace kestrune::common::signals
