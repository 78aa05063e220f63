#pragma once

// The signal manager: SIGHUP and SIGTERM become control messages for every service.
//
// Start-up registers one handler per signal on a builder and builds the manager, which
// spawns the signal task. The task waits for a delivery or the stop request, runs the
// delivered signal's handler to its end and broadcasts the message it produces. A
// delivery that arrives while a handler runs is kept as one pending delivery of that
// signal, so a storm of SIGHUPs during a reload gives exactly one more reload.
//
// A shutdown is never lost and never waits behind reloads: the stop request comes
// before any delivery and SIGTERM before SIGHUP; once a shutdown was broadcast, a SIGHUP
// starts no reload; and a shutdown broadcast before the services subscribed is kept, so
// that every stream subscribed later yields it first.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/errors/error.hpp"
#include "common/lifecycle/broadcast/broadcast.hpp"
#include "common/lifecycle/signals/ctrl_message.hpp"
#include "common/lifecycle/signals/handlers.hpp"

namespace kestrune::common::sync {
class Notify;
}

namespace kestrune::common::signals {

enum class SignalKind : std::uint8_t { SigTerm, SigHup };

// "SigTerm", "SigHup"
[[nodiscard]] std::string_view to_string(SignalKind kind);
// SIGTERM, SIGHUP
[[nodiscard]] int signal_number(SignalKind kind);

// The deliveries of one registered operating-system signal. Deliveries that arrive
// while nobody takes them are coalesced into one pending delivery. Each delivery
// raises the shared wake-up given at registration.
class Signal {
public:
    // Registers the signal with the runtime (its default action no longer applies). A
    // signal that was ignored before never gets its default action back: once the
    // registration goes, the runtime drops its deliveries for the rest of the process.
    static errors::Result<Signal> register_signal(boost::asio::any_io_executor executor, SignalKind kind,
                                                  std::shared_ptr<sync::Notify> wake);
    Signal(Signal&&) noexcept = default;
    Signal& operator=(Signal&&) noexcept = default;
    // Unregisters the signal.
    ~Signal();

    // True (once) when the signal was delivered since the last call.
    bool take_pending();
    // True once the runtime's signal source went away; no delivery follows.
    [[nodiscard]] bool ended() const;

    struct State;

private:
    explicit Signal(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

class SignalsManager;

class SignalsManagerBuilder {
public:
    // An error to report instead of registering a signal (tests); empty: none.
    using RegistrationFault = std::function<std::error_code(SignalKind)>;

    // Signals are watched and the task runs on `executor`.
    explicit SignalsManagerBuilder(boost::asio::any_io_executor executor, RegistrationFault fault = {});
    SignalsManagerBuilder(SignalsManagerBuilder&&) noexcept;
    SignalsManagerBuilder& operator=(SignalsManagerBuilder&&) noexcept;
    ~SignalsManagerBuilder();

    // Registers the signal and keeps its handler (replacing an earlier registration of
    // the same kind). Fails with "Cannot initialize handler for '{}' signal" over the
    // runtime's error.
    errors::Result<SignalsManagerBuilder> register_handler(SignalKind kind,
                                                           std::unique_ptr<handlers::SignalHandler> handler) &&;

    // Creates the control-message channel (nobody listens until the first subscription)
    // and spawns the signal task.
    SignalsManager build() &&;

private:
    boost::asio::any_io_executor executor_;
    RegistrationFault fault_;
    std::shared_ptr<sync::Notify> wake_;
    std::vector<std::pair<SignalKind, Signal>> signals_;
    std::map<SignalKind, std::unique_ptr<handlers::SignalHandler>> handlers_;
};

class SignalsManager {
public:
    struct Shared;

    SignalsManager(SignalsManager&&) noexcept;
    SignalsManager& operator=(SignalsManager&&) noexcept;
    // Without `shutdown`: asks the task to stop; nothing waits for it.
    ~SignalsManager();

    // A stream of every message broadcast from now on; when a shutdown was broadcast
    // already, the stream yields `Shutdown` first.
    [[nodiscard]] CtrlMessageStream subscribe() const;

    // The configuration of the last successful reload, or none. A reload handled before
    // the services subscribed reaches no stream; the runner starts the services with
    // this one instead, so no reload is half-applied.
    [[nodiscard]] std::shared_ptr<const config::Config> latest_config() const;

    // Stops the signal task and waits for it (a handler that is running finishes
    // first; no other delivery is handled after the request), then drops the manager's
    // sender: every stream still there then ends.
    static boost::asio::awaitable<void> shutdown(SignalsManager manager);

private:
    friend class SignalsManagerBuilder;
    SignalsManager(broadcast::Sender<CtrlMessage> sender, std::shared_ptr<Shared> shared);

    std::optional<broadcast::Sender<CtrlMessage>> sender_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace kestrune::common::signals
