/*
 * Receives process signals and broadcasts the control messages their handlers make. A signal set
 * marks a flag and wakes one task; the task takes the flagged signals in turn, runs the handler
 * for each and sends the result to the subscribers. The builder collects signals and handlers, and
 * building it starts the task. The manager keeps a sender for new subscriptions, a one-shot stop
 * request, and a state shared with the task that holds the latest configuration and how the task
 * ended. Shutdown sends the stop request and waits until that state says finished.
 */
#include "common/signals/signals.hpp"

#include <csignal>

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/logging/log.hpp"
#include "common/sync/notify.hpp"

namespace kestrune::common::signals {

namespace {
constexpr std::string_view kLogTarget = "kestrune_lib::common::signals";
}

namespace asio = boost::asio;
using errors::Error;
using errors::Result;

std::string_view to_string(SignalKind kind) {
    switch (kind) {
        case SignalKind::SigTerm:
            return "SigTerm";
        case SignalKind::SigHup:
            return "SigHup";
    }
    // Reached only by a value outside the enumerators; signal_number falls back to SIGTERM for it
    // as well.
    return "SigTerm";
}

int signal_number(SignalKind kind) { return kind == SignalKind::SigHup ? SIGHUP : SIGTERM; }

// ---- Signal -------------------------------------------------------------------------

// The signal set always has a wait pending, so every delivery lands in `pending` at
// once, whatever the task is doing; the set is touched only on its strand.
struct Signal::State : std::enable_shared_from_this<Signal::State> {
    State(const asio::any_io_executor& executor, std::shared_ptr<sync::Notify> wake_up)
        : strand(asio::make_strand(executor)), set(strand), wake(std::move(wake_up)) {}

    void arm() {
        // The handler holds a shared pointer to the state, so the state outlives its Signal for as
        // long as a wait is pending.
        set.async_wait([self = shared_from_this()](const boost::system::error_code& ec, int) {
            if (self->closing) return;
            if (ec) {
                self->ended = true;
                self->wake->notify();
                return;
            }
            // The flag is set before the notification, so the woken task finds it. It is a flag
            // and not a count: three SIGHUPs that arrive before the task looks lead to one reload.
            self->pending = true;
            self->wake->notify();
            self->arm();
        });
    }

    // Declared before `set`, which is constructed from it; members are initialised in declaration
    // order.
    asio::strand<asio::any_io_executor> strand;
    asio::signal_set set;
    std::shared_ptr<sync::Notify> wake;
    std::atomic<bool> pending{false};
    std::atomic<bool> ended{false};
    bool closing = false;  // on the strand
};

Result<Signal> Signal::register_signal(asio::any_io_executor executor, SignalKind kind,
                                       std::shared_ptr<sync::Notify> wake) {
    auto state = std::make_shared<State>(executor, std::move(wake));
    boost::system::error_code ec;
    state->set.add(signal_number(kind), ec);
    if (ec) return std::unexpected(Error(std::error_code(ec)));
    // Arming comes last: from here on the handler may run on the strand, and this function no
    // longer touches the set.
    state->arm();
    return Signal(std::move(state));
}

Signal::~Signal() {
    if (!state_) return;
    // Copied first because the closure below empties `state_`, and the order in which the
    // arguments of a call are evaluated is not fixed.
    auto strand = state_->strand;
    asio::post(strand, [state = std::move(state_)] {
        // Set before the cancel, so that the aborted wait returns at once instead of reporting an
        // ended signal or arming again. That wait then drops its hold on the state.
        state->closing = true;
        boost::system::error_code ignored;
        state->set.clear(ignored);
        state->set.cancel(ignored);
    });
}

// Reads and clears in one atomic step: a delivery that comes just after it sets the flag again and
// is not lost.
bool Signal::take_pending() { return state_->pending.exchange(false); }

bool Signal::ended() const { return state_->ended.load(); }

// ---- The signal task ----------------------------------------------------------------

struct SignalsManager::Shared {
    explicit Shared(const asio::any_io_executor& executor) : done(executor) {}

    // Guards `latest`, `finished` and `join_error`. `done` only wakes the waiter; `finished` is
    // what tells it that the task is over.
    std::mutex mutex;
    std::shared_ptr<const config::Config> latest;  // the last reloaded configuration
    bool finished = false;
    std::optional<std::string> join_error;  // the task ended abnormally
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
    auto message = co_await handlers.at(kind)->handle(span);
    // A failed handler costs only this delivery: nothing is sent, the latest configuration stays,
    // and the task goes on to the next signal.
    if (!message) {
        KLOG_WARN(span, "Error occurred while handling signal {}: {}", name, message.error().alternate());
        co_return;
    }
    // Stored before the send, so a subscriber that receives the reload and then asks for the
    // latest configuration gets this one or a newer one. It stays stored even when the send fails.
    if (const auto* reload = std::get_if<ConfigReload>(&*message)) {
        const std::lock_guard lock(shared.mutex);
        shared.latest = reload->config;
    }
    if (!sender.send(std::move(*message))) {
        KLOG_WARN(span, "Error occurred while forwarding signal {}: {}", name, "channel closed");
    } else {
        KLOG_INFO(span, "Signal {} correcty processed and forwarded", name);
    }
}

// The next signal with a pending delivery, starting after the one handled last so that
// no signal keeps priority.
std::optional<SignalKind> take_delivery(Signals& signals, std::size_t& start) {
    const std::size_t count = signals.size();
    for (std::size_t i = 0; i < count; ++i) {
        // `start` may equal or exceed the count, also after ended signals were removed; the modulo
        // wraps it. With two signals pending and start 0, index 0 is taken and start becomes 1,
        // then index 1 and start 2, and the next scan begins at 2 % 2 = 0. With no signals the
        // loop body, and so the modulo, is never reached.
        const std::size_t index = (start + i) % count;
        if (signals[index].second.take_pending()) {
            start = index + 1;
            return signals[index].first;
        }
    }
    return std::nullopt;
}

asio::awaitable<void> signal_task(Signals signals, Handlers handlers, std::shared_ptr<sync::Notify> wake,
                                  broadcast::Sender<CtrlMessage> sender, sync::oneshot::Receiver<bool> stop,
                                  std::shared_ptr<SignalsManager::Shared> shared) {
    const auto span = logging::Span::create(logging::Level::Info, kLogTarget, "Signal Manager Task");
    const auto executor = co_await asio::this_coro::executor;
    // Tells a task whose signals have all ended, which warns and finishes, from one that was built
    // without signals, which stays until the stop request.
    const bool had_signals = !signals.empty();
    std::size_t start = 0;
    for (;;) {
        if (const auto kind = take_delivery(signals, start)) {
            co_await handle_delivery(*kind, handlers, sender, *shared, span);
            continue;
        }
        std::erase_if(signals, [](const auto& entry) { return entry.second.ended(); });
        if (signals.empty()) {
            if (had_signals) {
                KLOG_WARN(span, "No more signals to process");
                break;
            }
            (void)co_await stop.recv();
            break;
        }
        // Sleeps until a wake-up or the stop request, and cancels the other wait. A wake-up does
        // not say which signal came, so the loop goes back to scan the flags. The stop is looked
        // at only here, so a running handler and the deliveries found by the scan are finished
        // first.
        auto [order, woken, stopped, request] =
            co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, wake->wait(), asio::deferred),
                                                             asio::co_spawn(executor, stop.recv(), asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)woken;
        (void)stopped;
        (void)request;
        // `order` lists the operations as they completed: order[0] is 0 when the wake-up came
        // first and 1 when the stop did.
        if (order[0] == 1) break;  // the stop request, or its sender is gone
    }
    KLOG_DEBUG(span, "Shutdown");
    { auto released = std::move(sender); }
    { auto released = std::move(stop); }
    // Destroying the signals only posts the clearing of their sets to the strands, so that work
    // may still run after the task has ended.
    handlers.clear();
    signals.clear();
}

// An exception pointer can be inspected only by rethrowing it; what is not a std::exception has no
// text to add.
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

Result<SignalsManagerBuilder> SignalsManagerBuilder::register_handler(SignalKind kind,
                                                                      std::unique_ptr<handlers::SignalHandler> handler) && {
    const auto context = fmt::format("Cannot initialize handler for '{}' signal", to_string(kind));
    // A code from the fault function fails the registration before any signal set is created.
    if (fault_) {
        if (const auto code = fault_(kind)) return std::unexpected(Error(code).context(context));
    }
    auto signal = Signal::register_signal(executor_, kind, wake_);
    KESTRUNE_TRY_CONTEXT(signal, context);
    // The new signal is registered before the old entry of the same kind goes, so a failed
    // registration leaves the lists as they were. On a duplicate the last handler wins.
    std::erase_if(signals_, [kind](const auto& entry) { return entry.first == kind; });
    signals_.emplace_back(kind, std::move(*signal));
    handlers_[kind] = std::move(handler);
    return std::move(*this);
}

SignalsManager SignalsManagerBuilder::build() && {
    auto [stop_sender, stop_receiver] = sync::oneshot::channel<bool>(executor_);
    auto sender = make_ctrl_message_channel();
    auto shared = std::make_shared<SignalsManager::Shared>(executor_);
    auto task_sender = sender;
    auto task = signal_task(std::move(signals_), std::move(handlers_), std::move(wake_), std::move(task_sender),
                            std::move(stop_receiver), shared);
    // The completion handler shares ownership of the state, so it can record the end even after
    // the manager is gone. An exception that escapes the task, such as one thrown by a handler,
    // ends up in `join_error`.
    asio::co_spawn(executor_, std::move(task), [shared](const std::exception_ptr& failure) {
        {
            const std::lock_guard lock(shared->mutex);
            shared->finished = true;
            if (failure) shared->join_error = describe_failure(failure);
        }
        shared->done.notify();
    });
    return SignalsManager(std::move(sender), std::move(stop_sender), std::move(shared));
}

// ---- Manager ------------------------------------------------------------------------

SignalsManager::SignalsManager(broadcast::Sender<CtrlMessage> sender, sync::oneshot::Sender<bool> stop,
                               std::shared_ptr<Shared> shared)
    : sender_(std::move(sender)), stop_(std::move(stop)), shared_(std::move(shared)) {}

SignalsManager::SignalsManager(SignalsManager&&) noexcept = default;
SignalsManager& SignalsManager::operator=(SignalsManager&&) noexcept = default;
// Without a call to shutdown, dropping the stop sender still ends the task, but nothing waits for
// it.
SignalsManager::~SignalsManager() = default;

CtrlMessageStream SignalsManager::subscribe() const { return CtrlMessageStream::subscribe(*sender_); }

// Null until a first reload has succeeded; the configuration used at start-up is not stored here.
std::shared_ptr<const config::Config> SignalsManager::latest_config() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->latest;
}

asio::awaitable<void> SignalsManager::shutdown(SignalsManager manager) {
    KLOG_DEBUG("Shutting down signal manager");
    auto stop = std::move(*manager.stop_);
    manager.stop_.reset();
    // Sending fails when the task has already let go of its receiver; there is then no wait and no
    // look at the join error.
    if (!std::move(stop).send(true)) {
        KLOG_WARN("Cannot send shutdown to Signal Manager");
    } else {
        auto& shared = *manager.shared_;
        // Checked before each wait, since the task may finish before this point and a wake-up
        // alone proves nothing. The lock is released before the coroutine suspends.
        for (;;) {
            {
                const std::lock_guard lock(shared.mutex);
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
    manager.sender_.reset();
}

}  // namespace kestrune::common::signals
